// Shared pieces of the relationship table tests: firmware values for ETRM, _TRT and _ART entries,
// their encoding as the ACPI driver returns them, raw arguments for malformed outputs, and parses
// into test-owned storage.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "os/acpi.h"
#include "os/acpi_namespace.h"
#include "policies/tables/art_table.h"
#include "policies/tables/etrm_table.h"
#include "policies/tables/trt_table.h"

namespace plyra::testing {

using Bytes = std::vector<uint8_t>;

// The qualifier stays text even where it looks like a number, as with the "1" and "2" that
// PlatformEtrm passes; only the type becomes an integer.
inline os::AcpiValue EtrmValue(const std::string& path, const std::string& identity, uint32_t type,
                               const std::string& qualifier) {
    return os::AcpiPackage{path, identity, os::AcpiValue(type), qualifier};
}

// The last four elements count up from `reserved` so that each one differs: the default gives 0,
// 1, 2, 3, and 10 gives 10, 11, 12, 13.
inline os::AcpiValue TrtValue(const std::string& source, const std::string& target, uint32_t influence,
                              uint32_t period, uint32_t reserved = 0) {
    return os::AcpiPackage{source,
                           target,
                           os::AcpiValue(influence),
                           os::AcpiValue(period),
                           os::AcpiValue(reserved),
                           os::AcpiValue(reserved + 1),
                           os::AcpiValue(reserved + 2),
                           os::AcpiValue(reserved + 3)};
}

// The first five trip points step down by ten and later ones hold kArtNoSpeed; the default gives
// 100, 90, 80, 70, 60. The subtraction is unsigned, so `firstSpeed` must be at least 40 or the
// fifth speed wraps to a huge number.
inline os::AcpiValue ArtValue(const std::string& source, const std::string& target, uint32_t weight,
                              uint32_t firstSpeed = 100) {
    os::AcpiPackage entry{source, target, os::AcpiValue(weight)};
    for (uint32_t k = 0; k < kArtTripPoints; ++k) {
        entry.emplace_back(k < 5 ? firstSpeed - 10 * k : kArtNoSpeed);
    }
    return entry;
}

inline Bytes Encode(const os::AcpiPackage& elements) { return os::encodeAcpiOutput(os::AcpiValue(elements)).bytes; }

// Raw arguments, for outputs the encoder would never produce.
inline Bytes RawArgument(uint16_t type, const Bytes& data, bool pad = true) {
    // The header is two little-endian 16-bit words, type then data length, so more than 65535 data
    // bytes cannot be described.
    Bytes out{static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(data.size()),
              static_cast<uint8_t>(data.size() >> 8)};
    out.insert(out.end(), data.begin(), data.end());
    // ACPI_METHOD_ARGUMENT has room for at least four data bytes. RawString("1") has two, so its
    // length word says 2 while the argument takes 4 + 4 = 8 bytes; with `pad` false it would take
    // 6.
    if (pad && data.size() < 4) {
        out.resize(out.size() + 4 - data.size());
    }
    return out;
}
inline Bytes RawString(const std::string& text) {
    Bytes data(text.begin(), text.end());
    data.push_back(0);
    return RawArgument(ACPI_METHOD_ARGUMENT_STRING, data);
}
inline Bytes RawInteger(uint64_t value, size_t bytes = 4) {
    Bytes data;
    // Low byte first. `bytes` may be 8 at most, because shifting a 64-bit value by 64 or more is
    // undefined.
    for (size_t i = 0; i < bytes; ++i) {
        data.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    return RawArgument(ACPI_METHOD_ARGUMENT_INTEGER, data);
}
inline Bytes Concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}
inline Bytes RawPackage(const std::vector<Bytes>& elements) {
    return RawArgument(ACPI_METHOD_ARGUMENT_PACKAGE, Concat(elements));
}
inline void PutU16(Bytes& bytes, size_t offset, uint16_t value) {
    // at() throws past the end, so a wrong offset in a test ends in an exception instead of
    // overwriting other memory.
    bytes.at(offset) = static_cast<uint8_t>(value);
    bytes.at(offset + 1) = static_cast<uint8_t>(value >> 8);
}
inline void PutU32(Bytes& bytes, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
        bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
    }
}
// An output buffer around raw top-level arguments.
inline Bytes RawOutput(const std::vector<Bytes>& elements, uint32_t signature = ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE) {
    Bytes out(12);
    Bytes body = Concat(elements);
    out.insert(out.end(), body.begin(), body.end());
    PutU32(out, 0, signature);
    // The total is known once the body is in place, so the header is filled in last. It counts the
    // header too: a single RawInteger(5) gives 12 + 8 = 20.
    PutU32(out, 4, static_cast<uint32_t>(out.size()));
    PutU32(out, 8, static_cast<uint32_t>(elements.size()));
    return out;
}

