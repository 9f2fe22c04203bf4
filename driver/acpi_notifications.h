// Firmware notifications on the manager's own ACPI device: every notify code of 0x80 or above
// becomes a WITAcpiNotification work item for the policies that registered it.
#pragma once

#include "os/wdf.h"

NTSTATUS PlyraRegisterAcpiNotifications(WDFDEVICE device);
void PlyraUnregisterAcpiNotifications();
void PlyraAcpiNotifyCallback(PVOID context, ULONG notifyValue);
