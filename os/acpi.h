// The ACPI driver's evaluate-method request and its buffer formats, as the manager builds and
// parses them (IOCTL_ACPI_EVAL_METHOD through the device's default I/O target).
#pragma once

#include "os/ntdef.h"

inline constexpr ULONG IOCTL_ACPI_EVAL_METHOD = 0x32C004;

// Signatures are four characters that spell themselves in memory.
inline constexpr ULONG ACPI_EVAL_INPUT_BUFFER_SIGNATURE = 0x42696541;                    // "AeiB"
inline constexpr ULONG ACPI_EVAL_INPUT_BUFFER_COMPLEX_SIGNATURE = 0x43696541;            // "AeiC"
inline constexpr ULONG ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE = 0x426F6541;                   // "AeoB"

inline constexpr USHORT ACPI_METHOD_ARGUMENT_INTEGER = 0;
inline constexpr USHORT ACPI_METHOD_ARGUMENT_STRING = 1;
inline constexpr USHORT ACPI_METHOD_ARGUMENT_BUFFER = 2;
inline constexpr USHORT ACPI_METHOD_ARGUMENT_PACKAGE = 3;

// A four-character object name as the u32 the buffers carry ("_OSC" spells itself in memory).
constexpr ULONG AcpiMethodName(const char (&name)[5]) {
    return static_cast<ULONG>(static_cast<UCHAR>(name[0])) | static_cast<ULONG>(static_cast<UCHAR>(name[1])) << 8 |
           static_cast<ULONG>(static_cast<UCHAR>(name[2])) << 16 |
           static_cast<ULONG>(static_cast<UCHAR>(name[3])) << 24;
}

struct ACPI_EVAL_INPUT_BUFFER {
    ULONG Signature;
    union {
        UCHAR MethodName[4];
        ULONG MethodNameAsUlong;
    };
};
static_assert(sizeof(ACPI_EVAL_INPUT_BUFFER) == 8);

struct ACPI_METHOD_ARGUMENT {
    USHORT Type;
    USHORT DataLength;
    union {
        ULONG Argument;
        UCHAR Data[4];
    };
};
static_assert(sizeof(ACPI_METHOD_ARGUMENT) == 8 && offsetof(ACPI_METHOD_ARGUMENT, Data) == 4);

// The size an argument takes in a buffer: its header and at least four bytes of data.
constexpr ULONG AcpiMethodArgumentLength(ULONG dataLength) { return 4 + (dataLength > 4 ? dataLength : 4); }

struct ACPI_EVAL_INPUT_BUFFER_COMPLEX {
    ULONG Signature;
    union {
        UCHAR MethodName[4];
        ULONG MethodNameAsUlong;
    };
    ULONG Size;           // bytes of the arguments that follow
    ULONG ArgumentCount;
    ACPI_METHOD_ARGUMENT Argument[1];
};
static_assert(offsetof(ACPI_EVAL_INPUT_BUFFER_COMPLEX, Argument) == 16);

struct ACPI_EVAL_OUTPUT_BUFFER {
    ULONG Signature;
    ULONG Length;  // bytes the whole output needs: this header and every argument
    ULONG Count;   // top-level arguments
    ACPI_METHOD_ARGUMENT Argument[1];
};
static_assert(sizeof(ACPI_EVAL_OUTPUT_BUFFER) == 20 && offsetof(ACPI_EVAL_OUTPUT_BUFFER, Argument) == 12);

// The ACPI driver's standard interface: the manager uses its device-notification registration.
// {B091A08A-BA97-11D0-BD14-00AA00B7B32A}
inline constexpr GUID GUID_ACPI_INTERFACE_STANDARD = {
    0xB091A08A, 0xBA97, 0x11D0, {0xBD, 0x14, 0x00, 0xAA, 0x00, 0xB7, 0xB3, 0x2A}};

using PDEVICE_NOTIFY_CALLBACK = void (*)(PVOID notificationContext, ULONG notifyValue);
using PREGISTER_FOR_DEVICE_NOTIFICATIONS = NTSTATUS (*)(PVOID deviceObject, PDEVICE_NOTIFY_CALLBACK handler,
                                                        PVOID notificationContext);
using PUNREGISTER_FOR_DEVICE_NOTIFICATIONS = void (*)(PVOID deviceObject, PDEVICE_NOTIFY_CALLBACK handler);

struct ACPI_INTERFACE_STANDARD {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    void (*InterfaceReference)(PVOID context);
    void (*InterfaceDereference)(PVOID context);
    PVOID GpeConnectVector;
    PVOID GpeDisconnectVector;
    PVOID GpeEnableEvent;
    PVOID GpeDisableEvent;
    PVOID GpeClearStatus;
    PREGISTER_FOR_DEVICE_NOTIFICATIONS RegisterForDeviceNotifications;
    PUNREGISTER_FOR_DEVICE_NOTIFICATIONS UnregisterForDeviceNotifications;
};
static_assert(sizeof(ACPI_INTERFACE_STANDARD) == 88);
static_assert(offsetof(ACPI_INTERFACE_STANDARD, RegisterForDeviceNotifications) == 72);
