// Evaluation of the manager device's own ACPI methods through the ACPI driver below it, and
// accessors for the arguments of an evaluation output.
#pragma once

#include "os/acpi.h"
#include "os/ntdef.h"
#include "os/wdf.h"

// Sends IOCTL_ACPI_EVAL_METHOD synchronously to the device's default I/O target. An input below
// 8 or an output below 20 bytes is STATUS_INVALID_PARAMETER; the ACPI driver's status is returned
// unchanged (STATUS_BUFFER_OVERFLOW: the output header holds the Length needed).
NTSTATUS PlatformEvaluateAcpiMethod(WDFDEVICE device, PVOID input, ULONG inputLength, PVOID output,
                                    ULONG outputLength);

// The first four data bytes of an integer argument with at least four bytes of data.
NTSTATUS PlatformAcpiArgumentAsInteger(const ACPI_METHOD_ARGUMENT* argument, ULONG* value);
// A pointer to the data of a string argument with data.
NTSTATUS PlatformAcpiArgumentAsString(const ACPI_METHOD_ARGUMENT* argument, PCSTR* value);
