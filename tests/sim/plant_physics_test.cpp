// What the model adds to the RC network, each piece against a closed form or a hand-computed case:
// sensors that lag their node, read with an offset and with noise; power limit 0 held by a running
// average of the power; dynamic power as f x V^2; leakage that doubles every so many kelvin; and
// logical processors that cut power only when the work needs more than are online.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "include/plyra/units.h"
#include "sim/thermal_plant.h"
#include "tests/sim/thermal_fixture.h"

namespace sim {
namespace {

using testing::Node;
using testing::SensorDomain;
using testing::Constant;

constexpr double kAmbient = 298.2;  // 25.0 °C: 2982 tenths

// A processor: package (power limits 0 and 1), CPU (2400, 1600 and 800 MHz; 8 logical processors).
ParticipantDescription Processor() {
    ParticipantDescription p;
    p.type = kParticipantTypeProcessor;
    DomainDescription package = SensorDomain();
    package.type = kDomainTypePackage;
    package.capabilities |= CapabilityPowerControl;
    package.powerStatus = std::vector<PowerLimitEntry>{{0, kNone, kNone}, {1, kNone, kNone}};
    DomainDescription cpu;
    cpu.type = kDomainTypeProcessor;
    cpu.capabilities = CapabilityPerformanceControl | CapabilityCoreControl | CapabilityUtilization;
    cpu.logicalProcessors = 8;
    cpu.perfSet = std::vector<PerformanceState>{{0, 0, 2400}, {1, 0, 1600}, {2, 0, 800}};
    cpu.perfStatus = 0;
    cpu.coreCaps = std::array<uint32_t, 2>{8, 1};
    cpu.coreStatus = std::array<uint32_t, 2>{8, 0};
    cpu.utilization = 0;
    p.domains = {package, cpu};
    return p;
}

// The processor on one node "die" (C 20 J/K, R 1 K/W), read by the package, heated by the CPU.
struct Rig {
    explicit Rig(PlantDescription description) : driver(std::make_unique<ParticipantDriver>(Processor())) {
        EXPECT_EQ(ThermalPlant::Check(description, {driver.get()}), "");
        plant = std::make_unique<ThermalPlant>(description, std::vector<ParticipantDriver*>{driver.get()});
    }
    static PlantDescription Base() {
        PlantDescription description;
        description.ambient = kAmbient;
        description.nodes = {Node("die", 20, 1.0)};
        description.sensors = {{{0, 0}, 0}};
        description.heat = {{{0, 1}, 0, 1.0, 0}};
        return description;
    }
    void steps(uint64_t count) {
        for (uint64_t i = 0; i < count; ++i) {
            plant->step(now += 100);
        }
    }
    // mW the CPU dissipated in the last step.
    uint32_t power() const { return *plant->sample().domains[1].power; }
    uint32_t temperature() const { return *driver->description().domains[0].temperature; }
    void limits(uint32_t sustained, uint32_t shortTerm, uint32_t window = 0) {
        driver->update([&](ParticipantDescription& p) {
            *p.domains[0].powerStatus = {{0, sustained, window}, {1, shortTerm, kNone}};
        });
    }

