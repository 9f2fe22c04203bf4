// The `critical_service` section and the `wake` step.
#include <string>

#include "tools/scenario/critical_service.h"
#include "tools/scenario/suggest.h"

namespace plyra::tools {

const char* ResponseText(CriticalService::Response response) {
    return response == CriticalService::Response::Sleep ? "sleep" : "off";
}

namespace {

CriticalService::Response ResponseFrom(const Node& node) {
    const std::string text = node.string();
    if (text == "sleep") {
        return CriticalService::Response::Sleep;
    }
    if (text == "off") {
        return CriticalService::Response::Off;
    }
    // The match is exact, so "Sleep" with a capital ends here too.
    node.fail("expected \"sleep\" or \"off\", found \"" + text + "\"" + DidYouMean(text, {"sleep", "off"}));
}

}  // namespace

CriticalService CriticalServiceFrom(const Node& node) {
    node.expectObject({"hibernate", "shutdown"});
    CriticalService service;
    // A key that get() does not find leaves its response unset, which means the platform carries
    // on at that event.
    if (auto v = node.get("hibernate")) {
        service.hibernate = ResponseFrom(*v);
    }
    if (auto v = node.get("shutdown")) {
        service.shutdown = ResponseFrom(*v);
    }
    return service;
}

// Takes the section's result, so the section has to be read before a wake step is.
step::Wake WakeFrom(const Node& node, const std::optional<CriticalService>& service) {
    node.expectObject({});
    // A section alone is not enough: with "off" for hibernate and no shutdown, sleeps() is false
    // and the step is refused; one "sleep" suffices.
    if (!service || !service->sleeps()) {
        node.fail(
            "nothing puts the platform to sleep: this step needs a \"critical_service\" section with "
            "\"sleep\" for \"hibernate\" or \"shutdown\"");
    }
    return step::Wake{};
}

}  // namespace plyra::tools
