// The ACPI namespace of the manager's device and the ACPI driver's evaluation buffers: decoding
// "AeiB" and "AeiC" inputs, encoding results into "AeoB" outputs with the two-step sizing.
#include "os/acpi_namespace.h"

#include <cstring>
#include <stdexcept>

#include "os/acpi.h"
#include "os/ntstatus.h"

namespace os {
namespace {

constexpr size_t kArgumentHeader = 4;   // u16 type, u16 data length
constexpr size_t kOutputHeader = 12;    // signature, length, count
// 20 bytes: the 12-byte header and one argument of the smallest size, 8.
constexpr size_t kMinimumOutput = sizeof(ACPI_EVAL_OUTPUT_BUFFER);
constexpr size_t kComplexHeader = offsetof(ACPI_EVAL_INPUT_BUFFER_COMPLEX, Argument);

// Keeps the low 16 bits only; encodeData checks that a data length fits before it comes here.
void putU16(std::vector<UCHAR>& out, size_t value) {
    out.push_back(static_cast<UCHAR>(value & 0xFF));
    out.push_back(static_cast<UCHAR>((value >> 8) & 0xFF));
}

void putU32(std::vector<UCHAR>& out, ULONG value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<UCHAR>((value >> shift) & 0xFF));
    }
}

// Overwrites four bytes in place, for the header fields whose values are known only once the
// arguments are encoded.
void setU32(UCHAR* at, ULONG value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<UCHAR>((value >> (8 * i)) & 0xFF);
    }
}

// Put together byte by byte, so the address needs no alignment and the result is little-endian on
// any host.
ULONG getU32(const UCHAR* at) {
    return static_cast<ULONG>(at[0]) | static_cast<ULONG>(at[1]) << 8 | static_cast<ULONG>(at[2]) << 16 |
           static_cast<ULONG>(at[3]) << 24;
}

USHORT getU16(const UCHAR* at) { return static_cast<USHORT>(at[0] | at[1] << 8); }

// The data bytes and type of one value (a package's data is its encoded elements).
void encodeArgument(std::vector<UCHAR>& out, const AcpiValue& value);

// Appends one argument: type, data length, data, padding. The limit applies to each nested package
// as a whole, because a package's encoded elements arrive here as its data.
void encodeData(std::vector<UCHAR>& out, USHORT type, const std::vector<UCHAR>& data) {
    if (data.size() > 0xFFFF) {
        throw std::length_error("an ACPI value's data does not fit a u16 data length");
    }
    putU16(out, type);
    putU16(out, data.size());
    out.insert(out.end(), data.begin(), data.end());
    // Pads with zeros to four bytes of data while the recorded length stays the real one. Two
    // bytes of data give 8 - 4 - 2 = 2 zeros; six bytes give 10 - 4 - 6 = 0.
    out.resize(out.size() + (AcpiMethodArgumentLength(static_cast<ULONG>(data.size())) - kArgumentHeader -
                             data.size()));
}

// A package is encoded depth first into its own vector, since its data length must be written
// ahead of its elements.
void encodeArgument(std::vector<UCHAR>& out, const AcpiValue& value) {
    std::vector<UCHAR> data;
    if (const auto* integer = std::get_if<AcpiValue::Integer>(&value.value)) {
        putU32(data, *integer);
        encodeData(out, ACPI_METHOD_ARGUMENT_INTEGER, data);
    } else if (const auto* text = std::get_if<AcpiValue::String>(&value.value)) {
        data.assign(text->begin(), text->end());
        // The terminator counts in the data length: "AB" is recorded with length 3 and occupies 8
        // bytes.
        data.push_back(0);
        encodeData(out, ACPI_METHOD_ARGUMENT_STRING, data);
    } else if (const auto* buffer = std::get_if<AcpiValue::Buffer>(&value.value)) {
        encodeData(out, ACPI_METHOD_ARGUMENT_BUFFER, *buffer);
    } else if (const auto* package = std::get_if<AcpiPackage>(&value.value)) {
        for (const auto& element : *package) {
            encodeArgument(data, element);
        }
        encodeData(out, ACPI_METHOD_ARGUMENT_PACKAGE, data);
    } else {
        // A failure or a method cannot be a value inside a result.
        throw std::invalid_argument("an ACPI result holds a failure or a method");
    }
}

// Packages nest no deeper than this in an input; deeper nesting is taken as malformed.
constexpr int kMaximumNesting = 32;

