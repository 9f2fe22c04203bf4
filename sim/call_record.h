// One call the manager made into a simulated participant driver, with its arguments decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/ntdef.h"
#include "sim/participant_description.h"

namespace sim {

// Which of the decoded fields of a call record hold its arguments.
enum class CallArgs : uint32_t {
    None,          // no arguments beyond the domain
    Thresholds,    // entries: [kind, temperature] per threshold
    Power,         // entries: [index, limit, second] per power limit
    Value,         // value: performance, active and config TDP controls
    Core,          // active, mode
    SpecificInfo,  // name, values (sent by SetSpecificInfo, returned by GetSpecificInfo)
};

struct CallRecord {
    Routine routine = Routine::Count;
    uint64_t handle = 0;             // domain handle passed, 0 for participant-wide routines
    std::optional<uint32_t> domain;  // domain index, none for participant-wide calls
    CallArgs args = CallArgs::None;
    std::vector<std::vector<uint32_t>> entries;
    uint32_t value = 0;
    uint32_t active = 0;
    uint32_t mode = 0;
    std::string name;
    std::vector<uint32_t> values;
    NTSTATUS status = 0;
};

}  // namespace sim
