// The runner: builds a Machine from a scenario, puts one simulated participant driver behind each
// participant, runs the steps in virtual time (settling after each) and writes the trace.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "os/injectable_routines.h"
#include "os/machine.h"
#include "tools/runner/trace.h"
#include "tools/scenario/scenario.h"

namespace plyra::tools {

// One call of a routine that takes injected failures (os/injectable_routines.h), counted from the
// Machine's start from 1, failed with the status (the low-resources sweep's routine runs).
struct RoutineCallFailure {
    os::InjectableRoutine routine;
    uint64_t call;
    NTSTATUS status;
};

struct RunOptions {
    // Fail the n-th pool allocation counted from the Machine's start (the low-resources sweep).
    std::optional<uint64_t> failAllocation;
    // Fail one call of a routine.
    std::optional<RoutineCallFailure> failRoutineCall;
    // Told the message of a Machine fault before the process ends.
    std::function<void(const std::string&)> onFault;
    // Called on the Machine just before the release step unloads the driver: a harness uses it to
    // stand in for a misbehaving driver (for example, a pool block nobody frees).
    std::function<void(os::Machine&)> beforeRelease;
    // Told the virtual time (ms since boot) after every sample of a run step (a progress line).
    std::function<void(uint64_t)> onSample;
    // RunScenarioFile: a run that went through but has findings exits with kFindingsExitStatus.
    bool failOnFindings = false;
};

// The exit status of a run that went through with findings, under --fail-on-findings.
inline constexpr int kFindingsExitStatus = 4;

struct RunResult {
    // Pool allocation attempts over the whole run, the silent teardown included.
    uint64_t allocations = 0;
    // Allocations failed on purpose.
    uint64_t injectedFailures = 0;
    // The calls of each routine that takes injected failures, by its position in the table.
    std::array<uint64_t, os::kInjectableRoutineCount> routineCalls{};
    // The Machine's leak report at the release step (or at the silent teardown when the
    // scenario ends with the driver loaded); empty when nothing leaked.
    std::string leakReport;
    // A pool step of the scenario set its own n-th allocation failure before the run's
    // failAllocation was reached, which took its place.
    bool failAllocationLost = false;
    // The trace's sink failed; the run stopped after the step in progress.
    bool traceFailed = false;
    // The findings of the summary (none: the run showed the platform safe).
    size_t findings = 0;
    bool leaked() const { return !leakReport.empty(); }
    // 0; 1 when the driver misbehaved (a leak).
    int exitCode() const { return leaked() ? 1 : 0; }
};

// Runs the scenario on a fresh Machine (which is current for the run). Machine faults end the
// process with status 1 after an "error" line.
RunResult RunScenario(const Scenario& scenario, Trace& trace, const RunOptions& options = {});
// The same with the steps taken from steps (the scenario's own are not looked at).
RunResult RunScenario(const Scenario& scenario, StepStream& steps, Trace& trace, const RunOptions& options = {});

}  // namespace plyra::tools

namespace plyra::tools {

// What `plyra run` does: loads the file and runs it. A scenario error becomes the trace's only
// line ("error" with "message" and "path") and gives 2, and is also told to diagnostics when
// echoErrors (the trace goes elsewhere); a leak at release gives 1, its report told to
// diagnostics; findings with options.failOnFindings give kFindingsExitStatus, their count told to
// diagnostics; otherwise 0.
int RunScenarioFile(const std::string& file, Trace& trace, std::ostream& diagnostics, bool echoErrors,
                    const RunOptions& options);

}  // namespace plyra::tools
