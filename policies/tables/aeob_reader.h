// Bounded reading of an "AeoB" evaluation output buffer. Firmware output is not trusted: every
// argument's header and data are checked against the range that encloses it (the output's top
// level or a package's data) and against the buffer before anything is read, and positions are
// offsets from the buffer's start so that no pointer or size arithmetic can wrap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/ntdef.h"

inline constexpr size_t kAeobHeaderSize = 12;    // signature, length, count
inline constexpr size_t kAeobArgumentHeader = 4; // u16 type, u16 data length

// One argument: dataLength bytes of data at data, all inside the enclosing range.
struct AeobArgument {
    uint16_t type;
    uint16_t dataLength;
    size_t dataOffset;   // from the buffer's start
    const uint8_t* data;
};

// A run of arguments, [position, end) of the buffer, end never past the buffer.
struct AeobRange {
    const uint8_t* buffer;
    size_t bufferLength;
    size_t position;
    size_t end;
};

// The signature and the top-level count: a buffer below 12 bytes, a signature other than "AeoB"
// or a count of 0 is STATUS_DATA_ERROR.
NTSTATUS AeobReadHeader(const void* output, size_t outputLength, uint32_t* count, uint32_t* length);

// True when count top-level arguments can lie in the buffer at all (each takes at least 8 bytes).
bool AeobCountFits(size_t outputLength, uint32_t count);

// The top-level arguments of an output of at least 12 bytes.
AeobRange AeobTopLevel(const void* output, size_t outputLength);
// The elements of a package argument read from range.
AeobRange AeobPackageElements(const AeobRange& range, const AeobArgument& package);

// Reads the argument at the range's position and moves past it by 4 + max(4, data length), the
// space the ACPI driver gives every argument. STATUS_DATA_ERROR when the header or the data would
// leave the range.
NTSTATUS AeobNext(AeobRange* range, AeobArgument* argument);

// An integer (type 0) with at least four bytes of data: its low 32 bits.
bool AeobInteger(const AeobArgument& argument, uint32_t* value);
// A string (type 1) with data (the terminator counts, so "" qualifies).
bool AeobString(const AeobArgument& argument);
// Copies min(data length - 1, capacity - 1) characters of a string into a zeroed destination of
// capacity bytes, which therefore stays terminated.
void AeobCopyString(const AeobArgument& argument, char* destination, size_t capacity);
