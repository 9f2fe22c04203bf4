// The thermal network's two integrators, sub-stepped Euler and the exact step, timed at the same
// largest error against closed forms of the network under constant heat.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/thermal_network.h"

namespace {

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

BENCHMARK(BM_NetworkEulerAtTheSameError)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetworkExactAtTheSameError)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
