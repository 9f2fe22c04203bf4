/*
 * Walks the output buffer of an ACPI method evaluation in place. A caller checks the header, opens
 * a range over the top-level arguments and takes them one by one with AeobNext; a package's data
 * becomes a range of its own. Arguments point into the buffer, so it must outlive them.
 */
#include "policies/tables/aeob_reader.h"

#include <cstring>

#include "os/acpi.h"
#include "os/ntstatus.h"

namespace {

// Assembled from single bytes, low byte first, so the address needs no alignment: 34 12 in hex
// reads as 0x1234.
uint16_t ReadU16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

uint32_t ReadU32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}

}  // namespace

// The signature is at offset 0, the length at 4 and the count at 8. Count and length are reported
// as found, not compared with outputLength; AeobCountFits does that for the count.
NTSTATUS AeobReadHeader(const void* output, size_t outputLength, uint32_t* count, uint32_t* length) {
    if (output == nullptr || outputLength < kAeobHeaderSize) {
        return STATUS_DATA_ERROR;
    }
    const auto* bytes = static_cast<const uint8_t*>(output);
    if (ReadU32(bytes) != ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE) {
        return STATUS_DATA_ERROR;
    }
    uint32_t elements = ReadU32(bytes + 8);
    if (elements == 0) {
        return STATUS_DATA_ERROR;
    }
    if (count != nullptr) {
        *count = elements;
    }
    if (length != nullptr) {
        *length = ReadU32(bytes + 4);
    }
    return STATUS_SUCCESS;
}

// An argument without data is the smallest possible, so this bounds the count from above. Dividing
// the space avoids the overflow that multiplying a large count could cause.
bool AeobCountFits(size_t outputLength, uint32_t count) {
    if (outputLength < kAeobHeaderSize) {
        return false;
    }
    return count <= (outputLength - kAeobHeaderSize) / AcpiMethodArgumentLength(0);
}

AeobRange AeobTopLevel(const void* output, size_t outputLength) {
    AeobRange range{static_cast<const uint8_t*>(output), outputLength, kAeobHeaderSize, outputLength};
    // Makes the range empty, so that the first AeobNext fails.
    if (outputLength < kAeobHeaderSize) {
        range.position = outputLength;
    }
    return range;
}

// Does not look at the type; the caller must know that the argument is a package taken from this
// range.
AeobRange AeobPackageElements(const AeobRange& range, const AeobArgument& package) {
    // AeobNext placed the data inside the range, which lies inside the buffer.
    return AeobRange{range.buffer, range.bufferLength, package.dataOffset, package.dataOffset + package.dataLength};
}

// Fails with the same status at the end of the range as on a malformed argument, so callers need
// the element count to tell them apart. On failure neither the range nor the argument changes.
NTSTATUS AeobNext(AeobRange* range, AeobArgument* argument) {
    size_t end = range->end < range->bufferLength ? range->end : range->bufferLength;
    // The position is compared first, so the subtraction cannot wrap.
    if (range->position > end || end - range->position < kAeobArgumentHeader) {
        return STATUS_DATA_ERROR;
    }
    const uint8_t* header = range->buffer + range->position;
    uint16_t dataLength = ReadU16(header + 2);
    size_t dataOffset = range->position + kAeobArgumentHeader;
    if (end - dataOffset < dataLength) {
        return STATUS_DATA_ERROR;
    }
    argument->type = ReadU16(header);
    argument->dataLength = dataLength;
    argument->dataOffset = dataOffset;
    argument->data = range->buffer + dataOffset;
    // At most 65539 past a position inside the buffer: no wrap; the next read checks the bound.
    range->position += AcpiMethodArgumentLength(dataLength);
    return STATUS_SUCCESS;
}

// Takes the low four bytes of a longer integer: 0x100000005 in eight bytes reads as 5.
bool AeobInteger(const AeobArgument& argument, uint32_t* value) {
    if (argument.type != ACPI_METHOD_ARGUMENT_INTEGER || argument.dataLength < 4) {
        return false;
    }
    *value = ReadU32(argument.data);
    return true;
}

bool AeobString(const AeobArgument& argument) {
    return argument.type == ACPI_METHOD_ARGUMENT_STRING && argument.dataLength != 0;
}

// Leaves out the last data byte, taken as the terminator, and writes none itself, so the
// destination must be zeroed beforehand. With 6 data bytes and a capacity of 4, three characters
// are copied.
void AeobCopyString(const AeobArgument& argument, char* destination, size_t capacity) {
    if (argument.dataLength == 0 || capacity == 0) {
        return;
    }
    size_t characters = static_cast<size_t>(argument.dataLength) - 1;
    if (characters > capacity - 1) {
        characters = capacity - 1;
    }
    std::memcpy(destination, argument.data, characters);
}
