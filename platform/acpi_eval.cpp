#include "platform/acpi_eval.h"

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
    return WdfIoTargetSendIoctlSynchronously(WdfDeviceGetIoTarget(device), nullptr, IOCTL_ACPI_EVAL_METHOD,
                                             &inputDescriptor, &outputDescriptor, nullptr, nullptr);
}

NTSTATUS PlatformAcpiArgumentAsInteger(const ACPI_METHOD_ARGUMENT* argument, ULONG* value) {
    if (argument == nullptr || value == nullptr || argument->Type != ACPI_METHOD_ARGUMENT_INTEGER ||
        argument->DataLength < sizeof(ULONG)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::memcpy(value, argument->Data, sizeof(ULONG));
    return STATUS_SUCCESS;
}

NTSTATUS PlatformAcpiArgumentAsString(const ACPI_METHOD_ARGUMENT* argument, PCSTR* value) {
    if (argument == nullptr || value == nullptr || argument->Type != ACPI_METHOD_ARGUMENT_STRING ||
        argument->DataLength == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    *value = reinterpret_cast<PCSTR>(argument->Data);
    return STATUS_SUCCESS;
}
