// Fuzz target: the scenario loader, the runner and the expectations reader. Each input is read as
// a scenario and as an expectations file. Either is refused with a ScenarioError whose message
// starts with the path it names, or read; a read scenario keeps the bounds the loader promises
// and is then run, as `plyra run` runs it, on a fresh Machine with the driver; a read
// expectations file matches itself and checks an empty trace without an exception.
//
// A run is bounded so that every input finishes within a fraction of a second: its first
// kMaxSteps steps, kMaxVirtualMs of virtual time over all its advances and runs, and
// kMaxModelSteps steps of the thermal model. What lies past a bound runs as if it were shorter
// (an advance or a run cut to what is left, 0 ms when nothing is) or not at all (the steps past
// kMaxSteps); no trace line may be later than kMaxVirtualMs. The runner takes a driver left loaded
// down itself, so that every input ends with the driver released, leak-checked and the Machine
// torn down. A Machine fault (the driver misused the platform), a leak at release or an exception
// out of the run is a crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz/fuzz_tables.h"
#include "include/plyra/domain_data.h"
#include "tools/check/check.h"
#include "tools/runner/runner.h"
#include "tools/runner/trace.h"
#include "tools/scenario/scenario.h"

namespace {

// The bounds of one run, well past every scenario of the tests (27 steps at most) and short
// enough that the slowest inputs made within them (128 WMI queries of 64 participants, 128 I/O
// control requests of 1 MiB outputs) take about a quarter of a second in this build. A minute of
// virtual time under the built-in policies' timers, or 600 model steps (a minute at the model's
// usual 100 ms), takes a few tens of milliseconds.
constexpr size_t kMaxSteps = 128;
constexpr uint64_t kMaxVirtualMs = 60'000;
constexpr uint64_t kMaxModelSteps = 600;

bool NamesItsPath(const plyra::tools::ScenarioError& error) {
    const std::string what = error.what();
    return !error.path().empty() && error.path()[0] == '$' && what.rfind(error.path() + ": ", 0) == 0;
}

// The scenario's steps within the run's bounds: the first kMaxSteps, each advance and run cut to
// the virtual time and the model steps that are left.
class BoundedSteps : public plyra::tools::StepStream {
public:
    explicit BoundedSteps(const plyra::tools::Scenario& scenario)
        : steps_(scenario.steps),
          modelStepMs_(scenario.thermal ? std::max<uint64_t>(1, scenario.thermal->plant.stepMilliseconds) : 1) {}

    const plyra::tools::Step* next() override {
        if (at_ == steps_.size() || at_ == kMaxSteps) {
            return nullptr;
        }
        const plyra::tools::Step& step = steps_[at_++];
        if (const auto* advance = std::get_if<plyra::tools::step::Advance>(&step.action)) {
            const uint64_t ms = std::min(advance->milliseconds, kMaxVirtualMs - virtualMs_);
            virtualMs_ += ms;
            current_ = {step.key, plyra::tools::step::Advance{ms}};
            return &current_;
        }
        if (const auto* run = std::get_if<plyra::tools::step::Run>(&step.action)) {
            const uint64_t modelSteps =
                std::min({run->milliseconds / modelStepMs_, (kMaxVirtualMs - virtualMs_) / modelStepMs_,
                          kMaxModelSteps - modelSteps_});
            modelSteps_ += modelSteps;
            virtualMs_ += modelSteps * modelStepMs_;
            current_ = {step.key, plyra::tools::step::Run{modelSteps * modelStepMs_, run->sampleMilliseconds}};
            return &current_;
        }
        return &step;
    }

private:
    const std::vector<plyra::tools::Step>& steps_;
    const uint64_t modelStepMs_;
    size_t at_ = 0;
    uint64_t virtualMs_ = 0;
    uint64_t modelSteps_ = 0;
    plyra::tools::Step current_;
};

// The virtual time of a trace line: every line starts with {"t":N,.
uint64_t LineTime(std::string_view line) {
    constexpr std::string_view kStart = R"({"t":)";
    FUZZ_CHECK(line.substr(0, kStart.size()) == kStart);
    uint64_t t = 0;
    for (size_t i = kStart.size(); i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        t = t * 10 + static_cast<uint64_t>(line[i] - '0');
    }
    return t;
}

void RunBounded(const plyra::tools::Scenario& scenario) {
    // The trace is written line by line as `plyra run` writes it, and forgotten; no line is later
    // than the bound on virtual time.
    plyra::tools::Trace trace(plyra::tools::Trace::LineSink::Text([](std::string_view line) {
        FUZZ_CHECK(LineTime(line) <= kMaxVirtualMs);
        return true;
    }));
    plyra::tools::RunOptions options;
    options.onFault = [](const std::string& message) {
        std::fprintf(stderr, "machine fault: %s\n", message.c_str());
        std::abort();
    };
    BoundedSteps steps(scenario);
    const plyra::tools::RunResult result = plyra::tools::RunScenario(scenario, steps, trace, options);
    if (result.leaked()) {
        std::fprintf(stderr, "the driver left this behind at release:\n%s", result.leakReport.c_str());
    }
    FUZZ_CHECK(!result.leaked());
}

void ReadScenario(std::string_view text) {
    plyra::tools::Scenario scenario;
    try {
        scenario = plyra::tools::LoadScenario(text);
    } catch (const plyra::tools::ScenarioError& error) {
        FUZZ_CHECK(NamesItsPath(error));
        return;
    }
    FUZZ_CHECK(scenario.participants.size() <= 64);
    for (const auto& participant : scenario.participants) {
        FUZZ_CHECK(participant.description.domains.size() <= kMaxDomains);
        FUZZ_CHECK(participant.description.domainCount.value_or(0) <= 64);
    }
    uint64_t advanced = 0;
    for (const auto& step : scenario.steps) {
        if (const auto* advance = std::get_if<plyra::tools::step::Advance>(&step.action)) {
            FUZZ_CHECK(advance->milliseconds <= 0xFFFFFFFFu);
            advanced += advance->milliseconds;
        }
    }
    FUZZ_CHECK(advanced <= (1ull << 40));
    RunBounded(scenario);
}

void ReadExpectations(std::string_view text) {
    plyra::tools::Expectations expectations;
    try {
        expectations = plyra::tools::LoadExpectations(text);
    } catch (const plyra::tools::ScenarioError& error) {
        FUZZ_CHECK(NamesItsPath(error));
        return;
    }
    for (const auto& line : expectations.lines) {
        FUZZ_CHECK(plyra::tools::Matches(line, line));
    }
    const auto failures = plyra::tools::CheckTrace(expectations, 0, {});
    FUZZ_CHECK(failures.size() <= expectations.lines.size() + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ReadScenario(text);
    ReadExpectations(text);
    return 0;
}
