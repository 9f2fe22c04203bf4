/*
 * Works only on its arguments and touches no policy state. Level selection is a plain maximum,
 * while the functions that read variable-length copies first limit the claimed count to the
 * entries that fit in the size word. The status lookup walks only that limited range, so a false
 * count cannot lead it past the copy.
 */
#include "policies/configtdp/configtdp_rules.h"

#include <algorithm>

uint32_t ConfigTdpWantedLevel(uint32_t quvoLevel, uint32_t wmiLevel, uint32_t platformLevel) {
    return std::max({quvoLevel, wmiLevel, platformLevel});
}

uint32_t ConfigTdpEntriesIn(const ConfigTdpSetHeader* set) {
    if (set == nullptr || set->size < sizeof(ConfigTdpSetHeader)) {
        return 0;
    }
    // The size test above keeps this subtraction from wrapping, and the division drops a partial
    // entry: size 40 leaves 28 bytes, room for 2 entries, so a count of 5 yields 2.
    const uint32_t room = (set->size - static_cast<uint32_t>(sizeof(ConfigTdpSetHeader))) / sizeof(ConfigTdpEntry);
    return std::min(set->count, room);
}

bool ConfigTdpControlSetConsistent(const ConfigTdpSetHeader* set) {
    if (set == nullptr) {
        return false;
    }
    // Computed in 64 bits because a count of 0x15555555 would wrap to 8 in 32 bits and match a
    // size word of 8.
    const uint64_t expected = sizeof(ConfigTdpSetHeader) + uint64_t{sizeof(ConfigTdpEntry)} * set->count;
    return expected == set->size;
}

uint32_t ConfigTdpLevelOfStatus(const ConfigTdpSetHeader* set, uint32_t status, uint32_t current) {
    const auto* entries = reinterpret_cast<const ConfigTdpEntry*>(set + 1);
    const uint32_t count = ConfigTdpEntriesIn(set);
    for (uint32_t i = 0; i < count; ++i) {
        if (entries[i].controlValue == status) {
            return i;
        }
    }
    return current;
}

uint32_t ConfigTdpPowerCapabilityEntriesIn(const VariableHeader* capabilities) {
    if (capabilities == nullptr || capabilities->size < sizeof(VariableHeader)) {
        return 0;
    }
    const uint32_t room =
        (capabilities->size - static_cast<uint32_t>(sizeof(VariableHeader))) / sizeof(PowerControlCapability);
    return std::min(capabilities->count, room);
}

ConfigTdpPowerLimitRequest ConfigTdpRebasedPowerLimit(const PowerControlCapability& capability) {
    ConfigTdpPowerLimitRequest request{};
    request.header = VariableHeader{sizeof(ConfigTdpPowerLimitRequest), 1};
    request.entry = PowerLimitEntry{capability.limitIndex, capability.maximumLimit, kNone};
    return request;
}

uint32_t ConfigTdpRebasedPerformanceIndex(const PerformanceControlCapabilities& capabilities) {
    return capabilities.upperLimitIndex;
}
