// Fuzz target: the scenario loader and the expectations reader. Each input is read as a scenario
// and as an expectations file. Either is refused with a ScenarioError whose message starts with the
// path it names, or read; a read scenario keeps the bounds the loader promises, and a read
// expectations file matches itself and checks an empty trace without an exception.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_tables.h"
#include "include/plyra/domain_data.h"
#include "tools/check/check.h"
#include "tools/scenario/scenario.h"

namespace {

bool NamesItsPath(const plyra::tools::ScenarioError& error) {
    const std::string what = error.what();
    return !error.path().empty() && error.path()[0] == '$' && what.rfind(error.path() + ": ", 0) == 0;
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