// Decodes count arguments from [at, end) (with wholeRange: every argument up to end); false when
// any of them leaves the range or is of no known type.
bool decodeArguments(const UCHAR* at, const UCHAR* end, size_t count, AcpiArguments& out, bool wholeRange,
                     int depth) {
    // A package passes count 0 with wholeRange, as it records bytes and not a number of elements.
    // At the top level count decides, and bytes left over after the last argument are ignored.
    for (size_t i = 0; i < count || (wholeRange && at != end); ++i) {
        if (static_cast<size_t>(end - at) < kArgumentHeader) {
            return false;
        }
        USHORT type = getU16(at);
        USHORT dataLength = getU16(at + 2);
        // The padded size has to fit, not just the data: an integer of length 2 needs 8 bytes in
        // the range. Comparing it with end - at avoids forming a pointer beyond the range.
        size_t occupied = AcpiMethodArgumentLength(dataLength);
        if (static_cast<size_t>(end - at) < occupied) {
            return false;
        }
        const UCHAR* data = at + kArgumentHeader;
        switch (type) {
        case ACPI_METHOD_ARGUMENT_INTEGER: {
            if (dataLength == 0 || dataLength > 8) {
                return false;
            }
            // Shorter integers are extended with zeros and longer ones lose their upper half: the
            // eight bytes of 0x100000002 decode to 2.
            UCHAR low[4] = {};
            std::memcpy(low, data, dataLength < 4 ? dataLength : 4);
            out.emplace_back(getU32(low));
            break;
        }
        case ACPI_METHOD_ARGUMENT_STRING: {
            // The text ends at the first zero or at the data length, so a string without a
            // terminator is accepted.
            size_t n = 0;
            while (n < dataLength && data[n] != 0) {
                ++n;
            }
            out.emplace_back(AcpiValue::String(reinterpret_cast<const char*>(data), n));
            break;
        }
        case ACPI_METHOD_ARGUMENT_BUFFER: out.emplace_back(AcpiValue::Buffer(data, data + dataLength)); break;
        case ACPI_METHOD_ARGUMENT_PACKAGE: {
            AcpiPackage elements;
            // The depth test comes first and so bounds the recursion. Top-level arguments have
            // depth 0, so 32 packages may lie inside one another and the 33rd is refused.
            if (depth >= kMaximumNesting || !decodeArguments(data, data + dataLength, 0, elements, true, depth + 1)) {
                return false;
            }
            out.emplace_back(std::move(elements));
            break;
        }
        default: return false;
        }
        // Steps over the padding as well; a step by the data length would land inside it for data
        // shorter than four bytes.
        at += occupied;
    }
    return true;
}

}  // namespace

// The first three fields go out little-endian and Data4 in order, so a Data1 of 0x11223344 becomes
// 44 33 22 11.
AcpiValue AcpiValue::guid(const GUID& guid) {
    Buffer bytes;
    putU32(bytes, guid.Data1);
    putU16(bytes, guid.Data2);
    putU16(bytes, guid.Data3);
    bytes.insert(bytes.end(), std::begin(guid.Data4), std::end(guid.Data4));
    return AcpiValue(std::move(bytes));
}

// Leaves room for the header, appends the arguments and then fills the header in. An integer gives
// 20 bytes and count 1, a package of two integers 28 bytes and count 2, an empty package the bare
// 12 bytes and count 0.
AcpiEncodedOutput encodeAcpiOutput(const AcpiValue& result) {
    AcpiEncodedOutput encoded;
    encoded.bytes.resize(kOutputHeader);
    if (const auto* package = std::get_if<AcpiPackage>(&result.value)) {
        for (const auto& element : *package) {
            encodeArgument(encoded.bytes, element);
        }
        encoded.count = static_cast<ULONG>(package->size());
    } else {
        encodeArgument(encoded.bytes, result);
        encoded.count = 1;
    }
    setU32(encoded.bytes.data(), ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE);
    setU32(encoded.bytes.data() + 4, static_cast<ULONG>(encoded.bytes.size()));
    setU32(encoded.bytes.data() + 8, encoded.count);
    return encoded;
}

