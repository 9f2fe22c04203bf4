// Power-setting callbacks of the operating system, reached through the routines looked up by
// name at run time ("PoRegisterPowerSettingCallback", "PoUnregisterPowerSettingCallback"), so
// that a system without them can still load the driver. Used by the policies that follow a power
// setting written by the user-mode power engine.
#pragma once

#include "os/ntdef.h"
#include "os/power.h"

// Registers callback for the setting with the context; *handle receives the registration, null on
// failure. STATUS_UNSUCCESSFUL when the system has no registration routine; otherwise the
// routine's status. The system calls the callback at once with the setting's current value, on
// the calling thread.
NTSTATUS SupportRegisterPowerSetting(const GUID& setting, PPOWER_SETTING_CALLBACK callback, PVOID context,
                                     PVOID* handle);

// Undoes a registration and sets *handle to null; a null *handle is left alone (STATUS_SUCCESS).
// STATUS_UNSUCCESSFUL when the system has no unregistration routine (the handle is kept);
// otherwise the routine's status. Once it has returned, the callback is not running and is not
// called again.
NTSTATUS SupportUnregisterPowerSetting(PVOID* handle);