// A table parsed into test-owned storage (zeroed, eight-byte aligned).
template <typename Table>
struct Parsed {
    // Starts as a failure so that table() returns null until a parse has succeeded.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::vector<uint64_t> storage;
    // The pointer leads into `storage`, so it is good only while this object lives and its vector
    // is left alone.
    Table* table() { return status == STATUS_SUCCESS ? reinterpret_cast<Table*>(storage.data()) : nullptr; }
};

// Works in two passes: the first asks for the size, the second fills storage of that size. The
// second status replaces the first, so a failure in either makes table() null.
inline Parsed<EtrmTable> ParseEtrm(const Bytes& output) {
    Parsed<EtrmTable> parsed;
    size_t bytes = 0;
    parsed.status = EtrmTableParseSize(output.data(), output.size(), &bytes);
    if (parsed.status == STATUS_SUCCESS) {
        // Rounds up to whole eight-byte words, 20 bytes becoming 3 words, while the parser is
        // still told the exact 20.
        parsed.storage.assign((bytes + 7) / 8, 0);
        parsed.status =
            EtrmTableParse(output.data(), output.size(), reinterpret_cast<EtrmTable*>(parsed.storage.data()), bytes);
    }
    return parsed;
}

// Sizing needs the output alone; `etrm` is handed on to the second pass only.
inline Parsed<TrtTable> ParseTrt(const Bytes& output, const EtrmTableHolder* etrm) {
    Parsed<TrtTable> parsed;
    size_t bytes = 0;
    parsed.status = TrtTableParseSize(output.data(), output.size(), &bytes);
    if (parsed.status == STATUS_SUCCESS) {
        parsed.storage.assign((bytes + 7) / 8, 0);
        parsed.status = TrtTableParse(output.data(), output.size(), etrm,
                                      reinterpret_cast<TrtTable*>(parsed.storage.data()), bytes);
    }
    return parsed;
}

inline Parsed<ArtTable> ParseArt(const Bytes& output, const EtrmTableHolder* etrm) {
    Parsed<ArtTable> parsed;
    size_t bytes = 0;
    parsed.status = ArtTableParseSize(output.data(), output.size(), &bytes);
    if (parsed.status == STATUS_SUCCESS) {
        parsed.storage.assign((bytes + 7) / 8, 0);
        parsed.status = ArtTableParse(output.data(), output.size(), etrm,
                                      reinterpret_cast<ArtTable*>(parsed.storage.data()), bytes);
    }
    return parsed;
}

// The ETRM of the tests' platform: a processor (PCI), two sensors sharing a path, a fan (ACPI),
// and a parent path that is a leading part of every other.
inline os::AcpiPackage PlatformEtrm() {
    // Rows 1 and 2 differ in the qualifier alone, and row 4 shares their identity under another
    // path, so neither path nor identity singles out a row.
    return os::AcpiPackage{
        EtrmValue("\\_SB.PCI0.PRC0", "1234_00AB", 0, "0x00118000"),  // 0
        EtrmValue("\\_SB.SEN1", "VXL0003", 6, "1"),                   // 1
        EtrmValue("\\_SB.SEN1", "VXL0003", 6, "2"),                   // 2
        EtrmValue("\\_SB.FAN0", "VXL0004", 6, "0"),                   // 3
        EtrmValue("\\_SB.SEN2", "VXL0003", 6, "3"),                   // 4
    };
}

}  // namespace plyra::testing
