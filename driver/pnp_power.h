// The PnP and power callbacks of the manager's device: hardware preparation builds the manager
// in a fixed order, D0 entry and exit become work items for the policies, and releasing the
// hardware or cleaning up the device runs one idempotent teardown.
#pragma once

#include "os/wdf.h"

NTSTATUS PlyraEvtDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST resourcesRaw, WDFCMRESLIST resourcesTranslated);
NTSTATUS PlyraEvtDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST resourcesTranslated);
NTSTATUS PlyraEvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previousState);
NTSTATUS PlyraEvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState);
// Undoes hardware preparation once; later calls return at once.
void PlyraTeardown(WDFDEVICE device);
// The default I/O queue of the device (sequential, device I/O control only).
NTSTATUS PlyraCreateDefaultQueue(WDFDEVICE device);
