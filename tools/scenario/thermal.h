// The closed-loop parts of a scenario: the `thermal` section (the network's nodes and links,
// which domain reads which node, which domain heats which node, which fan cools which node) and
// the `workload` and `run` steps that load the platform and let the model run.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/thermal_plant.h"
#include "sim/workload.h"
#include "tools/scenario/node.h"

namespace plyra::tools {

struct ParticipantEntry;

// The plant's description, its bindings naming participants by their position in the
// scenario's participant list.
struct ThermalSection {
    sim::PlantDescription plant;
};

namespace step {
// From now on, the domain runs these segments (their times count from the step's time).
struct Workload {
    sim::DomainRef domain;
    std::vector<sim::WorkloadSegment> segments;
};
// The model runs for `milliseconds` of virtual time, in its steps; a sample line every
// `sampleMilliseconds` (0: none), starting with one at the step's start.
struct Run {
    uint64_t milliseconds = 0;
    uint64_t sampleMilliseconds = 1000;
};
}  // namespace step

// Readers; each throws ScenarioError naming the offending path.
ThermalSection ThermalFrom(const Node& node, const std::vector<ParticipantEntry>& participants);
step::Workload WorkloadFrom(const Node& node, const std::vector<ParticipantEntry>& participants);
// A run's times must be whole multiples of the model's step.
step::Run RunFrom(const Node& node, uint64_t modelStepMilliseconds);

}  // namespace plyra::tools
