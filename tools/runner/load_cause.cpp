#include "tools/runner/load_cause.h"

#include <algorithm>
#include <variant>

#include "os/ntstatus.h"
#include "platform/os_version.h"
#include "platform/processor_info.h"
#include "platform/string_helpers.h"
#include "policies/support/support_processor.h"
#include "tools/runner/decode.h"
#include "tools/scenario/node.h"

namespace plyra::tools {

namespace {

// The processor's brand has one of the patterns the processor-bound policies run on.
bool SupportedBrand(const std::string& brand) {
    for (const char* pattern : kSupportProcessorBrandPatterns) {
        if (PlatformPatternSearch(brand.c_str(), pattern) != FALSE) {
            return true;
        }
    }
    return false;
}

std::optional<uint32_t> Integer(const LoadFacts& facts, const std::string& name) {
    if (facts.firmware == nullptr) {
        return std::nullopt;
    }
    const auto it = facts.firmware->find(name);
    if (it == facts.firmware->end()) {
        return std::nullopt;
    }
    const auto* value = std::get_if<os::AcpiValue::Integer>(&it->second.value);
    return value != nullptr ? std::optional<uint32_t>(*value) : std::nullopt;
}

bool HasObject(const LoadFacts& facts, const std::string& name) {
    return facts.firmware != nullptr && facts.firmware->count(name) != 0;
}

// The registry value under the policy's subkey, when it is a number.
std::optional<uint32_t> Setting(const LoadFacts& facts, const std::string& guid, const char16_t* name) {
    if (facts.registry == nullptr) {
        return std::nullopt;
    }
    const auto value = facts.registry->value(Utf16(guid), name);
    if (!value || value->type != os::REG_DWORD_TYPE) {
        return std::nullopt;
    }
    return value->dword;
}

// The processor check of ConfigTDP and LPM failed: the brand has none of the patterns, and the
// debug switch with DisableSkuChecking does not lift the check.
bool ProcessorRefused(const LoadFacts& facts, const std::string& guid) {
    if (facts.machine == nullptr || SupportedBrand(facts.machine->cpuBrand)) {
        return false;
    }
    const bool debug = Integer(facts, "SDBG").value_or(0) != 0;
    return !(debug && Setting(facts, guid, kSupportDisableSkuCheckingValue) == 1u);
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

bool LeftOutOnPurpose(PolicyLoadRule rule) {
    return rule == PolicyLoadRule::Loaded || rule == PolicyLoadRule::NotListed ||
           rule == PolicyLoadRule::LoadPolicyZero;
}

std::string LoadCause(const std::string& policy, const std::string& guid, PolicyLoadRule rule, NTSTATUS status,
                      const std::vector<CreateEvaluation>& evaluations, const LoadFacts& facts) {
    const std::string statusText = StatusJson(status);
    switch (rule) {
    case PolicyLoadRule::NotTried:
        return "its load item could not run (" + statusText + ")";
    case PolicyLoadRule::NoFreeSlot:
        return "every policy slot is taken";
    case PolicyLoadRule::NoPolicyObject:
        return "its policy object could not be allocated (" + statusText + ")";
    case PolicyLoadRule::TableRefused:
        return "its interface table was refused (" + statusText + ")";
    case PolicyLoadRule::NameRefused:
        return "its name was refused (" + statusText + ")";
    case PolicyLoadRule::WmiInstanceFailed:
        return "its WMI instance could not be created (" + statusText + ")";
    case PolicyLoadRule::Loaded:
    case PolicyLoadRule::NotListed:
    case PolicyLoadRule::LoadPolicyZero:
    case PolicyLoadRule::CreateFailed:
        break;
    }
    const std::string failed = " (Create failed: " + statusText + ")";
    if (status == STATUS_INSUFFICIENT_RESOURCES) {
        return "low resources" + failed;
    }
    // The firmware object whose evaluation failed with the status Create returned: the last one.
    for (auto it = evaluations.rbegin(); it != evaluations.rend(); ++it) {
        if (it->status == status) {
            return (status == STATUS_OBJECT_NAME_NOT_FOUND ? "the firmware has no " + it->method
                                                           : "the firmware's " + it->method + " fails") +
                   failed;
        }
    }
    // Cooling (from version 6 of the operating system on), ConfigTDP and LPM register for power
    // settings through routines they look up by name.
    const bool powerSettingBound = (policy == "Cooling Policy" && facts.machine->osMajor >= 6) ||
                                   policy == "ConfigTDP Policy" || policy == "LPM Policy";
    if (powerSettingBound && !facts.machine->powerSettingRoutines) {
        return "it registers for power settings, and the system offers no power-setting routines "
               "(PoRegisterPowerSettingCallback, PoUnregisterPowerSettingCallback)" +
               failed;
    }
    const bool processorBound = policy == "ConfigTDP Policy" || policy == "LPM Policy";
    if (processorBound && ProcessorRefused(facts, guid)) {
        return "it runs only on a supported processor, and the brand " + Quoted(facts.machine->cpuBrand) +
               " has none of the patterns \"Model 4. \", \"Model 5. \", \"Model 6. \" (with SDBG on, "
               "\"DisableSkuChecking\": 1 under the policy's registry subkey lifts the check)" +
               failed;
    }
    if (policy == "ConfigTDP Policy" && !facts.supportedPolicyList) {
        return std::string("it runs only when the firmware's supported-policy list IDSP names it, and the firmware ") +
               (HasObject(facts, "IDSP") ? "has no IDSP it can read" : "has no IDSP") + failed;
    }
    if (policy == "Passive Policy") {
        if (const auto revision = Integer(facts, "TRTR"); revision && *revision > 1) {
            return "TRTR is " + std::to_string(*revision) + ", a revision of _TRT it does not read (0 or 1)" + failed;
        }
    }
    // A policy whose Create fails after _OSC granted its capabilities gives them back: the last
    // _OSC is then that withdrawal, and the object read before it is the one that failed it.
    size_t read = evaluations.size();
    if (read >= 2 && evaluations[read - 1].method == "_OSC" &&
        std::any_of(evaluations.begin(), evaluations.end() - 1,
                    [](const CreateEvaluation& e) { return e.method == "_OSC"; })) {
        --read;
    }
    const CreateEvaluation* last = read == 0 ? nullptr : &evaluations[read - 1];
    if (last != nullptr && last->method == "_OSC" && status == STATUS_UNSUCCESSFUL) {
        return "the firmware's _OSC did not grant its capabilities" + failed;
    }
    if (last != nullptr && NT_SUCCESS(last->status)) {
        return "the firmware's " + last->method + " holds what it cannot read" + failed;
    }
    return "its Create failed with " + statusText + " (no firmware object it evaluated failed)";
}

std::string BootCause(bool device, NTSTATUS status, const os::MachineConfig& machine) {
    const std::string statusText = " (the boot's status " + StatusJson(status) + ")";
    if (device) {
        return "the manager did not start" + statusText;
    }
    if (machine.safeMode != 0) {
        return "the system booted in safe mode, where the driver makes no device" + statusText;
    }
    if (PlatformIsSupportedSystem() == 0) {
        return "the operating system's version " + std::to_string(machine.osMajor) + "." +
               std::to_string(machine.osMinor) + "." + std::to_string(machine.osBuild) +
               " is older than the driver supports" + statusText;
    }
    if (PlatformIsMakersProcessor() == FALSE) {
        return "the processor's vendor " + Quoted(machine.cpuVendor) +
               " is not \"GenuineVexlo\", whose processors alone the driver runs on" + statusText;
    }
    return "the driver made no device" + statusText;
}

}  // namespace plyra::tools
