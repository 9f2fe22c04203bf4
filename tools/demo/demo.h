// plyra demo: the built-in laptop platform. A processor with package, CPU and graphics domains,
// skin and charger sensors and a fan, with their firmware tables; the critical service starts
// and the skin sensor heats up to its _HOT and then its _CRT trip point. The run is told in
// words: the policies loaded, the participants opened, what the manager did and signalled, the
// policies' WMI status texts and the leak check at release.
#pragma once

#include <ostream>
#include <string>

namespace plyra::tools {

// The demo's scenario (the same format as every scenario file).
extern const char* const kDemoScenario;

// Runs the demo and tells it to out; the trace also goes to traceFile when one is named.
// Returns the run's exit status.
int RunDemo(std::ostream& out, const std::string& traceFile);

}  // namespace plyra::tools
