// plyra faults: the systematic low-resources sweep. A clean run counts the pool allocations of
// the whole scenario; then each allocation k in turn is made to fail, on a fresh Machine in a
// process of its own, so that a crash or a hang of one run is found and told instead of ending
// the sweep. Every run must finish, and leave nothing behind at release.
#pragma once

#include <cstdint>
#include <ostream>

#include "tools/scenario/scenario.h"

namespace plyra::tools {

struct FaultsOptions {
    unsigned jobs = 1;               // runs at a time
    unsigned timeoutSeconds = 60;    // a run taking longer counts as hung
    uint64_t maxRuns = 0;            // 0: one run per allocation of the clean run
};

struct FaultsSummary {
    uint64_t allocations = 0;  // in the clean run
    uint64_t runs = 0;         // failing runs made
    uint64_t covered = 0;      // runs in which the chosen allocation was indeed failed
    uint64_t lost = 0;         // runs whose failure a pool step of the scenario replaced
    uint64_t differing = 0;    // runs whose trace differs from the clean one
    uint64_t leaks = 0;        // runs that left something behind (the clean run included)
    uint64_t crashes = 0;      // runs that ended abnormally (machine fault, signal) or hung
    bool ok() const { return leaks == 0 && crashes == 0 && lost == 0; }
};

// Prints a line per leaking or crashing run, a line naming the scenario's pool steps when they
// replaced the sweep's failures, and the summary line; returns the summary.
FaultsSummary RunFaults(const Scenario& scenario, const FaultsOptions& options, std::ostream& out);

}  // namespace plyra::tools
