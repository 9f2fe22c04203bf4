// The ConfigTDP policy's pure rules: the wanted level, the level a control set's status names, the
// control set's size rule, and the requests that re-base the processor on changed capabilities.
// Domain data copies come from participant drivers: every count is bounded by the copy's size
// word, which the support library has checked against the bytes it holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/plyra/domain_data.h"

// The highest of the three requested level indexes.
uint32_t ConfigTdpWantedLevel(uint32_t quvoLevel, uint32_t wmiLevel, uint32_t platformLevel);

// The entries of a config TDP control set copy that lie inside its size word.
uint32_t ConfigTdpEntriesIn(const ConfigTdpSetHeader* set);

// Whether the size word is exactly 12 + 12 × count (without wrapping for any count).
bool ConfigTdpControlSetConsistent(const ConfigTdpSetHeader* set);

// The index of the first entry whose control value equals the status value; current when none
// does.
uint32_t ConfigTdpLevelOfStatus(const ConfigTdpSetHeader* set, uint32_t status, uint32_t current);

// The entries of a power control capabilities copy that lie inside its size word.
uint32_t ConfigTdpPowerCapabilityEntriesIn(const VariableHeader* capabilities);

// The one-entry power limit request that re-bases a power limit on its capability: the limit
// index, the maximum limit, and no second value.
struct ConfigTdpPowerLimitRequest {
    VariableHeader header;
    PowerLimitEntry entry;
};
static_assert(sizeof(ConfigTdpPowerLimitRequest) == 20 && offsetof(ConfigTdpPowerLimitRequest, entry) == 8);
ConfigTdpPowerLimitRequest ConfigTdpRebasedPowerLimit(const PowerControlCapability& capability);

// The performance control index that re-bases the processor: the upper limit index of its
// capabilities (the highest performance the processor may now use).
uint32_t ConfigTdpRebasedPerformanceIndex(const PerformanceControlCapabilities& capabilities);
