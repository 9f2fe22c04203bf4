// The critical service, simulated: what the platform does when the Critical policy sets its
// hibernate or shutdown event (the `critical_service` section), and the `wake` step that resumes
// a platform that went to sleep.
#pragma once

#include <optional>

#include "tools/scenario/node.h"

namespace plyra::tools {

struct CriticalService {
    enum class Response {
        Sleep,  // the platform goes to sleep; a `wake` step resumes it
        Off,    // the platform goes off and stays off
    };
    std::optional<Response> hibernate;  // none: the platform carries on
    std::optional<Response> shutdown;
    bool sleeps() const { return hibernate == Response::Sleep || shutdown == Response::Sleep; }
};

// The text of a response as the scenario and the trace write it: "sleep" or "off".
const char* ResponseText(CriticalService::Response response);

namespace step {
// The platform wakes from sleep (an off or running platform is left as it is).
struct Wake {};
}  // namespace step

// Readers; each throws ScenarioError naming the offending path.
CriticalService CriticalServiceFrom(const Node& node);
// A wake needs a critical service that puts the platform to sleep.
step::Wake WakeFrom(const Node& node, const std::optional<CriticalService>& service);

}  // namespace plyra::tools
