#include "sim/thermal_plant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "include/plyra/units.h"
#include "tests/sim/thermal_fixture.h"

namespace sim {
namespace {

using testing::Node;
using testing::SensorDomain;
using testing::Constant;

constexpr double kAmbient = 298.2;  // 25.0 °C: 2982 tenths

// A processor: package (power limit), CPU (performance states, cores, utilization).
ParticipantDescription Processor() {
    ParticipantDescription p;
    p.type = kParticipantTypeProcessor;
    DomainDescription package = SensorDomain();
    package.type = kDomainTypePackage;
    package.capabilities |= CapabilityPowerControl;
    package.powerCaps = std::vector<PowerControlCapability>{{0, 5000, 30000, {0, 0}}};
    package.powerStatus = std::vector<PowerLimitEntry>{{0, 30000, kNone}};
    // The domain order is fixed by the tests: {0, 0} is the package, with sensor and power limit,
    // and {0, 1} is this CPU domain, which makes the heat.
    DomainDescription cpu;
    cpu.type = kDomainTypeProcessor;
    cpu.capabilities = CapabilityPerformanceControl | CapabilityCoreControl | CapabilityUtilization;
    cpu.logicalProcessors = 8;
    cpu.perfCaps = PerformanceControlCapabilities{0, 2};
    // The control value selects a state by its first field: 2 gives 1200 of 2400, half the full
    // frequency.
    cpu.perfSet = std::vector<PerformanceState>{{0, 0, 2400}, {1, 0, 1800}, {2, 0, 1200}};
    cpu.perfStatus = 0;
    cpu.coreCaps = std::array<uint32_t, 2>{8, 1};
    cpu.coreStatus = std::array<uint32_t, 2>{8, 0};
    cpu.utilization = 0;
    p.domains = {package, cpu};
    return p;
}

ParticipantDescription Fan(bool fineGrained) {
    ParticipantDescription p;
    p.type = kParticipantTypeFan;
    DomainDescription d;
    d.type = 4;
    d.capabilities = CapabilityActiveControl;
    d.fineGrained = fineGrained;
    d.activeSet = std::vector<uint32_t>{0, 1, 2, 3};
    // Both kinds start stopped: a fine-grained fan takes a percentage, so 0, while a fan with
    // levels runs fastest at level 0 and stops at its last, 3.
    d.activeStatus = std::array<uint32_t, 2>{fineGrained ? 0u : 3u, 0};
    p.domains = {d};
    return p;
}

// One node "die" (C 20 J/K, R 1 K/W) read by the package, heated by the CPU domain.
struct ProcessorPlant {
    ProcessorPlant() : driver(std::make_unique<ParticipantDriver>(Processor())) {
        PlantDescription description;
        description.ambient = kAmbient;
        description.nodes = {Node("die", 20, 1.0)};
        description.sensors = {{{0, 0}, 0}};
        // The fields are the source domain, the node heated, the share of the domain's power that
        // goes there and a static heat in watts.
        description.heat = {{{0, 1}, 0, 1.0, 0}};
        // A fatal ASSERT cannot be used in a constructor, so a bad description is only recorded as
        // a failure here and construction goes on.
        EXPECT_EQ(ThermalPlant::Check(description, {driver.get()}), "");
        plant = std::make_unique<ThermalPlant>(description, std::vector<ParticipantDriver*>{driver.get()});
    }
    // Runs until steady, in 100 ms steps from nowMs.
    void settle(uint64_t seconds) {
        // The clock carries on from earlier calls, so settle() can follow single steps or be
        // called again without time going back.
        for (uint64_t i = 0; i < seconds * 10; ++i) {
            now += 100;
            plant->step(now);
        }
    }
    // This is the reading in tenths of a kelvin as the participant reports it, after the plant has
    // written it, not the node's exact temperature.
    uint32_t temperature() const { return *driver->description().domains[0].temperature; }
    uint32_t power() const { return *plant->sample().domains[1].power; }

