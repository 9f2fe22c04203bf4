// ACPI methods on the manager's device evaluated for a policy: integer methods and the _OSC
// negotiation of the policy's capabilities.
#include <cstring>

#include "os/acpi.h"
#include "os/ntstatus.h"
#include "policies/support/policy_support.h"
#include "policies/support/support_internal.h"

namespace plyra::support {
namespace {

// The _OSC input: complex header, then the UUID buffer, the revision, the number of capability
// words and the capability words buffer. The block is 68 bytes; the arguments take 48 of them
// and the last four stay zero.
constexpr uint32_t kOscInputSize = 68;
constexpr uint32_t kOscArgumentsOffset = 16;
constexpr uint32_t kOscArgumentsSize = (4 + 16) + (4 + 4) + (4 + 4) + (4 + 8);
static_assert(kOscArgumentsOffset + kOscArgumentsSize + 4 == kOscInputSize);
constexpr uint32_t kOscRevision = 1;
constexpr uint32_t kOscCapabilityWords = 2;

// One buffer argument (8 bytes: status word, capabilities word) in a 24-byte output.
constexpr uint32_t kOscOutputSize = 24;
constexpr uint32_t kOscReturnedWords = 8;

// Status word bits through which the firmware refuses: failure, unknown UUID, unknown revision.
constexpr uint32_t kOscRefusalBits = 0x2 | 0x4 | 0x8;

// The UUID the firmware always negotiates with, even on a processor of generation 0.
constexpr const GUID& kOscAlwaysUuid = GUID_POLICY_PASSIVE;

void PutU16(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void PutU32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint32_t GetU32(const uint8_t* at) {
    uint32_t value = 0;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

uint16_t GetU16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

// Writes one argument (type, data length, data) and returns the position after it.
uint8_t* PutArgument(uint8_t* at, uint16_t type, const void* data, uint16_t length) {
    PutU16(at, type);
    PutU16(at + 2, length);
    std::memcpy(at + 4, data, length);
    return at + AcpiMethodArgumentLength(length);
}

void BuildOscInput(uint8_t* input, const GUID& uuid, uint32_t capabilities) {
    PutU32(input, ACPI_EVAL_INPUT_BUFFER_COMPLEX_SIGNATURE);
    PutU32(input + 4, AcpiMethodName("_OSC"));
    PutU32(input + 8, kOscInputSize);  // "size 68": the whole input, header included
    PutU32(input + 12, 4);
    uint8_t uuidBytes[16];
    PutU32(uuidBytes, uuid.Data1);
    PutU16(uuidBytes + 4, uuid.Data2);
    PutU16(uuidBytes + 6, uuid.Data3);
    std::memcpy(uuidBytes + 8, uuid.Data4, sizeof(uuid.Data4));
    uint8_t revision[4];
    PutU32(revision, kOscRevision);
    uint8_t count[4];
    PutU32(count, kOscCapabilityWords);
    uint8_t words[8];
    PutU32(words, 0);
    PutU32(words + 4, capabilities);
    uint8_t* at = input + kOscArgumentsOffset;
    at = PutArgument(at, ACPI_METHOD_ARGUMENT_BUFFER, uuidBytes, sizeof(uuidBytes));
    at = PutArgument(at, ACPI_METHOD_ARGUMENT_INTEGER, revision, sizeof(revision));
    at = PutArgument(at, ACPI_METHOD_ARGUMENT_INTEGER, count, sizeof(count));
    PutArgument(at, ACPI_METHOD_ARGUMENT_BUFFER, words, sizeof(words));
}

// Reads the firmware's answer: the first argument must carry at least the two words.
NTSTATUS ParseOscOutput(const uint8_t* output, uint32_t capabilities) {
    if (GetU32(output) != ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE || GetU32(output + 8) == 0) {
        return STATUS_DATA_ERROR;
    }
    const uint8_t* argument = output + offsetof(ACPI_EVAL_OUTPUT_BUFFER, Argument);
    if (GetU16(argument + 2) < kOscReturnedWords) {
        return STATUS_DATA_ERROR;
    }
    static_assert(offsetof(ACPI_EVAL_OUTPUT_BUFFER, Argument) + 4 + kOscReturnedWords <= kOscOutputSize);
    uint32_t statusWord = GetU32(argument + 4);
    uint32_t granted = GetU32(argument + 8);
    if ((statusWord & kOscRefusalBits) != 0) {
        return STATUS_SUCCESS;
    }
    return granted == capabilities ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

bool SameGuid(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof(a.Data4)) == 0;
}

}  // namespace
}  // namespace plyra::support

using namespace plyra::support;

NTSTATUS SupportEvaluateIntegerMethod(Support* support, uint32_t methodName, uint32_t* value) {
    ACPI_EVAL_INPUT_BUFFER input{};
    input.Signature = ACPI_EVAL_INPUT_BUFFER_SIGNATURE;
    input.MethodNameAsUlong = methodName;
    ACPI_EVAL_OUTPUT_BUFFER output{};
    static_assert(sizeof(output) == 20);
    NTSTATUS status = SupportEvaluateAcpiMethod(support, &input, sizeof(input), &output, sizeof(output));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *value = output.Argument[0].Argument;
    return status;
}

NTSTATUS SupportEvaluateOsc(Support* support, const GUID& uuid, uint32_t capabilities) {
    if (support->processorGeneration == 0 && !SameGuid(uuid, kOscAlwaysUuid)) {
        return STATUS_SUCCESS;
    }
    auto* input = static_cast<uint8_t*>(AllocateZeroed(kOscInputSize, kTagOscInput));
    if (input == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* output = static_cast<uint8_t*>(AllocateZeroed(kOscOutputSize, kTagOscOutput));
    if (output == nullptr) {
        ExFreePoolWithTag(input, kTagOscInput);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    BuildOscInput(input, uuid, capabilities);
    NTSTATUS status = SupportEvaluateAcpiMethod(support, input, kOscInputSize, output, kOscOutputSize);
    if (NT_SUCCESS(status)) {
        status = ParseOscOutput(output, capabilities);
    }
    ExFreePoolWithTag(output, kTagOscOutput);
    ExFreePoolWithTag(input, kTagOscInput);
    return status;
}

NTSTATUS SupportOscGrant(Support* support, const GUID& uuid, SupportOsc* osc) {
    if (osc == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (osc->requested != 1 || osc->granted == 1) {
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = SupportEvaluateOsc(support, uuid, 1);
    if (NT_SUCCESS(status)) {
        osc->granted = 1;
    }
    return status;
}

NTSTATUS SupportOscWithdraw(Support* support, const GUID& uuid, SupportOsc* osc) {
    if (osc == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (osc->requested != 1 || osc->granted != 1) {
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = SupportEvaluateOsc(support, uuid, 0);
    osc->granted = 0;
    return status;
}
