// The options and help of `plyra sweep`, kept beside the sweep rather than in main.cpp.
#pragma once

#include <cstdint>
#include <ostream>

#include "tools/sweep/sweep.h"

namespace CLI {
class App;
}

namespace plyra::tools::sweep {

// Defines the subcommand's options on it, writing into options.
void AddSweepOptions(CLI::App& command, SweepOptions& options);

// The points run at a time when -j is not given: the processors this process may use and a fifth
// more (rounded up), at most the largest -j.
uint32_t DefaultSweepJobs();

// Runs the sweep the parsed options ask for: -j defaults to DefaultSweepJobs(), and the progress
// line goes to the diagnostics when they are a terminal.
int RunSweepCommand(SweepOptions options, std::ostream& out, std::ostream& diagnostics);

}  // namespace plyra::tools::sweep
