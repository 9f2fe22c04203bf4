// The two-step evaluation of a relationship table's method through the policy support library.
#include <cstring>

#include "os/acpi.h"
#include "os/pool.h"
#include "policies/support/policy_support.h"
#include "policies/tables/table_links.h"

namespace {

// Room the second evaluation gets beyond the length the first one announced.
inline constexpr uint32_t kOutputSlack = sizeof(ACPI_EVAL_OUTPUT_BUFFER);

}  // namespace

NTSTATUS TableEvaluate(Support* support, ULONG methodName, ULONG tag, uint8_t** output, size_t* outputLength) {
    *output = nullptr;
    *outputLength = 0;
    ACPI_EVAL_INPUT_BUFFER input{};
    input.Signature = ACPI_EVAL_INPUT_BUFFER_SIGNATURE;
    input.MethodNameAsUlong = methodName;

    ACPI_EVAL_OUTPUT_BUFFER sizing{};
    NTSTATUS status = SupportEvaluateAcpiMethod(support, &input, sizeof(input), &sizing, sizeof(sizing));
    // Overflow is the expected answer to a 20-byte buffer when the result is larger, but
    // NT_SUCCESS is false for it, so it needs its own exception.
    if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW) {
        return status;
    }
    uint32_t length = 0;
    status = AeobReadHeader(&sizing, sizeof(sizing), nullptr, &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Without this test the sum could wrap, and a huge announced length would end in a tiny
    // allocation.
    if (length > UINT32_MAX - kOutputSlack) {
        return STATUS_DATA_ERROR;
    }
    uint32_t bytes = length + kOutputSlack;
    auto* buffer = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, tag));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(buffer, 0, bytes);
    status = SupportEvaluateAcpiMethod(support, &input, sizeof(input), buffer, bytes);
    // The method runs again and may answer differently, so the header is checked anew. Overflow
    // counts as a failure this time, with no further attempt.
    if (NT_SUCCESS(status)) {
        status = AeobReadHeader(buffer, bytes, nullptr, nullptr);
    }
    // Past this point the caller owns the buffer. The size it gets is the whole allocation, which
    // can exceed the result; the zero fill keeps unwritten bytes defined.
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(buffer, tag);
        return status;
    }
    *output = buffer;
    *outputLength = bytes;
    return STATUS_SUCCESS;
}
