// Both integrators against closed forms of the network under constant heat: one node, two nodes,
// a stiff pair (time constants 0.5 ms and 200 s) and a sensor's lag. The largest error of each,
// over ten minutes in steps of 100 ms, is bounded below; docs/scenarios.md states the same.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "sim/matrix_exponential.h"
#include "sim/thermal_network.h"
#include "sim/thermal_plant.h"
#include "tests/sim/thermal_fixture.h"

namespace sim {
namespace {

using testing::Node;

constexpr double kAmbient = 298.15;
constexpr double kStep = 0.1;
constexpr int kSteps = 6000;

// Two nodes, x' = A x + u with x the temperatures above ambient, from x(0) = x0: the closed form
// x(t) = x* + V e^(Lt) V^-1 (x0 - x*), x* = -A^-1 u, from A's two real eigenvalues.
struct TwoNodes {
    double c1, g1, c2, g2, g12, p1, p2, x01, x02;

    std::pair<double, double> at(double t) const {
        const double a11 = -(g1 + g12) / c1, a12 = g12 / c1, a21 = g12 / c2, a22 = -(g2 + g12) / c2;
        const double u1 = p1 / c1, u2 = p2 / c2;
        const double det = a11 * a22 - a12 * a21;
        const double s1 = -(a22 * u1 - a12 * u2) / det;
        const double s2 = -(-a21 * u1 + a11 * u2) / det;
        const double tr = a11 + a22;
        // The larger eigenvalue from the product of both (det), not as tr / 2 + root, which
        // loses its digits to cancellation for a stiff pair.
        const double l2 = tr / 2 - std::sqrt(tr * tr / 4 - det);
        const double l1 = det / l2;
        // Eigenvectors (a12, l - a11); the start's deviation in their basis.
        const double v11 = a12, v21 = l1 - a11, v12 = a12, v22 = l2 - a11;
        const double d1 = x01 - s1, d2 = x02 - s2;
        const double vdet = v11 * v22 - v12 * v21;
        const double k1 = (v22 * d1 - v12 * d2) / vdet;
        const double k2 = (-v21 * d1 + v11 * d2) / vdet;
        const double e1 = std::exp(l1 * t), e2 = std::exp(l2 * t);
        return {s1 + k1 * v11 * e1 + k2 * v12 * e2, s2 + k1 * v21 * e1 + k2 * v22 * e2};
    }
};

struct ClosedFormCase {
    const char* name;
    std::function<ThermalNetwork(ThermalIntegrator)> network;
    std::vector<double> heat;
    // The closed form's temperatures above ambient at t, node by node, then probe by probe.
    std::function<std::vector<double>(double)> exact;
    double eulerBound;  // K, the largest error of Euler's sub-steps
    double exactBound;  // K, of the exact step
};

// One node of capacity 40 J/K and 0.4 W/K to ambient under 12 W: T_amb + P/G (1 - e^(-tG/C)).
ClosedFormCase OneNode() {
    return {"one_node",
            [](ThermalIntegrator i) { return ThermalNetwork(kAmbient, {Node("die", 40, 2.5)}, {}, {}, i); },
            {12},
            [](double t) { return std::vector<double>{12 / 0.4 * (1 - std::exp(-t * 0.4 / 40))}; },
            2e-3,
            1e-8};
}

// A die with no path of its own, linked to a case; the die starts 30 K above ambient.
ClosedFormCase TwoNodeCase() {
    const TwoNodes form{8, 0, 120, 1.0 / 3, 1 / 0.4, 25, 2, 30, 0};
    return {"two_nodes",
            [](ThermalIntegrator i) {
                ThermalNodeSpec die = Node("die", 8, std::nullopt);
                die.temperature = kAmbient + 30;
                return ThermalNetwork(kAmbient, {die, Node("case", 120, 3.0)}, {{0, 1, 0.4}}, {}, i);
            },
            {25, 2},
            [form](double t) {
                const auto [a, b] = form.at(t);
                return std::vector<double>{a, b};
            },
            4e-2,
            1e-8};
}

// A stiff pair: a die of 0.01 J/K on a 200 J/K case through 0.05 K/W (0.5 ms), the case 1 K/W to
// ambient (about 200 s): Euler takes 800 sub-steps a step, the exact step one.
ClosedFormCase StiffPair() {
    const TwoNodes form{0.01, 0, 200, 1, 20, 15, 0, 0, 0};
    return {"stiff_pair",
            [](ThermalIntegrator i) {
                return ThermalNetwork(kAmbient, {Node("die", 0.01, std::nullopt), Node("case", 200, 1.0)},
                                      {{0, 1, 0.05}}, {}, i);
            },
            {15, 0},
            [form](double t) {
                const auto [a, b] = form.at(t);
                return std::vector<double>{a, b};
            },
            3e-6,
            1e-8};
}

// A sensor of 20 s lagging a node of 100 s: p(t) = x* (1 - (tn e^(-t/tn) - tp e^(-t/tp)) / (tn - tp)).
ClosedFormCase SensorLag() {
    return {"sensor_lag",
            [](ThermalIntegrator i) {
                return ThermalNetwork(kAmbient, {Node("skin", 50, 2.0)}, {}, {ThermalProbeSpec{0, 20}}, i);
            },
            {5},
            [](double t) {
                const double steady = 5 * 2.0, tn = 100, tp = 20;
                return std::vector<double>{steady * (1 - std::exp(-t / tn)),
                                           steady * (1 - (tn * std::exp(-t / tn) - tp * std::exp(-t / tp)) / (tn - tp))};
            },
            1e-3,
            1e-8};
}

class ClosedForms : public ::testing::TestWithParam<ClosedFormCase> {};

// The largest error of each integrator over the run, against the closed form.
double LargestError(const ClosedFormCase& c, ThermalIntegrator integrator) {
    ThermalNetwork network = c.network(integrator);
    double largest = 0;
    for (int s = 1; s <= kSteps; ++s) {
        network.step(kStep, c.heat, {});
        const std::vector<double> exact = c.exact(s * kStep);
        for (size_t k = 0; k < exact.size(); ++k) {
            const double value = k < network.size() ? network.temperature(k) : network.probe(k - network.size());
            largest = std::max(largest, std::fabs(value - kAmbient - exact[k]));
        }
    }
    return largest;
}

TEST_P(ClosedForms, BothStepsStayWithinTheirLargestError) {
    const ClosedFormCase& c = GetParam();
    const double euler = LargestError(c, ThermalIntegrator::Euler);
    const double exact = LargestError(c, ThermalIntegrator::Exact);
    EXPECT_LE(euler, c.eulerBound) << c.name;
    EXPECT_LE(exact, c.exactBound) << c.name;
}

INSTANTIATE_TEST_SUITE_P(ThermalExactStep, ClosedForms,
                         ::testing::Values(OneNode(), TwoNodeCase(), StiffPair(), SensorLag()),
                         [](const ::testing::TestParamInfo<ClosedFormCase>& param) { return std::string(param.param.name); });

// The exponential is taken again only when the step's length or a conductance to ambient (a
// fan) changes; the stiff pair takes one step however short its time constant.
TEST(ThermalExactStep, TakesTheExponentialOnlyWhenTheNetworkChanges) {
    ThermalNetwork network = StiffPair().network(ThermalIntegrator::Exact);
    network.step(kStep, {15, 0}, {});
    network.step(kStep, {3, 0}, {});
    EXPECT_EQ(network.exponentials(), 1u);
    EXPECT_EQ(network.lastSubsteps(), 1u);
    network.step(kStep, {3, 0}, {0, 0.5});
    network.step(kStep, {3, 0}, {0, 0.5});
    EXPECT_EQ(network.exponentials(), 2u);
    network.step(0.05, {3, 0}, {0, 0.5});
    EXPECT_EQ(network.exponentials(), 3u);
    network.step(kStep, {3, 0}, {});
    EXPECT_EQ(network.exponentials(), 4u);
    EXPECT_NEAR(network.storedEnergy(), network.heatIn() - network.heatOut(), 1e-9 * network.heatIn());
}

// Heat that changes every step and a fan that comes and goes: the exact step is exact for each
// step's inputs, so a run in steps of 100 ms lands where Euler's run in steps of 1 ms lands.
TEST(ThermalExactStep, FollowsInputsThatChangeFromStepToStep) {
    ThermalNetwork exact = TwoNodeCase().network(ThermalIntegrator::Exact);
    ThermalNetwork fine = TwoNodeCase().network(ThermalIntegrator::Euler);
    for (int s = 0; s < 3000; ++s) {
        const double heat = (s / 50) % 2 == 0 ? 25.0 : 4.0;
        const double fan = (s / 170) % 2 == 0 ? 0.0 : 0.8;
        exact.step(kStep, {heat, 0}, {0, fan});
        for (int k = 0; k < 100; ++k) {
            fine.step(kStep / 100, {heat, 0}, {0, fan});
        }
        ASSERT_NEAR(exact.temperature(0), fine.temperature(0), 2e-3) << "step " << s;
        ASSERT_NEAR(exact.temperature(1), fine.temperature(1), 2e-3) << "step " << s;
    }
}

// The exponential itself: a rotation (norm 10, four squarings) and a diagonal matrix.
TEST(MatrixExponential, MatchesClosedForms) {
    SquareMatrix rotation(2);
    rotation.at(0, 1) = -10;
    rotation.at(1, 0) = 10;
    const SquareMatrix r = Exponential(rotation);
    EXPECT_NEAR(r.at(0, 0), std::cos(10.0), 1e-13);
    EXPECT_NEAR(r.at(0, 1), -std::sin(10.0), 1e-13);
    EXPECT_NEAR(r.at(1, 0), std::sin(10.0), 1e-13);
    EXPECT_NEAR(r.at(1, 1), std::cos(10.0), 1e-13);
    EXPECT_EQ(Squarings(10), 5u);
    EXPECT_EQ(Squarings(0.5), 0u);

    SquareMatrix diagonal(3);
    diagonal.at(0, 0) = -1e4;
    diagonal.at(1, 1) = 0.25;
    diagonal.at(2, 2) = -3;
    const SquareMatrix d = Exponential(diagonal);
    EXPECT_NEAR(d.at(0, 0), 0, 1e-300);
    // The norm of 1e4 takes 15 squarings, each doubling the relative rounding of the small entries.
    EXPECT_NEAR(d.at(1, 1) / std::exp(0.25), 1, 1e-11);
    EXPECT_NEAR(d.at(2, 2) / std::exp(-3.0), 1, 1e-11);
    EXPECT_EQ(d.at(0, 1), 0);
}

// The exact step's bound replaces Euler's: a die of 1 us, refused for Euler's sub-steps of a
// 100 ms step (at least 40 us), is stepped exactly; one beyond 1e6 time constants a step (0.1 us)
// is refused with the shortest allowed.
TEST(ThermalExactStep, PlantRefusesOnlyWhatTheExactStepCannotTake) {
    PlantDescription description;
    description.ambient = kAmbient;
    description.nodes = {Node("case", 50, 2.0), Node("die", 1e-6, 1.0)};
    EXPECT_NE(ThermalPlant::ModelProblem(description), "");
    description.integrator = ThermalIntegrator::Exact;
    EXPECT_EQ(ThermalPlant::ModelProblem(description), "");
    description.nodes[1].capacity = 1.01e-7;
    EXPECT_EQ(ThermalPlant::ModelProblem(description), "");
    description.nodes[1].capacity = 0.99e-7;
    const std::string problem = ThermalPlant::ModelProblem(description);
    EXPECT_NE(problem.find("node \"die\": its time constant"), std::string::npos) << problem;
    EXPECT_NE(problem.find("allows at least 1e-07 s (the exact step spans at most 1e+06 time constants)"),
              std::string::npos)
        << problem;

    SensorBinding sensor;
    sensor.timeConstant = 1e-6;
    EXPECT_NE(ThermalPlant::SensorProblem(sensor, 100), "");
    EXPECT_EQ(ThermalPlant::SensorProblem(sensor, 100, ThermalIntegrator::Exact), "");
    sensor.timeConstant = 0.99e-7;
    EXPECT_NE(ThermalPlant::SensorProblem(sensor, 100, ThermalIntegrator::Exact).find("allows at least 1e-07 s"),
              std::string::npos);
}

}  // namespace
}  // namespace sim
