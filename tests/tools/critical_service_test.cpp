// The critical service, simulated: a platform that sleeps on hibernate and wakes at a wake step,
// one that goes off for good, the manager never told (it sees only what the participants report),
// and the trace and summary lines that say when.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/runner/runner.h"
#include "tools/scenario/scenario.h"

namespace plyra::tools {
namespace {

// A processor heating its die, the case and the skin under the Critical policy (_HOT 40.0 °C,
// _CRT 45.0 °C); the skin reaches _HOT after about three and a half minutes of the workload.
// @SERVICE is the critical_service member (or nothing), @STEPS the steps after the workload.
constexpr const char* kLaptop = R"({
  "firmware": {"IDSP": [{"guid": "{97C68AE7-15FA-499C-B8C9-5DA81D606E0A}"}], "_OSC": {"osc": "grant"}},
  "participants": [
    {"id": "cpu", "domains": [
       {"type": 9, "capabilities": ["temperature", "power"], "temperature": 3032,
        "power_caps": [[0, 5000, 28000, 0, 0]], "power_status": [[0, 28000, -1]]},
       {"type": 0, "capabilities": ["performance", "utilization", "core"], "logical_processors": 8,
        "perf_caps": [0, 1], "perf_set": [{"value": 0, "mhz": 2400}, {"value": 1, "mhz": 800}],
        "perf_status": 0, "utilization": 5, "core_caps": [8, 1], "core_status": [8, 0]}]},
    {"id": "skin", "specific_info": {"_HOT": 3132, "_CRT": 3182},
     "domains": [{"type": 6, "capabilities": ["temperature", "thresholds"], "temperature": 3032, "thresholds": []}]}],
  "thermal": {
    "nodes": [{"id": "die", "capacity": 10}, {"id": "case", "capacity": 80, "to_ambient": 2.0},
              {"id": "skin", "capacity": 120, "to_ambient": 3.0}],
    "links": [{"nodes": ["die", "case"], "resistance": 0.5}, {"nodes": ["case", "skin"], "resistance": 0.6}],
    "sensors": [{"participant": "cpu", "domain": 0, "node": "die"}, {"participant": "skin", "node": "skin"}],
    "heat": [{"participant": "cpu", "domain": 1, "node": "die", "static": 1000}]},
  @SERVICE
  "steps": [
    {"boot": {}}, {"arrive": "cpu"}, {"arrive": "skin"}, {"ioctl": {"code": "0x222040"}},
    {"workload": {"participant": "cpu", "domain": 1, "segments": [{"demand": 27000, "utilization": 100}]}},
    {"run": {"for": 240000, "sample": 10000}},
    @STEPS
    {"release": {}}]})";

constexpr const char* kHibernateEvent = "\\BaseNamedObjects\\VexloPlyraPolicyCriticalSystemHibernate";

// Fills the two placeholders, whose lengths are the 8 and 6. A member or step follows each of them
// in the JSON, so a text that is not empty must end with a comma. The service goes in first and
// must not contain @STEPS itself, or the steps would land there.
std::string Laptop(const std::string& service, const std::string& steps) {
    std::string text = kLaptop;
    text.replace(text.find("@SERVICE"), 8, service);
    text.replace(text.find("@STEPS"), 6, steps);
    return text;
}

struct Ran {
    std::vector<Json> lines;
    Json summary;
    RunResult result;
};

// Loads and runs a scenario, and keeps its trace after the Trace itself is gone. The leak check
// does not stop the test, so the lines can still be looked at when it fails.
Ran RunText(const std::string& text) {
    const Scenario scenario = LoadScenario(text);
    Trace trace;
    Ran ran;
    ran.result = RunScenario(scenario, trace);
    EXPECT_FALSE(ran.result.leaked()) << "the runner's release ends with the Machine's leak check";
    ran.lines = trace.lines();
    // The summary is the trace's last line. It is copied out for direct use and stays in lines as
    // well.
    ran.summary = ran.lines.back();
    return ran;
}

// The position of the first line from `from` with these members, or SIZE_MAX.
size_t Find(const std::vector<Json>& lines, const Json& members, size_t from = 0) {
    for (size_t i = from; i < lines.size(); ++i) {
        bool all = true;
        for (const auto& [key, value] : members.items()) {
            // A line matches when it has at least these members with equal values; others it has
            // are ignored. contains must come first, because operator[] on a const Json may not be
            // asked for a missing key.
            all = all && lines[i].contains(key) && lines[i][key] == value;
        }
        if (all) {
            return i;
        }
    }
    return SIZE_MAX;
}

