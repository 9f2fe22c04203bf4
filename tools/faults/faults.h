// plyra faults: the systematic low-resources sweep. A clean run counts the pool allocations of
// the whole scenario; then each allocation k in turn is made to fail, on a fresh Machine in a
// process of its own, so that a crash or a hang of one run is found and told instead of ending
// the sweep. Every run must finish, and leave nothing behind at release.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "os/ntstatus.h"
#include "tools/scenario/scenario.h"

namespace plyra::tools {

// Runs at a time, at most: each is a process with the Machine's threads and a pipe held open by
// the sweep, and the runs are bound by the processors, so more than this only loads the machine.
inline constexpr unsigned kMaxFaultsJobs = 128;

struct FaultsOptions {
    unsigned jobs = 1;               // runs at a time, 1 to kMaxFaultsJobs
    unsigned timeoutSeconds = 60;    // a run taking longer counts as hung; at least 1
    uint64_t maxRuns = 0;            // 0: one run per allocation of the clean run
    // Also fail, in turn, every call the clean run made of each routine that takes injected
    // failures (os/injectable_routines.h), with kRoutineFailureStatus.
    bool routines = false;
};

// What a routine run fails its call with: what a creation or an open answers when the system is
// short of memory.
inline constexpr NTSTATUS kRoutineFailureStatus = STATUS_INSUFFICIENT_RESOURCES;

struct FaultsSummary {
    uint64_t allocations = 0;  // in the clean run
    uint64_t runs = 0;         // failing runs made
    uint64_t covered = 0;      // runs in which the chosen allocation was indeed failed
    uint64_t lost = 0;         // runs whose failure a pool step of the scenario replaced
    uint64_t differing = 0;    // runs whose trace differs from the clean one
    uint64_t leaks = 0;        // runs that left something behind (the clean run included)
    uint64_t crashes = 0;      // runs that ended abnormally (machine fault, signal) or hung
    // With FaultsOptions::routines: the routine calls of the clean run, the runs failing one of
    // them, and those in which the chosen call was indeed failed (the leaks, crashes and traces
    // that differ are counted with the allocations').
    uint64_t routineCalls = 0;
    uint64_t routineRuns = 0;
    uint64_t routinesCovered = 0;
    // Why the sweep itself failed: options it refuses, or what it could not have from the system to
    // make its runs (the open-files limit, a pipe, a process, a wait). The sweep then stops, and
    // nothing else of the summary counts.
    std::string error;
    bool ok() const { return error.empty() && leaks == 0 && crashes == 0 && lost == 0; }
};

// The runs at a time that the limit of open files leaves room for (up to kMaxFaultsJobs; 0 when
// not even one run fits), or nothing when the limit is too high to matter.
std::optional<unsigned> FaultsJobsRoom();

// The processor count, within kMaxFaultsJobs and within what the limit of open files leaves room
// for (at least 1).
unsigned DefaultFaultsJobs();

// Prints a line per leaking or crashing run, a line naming the scenario's pool steps when they
// replaced the sweep's failures, and the summary line; returns the summary. When the sweep itself
// fails, it prints nothing and the summary's error says why.
FaultsSummary RunFaults(const Scenario& scenario, const FaultsOptions& options, std::ostream& out);

}  // namespace plyra::tools
