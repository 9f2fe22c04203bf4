// plyra demo: the built-in laptop (sim/scenarios/laptop.json, compiled in) in closed loop. A
// processor with package, CPU and graphics domains, skin and charger sensors and a fan, with
// their firmware tables (_PSV, _AC0 to _AC2, _HOT, _CRT, _TRT, _ART), on a thermal model of the
// chassis; on battery, ten minutes of platform time under a burst of work. It tells which
// policies loaded, prints a progress line while it runs, then a summary (per participant the
// peak temperature beside its trip points, the time above _PSV and the deepest throttling; per
// fan the time at each speed), what the manager did, the run's findings, and writes the HTML
// report and the CSV of the samples.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "tools/scenario/scenario.h"

namespace plyra::tools {

namespace assets {
// The demo's scenario (the same format as every scenario file).
std::string_view DemoScenario();
}  // namespace assets

struct DemoOptions {
    // "-" names standard output for one of these at most (the caller then tells the account to
    // standard error).
    std::string traceFile;                      // also write the trace here (none: not written)
    std::string reportFile = "plyra-report.html";
    std::string csvFile = "plyra-samples.csv";  // and the events CSV beside it (EventsCsvBeside)
    bool report = true;                          // false: neither the report nor the CSV
    bool progress = false;                       // a progress line, redrawn in place (a terminal)
};

// When the scenario's workloads ask for more than their lightest demand, in words: "under a burst
// of work from 30.0 s to 6 min 35.0 s", "... from 31.0 s on" (a segment that lasts for ever), or
// "under a steady load".
std::string BurstText(const Scenario& scenario);

// Runs the demo and tells it to out, what went wrong to diagnostics. Returns the run's exit status;
// 2 when two outputs are the same file (or both standard output); kOutputNotWritten (3) when an output (the trace, the
// report, the CSV, out itself) cannot be written.
int RunDemo(std::ostream& out, std::ostream& diagnostics, const DemoOptions& options);

}  // namespace plyra::tools
