// The device I/O control door: privileged user-mode requests become synchronous
// WITIoctlNotification work items and are routed by control code on the worker thread.
#pragma once

#include "include/plyra/work_item_record.h"
#include "os/wdf.h"

// {C19D8125-30CA-40B8-8534-287EB1B568BD}: the device interface class user mode opens.
inline constexpr GUID GUID_PLYRA_USER_INTERFACE_CLASS = {
    0xC19D8125, 0x30CA, 0x40B8, {0x85, 0x34, 0x28, 0x7E, 0xB1, 0xB5, 0x68, 0xBD}};

NTSTATUS PlyraCreateUserInterface(WDFDEVICE device);
void PlyraDisableUserInterface(WDFDEVICE device);
void PlyraEvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t outputBufferLength, size_t inputBufferLength,
                             ULONG ioControlCode);
NTSTATUS PlyraIoctlNotificationExecute(WorkItem* item);
