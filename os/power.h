// Power notifications as the manager meets them: the executive callback object
// "\Callback\PowerState" (power-source reports), power-setting callbacks (whose routines a
// driver looks up by name at run time), and the lookup itself.
#pragma once

#include "os/kernel.h"
#include "os/ntdef.h"

struct CALLBACK_OBJECT;
using PCALLBACK_OBJECT = CALLBACK_OBJECT*;
using CALLBACK_FUNCTION = void(PVOID callbackContext, PVOID argument1, PVOID argument2);
using PCALLBACK_FUNCTION = CALLBACK_FUNCTION*;

// First argument of a "\Callback\PowerState" notification: the AC status changed; the second
// argument is non-zero on AC power.
inline constexpr ULONG_PTR PO_CB_AC_STATUS = 1;
// The other first arguments the system passes: the power policy changed, the system state lock.
inline constexpr ULONG_PTR PO_CB_SYSTEM_POWER_POLICY = 0;
inline constexpr ULONG_PTR PO_CB_SYSTEM_STATE_LOCK = 3;

// Opens (create FALSE) or creates the named callback object; the caller releases its reference
// with ObDereferenceObject.
NTSTATUS ExCreateCallback(PCALLBACK_OBJECT* callbackObject, POBJECT_ATTRIBUTES objectAttributes, BOOLEAN create,
                          BOOLEAN allowMultipleCallbacks);
// A registration handle, or null on failure.
PVOID ExRegisterCallback(PCALLBACK_OBJECT callbackObject, PCALLBACK_FUNCTION callbackFunction, PVOID callbackContext);
void ExUnregisterCallback(PVOID callbackRegistration);

struct DEVICE_OBJECT;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
using POWER_SETTING_CALLBACK = NTSTATUS(LPCGUID settingGuid, PVOID value, ULONG valueLength, PVOID context);
using PPOWER_SETTING_CALLBACK = POWER_SETTING_CALLBACK*;
using PFN_PO_REGISTER_POWER_SETTING_CALLBACK = NTSTATUS (*)(PDEVICE_OBJECT deviceObject, LPCGUID settingGuid,
                                                            PPOWER_SETTING_CALLBACK callback, PVOID context,
                                                            PVOID* handle);
using PFN_PO_UNREGISTER_POWER_SETTING_CALLBACK = NTSTATUS (*)(PVOID handle);

// A system routine by name: "PoRegisterPowerSettingCallback" and
// "PoUnregisterPowerSettingCallback" (null when the Machine is configured without them).
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING systemRoutineName);
