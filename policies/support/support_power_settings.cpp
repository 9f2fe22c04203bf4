/*
 * Looks up the kernel's power-setting routines on each call and forwards to them. The caller's
 * handle carries the state between the two functions: registration fills it, unregistration
 * empties it, and null means there is nothing to undo.
 */
#include "policies/support/support_power_settings.h"

#include "os/ntstatus.h"
#include "os/rtl.h"

namespace {

// The UNICODE_STRING only points at the name, which must therefore last until the lookup returns.
PVOID SystemRoutine(const char16_t* name) {
    UNICODE_STRING routine;
    RtlInitUnicodeString(&routine, name);
    return MmGetSystemRoutineAddress(&routine);
}

}  // namespace

NTSTATUS SupportRegisterPowerSetting(const GUID& setting, PPOWER_SETTING_CALLBACK callback, PVOID context,
                                     PVOID* handle) {
    if (handle == nullptr || callback == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *handle = nullptr;
    auto registerRoutine =
        reinterpret_cast<PFN_PO_REGISTER_POWER_SETTING_CALLBACK>(SystemRoutine(u"PoRegisterPowerSettingCallback"));
    if (registerRoutine == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    PVOID registration = nullptr;
    // The first argument is the optional device object. The result goes to a local first, so a
    // failure leaves the caller's handle null.
    NTSTATUS status = registerRoutine(nullptr, &setting, callback, context, &registration);
    if (NT_SUCCESS(status)) {
        *handle = registration;
    }
    return status;
}

NTSTATUS SupportUnregisterPowerSetting(PVOID* handle) {
    if (handle == nullptr || *handle == nullptr) {
        return STATUS_SUCCESS;
    }
    auto unregisterRoutine =
        reinterpret_cast<PFN_PO_UNREGISTER_POWER_SETTING_CALLBACK>(SystemRoutine(u"PoUnregisterPowerSettingCallback"));
    if (unregisterRoutine == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = unregisterRoutine(*handle);
    // Cleared only on success, so a failed call can be repeated with the same handle.
    if (NT_SUCCESS(status)) {
        *handle = nullptr;
    }
    return status;
}
