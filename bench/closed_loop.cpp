// The closed loop's speed: simulated platform time per wall time, for the demo's laptop
// (sim/scenarios/laptop.json, with the manager and every policy the build loads) and for a
// platform of 20 participants, each run for 15, 30 and 60 minutes of platform time, so that the
// cost's growth with simulated time shows (the fit is reported as the complexity). Beside them,
// the thermal model alone, one step of the 20-participant plant, and the network's two integrators
// at the same largest error against closed forms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "sim/thermal_plant.h"
#include "tools/runner/runner.h"
#include "tools/scenario/scenario.h"

namespace {

using plyra::tools::Json;

std::string ReadFile(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The laptop's scenario with its run step lasting `minutes` (sampled every second): the burst,
// then light use for the rest.
Json Laptop(int64_t minutes) {
    Json scenario = Json::parse(ReadFile(PLYRA_LAPTOP_SCENARIO), nullptr, true, true);
    for (Json& step : scenario["steps"]) {
        if (step.contains("run")) {
            step["run"] = Json{{"for", minutes * 60000}, {"sample", 1000}};
        }
    }
    return scenario;
}

// 20 participants: a processor (package and CPU domains) and 17 sensors on a chain of nodes from
// the die to the skin, and two fans on the heat sink, with _HOT and _CRT on every sensor; the
// processor runs a burst every two minutes.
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

// Runs the scenario once per iteration, reporting simulated seconds per wall second.
void RunClosedLoop(benchmark::State& state, Json (*make)(int64_t)) {
    const int64_t minutes = state.range(0);
    const plyra::tools::Scenario scenario = plyra::tools::LoadScenario(make(minutes).dump());
    size_t lines = 0;
    for (auto _ : state) {
        plyra::tools::Trace trace;
        const auto result = plyra::tools::RunScenario(scenario, trace);
        lines = trace.lines().size();
        if (result.leaked()) {
            state.SkipWithError("the run leaked");
        }
    }
    state.counters["simulated_s_per_wall_s"] = benchmark::Counter(
        static_cast<double>(minutes * 60), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["trace_lines"] = static_cast<double>(lines);
    state.SetComplexityN(minutes);
}

void BM_LaptopClosedLoop(benchmark::State& state) { RunClosedLoop(state, &Laptop); }
void BM_TwentyParticipantsClosedLoop(benchmark::State& state) { RunClosedLoop(state, &TwentyParticipants); }

// The model alone: one 100 ms step of the 20-participant plant (heat, fans, integration,
// temperatures and threshold checks published to 20 drivers).
void BM_TwentyParticipantsPlantStep(benchmark::State& state) {
    const plyra::tools::Scenario scenario = plyra::tools::LoadScenario(TwentyParticipants(2).dump());
    std::vector<std::unique_ptr<sim::ParticipantDriver>> drivers;
    std::vector<sim::ParticipantDriver*> pointers;
    for (const auto& entry : scenario.participants) {
        drivers.push_back(std::make_unique<sim::ParticipantDriver>(entry.description));
        pointers.push_back(drivers.back().get());
    }
    sim::ThermalPlant plant(scenario.thermal->plant, pointers);
    sim::WorkloadSegment burst;
    burst.demandFrom = burst.demandTo = 30;
    plant.setWorkload({0, 1}, sim::Workload(0, {burst}));
    uint64_t now = 0;
    for (auto _ : state) {
        now += 100;
        benchmark::DoNotOptimize(plant.step(now));
    }
    state.counters["simulated_s_per_wall_s"] =
        benchmark::Counter(0.1, benchmark::Counter::kIsIterationInvariantRate);
}

// The thermal network's two integrators at the same largest error against closed forms of the
// network under constant heat, over ten minutes: one node, two nodes (a die on a case) and a stiff
// pair (a die of 0.5 ms on a case of about 200 s). Each integrator takes the longest model step,
// from 100 ms down by halves, whose largest error stays within kLargestError (a hundredth of the
// trace's tenth of a kelvin); the benchmark then times ten minutes of it. Counters: the largest
// error (K), the model step (s), the sub-steps a step takes, and simulated seconds per wall second.
constexpr double kLargestError = 1e-3;  // K
constexpr double kAmbientK = 298.15;
constexpr double kSimulatedSeconds = 600;

sim::ThermalNodeSpec NetworkNode(const char* id, double capacity, std::optional<double> toAmbient) {
    sim::ThermalNodeSpec node;
    node.id = id;
    node.capacity = capacity;
    node.toAmbient = toAmbient;
    return node;
}

// Two nodes from ambient, x' = A x + u: x(t) = x* + V e^(Lt) V^-1 (0 - x*). g1 = 0 for a node with
// no path of its own; c2 = 0 for one node alone.
struct ClosedForm {
    const char* name;
    double c1, g1, c2, g2, g12, p1;

    sim::ThermalNetwork network(sim::ThermalIntegrator integrator) const {
        if (c2 == 0) {
            return sim::ThermalNetwork(kAmbientK, {NetworkNode("die", c1, 1 / g1)}, {}, {}, integrator);
        }
        return sim::ThermalNetwork(kAmbientK,
                                   {NetworkNode("die", c1, g1 > 0 ? std::optional<double>(1 / g1) : std::nullopt),
                                    NetworkNode("case", c2, 1 / g2)},
                                   {{0, 1, 1 / g12}}, {}, integrator);
    }
    // The die's temperature above ambient at t.
    double die(double t) const {
        if (c2 == 0) {
            return p1 / g1 * (1 - std::exp(-t * g1 / c1));
        }
        const double a11 = -(g1 + g12) / c1, a12 = g12 / c1, a21 = g12 / c2, a22 = -(g2 + g12) / c2;
        const double u1 = p1 / c1;
        const double det = a11 * a22 - a12 * a21;
        const double s1 = -a22 * u1 / det, s2 = a21 * u1 / det;
        const double tr = a11 + a22;
        const double l2 = tr / 2 - std::sqrt(tr * tr / 4 - det);
        const double l1 = det / l2;  // not tr / 2 + root: cancellation
        const double v21 = l1 - a11, v22 = l2 - a11;
        const double vdet = a12 * v22 - a12 * v21;
        const double k1 = (v22 * -s1 - a12 * -s2) / vdet;
        const double k2 = (-v21 * -s1 + a12 * -s2) / vdet;
        return s1 + k1 * a12 * std::exp(l1 * t) + k2 * a12 * std::exp(l2 * t);
    }
};

constexpr ClosedForm kClosedForms[] = {
    {"one_node", 40, 0.4, 0, 0, 0, 12},
    {"two_nodes", 8, 0, 120, 1.0 / 3, 2.5, 25},
    {"stiff_pair", 0.01, 0, 200, 1, 20, 15},
};

// The largest error of the die over the run in steps of `seconds`.
double LargestDieError(const ClosedForm& form, sim::ThermalIntegrator integrator, double seconds) {
    sim::ThermalNetwork network = form.network(integrator);
    const std::vector<double> heat(network.size() == 1 ? 1 : 2, 0);
    std::vector<double> power = heat;
    power[0] = form.p1;
    double largest = 0;
    const auto steps = static_cast<int64_t>(kSimulatedSeconds / seconds);
    for (int64_t s = 1; s <= steps; ++s) {
        network.step(seconds, power, {});
        largest = std::max(largest, std::fabs(network.temperature(0) - kAmbientK - form.die(static_cast<double>(s) * seconds)));
    }
    return largest;
}

void RunIntegrator(benchmark::State& state, sim::ThermalIntegrator integrator) {
    const ClosedForm& form = kClosedForms[state.range(0)];
    state.SetLabel(form.name);
    double seconds = 0.1;
    double largest = LargestDieError(form, integrator, seconds);
    while (largest > kLargestError && seconds > 1e-5) {
        seconds /= 2;
        largest = LargestDieError(form, integrator, seconds);
    }
    std::vector<double> power(form.c2 == 0 ? 1 : 2, 0);
    power[0] = form.p1;
    const auto steps = static_cast<int64_t>(kSimulatedSeconds / seconds);
    size_t substeps = 0;
    for (auto _ : state) {
        sim::ThermalNetwork network = form.network(integrator);
        for (int64_t s = 0; s < steps; ++s) {
            network.step(seconds, power, {});
        }
        substeps = network.lastSubsteps();
        benchmark::DoNotOptimize(network.temperature(0));
    }
    state.counters["largest_error_K"] = largest;
    state.counters["model_step_s"] = seconds;
    state.counters["substeps"] = static_cast<double>(substeps);
    state.counters["simulated_s_per_wall_s"] =
        benchmark::Counter(kSimulatedSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_NetworkEulerAtTheSameError(benchmark::State& state) { RunIntegrator(state, sim::ThermalIntegrator::Euler); }
void BM_NetworkExactAtTheSameError(benchmark::State& state) { RunIntegrator(state, sim::ThermalIntegrator::Exact); }

}  // namespace

BENCHMARK(BM_LaptopClosedLoop)->Arg(15)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_TwentyParticipantsClosedLoop)->Arg(15)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_TwentyParticipantsPlantStep);

BENCHMARK(BM_NetworkEulerAtTheSameError)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetworkExactAtTheSameError)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
