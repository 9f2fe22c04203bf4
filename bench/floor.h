// The floor of a closed-loop run: what a run of a scenario's thermal model cannot do without, and
// nothing else. The same network (nodes, links, sensor lags) stepped alone in the model's steps
// with the heat of the scenario's workloads (each heat binding's demand and its static power, no
// performance state, power limit or leakage), and every sampling period the same sample line as
// the run writes (the same domains and data; node and sensor temperatures and powers from the
// network) through the same writer and trace. No Machine, no driver, no participant driver.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tools/runner/trace.h"
#include "tools/scenario/scenario.h"

namespace plyra::bench {

struct FloorRun {
    uint64_t steps = 0;    // model steps
    uint64_t samples = 0;  // sample lines written
};

// Steps the scenario's network through its run steps (each run's length, sampled as it says) and
// writes the samples to trace. The scenario must have a thermal section.
FloorRun RunFloor(const tools::Scenario& scenario, tools::Trace& trace);

}  // namespace plyra::bench
