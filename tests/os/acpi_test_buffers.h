// Builders and readers of the ACPI driver's evaluation buffers for tests: arguments, "AeiB" and
// "AeiC" inputs, and a view of an "AeoB" output.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "os/acpi.h"

namespace plyra::testing {

using Bytes = std::vector<uint8_t>;

inline void PutU16(Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutU32(Bytes& out, uint32_t v) {
    for (int s = 0; s < 32; s += 8) {
        out.push_back(static_cast<uint8_t>(v >> s));
    }
}
inline uint32_t U32At(const uint8_t* at) {
    uint32_t v = 0;
    std::memcpy(&v, at, 4);
    return v;
}

// One argument as it sits in a buffer: type, data length, data, padded to at least four data bytes.
inline Bytes Arg(uint16_t type, const Bytes& data) {
    Bytes out;
    PutU16(out, type);
    PutU16(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    out.resize(out.size() + (data.size() < 4 ? 4 - data.size() : 0));
    return out;
}
inline Bytes IntArg(uint32_t v) {
    Bytes data;
    PutU32(data, v);
    return Arg(ACPI_METHOD_ARGUMENT_INTEGER, data);
}
inline Bytes StrArg(const std::string& s) {
    Bytes data(s.begin(), s.end());
    data.push_back(0);
    return Arg(ACPI_METHOD_ARGUMENT_STRING, data);
}
inline Bytes BufArg(const Bytes& data) { return Arg(ACPI_METHOD_ARGUMENT_BUFFER, data); }
inline Bytes PkgArg(std::initializer_list<Bytes> elements) {
    Bytes data;
    for (const auto& e : elements) {
        data.insert(data.end(), e.begin(), e.end());
    }
    return Arg(ACPI_METHOD_ARGUMENT_PACKAGE, data);
}
inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

inline Bytes SimpleInput(const char (&name)[5]) {
    Bytes out;
    PutU32(out, ACPI_EVAL_INPUT_BUFFER_SIGNATURE);
    PutU32(out, AcpiMethodName(name));
    return out;
}
// "AeiC" with the given Size (default: the arguments' bytes) and ArgumentCount.
inline Bytes ComplexInput(const char (&name)[5], uint32_t count, const Bytes& arguments,
                          uint32_t size = UINT32_MAX) {
    Bytes out;
    PutU32(out, ACPI_EVAL_INPUT_BUFFER_COMPLEX_SIGNATURE);
    PutU32(out, AcpiMethodName(name));
    PutU32(out, size == UINT32_MAX ? static_cast<uint32_t>(arguments.size()) : size);
    PutU32(out, count);
    out.insert(out.end(), arguments.begin(), arguments.end());
    return out;
}

// The header of an output buffer.
struct OutputHeader {
    uint32_t signature;
    uint32_t length;
    uint32_t count;
};
inline OutputHeader HeaderOf(const Bytes& output) {
    return {U32At(output.data()), U32At(output.data() + 4), U32At(output.data() + 8)};
}

}  // namespace plyra::testing
