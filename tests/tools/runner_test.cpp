// The runner's verdict on a driver that leaves pool memory behind at release.
#include <gtest/gtest.h>

#include "os/pool.h"
#include "tools/runner/runner.h"
#include "tools/scenario/scenario.h"

namespace {

using plyra::tools::LoadScenario;
using plyra::tools::RunOptions;
using plyra::tools::RunScenario;
using plyra::tools::Trace;

TEST(Runner, ALeakAtReleaseIsReportedAndFailsTheRun) {
    auto scenario = LoadScenario(R"({"steps": [{"boot": {}}, {"release": {}}]})");
    Trace trace;
    RunOptions options;
    options.beforeRelease = [](os::Machine&) { ExAllocatePoolWithTag(NonPagedPool, 24, PoolTag("leak")); };
    auto result = RunScenario(scenario, trace, options);
    EXPECT_TRUE(result.leaked());
    EXPECT_EQ(result.exitCode(), 1);
    EXPECT_NE(trace.text().find(R"("kind":"leaks","allocations":[{"tag":"leak","count":1,"bytes":24}])"),
              std::string::npos)
        << trace.text();
}

TEST(Runner, ACleanReleaseReportsNoLeak) {
    auto scenario = LoadScenario(R"({"steps": [{"boot": {}}, {"release": {}}]})");
    Trace trace;
    auto result = RunScenario(scenario, trace);
    EXPECT_FALSE(result.leaked());
    EXPECT_EQ(result.exitCode(), 0);
}

}  // namespace
