// The QUVO input: the power setting that the user-mode power engine writes. Its callback runs on
// a thread of the operating system, never under the policy's lock: it stores one level and
// queues a policy event; the worker does the rest.
#include <cstring>

#include "os/ntstatus.h"
#include "policies/configtdp/configtdp_internal.h"
#include "policies/support/support_power_settings.h"

namespace plyra::configtdp {
namespace {

// Levels the power engine may name: 0 to 2.
constexpr uint32_t kQuvoLevels = 3;

NTSTATUS QuvoSettingChanged(LPCGUID setting, PVOID value, ULONG valueLength, PVOID context) {
    if (context == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    auto* policy = static_cast<ConfigTdpPolicy*>(context);
    if (Load(policy->quvoInputOff) == 0 && setting != nullptr && *setting == GUID_CONFIGTDP_QUVO_SETTING) {
        if (value == nullptr || valueLength != sizeof(uint32_t)) {
            return STATUS_INVALID_PARAMETER;
        }
        uint32_t level = 0;
        std::memcpy(&level, value, sizeof level);
        if (level < kQuvoLevels) {
            Store(policy->quvoRequestedLevel, level);
        }
    }
    if (Load(policy->quvoRequestedLevel) != Load(policy->setLevel)) {
        return SupportPostPolicyEvent(policy->support, kConfigTdpLevelChangedEvent, 0, nullptr);
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS RegisterQuvo(ConfigTdpPolicy* policy) {
    return SupportRegisterPowerSetting(GUID_CONFIGTDP_QUVO_SETTING, QuvoSettingChanged, policy,
                                       &policy->quvoRegistration);
}

NTSTATUS UnregisterQuvo(ConfigTdpPolicy* policy) { return SupportUnregisterPowerSetting(&policy->quvoRegistration); }

}  // namespace plyra::configtdp
