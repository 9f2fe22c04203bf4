#include "sim/thermal_network.h"
#include "tests/sim/thermal_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace sim {
namespace {

using testing::Node;

constexpr double kAmbient = 298.15;

// One node of capacity C and resistance R to ambient under P: T(t) = Ta + P R (1 - e^(-t / RC)).
TEST(ThermalNetwork, OneNodeFollowsItsClosedForm) {
    const double c = 40;
    const double r = 2.5;
    const double p = 12;
    ThermalNetwork network(kAmbient, {Node("die", c, r)}, {});
    const double tau = r * c;  // 100 s
    for (int i = 0; i < 1000; ++i) {  // 0.1 s steps up to one time constant
        network.step(0.1, {p}, {});
    }
    // 1000 steps of 0.1 s make 100 s, exactly one time constant, hence exp(-1). The final rise is
    // 12 x 2.5 = 30 K, so the tolerance of 1% is 0.3 K, room for the error of stepping in time.
    const double exact = kAmbient + p * r * (1 - std::exp(-1.0));
    EXPECT_NEAR(network.temperature(0), exact, 0.01 * p * r);
    for (int i = 0; i < 20; ++i) {  // twenty more time constants, in 100 s steps (sub-stepped)
        network.step(tau, {p}, {});
    }
    EXPECT_NEAR(network.temperature(0), kAmbient + p * r, 1e-6);
}

TEST(ThermalNetwork, LongStepsAreSubSteppedAndNeverOvershoot) {
    ThermalNetwork network(kAmbient, {Node("die", 2, 0.5)}, {});  // tau 1 s
    network.step(60, {20}, {});
    // 240 substeps over 60 s are 0.25 s each, a quarter of the 1 s time constant. One explicit 60
    // s step would overshoot the 10 K rise many times over.
    EXPECT_GE(network.lastSubsteps(), 240u);
    EXPECT_LE(network.temperature(0), kAmbient + 20 * 0.5 + 1e-9);
    EXPECT_NEAR(network.temperature(0), kAmbient + 20 * 0.5, 1e-6);
}

// Heat put in = heat given to the air + heat stored, over a network with links, fixed heat,
// heat that changes from step to step and a fan that comes and goes.
TEST(ThermalNetwork, EnergyIsConserved) {
    ThermalNodeSpec hot = Node("die", 8, std::nullopt);
    // Starting off ambient makes the balance account for heat held before the first step: 8 J/K x
    // 31.85 K, about 255 J.
    hot.temperature = 330;
    ThermalNetwork network(kAmbient, {hot, Node("case", 120, 3.0), Node("skin", 300, 5.0, 1.5)},
                           {{0, 1, 0.4}, {1, 2, 1.2}});
    for (int i = 0; i < 6000; ++i) {
        // The heat switches every 30 s and the fan every 90 s, so over 600 s both heat levels are
        // met with the fan on and off.
        const double heat = (i / 300) % 2 == 0 ? 25.0 : 4.0;
        const double fan = (i / 900) % 2 == 0 ? 0.0 : 0.8;
        network.step(0.1, {heat, 0, 0}, {0, fan, 0});
    }
    EXPECT_GT(network.heatIn(), 0);
    EXPECT_GT(network.heatOut(), 0);
    // The tolerance scales with the heat put in and leaves room for rounding only, not for a
    // substep whose heat goes uncounted.
    EXPECT_NEAR(network.storedEnergy(), network.heatIn() - network.heatOut(), 1e-9 * network.heatIn());
}

// Two nodes in series: at steady state the heat flows through both resistances.
TEST(ThermalNetwork, SeriesNodesSettleOnTheSumOfResistances) {
    ThermalNetwork network(kAmbient, {Node("die", 5, std::nullopt), Node("case", 50, 2.0)}, {{0, 1, 0.5}});
    for (int i = 0; i < 100; ++i) {
        network.step(100, {10, 0}, {});
    }
    EXPECT_NEAR(network.temperature(1), kAmbient + 10 * 2.0, 1e-6);
    // The die has no path of its own to ambient, so all 10 W cross the link and then the case: 10
    // x (0.5 + 2.0) = 25 K.
    EXPECT_NEAR(network.temperature(0), kAmbient + 10 * 2.5, 1e-6);
}

TEST(ThermalNetwork, ExtraConductanceActsAsAFan) {
    ThermalNetwork still(kAmbient, {Node("case", 50, 4.0)}, {});
    ThermalNetwork cooled(kAmbient, {Node("case", 50, 4.0)}, {});
    for (int i = 0; i < 100; ++i) {
        still.step(100, {10}, {});
        cooled.step(100, {10}, {0.75});  // 0.25 + 0.75 W/K: 1 K/W
    }
    EXPECT_NEAR(still.temperature(0), kAmbient + 40, 1e-6);
    EXPECT_NEAR(cooled.temperature(0), kAmbient + 10, 1e-6);
}

TEST(ThermalNetwork, SameInputsGiveTheSameBits) {
    // Each call builds a new network, so nothing carries over from the first run to the second.
    auto run = [] {
        ThermalNetwork network(kAmbient, {Node("die", 6, std::nullopt), Node("case", 90, 2.2), Node("skin", 250, 6.0)},
                               {{0, 1, 0.35}, {1, 2, 0.9}});
        for (int i = 0; i < 3000; ++i) {
            network.step(0.1, {static_cast<double>(i % 37), 0, 0.5}, {0, (i % 50) * 0.01, 0});
        }
        return network.temperatures();
    };
    const auto first = run();
    const auto second = run();
    for (size_t i = 0; i < first.size(); ++i) {
        // Comparing bytes is stricter than ==, which takes 0.0 and -0.0 as equal.
        EXPECT_EQ(std::memcmp(&first[i], &second[i], sizeof(double)), 0) << "node " << i;
    }
}

// However short the time constant, a step takes 1 to kMaxSubsteps sub-steps: the count is
// bounded before it becomes an integer, so that neither a hang nor an out-of-range conversion
// (which gave 0 sub-steps, the step's heat lost) can come of it.
TEST(ThermalNetwork, SubstepsAreBoundedWhateverTheTimeConstant) {
    constexpr size_t kMost = ThermalNetwork::kMaxSubsteps;
    EXPECT_EQ(ThermalNetwork::Substeps(0.1, 1), 4u) << "a step shorter than the time constant: a quarter of it";
    EXPECT_EQ(ThermalNetwork::Substeps(60, 1), 240u);
    EXPECT_EQ(ThermalNetwork::Substeps(0, 1), 1u);
    EXPECT_EQ(ThermalNetwork::Substeps(0.1, 1e-12), kMost);
    EXPECT_EQ(ThermalNetwork::Substeps(0.1, 1e-300), kMost);
    EXPECT_EQ(ThermalNetwork::Substeps(0.1, 5e-324), kMost);
    EXPECT_EQ(ThermalNetwork::Substeps(0.1, 0), kMost);
    EXPECT_EQ(ThermalNetwork::Substeps(1e300, 1e-300), kMost);
    EXPECT_DOUBLE_EQ(ThermalNetwork::ShortestTimeConstant(0.1), 4e-5);
    EXPECT_LE(ThermalNetwork::SubstepsWanted(0.1, 4.0001e-5), static_cast<double>(kMost));
    EXPECT_GT(ThermalNetwork::SubstepsWanted(0.1, 3.9999e-5), static_cast<double>(kMost));

    ThermalNetwork network(kAmbient, {Node("die", 1e-300, 1.0)}, {});
    network.step(0.1, {1}, {});
    EXPECT_EQ(network.lastSubsteps(), kMost);
    EXPECT_GT(network.heatIn(), 0) << "the step's heat went in";
}

struct CheckCase {
    const char* what;
    std::vector<ThermalNodeSpec> nodes;
    std::vector<ThermalLinkSpec> links;
    const char* problem;  // a part of the text, or empty for none
};

class ThermalNetworkCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ThermalNetworkCheck, NamesWhatIsWrong) {
    const CheckCase& c = GetParam();
    const std::string problem = ThermalNetwork::Check(kAmbient, c.nodes, c.links);
    // An empty text is found in every string, so the case without a problem needs an exact
    // comparison.
    if (std::string(c.problem).empty()) {
        EXPECT_EQ(problem, "");
    } else {
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
}

// The first case is valid, because the die reaches ambient through the case; "island" has the same
// nodes without the link. The names become test names, so they hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThermalNetworkCheck,
    ::testing::Values(CheckCase{"linked_to_ambient", {Node("die", 5, std::nullopt), Node("case", 50, 2)}, {{0, 1, 0.5}}, ""},
                      CheckCase{"no_nodes", {}, {}, "at least one node"},
                      CheckCase{"zero_capacity", {Node("die", 0, 1)}, {}, "heat capacity"},
                      CheckCase{"negative_resistance", {Node("die", 5, -1)}, {}, "resistance to ambient"},
                      CheckCase{"island", {Node("die", 5, std::nullopt), Node("case", 50, 2)}, {}, "no path to ambient"},
                      CheckCase{"self_link", {Node("die", 5, 1)}, {{0, 0, 1}}, "two different nodes"},
                      CheckCase{"link_to_nowhere", {Node("die", 5, 1)}, {{0, 3, 1}}, "two different nodes"},
                      CheckCase{"zero_link", {Node("die", 5, 1), Node("case", 5, 1)}, {{0, 1, 0}}, "must be above 0"},
                      CheckCase{"negative_power", {Node("die", 5, 1, -2)}, {}, "fixed power"}),
    [](const ::testing::TestParamInfo<CheckCase>& param) { return std::string(param.param.what); });

}  // namespace
}  // namespace sim
