// The QUVO input: the power setting the user-mode power engine writes. Its callback runs on a
// thread of the operating system, never under the policy's lock: it queues the mode as a policy
// event, and the worker stores it when it handles the event.
#include <atomic>
#include <cstring>

#include "os/ntstatus.h"
#include "policies/lpm/lpm_internal.h"
#include "policies/support/support_power_settings.h"

namespace plyra::lpm {
namespace {

NTSTATUS QuvoSettingChanged(LPCGUID setting, PVOID value, ULONG valueLength, PVOID context) {
    if (setting == nullptr || value == nullptr || context == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (*setting != GUID_LPM_QUVO_SETTING || valueLength != sizeof(uint32_t)) {
        return STATUS_INVALID_PARAMETER;
    }
    uint32_t mode = 0;
    std::memcpy(&mode, value, sizeof mode);
    if (mode >= LpmModeCount) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* policy = static_cast<LpmPolicy*>(context);
    std::atomic_ref<uint32_t>(policy->quvoHeard).store(mode, std::memory_order_release);
    return SupportPostPolicyEvent(policy->support, kLpmQuvoModeChangedEvent, mode, nullptr);
}

}  // namespace

NTSTATUS RegisterQuvo(LpmPolicy* policy) {
    std::atomic_ref<uint32_t>(policy->quvoHeard).store(kNone, std::memory_order_release);
    NTSTATUS status =
        SupportRegisterPowerSetting(GUID_LPM_QUVO_SETTING, QuvoSettingChanged, policy, &policy->quvoRegistration);
    if (NT_SUCCESS(status)) {
        // The system hands a new registration the setting's value at once, on this thread, while the
        // manager cannot take policy events yet (the policy is being created): that mode is taken
        // here, so the engine's setting at start-up is not lost.
        const uint32_t heard = std::atomic_ref<uint32_t>(policy->quvoHeard).load(std::memory_order_acquire);
        if (heard != kNone) {
            policy->requestedMode[LpmBossQuvo] = heard;
        }
    }
    return status;
}

NTSTATUS UnregisterQuvo(LpmPolicy* policy) { return SupportUnregisterPowerSetting(&policy->quvoRegistration); }

}  // namespace plyra::lpm