std::optional<AcpiDecodedInput> decodeAcpiInput(const void* input, size_t length) {
    if (input == nullptr || length < sizeof(ACPI_EVAL_INPUT_BUFFER)) {
        return std::nullopt;
    }
    const auto* bytes = static_cast<const UCHAR*>(input);
    ULONG signature = getU32(bytes);
    AcpiDecodedInput decoded;
    // Exactly four characters are taken, without looking for a terminator.
    decoded.method.assign(reinterpret_cast<const char*>(bytes + 4), 4);
    if (signature == ACPI_EVAL_INPUT_BUFFER_SIGNATURE) {
        // The simple form carries no arguments; bytes after its 8 are ignored.
        return decoded;
    }
    if (signature != ACPI_EVAL_INPUT_BUFFER_COMPLEX_SIGNATURE || length < kComplexHeader) {
        return std::nullopt;
    }
    ULONG size = getU32(bytes + 8);
    ULONG count = getU32(bytes + 12);
    // Size counts either the arguments or, as the manager's own "_OSC" input has it, the whole
    // input buffer with its header.
    if (size == length && size >= kComplexHeader) {
        // A 40-byte input may say 40 or 24 here: both mean 24 bytes of arguments. The subtraction
        // in the other branch cannot wrap, as length is at least the 16-byte header by now.
        size -= static_cast<ULONG>(kComplexHeader);
    } else if (size > length - kComplexHeader) {
        return std::nullopt;
    }
    const UCHAR* arguments = bytes + kComplexHeader;
    if (!decodeArguments(arguments, arguments + size, count, decoded.arguments, false, 0)) {
        return std::nullopt;
    }
    return decoded;
}

// Replaces an object of the same name. evaluate looks up the four characters of the input, so a
// name of another length is never found by it.
void AcpiNamespace::set(const std::string& name, AcpiValue value) {
    std::lock_guard lock(mutex_);
    objects_[name] = std::move(value);
}

void AcpiNamespace::remove(const std::string& name) {
    std::lock_guard lock(mutex_);
    objects_.erase(name);
}

bool AcpiNamespace::has(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return objects_.count(name) != 0;
}

// The checks have an order that callers can see: malformed input is answered first, then an output
// that is too small, then a missing object. Object and observer are copied under the lock, so a
// set or remove during the evaluation does not affect it.
NTSTATUS AcpiNamespace::evaluate(const void* input, size_t inputLength, void* output, size_t outputLength,
                                 size_t* bytesReturned) const {
    size_t written = 0;
    std::string method;
    NTSTATUS status = STATUS_SUCCESS;
    std::optional<AcpiValue> object;
    Observer observer;
    std::optional<AcpiDecodedInput> decoded = decodeAcpiInput(input, inputLength);
    {
        std::lock_guard lock(mutex_);
        observer = observer_;
        if (decoded) {
            method = decoded->method;
            auto found = objects_.find(method);
            if (found != objects_.end()) {
                object = found->second;
            }
        }
    }
    if (!decoded) {
        status = STATUS_INVALID_PARAMETER;
    } else if (output == nullptr || outputLength < kMinimumOutput) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else if (!object) {
        status = STATUS_OBJECT_NAME_NOT_FOUND;
    } else {
        // A method runs outside the lock: it may look at other objects of the namespace.
        AcpiValue result = std::move(*object);
        // The function lives inside result, so its answer is held apart until the call has
        // returned and only then replaces it.
        if (const auto* function = std::get_if<AcpiValue::Method>(&result.value)) {
            AcpiValue computed = (*function)(decoded->arguments);
            result = std::move(computed);
        }
        if (const auto* failure = std::get_if<AcpiFailure>(&result.value)) {
            status = failure->status;
        } else if (std::holds_alternative<AcpiValue::Method>(result.value)) {
            // A method that answers with another method is not followed further.
            status = STATUS_INTERNAL_ERROR;
        } else {
            AcpiEncodedOutput encoded = encodeAcpiOutput(result);
            auto* out = static_cast<UCHAR*>(output);
            if (encoded.bytes.size() > outputLength) {
                // The header alone lets the caller read Length and ask again with a larger buffer.
                // The second request is a new evaluation, so a method runs again.
                std::memcpy(out, encoded.bytes.data(), kOutputHeader);
                written = kOutputHeader;
                status = STATUS_BUFFER_OVERFLOW;
            } else {
                std::memcpy(out, encoded.bytes.data(), encoded.bytes.size());
                written = encoded.bytes.size();
            }
        }
    }
    if (bytesReturned != nullptr) {
        *bytesReturned = written;
    }
    // Called without the lock, so the observer may use the namespace. The method name is empty
    // when the input could not be decoded.
    if (observer) {
        observer(method, status);
    }
    return status;
}

void AcpiNamespace::setObserver(Observer observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

}  // namespace os
