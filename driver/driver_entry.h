// The driver's entry point and the device-add callback that refuses unsuitable systems and
// creates the manager's device.
#pragma once

#include "os/pnp.h"
#include "os/wdf.h"

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
NTSTATUS PlyraEvtDriverDeviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT deviceInit);