    // The plant keeps a plain pointer to the driver. Members are destroyed in reverse order, so
    // the driver has to be declared first to outlive it.
    std::unique_ptr<ParticipantDriver> driver;
    std::unique_ptr<ThermalPlant> plant;
    uint64_t now = 0;
};

struct PowerCase {
    const char* what;
    uint32_t limit;        // mW in force on the package
    uint32_t perfStatus;   // control value in force on the CPU
    uint32_t online;       // logical processors online
    uint32_t expectedMw;   // what the CPU domain dissipates under a 20 W demand
};

class PlantPower : public ::testing::TestWithParam<PowerCase> {};

// The demand scaled by frequency and logical processors online, within the power limit.
TEST_P(PlantPower, FollowsTheControlsInForce) {
    const PowerCase& c = GetParam();
    ProcessorPlant rig;
    rig.driver->update([&](ParticipantDescription& p) {
        (*p.domains[0].powerStatus)[0].limit = c.limit;
        p.domains[1].perfStatus = c.perfStatus;
        (*p.domains[1].coreStatus)[0] = c.online;
    });
    rig.plant->setWorkload({0, 1}, Constant(20));
    rig.settle(200);  // twenty time constants
    EXPECT_EQ(rig.power(), c.expectedMw);
    // Steady state: the die sits P x R above ambient.
    EXPECT_NEAR(rig.temperature(), 2982 + c.expectedMw / 100, 1);
    // Over the 200 s: 20 W asked; delivered and drawn what the controls let run (no static power).
    const PlantTotals& totals = rig.plant->totals();
    EXPECT_NEAR(totals.workAsked, 20.0 * 200, 1e-6);
    EXPECT_NEAR(totals.workDelivered, c.expectedMw / 1000.0 * 200, 1e-6);
    EXPECT_NEAR(totals.energy, c.expectedMw / 1000.0 * 200, 1e-6);
}

// Asleep, the work goes on being asked and none is delivered; energy counts the static power.
TEST(ThermalPlant, TotalsWhileStoppedAskWorkAndDeliverNone) {
    ProcessorPlant rig;
    rig.plant->setWorkload({0, 1}, Constant(10));
    rig.settle(10);
    rig.plant->stop();
    rig.settle(10);
    const PlantTotals& totals = rig.plant->totals();
    EXPECT_NEAR(totals.workAsked, 200, 1e-6);
    EXPECT_NEAR(totals.workDelivered, 100, 1e-6);
    EXPECT_NEAR(totals.energy, 100, 1e-6);
}

// The scaling comes before the cap. State 2 gives 20 W x 1200/2400 = 10 W, and 2 of 8 processors
// give 5 W. In "scaled_then_capped", 20 x 1800/2400 x 4/8 = 7.5 W, which the limit cuts to 4 W.
// State 7 is not in the set, so no scaling applies.
INSTANTIATE_TEST_SUITE_P(Cases, PlantPower,
                         ::testing::Values(PowerCase{"full_performance", 30000, 0, 8, 20000},
                                           PowerCase{"capped_by_the_power_limit", 12000, 0, 8, 12000},
                                           PowerCase{"scaled_by_frequency", 30000, 2, 8, 10000},
                                           PowerCase{"scaled_by_processors_online", 30000, 0, 2, 5000},
                                           PowerCase{"scaled_then_capped", 4000, 1, 4, 4000},
                                           PowerCase{"unknown_state_counts_as_full", 30000, 7, 8, 20000}),
                         [](const ::testing::TestParamInfo<PowerCase>& param) { return std::string(param.param.what); });

TEST(ThermalPlant, UtilizationFollowsTheWorkload) {
    ProcessorPlant rig;
    WorkloadSegment ramp;
    ramp.milliseconds = 1000;
    ramp.demandFrom = 0;
    ramp.demandTo = 10;
    ramp.utilizationFrom = 10;
    ramp.utilizationTo = 90;
    rig.plant->setWorkload({0, 1}, Workload(0, {ramp}));
    rig.now = 0;
    for (int i = 0; i < 5; ++i) {
        rig.now += 100;
        rig.plant->step(rig.now);
    }
    // At 500 of 1000 ms the ramp from 10 to 90 stands at 10 + 80 x 0.5 = 50.
    EXPECT_EQ(rig.driver->description().domains[1].utilization, 50u);  // half way at 500 ms
    rig.settle(1);
    EXPECT_EQ(rig.driver->description().domains[1].utilization, 90u);  // held past the ramp
    // The package lacks the utilization capability, so the plant must leave its field unset rather
    // than write 0.
    EXPECT_FALSE(rig.driver->description().domains[0].utilization.has_value());  // no such datum
}

TEST(ThermalPlant, CrossingAnArmedThresholdNamesTheParticipantOnce) {
    ProcessorPlant rig;
    rig.driver->update([](ParticipantDescription& p) {
        // kNone leaves that end unarmed, so only a rise to 3032 (30.0 °C) can be reported.
        p.domains[0].thresholds = std::vector<ThresholdEntry>{{kThresholdLower, kNone}, {kThresholdUpper, 3032}};
    });
    rig.plant->setWorkload({0, 1}, Constant(10));  // settles at 35.0 °C (3082)
    std::vector<uint32_t> reportedAt;
    uint32_t previous = rig.temperature();
    for (int i = 0; i < 2000; ++i) {
        rig.now += 100;
        // The reading is compared before previous is updated, so at a report previous still holds
        // the reading of the step before, which must lie below the threshold.
        if (!rig.plant->step(rig.now).empty()) {
            reportedAt.push_back(rig.temperature());
            EXPECT_LT(previous, 3032u);
        }
        previous = rig.temperature();
    }
    ASSERT_EQ(reportedAt.size(), 1u) << "an edge, not a level";
    EXPECT_GE(reportedAt[0], 3032u);

    // The manager arms a band around the temperature; cooling below its lower end is reported.
    rig.driver->update([](ParticipantDescription& p) {
        // The ends are treated differently: the upper one is reported at or above its value, the
        // lower one only below it. Cooling from 3082 toward 2982 passes 3032 once.
        p.domains[0].thresholds = std::vector<ThresholdEntry>{{kThresholdLower, 3032}, {kThresholdUpper, kNone}};
    });
    rig.plant->setWorkload({0, 1}, Constant(0));
    size_t reports = 0;
    for (int i = 0; i < 2000; ++i) {
        rig.now += 100;
        const auto crossed = rig.plant->step(rig.now);
        if (!crossed.empty()) {
            // The list holds participant positions, not domains: 0 is the rig's only driver.
            EXPECT_EQ(crossed, std::vector<size_t>{0});
            EXPECT_LT(rig.temperature(), 3032u);
            ++reports;
        }
    }
    EXPECT_EQ(reports, 1u);
}

TEST(ThermalPlant, ABandArmedBelowTheTemperatureIsNotReported) {
    ProcessorPlant rig;
    rig.plant->setWorkload({0, 1}, Constant(10));
    rig.settle(200);
    rig.driver->update([](ParticipantDescription& p) {
        // The reading is about 3082 when this band is armed, already above its upper end. No step
        // moves it across an end, so nothing is reported.
        p.domains[0].thresholds = std::vector<ThresholdEntry>{{kThresholdLower, 3000}, {kThresholdUpper, 3010}};
    });
    for (int i = 0; i < 100; ++i) {
        rig.now += 100;
        EXPECT_TRUE(rig.plant->step(rig.now).empty());
    }
}

// Powered down, the workload's domain dissipates nothing and reports no utilization; resumed, it
// heats again at the level its segments reach by then (their times ran on meanwhile).
TEST(ThermalPlant, StoppedNothingRunsAndResumedTheWorkloadIsWhereItsTimesAre) {
    ProcessorPlant rig;
    WorkloadSegment first;
    first.milliseconds = 200000;
    first.demandFrom = first.demandTo = 10;
    first.utilizationFrom = first.utilizationTo = 80;
    WorkloadSegment then;
    then.demandFrom = then.demandTo = 20;
    then.utilizationFrom = then.utilizationTo = 90;
    rig.plant->setWorkload({0, 1}, Workload(0, {first, then}));
    rig.settle(150);
    EXPECT_EQ(rig.power(), 10000u);
    EXPECT_NEAR(rig.temperature(), 3082, 1);

    rig.plant->stop();
    EXPECT_TRUE(rig.plant->stopped());
    rig.settle(150);  // past the first segment's end, asleep
    EXPECT_EQ(rig.power(), 0u);
    EXPECT_NEAR(rig.temperature(), 2982, 1) << "cooled to ambient";
    EXPECT_EQ(rig.driver->description().domains[1].utilization, 0u);

    rig.plant->resume();
    rig.settle(200);
    EXPECT_EQ(rig.power(), 20000u) << "the segment its workload is at now";
    EXPECT_NEAR(rig.temperature(), 3182, 1);
    EXPECT_EQ(rig.driver->description().domains[1].utilization, 90u);
}

TEST(ThermalPlant, StoppedStaticPowerAndFansStopAndANodesFixedPowerStays) {
    ParticipantDriver fan(Fan(true));
    fan.update([&](ParticipantDescription& p) { (*p.domains[0].activeStatus)[0] = 100; });
    ParticipantDescription heaterDescription;
    heaterDescription.domains = {SensorDomain()};
    ParticipantDriver heater(heaterDescription);
    PlantDescription description;
    description.ambient = kAmbient;
    description.nodes = {Node("case", 50, 4.0)};
    description.nodes[0].power = 5;  // a charger
    description.sensors = {{{1, 0}, 0}};
    description.heat = {{{1, 0}, 0, 1.0, 10.0}};  // 10 W of static heat
    description.fans = {{{0, 0}, 0, 1.0, {}}};
    ASSERT_EQ(ThermalPlant::Check(description, {&fan, &heater}), "");
    ThermalPlant plant(description, {&fan, &heater});
    uint64_t now = 0;
    auto settle = [&] {
        for (int i = 0; i < 40000; ++i) {
            plant.step(now += 100);
        }
    };
    settle();
    // 15 W through 1 K/W (the fan at full speed).
    EXPECT_NEAR(*heater.description().domains[0].temperature, 2982 + 150, 1);
    plant.stop();
    settle();
    // The charger's 5 W alone, through the case's own 4 K/W: the fan stands still.
    EXPECT_NEAR(*heater.description().domains[0].temperature, 2982 + 200, 1);
    EXPECT_EQ(plant.sample().domains[0].fanSpeed, 0u);
    EXPECT_EQ(plant.sample().domains[1].power, 0u);
    plant.resume();
    settle();
    EXPECT_NEAR(*heater.description().domains[0].temperature, 2982 + 150, 1);
    EXPECT_EQ(plant.sample().domains[0].fanSpeed, 100u);
}

struct FanCase {
    const char* what;
    bool fineGrained;
    uint32_t control;
    std::vector<double> levelSpeeds;
    double expectedSpeed;
};

class PlantFan : public ::testing::TestWithParam<FanCase> {};

// The fan lowers the case's resistance to ambient from 4 K/W (stopped) toward 1 K/W (full).
TEST_P(PlantFan, LowersTheResistanceToAmbientBySpeed) {
    const FanCase& c = GetParam();
    // In the driver list the fan is participant 0 and the heater participant 1, which the bindings
    // below rely on. Two participants show that a fan can cool a node that another one heats and
    // reads.
    ParticipantDriver fan(Fan(c.fineGrained));
    ParticipantDescription heaterDescription;
    heaterDescription.domains = {SensorDomain()};
    ParticipantDriver heater(heaterDescription);
    fan.update([&](ParticipantDescription& p) { (*p.domains[0].activeStatus)[0] = c.control; });

    PlantDescription description;
    description.ambient = kAmbient;
    description.nodes = {Node("case", 50, 4.0)};
    description.sensors = {{{1, 0}, 0}};
    // No workload is set in this test, so the static part is all the heat there is.
    description.heat = {{{1, 0}, 0, 1.0, 10.0}};  // 10 W of static heat
    // The third field is the resistance to ambient at full speed, 1 K/W. An empty speed list
    // spreads the levels evenly.
    description.fans = {{{0, 0}, 0, 1.0, c.levelSpeeds}};
    ASSERT_EQ(ThermalPlant::Check(description, {&fan, &heater}), "");
    ThermalPlant plant(description, {&fan, &heater});
    // The slowest time constant is 50 J/K x 4 K/W = 200 s, so 4000 s are twenty of them even with
    // the fan stopped.
    for (uint64_t now = 100; now <= 4000 * 1000; now += 100) {
        plant.step(now);
    }
    // Conductances add up, resistances do not: 1/4 W/K when stopped and 0.75 more at full speed.
    // Half speed gives 0.625 W/K, so 10 W raise the case by 16 K, or 160 tenths.
    const double conductance = 0.25 + c.expectedSpeed / 100 * 0.75;
    EXPECT_NEAR(*heater.description().domains[0].temperature, 2982 + 100 / conductance, 1);
    // The sample carries whole percent, cut rather than rounded: 33.33 becomes 33. A level is
    // given only for a fan that is controlled by levels.
    EXPECT_EQ(plant.sample().domains[0].fanSpeed, static_cast<uint32_t>(c.expectedSpeed));
    EXPECT_EQ(plant.sample().domains[0].fanLevel.has_value(), !c.fineGrained);
}

// Four levels without speeds lie a third apart, so level 2 runs at (3 - 2) / 3 = 33.3%. With
// speeds given, the level picks from the list: level 1 of {90, 60, 30, 0} is 60.
INSTANTIATE_TEST_SUITE_P(Cases, PlantFan,
                         ::testing::Values(FanCase{"stopped", true, 0, {}, 0}, FanCase{"half_speed", true, 50, {}, 50},
                                           FanCase{"full_speed", true, 100, {}, 100},
                                           FanCase{"above_full_is_full", true, 140, {}, 100},
                                           FanCase{"level_0_is_the_fastest", false, 0, {}, 100},
                                           FanCase{"levels_spread_evenly", false, 2, {}, 33.333333333333336},
                                           FanCase{"last_level_stops", false, 3, {}, 0},
                                           FanCase{"levels_given_speeds", false, 1, {90, 60, 30, 0}, 60}),
                         [](const ::testing::TestParamInfo<FanCase>& param) { return std::string(param.param.what); });

// The model integrates a step in at most ThermalNetwork::kMaxSubsteps sub-steps of a quarter
// of the shortest time constant: a network faster than that for its step is refused, naming the
// node, its time constant (its fans at the speed that cools it most) and the shortest allowed.
TEST(ThermalPlant, CheckRefusesATimeConstantItsStepCannotIntegrate) {
    PlantDescription description;
    description.ambient = kAmbient;
    description.nodes = {Node("case", 50, 2.0), Node("die", 1e-12, 1.0)};
    const std::string problem = ThermalPlant::Check(description, {});
    EXPECT_NE(problem.find("node \"die\": its time constant"), std::string::npos) << problem;
    EXPECT_NE(problem.find("is 1e-12 s"), std::string::npos) << problem;
    EXPECT_NE(problem.find("the model step of 100 ms allows at least 4e-05 s"), std::string::npos) << problem;
    size_t node = 0;
    EXPECT_EQ(ThermalPlant::ModelProblem(description, &node), problem);
    EXPECT_EQ(node, 1u);

    description.nodes[1].capacity = 5e-5;  // 50 us
    EXPECT_EQ(ThermalPlant::ModelProblem(description), "");
    description.stepMilliseconds = 1000;   // needs 0.4 ms
    EXPECT_NE(ThermalPlant::ModelProblem(description).find("allows at least 0.0004 s"), std::string::npos);

    // A fan at full speed shortens the time constant: 1 ms with its own path, 10 us with the fan.
    PlantDescription fanned;
    fanned.ambient = kAmbient;
    fanned.nodes = {Node("case", 1e-3, 1.0)};
    EXPECT_EQ(ThermalPlant::ModelProblem(fanned), "");
    fanned.fans = {FanBinding{{0, 0}, 0, 0.01, {}}};
    EXPECT_NE(ThermalPlant::ModelProblem(fanned).find("is 1e-05 s"), std::string::npos) << ThermalPlant::ModelProblem(fanned);

    // Fans that cool worse than the node's own path add up: two of them would take its
    // conductance to ambient below zero (1 W/K - 2 x 0.9 W/K).
    PlantDescription worse;
    worse.ambient = kAmbient;
    worse.nodes = {Node("case", 50, 1.0)};
    worse.fans = {FanBinding{{0, 0}, 0, 10, {}}};
    EXPECT_EQ(ThermalPlant::ModelProblem(worse), "");
    worse.fans.push_back(FanBinding{{1, 0}, 0, 10, {}});
    EXPECT_NE(ThermalPlant::ModelProblem(worse).find("below 0 W/K"), std::string::npos) << ThermalPlant::ModelProblem(worse);
}

TEST(ThermalPlant, CheckNamesBindingsThatCannotBeServed) {
    ParticipantDriver processor(Processor());
    ParticipantDriver fan(Fan(true));
    // The base has one node and no bindings. Each copy below adds a single kind of mistake, so the
    // text found can only come from that one.
    PlantDescription base;
    base.nodes = {Node("die", 20, 1.0)};
    const std::vector<ParticipantDriver*> drivers{&processor, &fan};

    PlantDescription twice = base;
    twice.sensors = {{{0, 0}, 0}, {{0, 0}, 0}};
    EXPECT_NE(ThermalPlant::Check(twice, drivers).find("one node only"), std::string::npos);
    PlantDescription noDomain = base;
    noDomain.sensors = {{{0, 3}, 0}};
    EXPECT_NE(ThermalPlant::Check(noDomain, drivers).find("no domain 3"), std::string::npos);
    PlantDescription noNode = base;
    noNode.heat = {{{0, 1}, 2, 1.0, 0}};
    EXPECT_NE(ThermalPlant::Check(noNode, drivers).find("no node 2"), std::string::npos);
    PlantDescription shares = base;
    // Two heat bindings may share a domain, but their shares add up to 0.7 + 0.5 = 1.2, more heat
    // than the domain makes.
    shares.heat = {{{0, 1}, 0, 0.7, 0}, {{0, 1}, 0, 0.5, 0}};
    EXPECT_NE(ThermalPlant::Check(shares, drivers).find("more than 1"), std::string::npos);
    PlantDescription notAFan = base;
    notAFan.fans = {{{0, 1}, 0, 1.0, {}}};
    EXPECT_NE(ThermalPlant::Check(notAFan, drivers).find("no active control"), std::string::npos);
}

// Tenths of a kelvin are rounded to the nearest, halves away from zero, as std::llround rounds:
// at and beside the halves, near the top of the range and past it, and below 0 K.
TEST(ThermalPlantTest, TenthsOfAKelvinRoundAsTheLibraryDoes) {
    auto expected = [](double kelvin) -> uint32_t {
        const double tenths = kelvin * 10;
        return tenths > 0 ? static_cast<uint32_t>(std::llround(std::min(tenths, 4294967295.0))) : 0;
    };
    const double cases[] = {0.0, 0.05, 0.04999999999999999, std::nextafter(0.05, 1.0), 0.15, 0.25, 298.15, 298.25,
                            308.35, 1e-300, 429496729.45, 429496729.5, 429496730.0, 1e300,
                            std::numeric_limits<double>::infinity(), -0.05, -1e300,
                            std::numeric_limits<double>::quiet_NaN()};
    for (double kelvin : cases) {
        EXPECT_EQ(TenthsKelvin(kelvin), expected(kelvin)) << kelvin;
    }
    // Every half below 2^22 tenths, and the doubles on either side of it.
    for (uint64_t whole = 0; whole < (uint64_t{1} << 22); whole += 997) {
        const double half = static_cast<double>(whole) + 0.5;
        for (double tenths : {std::nextafter(half, 0.0), half, std::nextafter(half, 1e9)}) {
            EXPECT_EQ(TenthsKelvin(tenths / 10), expected(tenths / 10)) << tenths;
        }
    }
}

}  // namespace
}  // namespace sim
