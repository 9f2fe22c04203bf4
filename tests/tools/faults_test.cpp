// The low-resources sweep against a scenario that injects failures itself: its pool steps do not
// narrow the sweep, and one that takes the sweep's place is reported and fails the sweep.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tools/faults/faults.h"
#include "tools/scenario/scenario.h"

namespace {

using plyra::tools::FaultsOptions;
using plyra::tools::LoadScenario;
using plyra::tools::RunFaults;

FaultsOptions Options() {
    FaultsOptions options;
    options.jobs = 4;
    options.timeoutSeconds = 30;
    return options;
}

TEST(FaultsTest, AScenarioThatClearsInjectedFailuresIsSweptWhole) {
    // The clear comes after the boot: without care it would withdraw the failure of every run whose
    // allocation comes later, and those runs would fail nothing.
    auto scenario = LoadScenario(R"({"steps": [{"boot": {}}, {"pool": {"clear": true}},
                                               {"pool": {"fail_tag": "none", "clear": true}}, {"release": {}}]})");
    std::ostringstream out;
    const auto summary = RunFaults(scenario, Options(), out);
    EXPECT_TRUE(summary.ok()) << out.str();
    EXPECT_GT(summary.runs, 0u);
    EXPECT_EQ(summary.covered, summary.runs) << out.str();
    EXPECT_EQ(summary.lost, 0u);
}

TEST(FaultsTest, AScenarioThatFailsAnAllocationItselfIsReported) {
    auto scenario = LoadScenario(R"({"steps": [{"boot": {}}, {"pool": {"fail_nth": 1000000}}, {"release": {}}]})");
    std::ostringstream out;
    const auto summary = RunFaults(scenario, Options(), out);
    EXPECT_FALSE(summary.ok());
    EXPECT_GT(summary.lost, 0u);
    EXPECT_NE(out.str().find("$.steps[1].pool.fail_nth"), std::string::npos) << out.str();
}

}  // namespace
