// The closed loop's speed: the demo's laptop run for an hour of platform time sampled every 500 ms
// (bench/laptop_hour.json: 36,000 model steps, 7,201 samples), through the runner as plyra run
// executes it (the Machine, the driver with every policy the build loads, the participant
// drivers, the findings and the trace, written to a stream that keeps nothing), beside its floor
// (floor.h: the same network stepped alone, writing the same samples), the two taken in turn in
// the same process. Then a platform of 20 participants in closed loop for an hour.
//
//   bench_closed_loop               seven rounds of each, then the figures
//   bench_closed_loop --rounds N    N rounds
//
// The last lines give the laptop hour's real-time factor (platform time over wall time, the
// median of the rounds) and its time over the floor's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "bench/counting_sink.h"
#include "bench/floor.h"
#include "tools/runner/runner.h"
#include "tools/runner/trace.h"
#include "tools/scenario/scenario.h"

namespace {

using plyra::tools::Json;
using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Spread {
    double median = 0;
    double low = 0;
    double high = 0;
};

Spread SpreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

uint64_t PlatformMilliseconds(const plyra::tools::Scenario& scenario) {
    uint64_t total = 0;
    for (const plyra::tools::Step& step : scenario.steps) {
        if (const auto* run = std::get_if<plyra::tools::step::Run>(&step.action)) {
            total += run->milliseconds;
        }
    }
    return total;
}

// One run of the scenario through the runner: wall seconds; false when it leaked.
bool TimeRun(const plyra::tools::Scenario& scenario, double& seconds, size_t& bytes) {
    plyra::bench::CountingBuffer sink;
    std::ostream out(&sink);
    plyra::tools::Trace trace(plyra::tools::Trace::JsonLines(out));
    const auto start = Clock::now();
    const plyra::tools::RunResult result = plyra::tools::RunScenario(scenario, trace);
    trace.flush();
    seconds = Since(start);
    bytes = sink.bytes;
    return !result.leaked();
}

double TimeFloor(const plyra::tools::Scenario& scenario, size_t& bytes, plyra::bench::FloorRun& run) {
    plyra::bench::CountingBuffer sink;
    std::ostream out(&sink);
    plyra::tools::Trace trace(plyra::tools::Trace::JsonLines(out));
    const auto start = Clock::now();
    run = plyra::bench::RunFloor(scenario, trace);
    const double seconds = Since(start);
    bytes = sink.bytes;
    return seconds;
}

// 20 participants: a processor (package and CPU domains) and 17 sensors on a chain of nodes from
// the die to the skin, and two fans on the heat sink, with _HOT and _CRT on every sensor; the
// processor runs a burst every two minutes; an hour sampled every second.
Json TwentyParticipants(int64_t minutes) {
    Json participants = Json::array();
    participants.push_back(Json::parse(R"({"id": "cpu", "type": 9,
        "identity": {"pci": {"vendor": "0x1234", "device": "0x00AB", "class": ["0x11", "0x80"]}},
        "domains": [
          {"type": 9, "capabilities": ["temperature", "thresholds", "power"], "temperature": 3032, "thresholds": [],
           "power_caps": [[0, 5000, 28000, 0, 0]], "power_status": [[0, 28000, -1]]},
          {"type": 0, "capabilities": ["temperature", "performance", "utilization", "core"], "temperature": 3032,
           "logical_processors": 8, "perf_caps": [0, 2],
           "perf_set": [{"value": 0, "mhz": 2400}, {"value": 1, "mhz": 1600}, {"value": 2, "mhz": 800}],
           "perf_status": 0, "utilization": 5, "core_caps": [8, 1], "core_status": [8, 0]}]})"));
    Json nodes = Json::array({Json{{"id", "die"}, {"capacity", 12}}, Json{{"id", "heatsink"}, {"capacity", 25}, {"to_ambient", 5.0}}});
    Json links = Json::array({Json{{"nodes", {"die", "heatsink"}}, {"resistance", 0.35}}});
    Json sensors = Json::array({Json{{"participant", "cpu"}, {"domain", 0}, {"node", "die"}},
                                Json{{"participant", "cpu"}, {"domain", 1}, {"node", "die"}}});
    std::string previous = "heatsink";
    for (int i = 0; i < 17; ++i) {
        const std::string id = "sensor" + std::to_string(i);
        participants.push_back(Json{{"id", id}, {"type", 6},
                                    {"identity", {{"acpi", {{"hid", "VXL0003"}, {"uid", i + 1}}}}},
                                    {"specific_info", {{"_HOT", 3632 - 10 * i}, {"_CRT", 3732 - 10 * i}}},
                                    {"domains", Json::array({Json{{"type", 6},
                                                                  {"capabilities", {"temperature", "thresholds"}},
                                                                  {"temperature", 3032},
                                                                  {"thresholds", Json::array()}}})}});
        nodes.push_back(Json{{"id", id}, {"capacity", 30 + i}, {"to_ambient", 6.0 + i}});
        links.push_back(Json{{"nodes", {previous, id}}, {"resistance", 0.5 + 0.05 * i}});
        sensors.push_back(Json{{"participant", id}, {"node", id}});
        previous = id;
    }
    Json fans = Json::array();
    for (int i = 0; i < 2; ++i) {
        const std::string id = "fan" + std::to_string(i);
        participants.push_back(Json{{"id", id}, {"type", 4},
                                    {"identity", {{"acpi", {{"hid", "VXL0004"}, {"uid", i + 1}}}}},
                                    {"domains", Json::array({Json{{"type", 4}, {"capabilities", {"active"}},
                                                                  {"fine_grained", true},
                                                                  {"active_set", Json::array({Json{{"value", 0}}, Json{{"value", 100}}})},
                                                                  {"active_status", {60, 0}}}})}});
        fans.push_back(Json{{"participant", id}, {"node", "heatsink"}, {"resistance_at_full", 2.0}});
    }
    Json steps = Json::array({Json{{"boot", Json::object()}}});
    for (const Json& participant : participants) {
        steps.push_back(Json{{"arrive", participant["id"]}});
    }
    steps.push_back(Json{{"ioctl", {{"code", "0x222040"}}}});
    Json segments = Json::array();
    for (int64_t minute = 0; minute < minutes; minute += 2) {
        segments.push_back(Json{{"for", 60000}, {"demand", 30000}, {"utilization", 100}});
        segments.push_back(Json{{"for", 60000}, {"demand", 2500}, {"utilization", 8}});
    }
    steps.push_back(Json{{"workload", {{"participant", "cpu"}, {"domain", 1}, {"segments", segments}}}});
    steps.push_back(Json{{"run", {{"for", minutes * 60000}, {"sample", 1000}}}});
    steps.push_back(Json{{"release", Json::object()}});
    return Json{{"firmware", {{"SDBG", 0}, {"IDSP", Json::array({Json{{"guid", "{97C68AE7-15FA-499C-B8C9-5DA81D606E0A}"}}})},
                              {"_OSC", {{"osc", "grant"}}}}},
                {"participants", participants},
                {"thermal", {{"nodes", nodes}, {"links", links}, {"sensors", sensors},
                             {"heat", Json::array({Json{{"participant", "cpu"}, {"domain", 1}, {"node", "die"}}})},
                             {"fans", fans}}},
                {"steps", steps}};
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else {
            rounds = 0;
            break;
        }
    }
    if (rounds < 1) {
        std::fprintf(stderr, "usage: bench_closed_loop [--rounds N (1 or more)]\n");
        return 2;
    }
    const plyra::tools::Scenario laptop = plyra::tools::LoadScenarioFile(PLYRA_LAPTOP_HOUR);
    const double platformSeconds = static_cast<double>(PlatformMilliseconds(laptop)) / 1000;
    std::vector<double> runs;
    std::vector<double> floors;
    std::vector<double> ratios;
    size_t runBytes = 0;
    size_t floorBytes = 0;
    plyra::bench::FloorRun floor;
    for (int round = 0; round <= rounds; ++round) {  // round 0 warms up, untimed
        double run = 0;
        if (!TimeRun(laptop, run, runBytes)) {
            std::fprintf(stderr, "bench_closed_loop: the laptop hour leaked\n");
            return 1;
        }
        const double floorSeconds = TimeFloor(laptop, floorBytes, floor);
        if (round == 0) {
            continue;
        }
        std::printf("laptop hour round %d: run %.2f ms, floor %.2f ms\n", round, run * 1e3, floorSeconds * 1e3);
        runs.push_back(run);
        floors.push_back(floorSeconds);
        ratios.push_back(run / floorSeconds);
    }
    const plyra::tools::Scenario twenty = plyra::tools::LoadScenario(TwentyParticipants(60).dump());
    double twentySeconds = 0;
    size_t twentyBytes = 0;
    if (!TimeRun(twenty, twentySeconds, twentyBytes)) {
        std::fprintf(stderr, "bench_closed_loop: the 20-participant closed loop leaked\n");
        return 1;
    }
    const Spread run = SpreadOf(runs);
    const Spread floorTime = SpreadOf(floors);
    const Spread ratio = SpreadOf(ratios);
    std::printf("laptop hour: %llu model steps, trace %zu bytes; floor: %llu steps, %llu samples, %zu bytes\n",
                static_cast<unsigned long long>(floor.steps), runBytes, static_cast<unsigned long long>(floor.steps),
                static_cast<unsigned long long>(floor.samples), floorBytes);
    std::printf("20 participants in closed loop, an hour sampled every second: %.1f ms, %.0fx real time\n",
                twentySeconds * 1e3, 3600 / twentySeconds);
    std::printf("LaptopHour: %.0f s of platform time in %.2f ms (%.2f-%.2f), %.0fx real time (median of %d rounds)\n",
                platformSeconds, run.median * 1e3, run.low * 1e3, run.high * 1e3, platformSeconds / run.median, rounds);
    std::printf("LaptopHour over its floor: run %.2f ms, floor %.2f ms, ratio %.2fx (%.2f-%.2f, median of %d rounds)\n",
                run.median * 1e3, floorTime.median * 1e3, ratio.median, ratio.low, ratio.high, rounds);
    return 0;
}
