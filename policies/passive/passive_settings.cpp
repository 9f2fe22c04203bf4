// The Passive policy's settings: defaults, the firmware's debug switch "SDBG", and the registry
// values under the policy's GUID subkey, read once at creation. Four of them are honoured only in
// debug mode; a value that is missing or cannot be read leaves the default.
#include "policies/passive/passive_internal.h"

namespace {

constexpr uint32_t kDefaultPowerStepSize = 1000;  // mW
constexpr uint32_t kPowerStepUnit = 100;          // mW per registry unit
constexpr uint32_t kPowerStepMaximumUnits = 30;
constexpr uint32_t kUtilThresholdMaximum = 100;

// Reads one DWORD; false when it is missing or cannot be read.
bool Read(PassivePolicy* policy, PCWSTR name, uint32_t* value) {
    return NT_SUCCESS(SupportReadPolicySetting(policy->support, name, value));
}

// 1 gives TRUE, any other value FALSE.
void ReadFlag(PassivePolicy* policy, PCWSTR name, uint8_t* flag) {
    uint32_t value = 0;
    if (Read(policy, name, &value)) {
        *flag = value == 1 ? 1 : 0;
    }
}

// 1 and 2 are offlining modes; any other value turns that mode's offlining off.
void ReadLpoMode(PassivePolicy* policy, PCWSTR name, uint32_t* mode) {
    uint32_t value = 0;
    if (Read(policy, name, &value)) {
        *mode = value == 1 || value == 2 ? value : 0;
    }
}

}  // namespace

void PassiveReadSettings(PassivePolicy* policy) {
    PassiveSettings& settings = policy->settings;
    settings = PassiveSettings{};
    settings.useIndividualSampling = 0;
    settings.useCurrentPassiveSettings = 0;
    settings.useThermalInfluence = 1;
    settings.powerStepSize = kDefaultPowerStepSize;
    settings.utilThreshold = 0;
    settings.lpoStartPState = 0;
    settings.lpoTurboModeSetting = 1;
    settings.lpoNonTurboModeSetting = 2;

    uint32_t debug = 0;
    if (NT_SUCCESS(SupportEvaluateIntegerMethod(policy->support, "SDBG", &debug)) && debug != 0) {
        settings.debug = 1;
    }
    uint32_t value = 0;
    if (settings.debug != 0) {
        ReadFlag(policy, u"UseIndividualSampling", &settings.useIndividualSampling);
        ReadFlag(policy, u"UseCurrentPassiveSettings", &settings.useCurrentPassiveSettings);
        ReadFlag(policy, u"UseThermalInfluence", &settings.useThermalInfluence);
        if (Read(policy, u"PowerStepSize", &value) && value >= 1 && value <= kPowerStepMaximumUnits) {
            settings.powerStepSize = value * kPowerStepUnit;
        }
    }
    if (Read(policy, u"UtilThreshold", &value) && value <= kUtilThresholdMaximum) {
        settings.utilThreshold = value;
    }
    if (Read(policy, u"LPOStartPState", &value)) {
        settings.lpoStartPState = value;
    }
    ReadLpoMode(policy, u"LPOTurboModeSetting", &settings.lpoTurboModeSetting);
    ReadLpoMode(policy, u"LPONonTurboModeSetting", &settings.lpoNonTurboModeSetting);
    settings.lpoEnable = settings.lpoTurboModeSetting == 0 && settings.lpoNonTurboModeSetting == 0 ? 0 : 1;
}
