// The trace's first line: which format the trace is written in, which scenario it is the run of
// and which version of the program ran it:
//
//   {"t":0,"kind":"format","version":1,"scenario":"sha256:<64 hex digits>","plyra":"0.4.0"}
//
// "version" is the trace format's (kTraceFormat), raised when a key changes meaning or name so
// that a reader refuses a trace it would read wrong; "scenario" the SHA-256 of the scenario file's
// bytes, as read; "plyra" the program's version (the same for every build of one version, so that
// the same scenario still gives the same trace byte for byte). A trace without this line (one
// written before it) is of format 1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/runner/trace.h"

namespace plyra::tools {

// The format plyra writes, and the highest its readers read.
inline constexpr uint64_t kTraceFormat = 1;

// "sha256:<hex>" of a scenario's bytes.
std::string ScenarioDigest(std::string_view bytes);
// The same of a file, read in pieces. Throws ScenarioError (path "$") when it cannot be read.
std::string ScenarioFileDigest(const std::string& file);

// Adds the format line, the first of the trace (before the run sets the trace's clock: "t" is 0).
void StartTrace(Trace& trace, const std::string& scenarioDigest);

}  // namespace plyra::tools