// The samples' cpu power (mW) and die temperature between two lines.
struct Sampled {
    std::vector<uint32_t> power;
    std::vector<uint32_t> utilization;
    std::vector<uint32_t> die;
};
// Reads the lines from `from` up to but not including `to`. A position past the end, such as the
// SIZE_MAX of a failed Find, is harmless: as `from` it gives empty vectors, as `to` it means the
// end of the trace.
Sampled Samples(const std::vector<Json>& lines, size_t from, size_t to) {
    Sampled sampled;
    for (size_t i = from; i < to && i < lines.size(); ++i) {
        if (lines[i]["kind"] != "sample") {
            continue;
        }
        sampled.die.push_back(lines[i]["nodes"]["die"].get<uint32_t>());
        for (const Json& domain : lines[i]["domains"]) {
            // Domain 1 is the one the workload runs on. The die is read once per sample, the power
            // and utilization once per sample that has this domain.
            if (domain["participant"] == "cpu" && domain["domain"] == 1) {
                sampled.power.push_back(domain["power"].get<uint32_t>());
                sampled.utilization.push_back(domain["utilization"].get<uint32_t>());
            }
        }
    }
    return sampled;
}

TEST(CriticalService, APlatformSleepsOnHibernateCoolsAndWakesAtTheWakeStep) {
    // The fixed part runs 240000 ms, in which the skin reaches _HOT. The steps here add 60000 ms,
    // a wmi query while the platform is still asleep, the wake at 300000 and 20000 ms more.
    const Ran ran = RunText(Laptop(R"("critical_service": {"hibernate": "sleep", "shutdown": "off"},)",
                                   R"({"run": {"for": 60000, "sample": 10000}}, {"wmi": "policy"}, {"wake": {}},
                                      {"run": {"for": 20000, "sample": 10000}},)"));
    ASSERT_EQ(ran.result.exitCode(), 0);
    const size_t event = Find(ran.lines, {{"kind", "event"}, {"name", kHibernateEvent}});
    ASSERT_NE(event, SIZE_MAX);
    // The order of the lines is checked too: the platform's change must be the very next line
    // after the event that caused it.
    const Json& sleep = ran.lines[event + 1];
    EXPECT_EQ(sleep,
              (Json{{"t", ran.lines[event]["t"]}, {"kind", "platform"}, {"state", "sleep"}, {"event", "hibernate"}}))
        << "right after the event, at its time";
    const size_t wake = Find(ran.lines, {{"kind", "step"}, {"step", "wake"}});
    ASSERT_NE(wake, SIZE_MAX);
    EXPECT_EQ(ran.lines[wake + 1], (Json{{"t", 300000}, {"kind", "platform"}, {"state", "on"}, {"step", "wake"}}));

    // The event and the wake step cut the trace into three stretches, compared with one another
    // below.
    const Sampled before = Samples(ran.lines, 0, event);
    const Sampled asleep = Samples(ran.lines, event, wake);
    const Sampled awake = Samples(ran.lines, wake, ran.lines.size());
    // Without this an empty stretch would pass the next checks, since they compare with as many
    // zeros as there are samples.
    ASSERT_FALSE(asleep.power.empty());
    // The same as the workload's 27000 mW of demand and the 1000 mW static heat together.
    EXPECT_EQ(before.power.back(), 28000u);
    EXPECT_EQ(asleep.power, std::vector<uint32_t>(asleep.power.size(), 0)) << "the processor draws nothing";
    EXPECT_EQ(asleep.utilization, std::vector<uint32_t>(asleep.utilization.size(), 0));
    // At least 10.0 °C cooler, in tenths of a degree. The 100 is added to the lower side because
    // these are unsigned, and a subtraction could wrap round.
    EXPECT_LT(asleep.die.back() + 100, before.die.back()) << "the model cools";
    ASSERT_FALSE(awake.power.empty());
    EXPECT_EQ(awake.power.back(), 28000u) << "the workload runs again";
    EXPECT_EQ(awake.utilization.back(), 100u);
    EXPECT_GT(awake.die.back(), asleep.die.back());

    // The manager was not told: its Critical policy still has the service running and its
    // hibernate signalled, as it was before the platform slept.
    const size_t wmi = Find(ran.lines, {{"kind", "wmi"}, {"PolicyName", "Critical Policy"}});
    ASSERT_NE(wmi, SIZE_MAX);
    const std::string status = ran.lines[wmi]["PolicyStatus"];
    EXPECT_NE(status.find("Critical service running [TRUE]  Hibernate signalled [TRUE]"), std::string::npos) << status;

    // Compared whole, so that a third change or an extra member would fail as well.
    EXPECT_EQ(
        ran.summary["platform"],
        (Json{{"state", "on"},
              {"changes", Json::array({Json{{"t", ran.lines[event]["t"]}, {"state", "sleep"}, {"event", "hibernate"}},
                                       Json{{"t", 300000}, {"state", "on"}, {"step", "wake"}}})}}));
}

TEST(CriticalService, AnOffPlatformStaysOffThroughAWake) {
    // Shutdown is given the other state, so a mix-up of the two entries would show as sleep.
    const Ran ran = RunText(Laptop(R"("critical_service": {"hibernate": "off", "shutdown": "sleep"},)",
                                   R"({"wake": {}}, {"run": {"for": 60000, "sample": 10000}},)"));
    ASSERT_EQ(ran.result.exitCode(), 0);
    const size_t event = Find(ran.lines, {{"kind", "event"}, {"name", kHibernateEvent}});
    ASSERT_NE(event, SIZE_MAX);
    EXPECT_EQ(ran.lines[event + 1]["state"], "off");
    const size_t wake = Find(ran.lines, {{"kind", "step"}, {"step", "wake"}});
    // The search starts after the line that says off, so it finds any later change, the wake's
    // included.
    EXPECT_EQ(Find(ran.lines, {{"kind", "platform"}}, event + 2), SIZE_MAX) << "the wake changes nothing";
    const Sampled after = Samples(ran.lines, wake, ran.lines.size());
    // This also stops the test when the wake step was not found: its SIZE_MAX leaves no samples.
    ASSERT_FALSE(after.power.empty());
    EXPECT_EQ(after.power, std::vector<uint32_t>(after.power.size(), 0));
    EXPECT_EQ(ran.summary["platform"]["state"], "off");
    EXPECT_EQ(ran.summary["platform"]["changes"].size(), 1u);
}

// The event must still come, as the policy does not depend on the section. What is absent is the
// platform's answer: no platform line, no platform member in the summary, and the processor still
// at full power at the end.
TEST(CriticalService, WithoutTheSectionThePlatformCarriesOnAndNothingIsTold) {
    const Ran ran = RunText(Laptop("", R"({"run": {"for": 60000, "sample": 10000}},)"));
    const size_t event = Find(ran.lines, {{"kind", "event"}, {"name", kHibernateEvent}});
    ASSERT_NE(event, SIZE_MAX);
    EXPECT_EQ(Find(ran.lines, {{"kind", "platform"}}), SIZE_MAX);
    EXPECT_FALSE(ran.summary.contains("platform"));
    const Sampled after = Samples(ran.lines, event, ran.lines.size());
    EXPECT_EQ(after.power.back(), 28000u);
}

// A woken platform's trip points want a new event: the Critical policy signals hibernate once,
// until the service resets it.
TEST(CriticalService, AfterAWakeATripPointWantsANewEvent) {
    const std::string service = R"("critical_service": {"hibernate": "sleep"},)";
    // After the wake the workload heats the skin for another 240000 ms, long enough to reach _HOT
    // again. @RESET stands between the two, so a reset takes effect before the second heating.
    const std::string steps = R"({"run": {"for": 60000, "sample": 0}}, {"wake": {}}, @RESET
                                 {"run": {"for": 240000, "sample": 0}},)";
    // Works on a copy of the steps, so both runs start from the same text and differ by the reset
    // alone.
    auto with = [&](const std::string& reset) {
        std::string text = steps;
        text.replace(text.find("@RESET"), 6, reset);
        return RunText(Laptop(service, text));
    };
    // Without a reset the second crossing of _HOT brings no event. The platform stays on, which
    // leaves two changes, sleep and on, and the run reports the missing hibernate.
    const Ran unreset = with("");
    ASSERT_EQ(unreset.summary["findings"].size(), 1u) << unreset.summary.dump();
    EXPECT_EQ(unreset.summary["findings"][0]["finding"], "hot_without_hibernate");
    // The wake is at 240000 + 60000 = 300000 ms, so a later time means the second crossing and not
    // the first.
    EXPECT_GT(unreset.summary["findings"][0]["since"].get<uint64_t>(), 300000u) << "after the wake";
    EXPECT_EQ(unreset.summary["platform"]["changes"].size(), 2u);

    // With the reset the second crossing signals again: sleep, on and sleep make three changes,
    // and there is no finding.
    const Ran reset = with(R"({"ioctl": {"code": "0x222048"}},)");
    EXPECT_FALSE(reset.summary.contains("findings")) << reset.summary.dump();
    EXPECT_EQ(reset.summary["platform"]["changes"].size(), 3u) << "asleep again";
    EXPECT_EQ(reset.summary["platform"]["state"], "sleep");
}

}  // namespace
}  // namespace plyra::tools
