// The Cooling policy's operating-system callbacks: the power source reported through
// "\Callback\PowerState" and the two power settings. They run on the system's threads, never
// take the policy's lock, store one u32 and queue a policy event that the worker handles.
#include "include/plyra/units.h"
#include "os/kernel.h"
#include "os/pool.h"
#include "os/power.h"
#include "os/rtl.h"
#include "policies/cooling/cooling_internal.h"
#include "policies/support/support_power_settings.h"

namespace plyra::cooling {
namespace {

constexpr char16_t kPowerStateName[] = u"\\Callback\\PowerState";

// The operating system's AC-status report: the mode, then the policy event.
void PowerSourceCallback(PVOID context, PVOID argument1, PVOID argument2) {
    auto* policy = static_cast<CoolingPolicy*>(context);
    if (policy == nullptr || reinterpret_cast<ULONG_PTR>(argument1) != PO_CB_AC_STATUS) {
        return;
    }
    StoreValue(policy->mode, argument2 != nullptr ? kCoolingModeAc : kCoolingModeBattery);
    // A refused event leaves the mode stored; it is sent at the next event or Enable.
    SupportPostPolicyEvent(policy->support, kCoolingPowerSourceChanged, kNone, nullptr);
}

// A power setting changed: the limit it names, then the policy event when the limit changed.
NTSTATUS PowerSettingCallback(LPCGUID settingGuid, PVOID value, ULONG valueLength, PVOID context) {
    auto* policy = static_cast<CoolingPolicy*>(context);
    if (policy == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    if (settingGuid == nullptr) {
        return STATUS_SUCCESS;
    }
    uint32_t* limit = nullptr;
    if (*settingGuid == GUID_COOLING_POWER_LIMIT_SETTING) {
        limit = &policy->powerLimit;
    } else if (*settingGuid == GUID_COOLING_ACOUSTIC_LIMIT_SETTING) {
        limit = &policy->acousticLimit;
    } else {
        return STATUS_SUCCESS;
    }
    uint32_t setting = 0;
    NTSTATUS status = CoolingPowerSettingValue(value, valueLength, &setting);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!ExchangeValue(*limit, setting)) {
        return STATUS_SUCCESS;
    }
    return SupportPostPolicyEvent(policy->support, kCoolingLimitChanged, kNone, nullptr);
}

// Registers the power-source callback; the callback object's reference is released either way.
NTSTATUS RegisterPowerSource(CoolingPolicy* policy) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, kPowerStateName);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    PCALLBACK_OBJECT object = nullptr;
    // The system's object is opened, never created.
    if (!NT_SUCCESS(ExCreateCallback(&object, &attributes, FALSE, TRUE))) {
        return STATUS_UNSUCCESSFUL;
    }
    policy->powerStateRegistration = ExRegisterCallback(object, PowerSourceCallback, policy);
    ObDereferenceObject(object);
    return policy->powerStateRegistration != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Both registrations that exist are undone; without the unregistration routine they stay.
void UnregisterPowerSettings(CoolingPolicy* policy) {
    SupportUnregisterPowerSetting(&policy->powerLimitRegistration);
    SupportUnregisterPowerSetting(&policy->acousticLimitRegistration);
}

NTSTATUS RegisterPowerSettings(CoolingPolicy* policy) {
    NTSTATUS status = SupportRegisterPowerSetting(GUID_COOLING_POWER_LIMIT_SETTING, PowerSettingCallback, policy,
                                                  &policy->powerLimitRegistration);
    if (NT_SUCCESS(status)) {
        status = SupportRegisterPowerSetting(GUID_COOLING_ACOUSTIC_LIMIT_SETTING, PowerSettingCallback, policy,
                                             &policy->acousticLimitRegistration);
    }
    if (!NT_SUCCESS(status)) {
        UnregisterPowerSettings(policy);
    }
    return status;
}

}  // namespace

NTSTATUS RegisterOsCallbacks(CoolingPolicy* policy) {
    NTSTATUS status = RegisterPowerSource(policy);
    if (NT_SUCCESS(status) && policy->noPowerSettings == 0) {
        status = RegisterPowerSettings(policy);
    }
    if (!NT_SUCCESS(status)) {
        UnregisterOsCallbacks(policy);
    }
    return status;
}

void UnregisterOsCallbacks(CoolingPolicy* policy) {
    if (policy->powerStateRegistration != nullptr) {
        ExUnregisterCallback(policy->powerStateRegistration);
        policy->powerStateRegistration = nullptr;
    }
    if (policy->noPowerSettings == 0) {
        UnregisterPowerSettings(policy);
    }
}

}  // namespace plyra::cooling

NTSTATUS CoolingPowerSettingValue(const void* value, ULONG valueLength, uint32_t* setting) {
    if (value == nullptr || valueLength != sizeof(uint32_t) || setting == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(setting, value, sizeof(uint32_t));
    return STATUS_SUCCESS;
}
