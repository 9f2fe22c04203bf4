// The I/O request packet as the manager meets it inside a device I/O control request, and the
// privilege check made against the request's caller.
#pragma once

#include <cstddef>

#include "os/ntdef.h"

struct IO_STATUS_BLOCK {
    NTSTATUS Status;
    ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;
static_assert(sizeof(IO_STATUS_BLOCK) == 16 && offsetof(IO_STATUS_BLOCK, Information) == 8);

inline constexpr UCHAR IRP_MJ_CREATE = 0x00;
inline constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;

struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    union {
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
    } Parameters;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;

struct IRP {
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    union {
        PVOID SystemBuffer;
    } AssociatedIrp;
    PIO_STACK_LOCATION CurrentStackLocation;
};
using PIRP = IRP*;

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) { return irp->CurrentStackLocation; }

// Privileges by their LUID low part.
inline constexpr ULONG SE_AUDIT_PRIVILEGE = 21;
inline constexpr ULONG SE_SYSTEM_ENVIRONMENT_PRIVILEGE = 22;

inline LUID RtlConvertLongToLuid(LONG value) { return LUID{static_cast<ULONG>(value), 0}; }

// TRUE when the calling thread's caller holds the privilege enabled; a kernel-mode previous mode
// holds every privilege.
BOOLEAN SeSinglePrivilegeCheck(LUID privilegeValue, KPROCESSOR_MODE previousMode);
