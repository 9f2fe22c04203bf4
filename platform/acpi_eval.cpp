/*
 * Runs an ACPI control method by sending the caller's prepared input block to the device's I/O
 * target and waiting for the answer, and decodes single arguments of such an answer. The accessors
 * check an argument's type and length before giving out its data; stepping from one argument to
 * the next is left to the caller. An integer is copied out, but a string stays where it is, so the
 * output buffer must outlive the returned pointer.
 */
#include "platform/acpi_eval.h"

#include <cstddef>
#include <cstring>

NTSTATUS PlatformEvaluateAcpiMethod(WDFDEVICE device, PVOID input, ULONG inputLength, PVOID output,
                                    ULONG outputLength) {
    if (device == nullptr || input == nullptr || output == nullptr || inputLength < sizeof(ACPI_EVAL_INPUT_BUFFER) ||
        outputLength < sizeof(ACPI_EVAL_OUTPUT_BUFFER)) {
        return STATUS_INVALID_PARAMETER;
    }
    WDF_MEMORY_DESCRIPTOR inputDescriptor;
    WDF_MEMORY_DESCRIPTOR outputDescriptor;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&inputDescriptor, input, inputLength);
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&outputDescriptor, output, outputLength);
    // Blocks the caller until the request completes, since no send options and hence no timeout
    // are given. The byte count is not asked for either.
    return WdfIoTargetSendIoctlSynchronously(WdfDeviceGetIoTarget(device), nullptr, IOCTL_ACPI_EVAL_METHOD,
                                             &inputDescriptor, &outputDescriptor, nullptr, nullptr);
}

namespace {

// An argument that follows one with an odd data length is not aligned: its header is read bytewise.
struct ArgumentHeader {
    USHORT type;
    USHORT dataLength;
    const UCHAR* data;
};

ArgumentHeader headerOf(const ACPI_METHOD_ARGUMENT* argument) {
    const auto* bytes = reinterpret_cast<const UCHAR*>(argument);
    ArgumentHeader header{};
    std::memcpy(&header.type, bytes + offsetof(ACPI_METHOD_ARGUMENT, Type), sizeof(header.type));
    std::memcpy(&header.dataLength, bytes + offsetof(ACPI_METHOD_ARGUMENT, DataLength), sizeof(header.dataLength));
    // Points into the argument itself; nothing is copied.
    header.data = bytes + offsetof(ACPI_METHOD_ARGUMENT, Data);
    return header;
}

}  // namespace

NTSTATUS PlatformAcpiArgumentAsInteger(const ACPI_METHOD_ARGUMENT* argument, ULONG* value) {
    if (argument == nullptr || value == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ArgumentHeader header = headerOf(argument);
    // A longer integer is accepted and cut: eight bytes holding 0x100000002 yield 2, the low half
    // coming first in memory.
    if (header.type != ACPI_METHOD_ARGUMENT_INTEGER || header.dataLength < sizeof(ULONG)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::memcpy(value, header.data, sizeof(ULONG));
    return STATUS_SUCCESS;
}

NTSTATUS PlatformAcpiArgumentAsString(const ACPI_METHOD_ARGUMENT* argument, PCSTR* value) {
    if (argument == nullptr || value == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ArgumentHeader header = headerOf(argument);
    if (header.type != ACPI_METHOD_ARGUMENT_STRING || header.dataLength == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    *value = reinterpret_cast<PCSTR>(header.data);
    return STATUS_SUCCESS;
}
