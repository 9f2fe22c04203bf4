// The options and help of `plyra sweep`, kept beside the sweep rather than in main.cpp.
#pragma once

#include <ostream>

#include "tools/sweep/sweep.h"

namespace CLI {
class App;
}

namespace plyra::tools::sweep {

// Defines the subcommand's options on it, writing into options.
void AddSweepOptions(CLI::App& command, SweepOptions& options);

// Runs the sweep the parsed options ask for: -j defaults to the processor count, and the progress
// line goes to the diagnostics when they are a terminal.
int RunSweepCommand(SweepOptions options, std::ostream& out, std::ostream& diagnostics);

}  // namespace plyra::tools::sweep
