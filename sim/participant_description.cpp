/*
 * Translates between names and the values used in calls: routines, capability bits and four-byte
 * object codes. The name tables are indexed by enum value or bit number, so their order carries
 * the meaning. Unknown names give an empty optional.
 */
#include "sim/participant_description.h"

#include <array>

namespace sim {

namespace {

// Must follow the order of Routine exactly. The array's size is fixed by Routine::Count, so a
// forgotten name at the end would be a null pointer and not a build error.
constexpr std::array<const char*, static_cast<size_t>(Routine::Count)> kRoutineNames = {
    "QueryInterface",
    "InterfaceReference",
    "InterfaceDereference",
    "DriverPassThrough",
    "GetParticipantProperties",
    "GetDomainSet",
    "GetTemperature",
    "GetTemperatureThresholds",
    "SetTemperatureThresholds",
    "GetScaleReading",
    "GetPowerControlCapabilities",
    "GetPowerControlStatus",
    "SetPowerControl",
    "GetPerformanceControlCapabilities",
    "GetPerformanceControlStatus",
    "GetPerformanceControlSet",
    "SetPerformanceControl",
    "GetActiveControlStatus",
    "GetActiveControlSet",
    "SetActiveControl",
    "GetUtilization",
    "GetCoreControlCapabilities",
    "GetCoreControlStatus",
    "SetCoreControl",
    "GetConfigTdpCapabilities",
    "GetConfigTdpStatus",
    "GetConfigTdpControlSet",
    "SetConfigTdpControl",
    "GetDomainPriority",
    "GetSpecificInfo",
    "SetSpecificInfo",
    "GetParticipantText",
};

constexpr std::array<const char*, 10> kCapabilityNames = {
    "temperature", "thresholds", "scale", "power",     "performance",
    "active",      "utilization", "core", "configtdp", "priority",
};

}  // namespace

const char* routineName(Routine routine) {
    const auto index = static_cast<size_t>(routine);
    // Routine::Count and larger values get the placeholder.
    return index < kRoutineNames.size() ? kRoutineNames[index] : "?";
}

std::optional<Routine> routineFromName(std::string_view name) {
    for (size_t i = 0; i < kRoutineNames.size(); ++i) {
        if (name == kRoutineNames[i]) {
            return static_cast<Routine>(i);
        }
    }
    return std::nullopt;
}

std::optional<uint32_t> capabilityFromName(std::string_view name) {
    for (size_t i = 0; i < kCapabilityNames.size(); ++i) {
        if (name == kCapabilityNames[i]) {
            // The position is the bit number: "scale" is at index 2 and gives 4.
            return 1u << i;
        }
    }
    return std::nullopt;
}

uint32_t specificInfoCode(std::string_view name) {
    uint32_t code = 0;
    for (size_t i = 0; i < name.size() && i < 4; ++i) {
        // The cast through uint8_t keeps characters above 0x7F from sign-extending into the higher
        // bytes. "_PSV" gives 0x5653505F; characters after the fourth are ignored.
        code |= static_cast<uint32_t>(static_cast<uint8_t>(name[i])) << (8 * i);
    }
    return code;
}

std::string specificInfoText(uint32_t code) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<char>((code >> (8 * i)) & 0xFF);
        if (c == '\0') {
            break;
        }
        text.push_back(c);
    }
    return text;
}

}  // namespace sim
