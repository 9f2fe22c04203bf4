// The ACPI namespace of the manager's device as the Machine keeps it: named objects whose values
// are integers, strings, buffers, packages, fixed failures or methods computed from their
// arguments, and the encoding of a result into the ACPI driver's evaluation output format.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "os/ntdef.h"

namespace os {

struct AcpiValue;
using AcpiPackage = std::vector<AcpiValue>;

// A method's arguments as decoded from an "AeiC" input (none for "AeiB").
using AcpiArguments = std::vector<AcpiValue>;

struct AcpiFailure {
    NTSTATUS status;
};

struct AcpiValue {
    // Integers are 32-bit, as the evaluation output carries them (data length 4).
    using Integer = ULONG;
    using String = std::string;               // without terminator
    using Buffer = std::vector<UCHAR>;
    using Method = std::function<AcpiValue(const AcpiArguments&)>;
    std::variant<Integer, String, Buffer, AcpiPackage, AcpiFailure, Method> value;

    AcpiValue() : value(Integer{0}) {}
    AcpiValue(Integer v) : value(v) {}                            // NOLINT: implicit by design
    AcpiValue(int v) : value(static_cast<Integer>(v)) {}          // NOLINT
    AcpiValue(String v) : value(std::move(v)) {}                  // NOLINT
    AcpiValue(const char* v) : value(String(v)) {}                // NOLINT
    AcpiValue(Buffer v) : value(std::move(v)) {}                  // NOLINT
    AcpiValue(AcpiPackage v) : value(std::move(v)) {}             // NOLINT
    AcpiValue(AcpiFailure v) : value(v) {}                        // NOLINT
    AcpiValue(Method v) : value(std::move(v)) {}                  // NOLINT

    static AcpiValue guid(const GUID& guid);
    bool isFailure() const { return std::holds_alternative<AcpiFailure>(value); }
};

// Encoding of a (non-method, non-failure) value into an "AeoB" output buffer. A package result is
// unpacked: its elements are the top-level arguments. Every argument occupies
// AcpiMethodArgumentLength(data length) bytes, nested packages included.
struct AcpiEncodedOutput {
    std::vector<UCHAR> bytes;  // the whole output buffer as the ACPI driver would fill it
    ULONG count = 0;
};
AcpiEncodedOutput encodeAcpiOutput(const AcpiValue& result);

// Decodes the arguments of an "AeiB" or "AeiC" input buffer. Returns the method name (four
// characters) and the arguments, or std::nullopt for a malformed input.
struct AcpiDecodedInput {
    std::string method;
    AcpiArguments arguments;
};
std::optional<AcpiDecodedInput> decodeAcpiInput(const void* input, size_t length);

class AcpiNamespace {
public:
    void set(const std::string& name, AcpiValue value);
    void remove(const std::string& name);
    bool has(const std::string& name) const;

    // Evaluates a method as the ACPI driver does for IOCTL_ACPI_EVAL_METHOD: decodes the input,
    // computes the result and encodes it into the output. A missing object answers
    // STATUS_OBJECT_NAME_NOT_FOUND; an output below 20 bytes STATUS_BUFFER_TOO_SMALL; an output too
    // small for the result STATUS_BUFFER_OVERFLOW with the signature, the needed Length and the
    // Count filled in. *bytesReturned is the number of output bytes written.
    NTSTATUS evaluate(const void* input, size_t inputLength, void* output, size_t outputLength,
                      size_t* bytesReturned) const;

    // Called after every evaluation with the method name and its status (traces).
    using Observer = std::function<void(const std::string& method, NTSTATUS status)>;
    void setObserver(Observer observer);

private:
    mutable std::mutex mutex_;
    std::map<std::string, AcpiValue> objects_;
    Observer observer_;
};

}  // namespace os