    std::unique_ptr<ParticipantDriver> driver;
    std::unique_ptr<ThermalPlant> plant;
    uint64_t now = 0;
};

// ----- Sensors -----

// A node that jumps 10 K above ambient within milliseconds (1 mJ/K through 1 K/W under 10 W) and
// a sensor on it with a 20 s lag: the sensor's step response, 1 - e^(-t / 20 s).
PlantDescription JumpingNode(double timeConstant) {
    PlantDescription description;
    description.ambient = kAmbient;
    description.nodes = {Node("die", 1e-3, 1.0)};
    SensorBinding sensor{{0, 0}, 0};
    sensor.timeConstant = timeConstant;
    description.sensors = {sensor};
    description.heat = {{{0, 1}, 0, 1.0, 10.0}};  // 10 W of static heat
    return description;
}

TEST(PlantSensor, AFirstOrderLagFollowsItsStepResponse) {
    Rig rig(JumpingNode(20));
    uint64_t elapsed = 0;
    for (uint64_t seconds : {5, 10, 20, 40, 100}) {
        rig.steps((seconds - elapsed) * 10);
        elapsed = seconds;
        const double expected = kAmbient + 10 * (1 - std::exp(-static_cast<double>(seconds) / 20));
        EXPECT_NEAR(rig.temperature() / 10.0, expected, 0.06) << seconds << " s";
        EXPECT_EQ(rig.plant->sample().domains[0].nodeTemperature, 3082u) << "the node is 10 K above ambient at once";
    }
}

// The manager and the crossings see the reading: a threshold 5 K above ambient is crossed when
// the lagging reading reaches it (303.15 K rounds to 3032), at t = -20 s ln(1 - 4.95 / 10).
TEST(PlantSensor, ThresholdsAreCrossedByWhatTheSensorReads) {
    Rig rig(JumpingNode(20));
    rig.driver->update([](ParticipantDescription& p) {
        p.domains[0].thresholds = std::vector<ThresholdEntry>{{kThresholdLower, kNone}, {kThresholdUpper, 3032}};
    });
    std::optional<uint64_t> crossedAt;
    for (int i = 0; i < 400 && !crossedAt; ++i) {
        if (!rig.plant->step(rig.now += 100).empty()) {
            crossedAt = rig.now;
        }
    }
    ASSERT_TRUE(crossedAt.has_value());
    const double expected = -20 * std::log(1 - 4.95 / 10);
    EXPECT_NEAR(static_cast<double>(*crossedAt) / 1000, expected, 0.1);
}

// A lag far shorter than the step is integrated in sub-steps of a quarter of it: the sensor reads
// its node (an explicit step of 100 ms against 1 ms would swing without bound).
TEST(PlantSensor, ALagShorterThanTheStepIsIntegratedInSubSteps) {
    PlantDescription description = Rig::Base();
    description.sensors[0].timeConstant = 0.001;
    Rig rig(description);
    rig.plant->setWorkload({0, 1}, Constant(10));
    rig.steps(2000);
    EXPECT_EQ(rig.plant->network().lastSubsteps(), 400u);
    EXPECT_EQ(rig.temperature(), *rig.plant->sample().domains[0].nodeTemperature);
    EXPECT_NEAR(rig.temperature(), 2982 + 100, 1);
}

struct OffsetCase {
    const char* what;
    double offset;  // K
    uint32_t expected;
};

class PlantSensorOffset : public ::testing::TestWithParam<OffsetCase> {};

// At rest (the node at ambient), the reading is the node's temperature plus the offset.
TEST_P(PlantSensorOffset, IsAddedToTheReading) {
    PlantDescription description = Rig::Base();
    description.sensors[0].offset = GetParam().offset;
    Rig rig(description);
    EXPECT_EQ(rig.temperature(), GetParam().expected) << "from the start";
    rig.steps(10);
    EXPECT_EQ(rig.temperature(), GetParam().expected);
    EXPECT_EQ(rig.plant->sample().domains[0].nodeTemperature, 2982u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlantSensorOffset,
                         ::testing::Values(OffsetCase{"above", 2.5, 3007}, OffsetCase{"below", -1.5, 2967},
                                           OffsetCase{"below_0_K_reads_0", -400, 0}),
                         [](const ::testing::TestParamInfo<OffsetCase>& param) { return std::string(param.param.what); });

// Readings of a node at rest with 1 K of noise: mean the node's temperature, standard deviation
// 1 K (the rounding to tenths adds 0.01 / 12 K^2); the same seed gives the same readings, another
// seed others.
TEST(PlantSensor, NoiseIsGaussianAndFollowsTheSeed) {
    auto readings = [](uint64_t seed) {
        PlantDescription description = Rig::Base();
        description.sensors[0].noise = 1.0;
        description.seed = seed;
        Rig rig(description);
        std::vector<uint32_t> values;
        for (int i = 0; i < 20000; ++i) {
            rig.steps(1);
            values.push_back(rig.temperature());
        }
        return values;
    };
    const std::vector<uint32_t> values = readings(3);
    double sum = 0;
    double squares = 0;
    for (uint32_t value : values) {
        const double kelvin = value / 10.0 - kAmbient;
        sum += kelvin;
        squares += kelvin * kelvin;
    }
    const double mean = sum / static_cast<double>(values.size());
    EXPECT_NEAR(mean, 0, 0.03);
    EXPECT_NEAR(std::sqrt(squares / static_cast<double>(values.size()) - mean * mean), 1.0, 0.02);
    EXPECT_EQ(readings(3), values);
    EXPECT_NE(readings(4), values);
}

TEST(PlantSensor, ALagTheStepCannotIntegrateIsRefused) {
    PlantDescription description = Rig::Base();
    description.stepMilliseconds = 10000;  // allows time constants of 4 ms and more
    description.sensors[0].timeConstant = 0.001;
    ParticipantDriver driver(Processor());
    const std::string problem = ThermalPlant::Check(description, {&driver});
    EXPECT_NE(problem.find("a time constant of 0.001 s; the model step of 10000 ms allows at least 0.004 s"),
              std::string::npos)
        << problem;
    description.sensors[0].timeConstant = 0.004;
    EXPECT_EQ(ThermalPlant::Check(description, {&driver}), "");
    description.sensors[0].noise = -1;
    EXPECT_NE(ThermalPlant::Check(description, {&driver}), "");
}

// ----- Power limit 0 held by a running average -----

struct AverageCase {
    const char* what;
    double demand;        // W
    uint32_t sustained;   // mW, power limit 0
    uint32_t shortTerm;   // mW, power limit 1
    std::vector<uint32_t> powers;  // mW, step by step
};

class PlantPowerAverage : public ::testing::TestWithParam<AverageCase> {};

// A window of two steps: the average moves half way toward each step's power. A step may spend
// what brings the average to limit 0 (avg + (limit - avg) / 0.5), never less than limit 0 itself,
// and never more than limit 1. By hand: 30 W under 20 W: 30 (avg 15), 25 (avg 20), 20.
TEST_P(PlantPowerAverage, SpendsWhatTheAverageHasBelowLimitZero) {
    const AverageCase& c = GetParam();
    PlantDescription description = Rig::Base();
    description.averages = {PowerAverage{0, 0.2}};
    Rig rig(description);
    rig.limits(c.sustained, c.shortTerm);
    rig.plant->setWorkload({0, 1}, Constant(c.demand));
    for (size_t i = 0; i < c.powers.size(); ++i) {
        rig.steps(1);
        EXPECT_EQ(rig.power(), c.powers[i]) << "step " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantPowerAverage,
    ::testing::Values(AverageCase{"burst_then_held", 30, 20000, kNone, {30000, 25000, 20000, 20000}},
                      AverageCase{"burst_to_twice_the_limit", 40, 20000, kNone, {40000, 20000, 20000}},
                      AverageCase{"burst_capped_by_limit_1", 60, 20000, 35000, {35000, 22500, 20000, 20000}},
                      AverageCase{"under_the_limit", 10, 20000, kNone, {10000, 10000, 10000}},
                      AverageCase{"limit_1_alone", 60, kNone, 35000, {35000, 35000}}),
    [](const ::testing::TestParamInfo<AverageCase>& param) { return std::string(param.param.what); });

// 45 W of demand under 28 W over a 28 s window, 45 W at most: the burst lasts until the
// exponential average reaches 28 W, 28 s x ln(45 / (45 - 28)) = 27.26 s, then 28 W holds. The
// power status's own window (in seconds) goes before the description's.
TEST(PlantPowerAverage, ABurstLastsUntilTheAverageReachesTheLimit) {
    for (const bool statusWindow : {false, true}) {
        PlantDescription description = Rig::Base();
        description.averages = {PowerAverage{0, statusWindow ? 5.0 : 28.0}};
        Rig rig(description);
        rig.limits(28000, 45000, statusWindow ? 28 : kNone);
        rig.plant->setWorkload({0, 1}, Constant(60));
        uint64_t burst = 0;
        for (rig.steps(1); rig.power() == 45000; rig.steps(1)) {
            ++burst;
        }
        EXPECT_NEAR(static_cast<double>(burst) / 10, 28 * std::log(45.0 / 17), 0.15);
        rig.steps(1);
        EXPECT_EQ(rig.power(), 28000u);
        rig.steps(3000);
        EXPECT_EQ(rig.power(), 28000u);

        // Limit 0 lowered to 10 W: the step's power falls to it at once (not below) while the
        // average comes down; raised again, a burst returns.
        rig.limits(10000, 45000, statusWindow ? 28 : kNone);
        rig.steps(1);
        EXPECT_EQ(rig.power(), 10000u);
        rig.steps(3000);
        rig.limits(28000, 45000, statusWindow ? 28 : kNone);
        rig.steps(1);
        EXPECT_EQ(rig.power(), 45000u);
    }
}

// Powered down, the average falls toward 0 W: after a long sleep a full burst is available again.
TEST(PlantPowerAverage, RunsDownWhileThePlatformIsStopped) {
    PlantDescription description = Rig::Base();
    description.averages = {PowerAverage{0, 28.0}};
    Rig rig(description);
    rig.limits(28000, 45000);
    rig.plant->setWorkload({0, 1}, Constant(60));
    rig.steps(3000);
    EXPECT_EQ(rig.power(), 28000u);
    rig.plant->stop();
    rig.steps(3000);  // ten windows
    rig.plant->resume();
    uint64_t burst = 0;
    for (rig.steps(1); rig.power() == 45000; rig.steps(1)) {
        ++burst;
    }
    EXPECT_NEAR(static_cast<double>(burst) / 10, 28 * std::log(45.0 / 17), 0.15);
}

// ----- Power that behaves like silicon -----

struct VoltageCase {
    const char* what;
    uint32_t perfStatus;
    std::vector<std::optional<double>> voltages;  // V by position
    double ratio;  // f V^2 over the highest state's
};

class PlantFrequencyVoltage : public ::testing::TestWithParam<VoltageCase> {};

TEST_P(PlantFrequencyVoltage, DynamicPowerGoesWithFrequencyTimesVoltageSquared) {
    const VoltageCase& c = GetParam();
    PlantDescription description = Rig::Base();
    description.heat[0].dynamic = DynamicScaling::FrequencyVoltage;
    description.heat[0].voltages = c.voltages;
    Rig rig(description);
    rig.driver->update([&](ParticipantDescription& p) { p.domains[1].perfStatus = c.perfStatus; });
    rig.plant->setWorkload({0, 1}, Constant(20));
    rig.steps(1);
    EXPECT_EQ(rig.power(), static_cast<uint32_t>(std::llround(20000 * c.ratio)));
}

// Default curve: 0.55 V + 0.15 V/GHz: 0.91 V at 2400 MHz, 0.79 V at 1600, 0.67 V at 800.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlantFrequencyVoltage,
    ::testing::Values(VoltageCase{"highest_state", 0, {1.0, 0.8, 0.6}, 1.0},
                      VoltageCase{"named_voltages_1600", 1, {1.0, 0.8, 0.6}, (1600 * 0.64) / (2400 * 1.0)},
                      VoltageCase{"named_voltages_800", 2, {1.0, 0.8, 0.6}, (800 * 0.36) / (2400 * 1.0)},
                      VoltageCase{"default_curve_1600", 1, {}, (1600 * 0.79 * 0.79) / (2400 * 0.91 * 0.91)},
                      VoltageCase{"default_curve_800", 2, {}, (800 * 0.67 * 0.67) / (2400 * 0.91 * 0.91)},
                      VoltageCase{"named_below_the_curves_top", 1, {std::nullopt, 0.7}, (1600 * 0.49) / (2400 * 0.91 * 0.91)},
                      VoltageCase{"unknown_state_counts_as_full", 7, {1.0, 0.8, 0.6}, 1.0}),
    [](const ::testing::TestParamInfo<VoltageCase>& param) { return std::string(param.param.what); });

struct LeakageCase {
    const char* what;
    double nodeKelvin;                 // at the step's start
    std::optional<double> reference;   // K
    double expectedWatts;
};

class PlantLeakage : public ::testing::TestWithParam<LeakageCase> {};

// 2 W of static power at the reference temperature, doubling every 10 K, on a node whose
// temperature a step cannot move (1e9 J/K): 2 x 2^((T - reference) / 10 K).
TEST_P(PlantLeakage, DoublesEverySoManyKelvin) {
    const LeakageCase& c = GetParam();
    PlantDescription description = Rig::Base();
    description.nodes = {Node("die", 1e9, 1.0)};
    description.nodes[0].temperature = c.nodeKelvin;
    description.heat[0].staticPower = 2;
    description.heat[0].staticDoubling = 10;
    description.heat[0].staticReference = c.reference;
    Rig rig(description);
    rig.steps(1);
    EXPECT_EQ(rig.power(), static_cast<uint32_t>(std::llround(c.expectedWatts * 1000)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantLeakage,
    ::testing::Values(LeakageCase{"at_the_ambient", kAmbient, std::nullopt, 2},
                      LeakageCase{"10_K_above", kAmbient + 10, std::nullopt, 4},
                      LeakageCase{"20_K_above", kAmbient + 20, std::nullopt, 8},
                      LeakageCase{"10_K_below", kAmbient - 10, std::nullopt, 1},
                      LeakageCase{"5_K_above", kAmbient + 5, std::nullopt, 2 * std::sqrt(2.0)},
                      LeakageCase{"at_its_own_reference", 358.2, 358.2, 2},
                      LeakageCase{"30_K_above_its_reference", 358.2, 328.2, 16}),
    [](const ::testing::TestParamInfo<LeakageCase>& param) { return std::string(param.param.what); });

// The leakage counts against the power limit: 2 W doubled to 8 W leaves 12 W of a 20 W limit.
TEST(PlantLeakage, CountsAgainstThePowerLimit) {
    PlantDescription description = Rig::Base();
    description.nodes = {Node("die", 1e9, 1.0)};
    description.nodes[0].temperature = kAmbient + 20;
    description.heat[0].staticPower = 2;
    description.heat[0].staticDoubling = 10;
    Rig rig(description);
    rig.limits(20000, kNone);
    rig.plant->setWorkload({0, 1}, Constant(30));
    rig.steps(1);
    EXPECT_EQ(rig.power(), 20000u);
}

struct ProcessorCase {
    const char* what;
    ProcessorScaling scaling;
    double utilization;  // percent of the 8 logical processors
    uint32_t online;
    double ratio;
};

class PlantProcessors : public ::testing::TestWithParam<ProcessorCase> {};

TEST_P(PlantProcessors, CutPowerOnlyWhenTheWorkNeedsMoreThanAreOnline) {
    const ProcessorCase& c = GetParam();
    PlantDescription description = Rig::Base();
    description.heat[0].processors = c.scaling;
    Rig rig(description);
    rig.driver->update([&](ParticipantDescription& p) { (*p.domains[1].coreStatus)[0] = c.online; });
    rig.plant->setWorkload({0, 1}, Constant(20, c.utilization));
    rig.steps(1);
    EXPECT_EQ(rig.power(), static_cast<uint32_t>(std::llround(20000 * c.ratio)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantProcessors,
    ::testing::Values(ProcessorCase{"light_work_on_half", ProcessorScaling::Busy, 8, 4, 1.0},
                      ProcessorCase{"light_work_on_one", ProcessorScaling::Busy, 8, 1, 1.0},
                      ProcessorCase{"full_work_on_half", ProcessorScaling::Busy, 100, 4, 0.5},
                      ProcessorCase{"six_busy_on_four", ProcessorScaling::Busy, 75, 4, 4.0 / 6},
                      ProcessorCase{"half_busy_on_half", ProcessorScaling::Busy, 50, 4, 1.0},
                      ProcessorCase{"online_scaling_cuts_light_work_too", ProcessorScaling::Online, 8, 4, 0.5}),
    [](const ::testing::TestParamInfo<ProcessorCase>& param) { return std::string(param.param.what); });

}  // namespace
}  // namespace sim
