// The low-resources sweep against a scenario that injects failures itself (its pool steps do not
// narrow the sweep, and one that takes the sweep's place is reported and fails the sweep), and
// against what the sweep cannot have from the system: options it refuses, too low a limit of open
// files, the caller's signal dispositions. A failure of the sweep itself is its error, never a
// crash of the driver.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <sstream>
#include <string>

#include "tools/faults/faults.h"
#include "tools/scenario/scenario.h"

namespace {

using plyra::tools::DefaultFaultsJobs;
using plyra::tools::FaultsJobsRoom;
using plyra::tools::FaultsOptions;
using plyra::tools::kMaxFaultsJobs;
using plyra::tools::LoadScenario;
using plyra::tools::RunFaults;

constexpr const char* kBootAndRelease = R"({"steps": [{"boot": {}}, {"release": {}}]})";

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

// With --routines every call the clean run made of each routine that can be made to fail is
// failed in turn: two participants arriving open their devices twice, and each open fails once.
TEST(FaultsTest, TheRoutineSweepFailsEveryCallOfTheCleanRunInTurn) {
    auto scenario = LoadScenario(R"({"participants": [{"id": "a"}, {"id": "b"}],
                                     "steps": [{"boot": {}}, {"arrive": "a"}, {"arrive": "b"}, {"release": {}}]})");
    FaultsOptions options = Options();
    options.routines = true;
    std::ostringstream out;
    const auto summary = RunFaults(scenario, options, out);
    EXPECT_TRUE(summary.ok()) << out.str();
    EXPECT_GT(summary.routineCalls, 0u);
    EXPECT_EQ(summary.routineRuns, summary.routineCalls);
    EXPECT_EQ(summary.routinesCovered, summary.routineRuns) << out.str();
    EXPECT_NE(out.str().find("WdfIoTargetOpen 2"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find(" leaks, 0 crashes\nfaults: routines: "), std::string::npos) << out.str();

    // Without the flag the routines are not swept.
    std::ostringstream plain;
    const auto allocationsOnly = RunFaults(scenario, Options(), plain);
    EXPECT_EQ(allocationsOnly.routineRuns, 0u);
    EXPECT_EQ(plain.str().find("routines"), std::string::npos);
}

TEST(FaultsTest, AScenarioThatFailsAnAllocationItselfIsReported) {
    auto scenario = LoadScenario(R"({"steps": [{"boot": {}}, {"pool": {"fail_nth": 1000000}}, {"release": {}}]})");
    std::ostringstream out;
    const auto summary = RunFaults(scenario, Options(), out);
    EXPECT_FALSE(summary.ok());
    EXPECT_GT(summary.lost, 0u);
    EXPECT_NE(out.str().find("$.steps[1].pool.fail_nth"), std::string::npos) << out.str();
}

TEST(FaultsTest, OptionsTheSweepCannotKeepAreItsErrorAndNothingRuns) {
    struct Case {
        unsigned jobs;
        unsigned timeoutSeconds;
        const char* error;
    };
    const Case cases[] = {
        {0, 30, "-j (--jobs) is 1 to 128 runs at a time, not 0"},
        {kMaxFaultsJobs + 1, 30, "-j (--jobs) is 1 to 128 runs at a time, not 129"},
        {1, 0, "--timeout is at least 1 second, not 0"},
    };
    const auto scenario = LoadScenario(kBootAndRelease);
    for (const Case& c : cases) {
        FaultsOptions options;
        options.jobs = c.jobs;
        options.timeoutSeconds = c.timeoutSeconds;
        std::ostringstream out;
        const auto summary = RunFaults(scenario, options, out);
        EXPECT_EQ(summary.error.rfind(c.error, 0), 0u) << summary.error;
        EXPECT_FALSE(summary.ok());
        EXPECT_EQ(summary.runs + summary.crashes + summary.allocations, 0u);
        EXPECT_EQ(out.str(), "");
    }
}

// The soft limit of open files lowered for the test's length.
class OpenFilesLimit {
public:
    explicit OpenFilesLimit(rlim_t soft) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        struct rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    ~OpenFilesLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    struct rlimit saved_ {};
};

// The lowest limit of open files under which this many descriptors are free (a new descriptor
// takes the lowest free number, which must be below the limit).
rlim_t LimitLeavingFree(rlim_t free) {
    rlim_t limit = 0;
    for (rlim_t left = 0; left < free; ++limit) {
        left += fcntl(static_cast<int>(limit), F_GETFD) == -1 ? 1 : 0;
    }
    return limit;
}

TEST(FaultsTest, TooLowALimitOfOpenFilesIsAnErrorOfTheSweepNotACrash) {
    // Under a limit with room for a few runs, the sweep makes as many at a time as it says fit, and
    // the default is no more; one run more is refused before any run.
    const auto scenario = LoadScenario(kBootAndRelease);
    const OpenFilesLimit limit(LimitLeavingFree(12));
    const auto room = FaultsJobsRoom();
    ASSERT_TRUE(room.has_value());
    ASSERT_GE(*room, 1u);
    EXPECT_LE(DefaultFaultsJobs(), *room);
    FaultsOptions options;
    options.timeoutSeconds = 30;
    options.maxRuns = 16;  // more runs than there is room for at a time
    options.jobs = *room;
    std::ostringstream out;
    auto summary = RunFaults(scenario, options, out);
    EXPECT_TRUE(summary.ok()) << summary.error << out.str();
    EXPECT_EQ(summary.runs, 16u);

    options.jobs = *room + 1;
    out.str("");
    summary = RunFaults(scenario, options, out);
    EXPECT_NE(summary.error.find("the limit of open files (ulimit -n)"), std::string::npos) << summary.error;
    EXPECT_NE(summary.error.find("use -j " + std::to_string(*room) + " or fewer"), std::string::npos) << summary.error;
    EXPECT_EQ(summary.crashes, 0u);
    EXPECT_EQ(out.str(), "");
}

// A signal's disposition set for the test's length.
class SignalDisposition {
public:
    SignalDisposition(int signal, sighandler_t handler) : signal_(signal), saved_(::signal(signal, handler)) {}
    ~SignalDisposition() { ::signal(signal_, saved_); }

private:
    int signal_;
    sighandler_t saved_;
};

TEST(FaultsTest, ACallerThatIgnoresChildProcessesStillHasEveryRunWaitedFor) {
    // Ignored, SIGCHLD would have the system collect the runs before the sweep waits for them.
    const SignalDisposition ignored(SIGCHLD, SIG_IGN);
    std::ostringstream out;
    const auto summary = RunFaults(LoadScenario(kBootAndRelease), Options(), out);
    EXPECT_TRUE(summary.ok()) << summary.error << out.str();
    EXPECT_GT(summary.runs, 0u);
    EXPECT_EQ(summary.covered, summary.runs);
    EXPECT_EQ(signal(SIGCHLD, SIG_IGN), SIG_IGN) << "the caller's disposition is given back";
}

TEST(FaultsTest, ARunLongerThanTheTimeoutIsHungEvenWhenTheCallerIgnoresTheAlarm) {
    // The closed loop for about 1,000 s of work: the timeout of 1 s ends the clean run.
    std::string steps;
    for (int i = 0; i < 200; ++i) {
        steps += std::string(i == 0 ? "" : ", ") + R"({"run": {"for": 4294967200, "sample": 0}})";
    }
    const auto scenario = LoadScenario(R"({
        "participants": [{"id": "skin", "name": "Skin", "type": 6, "identity": {"acpi": {"hid": "VXL0003", "uid": 1}},
                          "domains": [{"type": 6, "capabilities": ["temperature"], "temperature": 3032}]}],
        "thermal": {"nodes": [{"id": "skin", "capacity": 120, "to_ambient": 3.0}],
                    "sensors": [{"participant": "skin", "node": "skin"}]},
        "steps": [)" + steps + "]}");
    const SignalDisposition ignored(SIGALRM, SIG_IGN);
    FaultsOptions options;
    options.timeoutSeconds = 1;
    std::ostringstream out;
    const auto summary = RunFaults(scenario, options, out);
    EXPECT_TRUE(summary.error.empty()) << summary.error;
    EXPECT_EQ(summary.crashes, 1u);
    EXPECT_EQ(summary.runs, 0u);
    EXPECT_NE(out.str().find("clean run: hung (timeout)\n"), std::string::npos) << out.str();
}

}  // namespace
