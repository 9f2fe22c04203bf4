// The Passive policy through the real driver on the Machine, in virtual time: the calls the
// simulated participant drivers see, with their times, as targets heat up and cool down.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/driver/passive_platform.h"

namespace {

using plyra::testing::CallLog;
using plyra::testing::DevicePath;
using plyra::testing::DriverTest;
using plyra::testing::kChargerPath;
using plyra::testing::kControlRoutines;
using plyra::testing::kPassiveSettingsKey;
using plyra::testing::kProcessorPath;
using plyra::testing::kSkinPath;
using plyra::testing::kThresholdRoutines;
using plyra::testing::OscLog;
using plyra::testing::PassiveTest;
using plyra::testing::kPsv;
using plyra::testing::kHot;
using plyra::testing::kCool;
using plyra::testing::PassiveDevice;
using plyra::testing::PassiveFirmware;
using plyra::testing::PassiveProcessor;
using plyra::testing::PassiveSensor;
using plyra::testing::ProcessorShape;
using plyra::testing::TrtRow;
using Lines = std::vector<std::string>;

// The processor heats the skin: throttled through its power limit down to the minimum, then its
// performance states (held at the first throttle state while lightly loaded), and released in
// reverse back to full performance with every logical processor online.
TEST_F(PassiveTest, ProcessorThrottledThroughPowerThenPerformanceAndReleased) {
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}});
    machine.registry().setDword(kPassiveSettingsKey, u"UtilThreshold", 40);
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& cpu = Participant(PassiveProcessor());
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, cpu, kControlRoutines);
    CallLog bands(machine, skin, kThresholdRoutines);
    ASSERT_EQ(Arrive(cpu), STATUS_SUCCESS);
    ASSERT_EQ(Arrive(skin), STATUS_SUCCESS);
    EXPECT_EQ(controls.take(), (Lines{"0 SetPowerControl d0 0:11000", "0 SetPerformanceControl d1 100"}))
        << "a source starts at full performance";
    EXPECT_EQ(bands.take(), (Lines{"0 SetTemperatureThresholds d0 -..3532", "0 SetTemperatureThresholds d0 -..3532"}))
        << "set up at creation and again when the sensor reported itself available";

    AdvanceTo(1000);
    Report(skin, kHot);
    EXPECT_EQ(bands.take(), (Lines{"1000 SetTemperatureThresholds d0 3532..-"}));
    AdvanceTo(38000);
    cpu.update([](sim::ParticipantDescription& d) { d.domains[1].utilization = 50; });  // the load rises
    AdvanceTo(60000);
    EXPECT_EQ(controls.take(), (Lines{
                                   "1000 SetPowerControl d0 0:10000",
                                   "1000 SetCoreControl d1 4/1",  // LPO after the first power step
                                   "6000 SetPowerControl d0 0:9000",
                                   "11000 SetPowerControl d0 0:8000",
                                   "16000 SetPerformanceControl d1 101",
                                   "16000 SetCoreControl d1 4/2",
                                   "21000 SetPerformanceControl d1 102",
                                   "26000 SetPerformanceControl d1 103",
                                   // 31000 and 36000: state 4 is a throttle state and the load is 30 %
                                   "41000 SetPerformanceControl d1 104",
                                   "46000 SetPerformanceControl d1 105",
                               }));

    cpu.update([](sim::ParticipantDescription& d) { d.domains[1].utilization = 30; });  // releasing is never held
    Report(skin, kCool);
    EXPECT_EQ(bands.take(), (Lines{"60000 SetTemperatureThresholds d0 -..3532"}));
    AdvanceTo(120000);
    EXPECT_EQ(controls.take(), (Lines{
                                   "60000 SetPerformanceControl d1 104",
                                   "65000 SetPerformanceControl d1 103",
                                   "70000 SetPerformanceControl d1 102",
                                   "75000 SetPerformanceControl d1 101",
                                   "80000 SetPerformanceControl d1 100",
                                   // From here the CPU step finds the states given back (18): only
                                   // the power step asks for its mode, one mode per step.
                                   "85000 SetPowerControl d0 0:9000",
                                   "85000 SetCoreControl d1 4/1",
                                   "90000 SetPowerControl d0 0:10000",
                                   "95000 SetPowerControl d0 0:11000",
                                   "95000 SetCoreControl d1 8/0",  // every logical processor online
                               }));
    const auto state = cpu.description();
    EXPECT_EQ(state.domains[0].powerStatus->at(0).limit, 11000u);
    EXPECT_EQ(state.domains[1].perfStatus, 100u);
    EXPECT_EQ((state.domains[1].coreStatus), (std::array<uint32_t, 2>{8, 0}));
}

// Once the package power limit is at its minimum, every throttle step that reaches the CPU asks
// for the offlining mode of the CPU rule, also when the CPU's states did not move: held below
// UtilThreshold, or throttled as far as they go.
struct OffliningCase {
    const char* name;
    ProcessorShape shape;
    uint32_t cpuUpperLimit;  // the CPU's capabilities may start below state 0
    Lines calls;             // after the full-performance settings
};

class PassiveOfflining : public PassiveTest, public ::testing::WithParamInterface<OffliningCase> {};

TEST_P(PassiveOfflining, FollowsTheCpuStepAtTheMinimumPowerLimit) {
    const OffliningCase& c = GetParam();
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}});
    machine.registry().setDword(kPassiveSettingsKey, u"UtilThreshold", 40);
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto description = PassiveProcessor(c.shape);
    description.domains[1].perfCaps->upperLimitIndex = c.cpuUpperLimit;
    auto& cpu = Participant(description);
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, cpu, kControlRoutines);
    ArriveAndForget(controls, {&cpu, &skin});

    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(20000);
    EXPECT_EQ(controls.take(), c.calls);
}

ProcessorShape OffliningShape(uint32_t cpuStates, uint32_t throttleStates, uint32_t graphicsStates) {
    ProcessorShape shape;
    shape.maximumMw = 9000;  // one power step to the minimum
    shape.cpuStates = cpuStates;
    shape.throttleStates = throttleStates;
    shape.graphicsStates = graphicsStates;
    return shape;
}

INSTANTIATE_TEST_SUITE_P(
    Passive, PassiveOfflining,
    ::testing::Values(
        // The next state is a throttle state and the load is 30 %: the CPU step changes nothing.
        OffliningCase{"CpuHeldByUtilThreshold", OffliningShape(3, 2, 0), 0,
                      {"1000 SetPowerControl d0 0:8000", "1000 SetCoreControl d1 4/1", "6000 SetCoreControl d1 4/2"}},
        // One performance state: the CPU is throttled as far as it goes (34), nothing is queued.
        OffliningCase{"CpuFullyThrottled", OffliningShape(1, 0, 0), 0,
                      {"1000 SetPowerControl d0 0:8000", "1000 SetCoreControl d1 4/1", "6000 SetCoreControl d1 4/2"}},
        // The CPU limited to state 1 and a graphics domain of one state: both are throttled as far as
        // they go, and the CPU and graphics rule asks for the non-turbo mode (state 1 is past state 0).
        OffliningCase{"CpuAndGraphicsFullyThrottled", OffliningShape(2, 0, 1), 1,
                      {"1000 SetPowerControl d0 0:8000", "1000 SetCoreControl d1 4/1", "6000 SetCoreControl d1 4/2"}}),
    [](const ::testing::TestParamInfo<OffliningCase>& param) { return std::string(param.param.name); });

// The CPU enters a throttle state only while its utilization is at least UtilThreshold (0 to 100).
struct GateCase {
    const char* name;
    uint32_t threshold;
    uint32_t utilization;
    bool steps;  // into the first throttle state at 6000
};

class PassiveUtilizationGate : public PassiveTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(PassiveUtilizationGate, CpuEntersThrottleStatesOnlyUnderLoad) {
    const GateCase& c = GetParam();
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}});
    machine.registry().setDword(kPassiveSettingsKey, u"UtilThreshold", c.threshold);
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    ProcessorShape shape = OffliningShape(3, 2, 0);
    shape.utilization = c.utilization;
    auto& cpu = Participant(PassiveProcessor(shape));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, cpu, kControlRoutines);
    ArriveAndForget(controls, {&cpu, &skin});

    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(7000);
    Lines expected{"1000 SetPowerControl d0 0:8000", "1000 SetCoreControl d1 4/1"};
    if (c.steps) {
        expected.push_back("6000 SetPerformanceControl d1 101");
    }
    expected.push_back("6000 SetCoreControl d1 4/2");
    EXPECT_EQ(controls.take(), expected);
}

INSTANTIATE_TEST_SUITE_P(Passive, PassiveUtilizationGate,
                         ::testing::Values(GateCase{"BelowTheThresholdHeld", 40, 39, false},
                                           GateCase{"AtTheThresholdSteps", 40, 40, true},
                                           GateCase{"ThresholdOfAHundredHeldBelowFullLoad", 100, 99, false},
                                           GateCase{"ThresholdOfAHundredStepsAtFullLoad", 100, 100, true}),
                         [](const ::testing::TestParamInfo<GateCase>& param) { return std::string(param.param.name); });

// UtilThreshold holds the CPU domain alone: the graphics domain enters its throttle states
// whatever the load.
TEST_F(PassiveTest, GraphicsThrottleStatesAreNotHeldByUtilThreshold) {
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}});
    machine.registry().setDword(kPassiveSettingsKey, u"UtilThreshold", 40);
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto description = PassiveProcessor(OffliningShape(4, 1, 2));
    description.domains[2].perfSet->at(1).throttle = 1;
    auto& cpu = Participant(description);
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, cpu, kControlRoutines);
    ArriveAndForget(controls, {&cpu, &skin});

    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(7000);
    EXPECT_EQ(controls.take(), (Lines{"1000 SetPowerControl d0 0:8000", "1000 SetCoreControl d1 4/1",
                                      "6000 SetPerformanceControl d1 101", "6000 SetPerformanceControl d2 201",
                                      "6000 SetCoreControl d1 4/2"}));
}

// A CPU step held below UtilThreshold changes nothing, also when the state it would enter is the
// CPU's last: the pair is sampled again, and the step is taken once the load has risen.
TEST_F(PassiveTest, HeldStepIntoTheLastStateIsTakenOnceTheLoadRises) {
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}});
    machine.registry().setDword(kPassiveSettingsKey, u"UtilThreshold", 40);
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& cpu = Participant(PassiveProcessor(OffliningShape(2, 1, 0)));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, cpu, kControlRoutines);
    ArriveAndForget(controls, {&cpu, &skin});

    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(8000);  // at 6000 the step into state 1, a throttle state, is held at 30 %
    cpu.update([](sim::ParticipantDescription& d) { d.domains[1].utilization = 50; });
    AdvanceTo(12000);
    EXPECT_EQ(controls.take(), (Lines{"1000 SetPowerControl d0 0:8000", "1000 SetCoreControl d1 4/1",
                                      "6000 SetCoreControl d1 4/2", "11000 SetPerformanceControl d1 101"}));
}

// The offlining settings: with LPOStartPState the CPU's states before it leave every logical
// processor online; a mode other than 1 or 2 is no offlining, and offlining is off only when both
// modes are; a request never goes below the CPU's minimum of active logical processors.
struct OffliningSettingsCase {
    const char* name;
    std::vector<std::pair<std::u16string, uint32_t>> values;
    uint32_t minimumActive;
    Lines calls;  // one power step, then three CPU steps
};

class PassiveOffliningSettings : public PassiveTest, public ::testing::WithParamInterface<OffliningSettingsCase> {};

TEST_P(PassiveOffliningSettings, ChooseTheRequests) {
    const OffliningSettingsCase& c = GetParam();
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}});
    for (const auto& [name, value] : c.values) {
        machine.registry().setDword(kPassiveSettingsKey, name, value);
    }
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto description = PassiveProcessor(OffliningShape(4, 0, 0));
    description.domains[1].coreCaps = std::array<uint32_t, 2>{8, c.minimumActive};
    auto& cpu = Participant(description);
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, cpu, kControlRoutines);
    ArriveAndForget(controls, {&cpu, &skin});

    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(17000);
    EXPECT_EQ(controls.take(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Passive, PassiveOffliningSettings,
    ::testing::Values(
        OffliningSettingsCase{"NoModeKeepsEveryProcessorOnline",
                              {{u"LPOTurboModeSetting", 0}, {u"LPONonTurboModeSetting", 0}},
                              1,
                              {"1000 SetPowerControl d0 0:8000", "1000 SetCoreControl d1 8/0",
                               "6000 SetPerformanceControl d1 101", "11000 SetPerformanceControl d1 102",
                               "16000 SetPerformanceControl d1 103"}},
        OffliningSettingsCase{"TurboModeOfThreeIsNone",
                              {{u"LPOTurboModeSetting", 3}},
                              1,
                              {"1000 SetPowerControl d0 0:8000", "1000 SetCoreControl d1 8/0",
                               "6000 SetPerformanceControl d1 101", "6000 SetCoreControl d1 4/2",
                               "11000 SetPerformanceControl d1 102", "16000 SetPerformanceControl d1 103"}},
        OffliningSettingsCase{"StartAtStateTwo",
                              {{u"LPOStartPState", 2}},
                              1,
                              {"1000 SetPowerControl d0 0:8000", "1000 SetCoreControl d1 8/0",
                               "6000 SetPerformanceControl d1 101", "11000 SetPerformanceControl d1 102",
                               "11000 SetCoreControl d1 4/2", "16000 SetPerformanceControl d1 103"}},
        OffliningSettingsCase{"NeverBelowTheMinimum",
                              {},
                              6,
                              {"1000 SetPowerControl d0 0:8000", "1000 SetCoreControl d1 6/1",
                               "6000 SetPerformanceControl d1 101", "6000 SetCoreControl d1 6/2",
                               "11000 SetPerformanceControl d1 102", "16000 SetPerformanceControl d1 103"}}),
    [](const ::testing::TestParamInfo<OffliningSettingsCase>& param) { return std::string(param.param.name); });

// A processor is throttled only when its package has power control and its CPU domain both
// performance and core control; without one of them it is left alone.
struct IncompleteProcessorCase {
    const char* name;
    uint32_t domain;
    uint32_t capabilitiesRemoved;
    bool noPowerLimits = false;  // the package reports power control with no limit in it
};

class PassiveIncompleteProcessor : public PassiveTest, public ::testing::WithParamInterface<IncompleteProcessorCase> {};

TEST_P(PassiveIncompleteProcessor, IsNotThrottled) {
    const IncompleteProcessorCase& c = GetParam();
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto description = PassiveProcessor(OffliningShape(4, 0, 0));
    description.domains[c.domain].capabilities &= ~c.capabilitiesRemoved;
    if (c.noPowerLimits) {
        description.domains[0].powerCaps->clear();
        description.domains[0].powerStatus->clear();
    }
    auto& cpu = Participant(description);
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, cpu, kControlRoutines);
    ASSERT_EQ(Arrive(cpu), STATUS_SUCCESS);
    ASSERT_EQ(Arrive(skin), STATUS_SUCCESS);
    ASSERT_NE(Instance()->participants[0], nullptr);
    controls.take();

    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(20000);
    EXPECT_EQ(controls.take(), Lines{});
}

INSTANTIATE_TEST_SUITE_P(
    Passive, PassiveIncompleteProcessor,
    ::testing::Values(IncompleteProcessorCase{"WithoutCoreControl", 1, CapabilityCoreControl},
                      IncompleteProcessorCase{"WithoutPackagePowerControl", 0, CapabilityPowerControl},
                      IncompleteProcessorCase{"PackageWithoutPowerLimits", 0, 0, true}),
    [](const ::testing::TestParamInfo<IncompleteProcessorCase>& param) { return std::string(param.param.name); });

// A graphics domain without performance control takes no part: the CPU is throttled alone, one
// state per period.
TEST_F(PassiveTest, GraphicsDomainWithoutPerformanceControlTakesNoPart) {
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto description = PassiveProcessor(OffliningShape(4, 0, 2));
    description.domains[2].capabilities = CapabilityTemperature;
    description.domains[2].temperature = 3300;
    auto& cpu = Participant(description);
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, cpu, kControlRoutines);
    ArriveAndForget(controls, {&cpu, &skin});

    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(17000);
    EXPECT_EQ(controls.take(), (Lines{"1000 SetPowerControl d0 0:8000", "1000 SetCoreControl d1 4/1",
                                      "6000 SetPerformanceControl d1 101", "6000 SetCoreControl d1 4/2",
                                      "11000 SetPerformanceControl d1 102", "16000 SetPerformanceControl d1 103"}));
}

// Releasing the CPU and graphics domains: a domain more than one state from its upper limit is
// given back alone, the preferred one first (the CPU, as the graphics domain has the smaller
// priority and was throttled first); once both are within one state they are given back together,
// then every logical processor comes back online.
TEST_F(PassiveTest, ReleaseGivesTheFartherDomainBackAloneThenBothTogether) {
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    ProcessorShape shape = OffliningShape(4, 0, 4);
    shape.maximumMw = shape.minimumMw;  // the power limit is at its minimum from the start
    auto description = PassiveProcessor(shape);
    description.domains[1].capabilities |= CapabilityPriority;
    description.domains[1].priority = 2;
    description.domains[2].capabilities |= CapabilityPriority;
    description.domains[2].priority = 1;
    auto& cpu = Participant(description);
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, cpu, kControlRoutines);
    ArriveAndForget(controls, {&cpu, &skin});

    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(12000);
    EXPECT_EQ(controls.take(), (Lines{"1000 SetPerformanceControl d1 101",  // both at full speed: both step
                                      "1000 SetPerformanceControl d2 201", "1000 SetCoreControl d1 4/2",
                                      "6000 SetPerformanceControl d2 202",  // graphics first
                                      "11000 SetPerformanceControl d2 203"}));
    Report(skin, kCool);
    AdvanceTo(40000);
    EXPECT_EQ(controls.take(), (Lines{"16000 SetPerformanceControl d2 202",  // the CPU is one state away
                                      "21000 SetPerformanceControl d2 201",
                                      "26000 SetPerformanceControl d1 100",  // both one state away
                                      "26000 SetPerformanceControl d2 200", "26000 SetCoreControl d1 4/1",
                                      "31000 SetCoreControl d1 8/0"}));
}

// A processor that is its own target throttles the hotter of its CPU and graphics domains first,
// whatever their priorities say; a domain that reads no temperature stops the step.
TEST_F(PassiveTest, ProcessorThatIsItsOwnTargetThrottlesTheHotterCpuFirst) {
    PassiveFirmware(machine, {{kProcessorPath, kProcessorPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    ProcessorShape shape;
    shape.maximumMw = 9000;
    shape.graphicsStates = 3;
    shape.psv = kPsv;
    auto description = PassiveProcessor(shape);
    description.domains[1].temperature = 3500;  // hotter than the graphics domain's 3400
    auto& cpu = Participant(description);
    CallLog calls(machine, cpu, kControlRoutines);
    ASSERT_EQ(Arrive(cpu), STATUS_SUCCESS);
    calls.take();

    AdvanceTo(1000);
    Report(cpu, kHot);
    AdvanceTo(17000);
    EXPECT_EQ(calls.take(), (Lines{"1000 SetPowerControl d0 0:8000", "1000 SetCoreControl d1 4/1",
                                   "6000 SetPerformanceControl d1 101", "6000 SetPerformanceControl d2 201",
                                   "6000 SetCoreControl d1 4/2", "11000 SetPerformanceControl d1 102",
                                   "16000 SetPerformanceControl d1 103"}));
    cpu.setFailure(sim::Routine::GetTemperature, STATUS_DEVICE_NOT_READY, 2);
    AdvanceTo(40000);
    EXPECT_EQ(calls.take(), Lines{}) << "the graphics domain reads no temperature: no step, none queued";
    cpu.setFailure(sim::Routine::GetTemperature, STATUS_SUCCESS, 2);
    Report(cpu, kHot + 10);
    EXPECT_EQ(calls.take(), (Lines{"40000 SetPerformanceControl d1 104"}));
}

// A control the participant refuses is not recorded: the next step asks for the same value again,
// and the status text shows what is in force.
TEST_F(PassiveTest, RefusedPowerLimitIsAskedForAgain) {
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& cpu = Participant(PassiveProcessor());
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, cpu, kControlRoutines);
    cpu.setFailure(sim::Routine::SetCoreControl, STATUS_DEVICE_BUSY);
    ArriveAndForget(controls, {&cpu, &skin});

    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(5000);
    cpu.setFailure(sim::Routine::SetPowerControl, STATUS_DEVICE_BUSY);
    AdvanceTo(7000);  // at 6000 the step is refused: nothing is queued
    cpu.setFailure(sim::Routine::SetPowerControl, STATUS_SUCCESS);
    Report(skin, kHot + 10);
    EXPECT_EQ(controls.take(), (Lines{"1000 SetPowerControl d0 0:10000", "1000 SetCoreControl d1 4/1 refused",
                                      "6000 SetPowerControl d0 0:9000 refused", "7000 SetPowerControl d0 0:9000",
                                      "7000 SetCoreControl d1 4/1 refused"}));
    EXPECT_NE(StatusText().find(u"\n Power          9000\n CPU Perf       0\n CPU LPO        8    Mode:0"),
              std::u16string::npos);
}

TEST_F(PassiveTest, RefusedPerformanceStateIsAskedForAgain) {
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& device = Participant(PassiveDevice(1, 8));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, device, kControlRoutines);
    ArriveAndForget(controls, {&device, &skin});

    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(5000);
    device.setFailure(sim::Routine::SetPerformanceControl, STATUS_DEVICE_BUSY);
    AdvanceTo(7000);
    device.setFailure(sim::Routine::SetPerformanceControl, STATUS_SUCCESS);
    Report(skin, kHot + 10);
    EXPECT_EQ(controls.take(), (Lines{"1000 SetPerformanceControl d0 11", "6000 SetPerformanceControl d0 12 refused",
                                      "7000 SetPerformanceControl d0 12"}));
}

// UseCurrentPassiveSettings reads back before a throttle step only: a release step gives back from
// what the policy set.
TEST_F(PassiveTest, CurrentSettingsAreNotReadBackWhenReleasing) {
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}});
    machine.acpi().set("SDBG", os::AcpiValue(1));
    machine.registry().setDword(kPassiveSettingsKey, u"UseCurrentPassiveSettings", 1);
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& cpu = Participant(PassiveProcessor());
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, cpu, kControlRoutines);
    ArriveAndForget(controls, {&cpu, &skin});

    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(2000);
    Report(skin, kCool);
    AdvanceTo(3000);
    cpu.update([](sim::ParticipantDescription& d) {
        d.domains[0].powerStatus->at(0).limit = 8500;
        d.domains[1].perfStatus = 102;
    });
    AdvanceTo(12000);
    EXPECT_EQ(controls.take(), (Lines{"1000 SetPowerControl d0 0:10000", "1000 SetCoreControl d1 4/1",
                                      "6000 SetPowerControl d0 0:11000", "6000 SetCoreControl d1 8/0"}));
}

// A throttle step that cannot read the participant's limit, or reads a status of more limits than
// a domain record holds, takes no step.
struct ReadBackCase {
    const char* name;
    bool unreadable;  // else a status of three limits
};

class PassiveReadBack : public PassiveTest, public ::testing::WithParamInterface<ReadBackCase> {};

TEST_P(PassiveReadBack, WithoutAUsableReadingNoStep) {
    const ReadBackCase& c = GetParam();
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}});
    machine.acpi().set("SDBG", os::AcpiValue(1));
    machine.registry().setDword(kPassiveSettingsKey, u"UseCurrentPassiveSettings", 1);
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& cpu = Participant(PassiveProcessor());
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, cpu, kControlRoutines);
    ArriveAndForget(controls, {&cpu, &skin});

    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(5000);
    if (c.unreadable) {
        cpu.setFailure(sim::Routine::GetPowerControlStatus, STATUS_DEVICE_BUSY, 0);
    } else {
        cpu.update([](sim::ParticipantDescription& d) {
            d.domains[0].powerStatus = std::vector<PowerLimitEntry>{{0, 9500, 0}, {1, 9000, 0}, {2, 9000, 0}};
        });
    }
    AdvanceTo(20000);
    EXPECT_EQ(controls.take(), (Lines{"1000 SetPowerControl d0 0:10000", "1000 SetCoreControl d1 4/1"}));
}

INSTANTIATE_TEST_SUITE_P(Passive, PassiveReadBack,
                         ::testing::Values(ReadBackCase{"LimitUnreadable", true}, ReadBackCase{"ThreeLimits", false}),
                         [](const ::testing::TestParamInfo<ReadBackCase>& param) {
                             return std::string(param.param.name);
                         });

// A step of the CPU and graphics domains that the graphics domain refuses fails as a whole: no
// offlining follows and nothing is queued until the target is evaluated again.
TEST_F(PassiveTest, CpuAndGraphicsStepRefusedByGraphicsFails) {
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    ProcessorShape shape = OffliningShape(4, 0, 4);
    shape.maximumMw = shape.minimumMw;
    auto& cpu = Participant(PassiveProcessor(shape));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, cpu, kControlRoutines);
    ArriveAndForget(controls, {&cpu, &skin});

    cpu.setFailure(sim::Routine::SetPerformanceControl, STATUS_DEVICE_BUSY, 2);
    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(10000);
    EXPECT_EQ(controls.take(),
              (Lines{"1000 SetPerformanceControl d1 101", "1000 SetPerformanceControl d2 201 refused"}));
}

// A source that reported itself unavailable is not stepped, and its pending sampling notification
// takes no step and queues none; once it is back, the next evaluation of its target steps it.
TEST_F(PassiveTest, UnavailableSourceIsLeftAloneUntilItsTargetIsEvaluatedAgain) {
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& device = Participant(PassiveDevice(1, 8));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, device, kControlRoutines);
    ArriveAndForget(controls, {&device, &skin});

    AdvanceTo(500);
    EXPECT_EQ(device.notify(ParticipantEvent::ParticipantAvailabilityChanged, kParticipantGoingAway), STATUS_SUCCESS);
    machine.settle();
    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(8000);
    EXPECT_EQ(device.notify(ParticipantEvent::ParticipantAvailabilityChanged, kParticipantAvailable), STATUS_SUCCESS);
    machine.settle();
    AdvanceTo(15000);
    EXPECT_EQ(controls.take(), Lines{});
    Report(skin, kHot + 10);
    EXPECT_EQ(controls.take(), (Lines{"15000 SetPerformanceControl d0 11"}));
}

// A target that reported itself unavailable throttles nothing, whatever it reports; once it is
// available again it is evaluated.
TEST_F(PassiveTest, UnavailableTargetThrottlesNothingUntilItIsBack) {
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& device = Participant(PassiveDevice(1, 8));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, device, kControlRoutines);
    ArriveAndForget(controls, {&device, &skin});

    AdvanceTo(500);
    EXPECT_EQ(skin.notify(ParticipantEvent::ParticipantAvailabilityChanged, kParticipantGoingAway), STATUS_SUCCESS);
    machine.settle();
    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(10000);
    EXPECT_EQ(controls.take(), Lines{});
    EXPECT_EQ(skin.notify(ParticipantEvent::ParticipantAvailabilityChanged, kParticipantAvailable), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(controls.take(), (Lines{"10000 SetPerformanceControl d0 11"}));
}

// A sampling step that finds no temperature on its target takes no step (it does not take the
// target for cool) and queues none.
TEST_F(PassiveTest, SamplingStepWithoutATemperatureTakesNoStep) {
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& device = Participant(PassiveDevice(1, 8));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, device, kControlRoutines);
    ArriveAndForget(controls, {&device, &skin});

    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(5000);
    skin.setFailure(sim::Routine::GetTemperature, STATUS_DEVICE_NOT_READY);
    AdvanceTo(8000);
    skin.setFailure(sim::Routine::GetTemperature, STATUS_SUCCESS);
    AdvanceTo(20000);
    EXPECT_EQ(controls.take(), (Lines{"1000 SetPerformanceControl d0 11"}));
}

// Revision 0: a hot target throttles its sources in weight order until the weights taken cover the
// excess above _PSV (the first source always); a sampling step moves on to further sources while
// the excess is not covered, and passes the whole excess on when its source is fully throttled; a
// step that failed moves on to nothing.
struct ExcessCase {
    const char* name;
    uint32_t excess;       // above _PSV at 1000
    uint32_t laterExcess;  // from 3000, without a crossing report
    uint32_t firstStates;
    bool firstRefusesAt6000;
    Lines first;
    Lines second;
    uint32_t secondInfluence = 15;  // the first source's is 20
};

class PassiveExcess : public PassiveTest, public ::testing::WithParamInterface<ExcessCase> {};

TEST_P(PassiveExcess, SourcesTakenUntilTheWeightsCoverIt) {
    const ExcessCase& c = GetParam();
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 20, 50}, {DevicePath(2), kSkinPath, c.secondInfluence, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& first = Participant(PassiveDevice(1, c.firstStates));
    auto& second = Participant(PassiveDevice(2, 8));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog firstCalls(machine, first, kControlRoutines);
    CallLog secondCalls(machine, second, kControlRoutines);
    for (auto* participant : {&first, &second, &skin}) {
        ASSERT_EQ(Arrive(*participant), STATUS_SUCCESS);
    }
    firstCalls.take();
    secondCalls.take();

    AdvanceTo(1000);
    Report(skin, kPsv + c.excess);
    AdvanceTo(3000);
    skin.setTemperature(0, kPsv + c.laterExcess);
    AdvanceTo(5000);
    if (c.firstRefusesAt6000) {
        first.setFailure(sim::Routine::SetPerformanceControl, STATUS_DEVICE_BUSY);
    }
    AdvanceTo(7000);
    EXPECT_EQ(firstCalls.take(), c.first);
    EXPECT_EQ(secondCalls.take(), c.second);
}

INSTANTIATE_TEST_SUITE_P(
    Passive, PassiveExcess,
    ::testing::Values(
        ExcessCase{"CoveredExactlyByTheFirst", 20, 20, 8, false,
                   {"1000 SetPerformanceControl d0 11", "6000 SetPerformanceControl d0 12"}, {}},
        ExcessCase{"OneMoreTakesTheSecond", 21, 21, 8, false,
                   {"1000 SetPerformanceControl d0 11", "6000 SetPerformanceControl d0 12"},
                   {"1000 SetPerformanceControl d0 11", "6000 SetPerformanceControl d0 12"}},
        ExcessCase{"RisenExcessMovesOn", 10, 40, 8, false,
                   {"1000 SetPerformanceControl d0 11", "6000 SetPerformanceControl d0 12"},
                   {"6000 SetPerformanceControl d0 11"}},
        ExcessCase{"FullyThrottledSourcePassesTheExcessOn", 10, 10, 3, false,
                   {"1000 SetPerformanceControl d0 11", "6000 SetPerformanceControl d0 12"},
                   {"6000 SetPerformanceControl d0 11"}},
        ExcessCase{"FailedStepMovesOnToNothing", 10, 40, 8, true,
                   {"1000 SetPerformanceControl d0 11", "6000 SetPerformanceControl d0 12 refused"}, {}},
        // Equal weights keep the table's order: the entry listed first is taken first.
        ExcessCase{"EqualWeightsKeepTheTableOrder", 20, 20, 8, false,
                   {"1000 SetPerformanceControl d0 11", "6000 SetPerformanceControl d0 12"}, {}, 20}),
    [](const ::testing::TestParamInfo<ExcessCase>& param) { return std::string(param.param.name); });

// With UseThermalInfluence FALSE (a debug setting) a hot target steps all its sources, whatever the
// excess, and a sampling step never moves on: under priorities, the next level waits for the next
// evaluation even when the level above is fully throttled.
TEST_F(PassiveTest, WithoutThermalInfluenceEveryWeightIsTaken) {
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 20, 50}, {DevicePath(2), kSkinPath, 15, 50}});
    machine.acpi().set("SDBG", os::AcpiValue(1));
    machine.registry().setDword(kPassiveSettingsKey, u"UseThermalInfluence", 0);
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& first = Participant(PassiveDevice(1, 8));
    auto& second = Participant(PassiveDevice(2, 8));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog firstCalls(machine, first, kControlRoutines);
    CallLog secondCalls(machine, second, kControlRoutines);
    for (auto* participant : {&first, &second, &skin}) {
        ASSERT_EQ(Arrive(*participant), STATUS_SUCCESS);
    }
    firstCalls.take();
    secondCalls.take();

    AdvanceTo(1000);
    Report(skin, kPsv + 5);  // the first weight alone covers it
    EXPECT_EQ(firstCalls.take(), (Lines{"1000 SetPerformanceControl d0 11"}));
    EXPECT_EQ(secondCalls.take(), (Lines{"1000 SetPerformanceControl d0 11"}));
}

TEST_F(PassiveTest, WithoutThermalInfluenceASamplingStepNeverMovesOn) {
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 3, 50}, {DevicePath(3), kSkinPath, 2, 50}}, 1);
    machine.acpi().set("SDBG", os::AcpiValue(1));
    machine.registry().setDword(kPassiveSettingsKey, u"UseThermalInfluence", 0);
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& high = Participant(PassiveDevice(1, 3));
    auto& low = Participant(PassiveDevice(3, 3));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog highCalls(machine, high, kControlRoutines);
    CallLog lowCalls(machine, low, kControlRoutines);
    for (auto* participant : {&high, &low, &skin}) {
        ASSERT_EQ(Arrive(*participant), STATUS_SUCCESS);
    }
    highCalls.take();
    lowCalls.take();

    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(20000);
    EXPECT_EQ(highCalls.take(), (Lines{"1000 SetPerformanceControl d0 11", "6000 SetPerformanceControl d0 12"}));
    EXPECT_EQ(lowCalls.take(), Lines{}) << "the high-priority source reported itself fully throttled at 6000";
    Report(skin, kHot + 10);
    EXPECT_EQ(lowCalls.take(), (Lines{"20000 SetPerformanceControl d0 11"}));
}

// A source that heats two targets is released only once both have cooled: the target still hot
// keeps its wish for the source throttled, and blocks the release the other asks for, whichever
// participant index it has (the first included).
struct SharedSourceCase {
    const char* name;
    bool chargerFirst;  // the charger, which stays hot, arrives first and takes index 0
};

class PassiveSharedSource : public PassiveTest, public ::testing::WithParamInterface<SharedSourceCase> {};

TEST_P(PassiveSharedSource, ReleasedOnlyAfterBothTargetsCooled) {
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 100, 50}, {DevicePath(1), kChargerPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& device = Participant(PassiveDevice(1, 4));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    auto& charger = Participant(PassiveSensor(2, 3000, kPsv));
    CallLog controls(machine, device, kControlRoutines);
    if (GetParam().chargerFirst) {
        ASSERT_EQ(Arrive(charger), STATUS_SUCCESS);
    }
    ASSERT_EQ(Arrive(device), STATUS_SUCCESS);
    ASSERT_EQ(Arrive(skin), STATUS_SUCCESS);
    if (!GetParam().chargerFirst) {
        ASSERT_EQ(Arrive(charger), STATUS_SUCCESS);
    }

    AdvanceTo(1000);
    Report(skin, kHot);
    Report(charger, kHot);  // deferred: the source changed less than one period ago
    AdvanceTo(20000);
    Report(skin, kCool);  // the charger still wants the source throttled
    AdvanceTo(30000);
    EXPECT_EQ(controls.take(), (Lines{"0 SetPerformanceControl d0 10", "1000 SetPerformanceControl d0 11",
                                      "6000 SetPerformanceControl d0 12", "11000 SetPerformanceControl d0 13"}));
    Report(charger, kCool);
    AdvanceTo(60000);
    EXPECT_EQ(controls.take(), (Lines{"30000 SetPerformanceControl d0 12", "35000 SetPerformanceControl d0 11",
                                      "40000 SetPerformanceControl d0 10"}));
}

INSTANTIATE_TEST_SUITE_P(Passive, PassiveSharedSource,
                         ::testing::Values(SharedSourceCase{"HotTargetArrivedLast", false},
                                           SharedSourceCase{"HotTargetAtIndexZero", true}),
                         [](const ::testing::TestParamInfo<SharedSourceCase>& param) {
                             return std::string(param.param.name);
                         });

// A hot target whose step was put off (the source changed less than one period ago) still wants
// the source throttled: a target that cooled meanwhile does not release it.
TEST_F(PassiveTest, TargetWaitingForItsTurnKeepsTheSourceThrottled) {
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 100, 50}, {DevicePath(1), kChargerPath, 100, 80}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& device = Participant(PassiveDevice(1, 8));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    auto& charger = Participant(PassiveSensor(2, 3000, kPsv));
    CallLog controls(machine, device, kControlRoutines);
    for (auto* participant : {&device, &skin, &charger}) {
        ASSERT_EQ(Arrive(*participant), STATUS_SUCCESS);
    }
    controls.take();

    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(2000);
    Report(charger, kHot);  // put off until 9000, one charger period after the change at 1000
    AdvanceTo(3000);
    Report(skin, kCool);  // its release at 6000 finds the charger wanting the source throttled
    AdvanceTo(18000);
    EXPECT_EQ(controls.take(), (Lines{"1000 SetPerformanceControl d0 11", "9000 SetPerformanceControl d0 12",
                                      "17000 SetPerformanceControl d0 13"}))
        << "the charger steps on its own period of 8 s";
}

// Only a change starts the period a source waits: a step that finds the source fully throttled
// does not put off the release that follows.
TEST_F(PassiveTest, StepThatChangesNothingDoesNotPutOffTheNext) {
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& device = Participant(PassiveDevice(1, 2));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, device, kControlRoutines);
    ArriveAndForget(controls, {&device, &skin});

    AdvanceTo(1000);
    Report(skin, kHot);  // fully throttled at once: nothing is queued
    AdvanceTo(3000);
    Report(skin, kHot + 10);  // put off until 6000, where the step changes nothing
    AdvanceTo(7000);
    Report(skin, kCool);
    AdvanceTo(8000);
    EXPECT_EQ(controls.take(), (Lines{"1000 SetPerformanceControl d0 11", "7000 SetPerformanceControl d0 10"}));
}

// A sampling step weighs its source with the scale reading of the moment: here the first source's
// reading halved since the evaluation, so its weight no longer covers the excess and the second
// source is taken too.
TEST_F(PassiveTest, SamplingStepWeighsWithTheCurrentScaleReading) {
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 20, 50}, {DevicePath(2), kSkinPath, 15, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    std::vector<sim::ParticipantDriver*> devices;
    for (int n = 1; n <= 2; ++n) {
        auto description = PassiveDevice(n, 8);
        description.domains[0].capabilities |= CapabilityScale;
        description.domains[0].scale = 1000;
        devices.push_back(&Participant(description));
    }
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog first(machine, *devices[0], kControlRoutines);
    CallLog second(machine, *devices[1], kControlRoutines);
    for (auto* participant : {devices[0], devices[1], &skin}) {
        ASSERT_EQ(Arrive(*participant), STATUS_SUCCESS);
    }
    first.take();
    second.take();

    AdvanceTo(1000);
    Report(skin, kPsv + 10);  // weights 20 and 15: the first covers it
    AdvanceTo(3000);
    devices[0]->update([](sim::ParticipantDescription& d) { d.domains[0].scale = 500; });
    skin.setTemperature(0, kPsv + 20);  // not reported
    AdvanceTo(7000);
    EXPECT_EQ(first.take(), (Lines{"1000 SetPerformanceControl d0 11", "6000 SetPerformanceControl d0 12"}));
    EXPECT_EQ(second.take(), (Lines{"6000 SetPerformanceControl d0 11"}));
}

// Sources with a scale reading: an entry's weight is its influence times the largest reading over
// the source's domains, / 1000; entries without a reading come before every scaled one. Revision 0
// orders by the weights, revision 1 by the priorities whatever the weights.
struct ScaleCase {
    const char* name;
    uint32_t revision;
    std::vector<uint32_t> influences;       // devices 1 and 2, in table order
    std::vector<std::vector<uint32_t>> scales;  // per device, per domain; none: no reading
    uint32_t excess;
    bool firstStepped;
    bool secondStepped;
};

class PassiveScale : public PassiveTest, public ::testing::WithParamInterface<ScaleCase> {};

TEST_P(PassiveScale, WeighsTheSources) {
    const ScaleCase& c = GetParam();
    PassiveFirmware(machine,
                    {{DevicePath(1), kSkinPath, c.influences[0], 50}, {DevicePath(2), kSkinPath, c.influences[1], 50}},
                    c.revision);
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    std::vector<sim::ParticipantDriver*> devices;
    for (int n = 1; n <= 2; ++n) {
        auto description = PassiveDevice(n, 4);
        const std::vector<uint32_t>& scales = c.scales[n - 1];
        for (size_t d = 0; d < scales.size(); ++d) {
            if (d == description.domains.size()) {
                sim::DomainDescription extra;
                extra.type = 14;
                description.domains.push_back(extra);
            }
            description.domains[d].capabilities |= CapabilityScale;
            description.domains[d].scale = scales[d];
        }
        devices.push_back(&Participant(description));
    }
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog first(machine, *devices[0], kControlRoutines);
    CallLog second(machine, *devices[1], kControlRoutines);
    for (auto* participant : {devices[0], devices[1], &skin}) {
        ASSERT_EQ(Arrive(*participant), STATUS_SUCCESS);
    }
    first.take();
    second.take();

    AdvanceTo(1000);
    Report(skin, kPsv + c.excess);
    EXPECT_EQ(first.take(), c.firstStepped ? Lines{"1000 SetPerformanceControl d0 11"} : Lines{});
    EXPECT_EQ(second.take(), c.secondStepped ? Lines{"1000 SetPerformanceControl d0 11"} : Lines{});
}

INSTANTIATE_TEST_SUITE_P(
    Passive, PassiveScale,
    ::testing::Values(
        // Weights 20 × 500 / 1000 = 10 and 15 × 1000 / 1000 = 15: the second comes first and covers 10.
        ScaleCase{"ReadingsReorderTheTable", 0, {20, 15}, {{500}, {1000}}, 10, false, true},
        // The first device's readings 300 and 1000: its weight is 20, before the second's 15.
        ScaleCase{"LargestReadingOfASourceCounts", 0, {20, 15}, {{300, 1000}, {1000}}, 10, true, false},
        // The second device has no reading: its entry comes before the scaled one.
        ScaleCase{"UnscaledBeforeScaled", 0, {20, 15}, {{1000}, {}}, 10, false, true},
        // Priorities 2 and 3 with weights 2 and 0: revision 1 takes priority 3.
        ScaleCase{"RevisionOneOrdersByPriority", 1, {2, 3}, {{1000}, {100}}, 10, false, true}),
    [](const ::testing::TestParamInfo<ScaleCase>& param) { return std::string(param.param.name); });

// Revision 1: a hot target throttles only the sources of the highest priority; when they are
// exhausted, the next level.
TEST_F(PassiveTest, PriorityRevisionThrottlesTheHighestLevelFirst) {
    PassiveFirmware(machine,
                    {{DevicePath(1), kSkinPath, 3, 50}, {DevicePath(2), kSkinPath, 3, 50}, {DevicePath(3), kSkinPath, 2, 50}},
                    1);
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    std::vector<sim::ParticipantDriver*> devices;
    for (int n = 1; n <= 3; ++n) {
        devices.push_back(&Participant(PassiveDevice(n, 3)));
    }
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog first(machine, *devices[0], kControlRoutines);
    CallLog second(machine, *devices[1], kControlRoutines);
    CallLog third(machine, *devices[2], kControlRoutines);
    for (auto* device : devices) {
        ASSERT_EQ(Arrive(*device), STATUS_SUCCESS);
    }
    ASSERT_EQ(Arrive(skin), STATUS_SUCCESS);
    first.take();
    second.take();
    third.take();

    AdvanceTo(1000);
    Report(skin, kHot);
    EXPECT_EQ(first.take(), (Lines{"1000 SetPerformanceControl d0 11"}));
    EXPECT_EQ(second.take(), (Lines{"1000 SetPerformanceControl d0 11"}));
    EXPECT_EQ(third.take(), Lines{}) << "priority 2 waits while priority 3 has room";
    EXPECT_NE(StatusText().find(u"\n\nThermal Relationship Table\n S  T Priority SamplingPeriod"), std::u16string::npos);
}

TEST_F(PassiveTest, PriorityRevisionMovesToTheNextLevelWhenExhausted) {
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 3, 50}, {DevicePath(3), kSkinPath, 2, 50}}, 1);
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& high = Participant(PassiveDevice(1, 3));
    auto& low = Participant(PassiveDevice(3, 3));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog highCalls(machine, high, kControlRoutines);
    CallLog lowCalls(machine, low, kControlRoutines);
    ASSERT_EQ(Arrive(high), STATUS_SUCCESS);
    ArriveAndForget(highCalls, {&low, &skin});
    lowCalls.take();

    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(20000);
    EXPECT_EQ(highCalls.take(), (Lines{"1000 SetPerformanceControl d0 11", "6000 SetPerformanceControl d0 12"}));
    EXPECT_EQ(lowCalls.take(), (Lines{"6000 SetPerformanceControl d0 11", "11000 SetPerformanceControl d0 12"}))
        << "the high-priority source reported itself fully throttled at 6000";
}

// Revision 1 with two sources of the highest priority: the next level is taken up only once both
// are throttled as far as they go, whether an evaluation finds them so or a sampling step's cascade
// does; while one of them still has room, the lower level waits.
struct LevelCase {
    const char* name;
    uint32_t firstStates;  // the two priority-3 sources
    uint32_t secondStates;
    Lines first;
    Lines second;
    Lines third;  // the priority-2 source
};

class PassivePriorityLevels : public PassiveTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(PassivePriorityLevels, NextLevelOnceTheLevelIsFullyThrottled) {
    const LevelCase& c = GetParam();
    PassiveFirmware(machine,
                    {{DevicePath(1), kSkinPath, 3, 50}, {DevicePath(2), kSkinPath, 3, 50}, {DevicePath(3), kSkinPath, 2, 50}},
                    1);
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& first = Participant(PassiveDevice(1, c.firstStates));
    auto& second = Participant(PassiveDevice(2, c.secondStates));
    auto& third = Participant(PassiveDevice(3, 3));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog firstCalls(machine, first, kControlRoutines);
    CallLog secondCalls(machine, second, kControlRoutines);
    CallLog thirdCalls(machine, third, kControlRoutines);
    for (auto* device : {&first, &second, &third, &skin}) {
        ASSERT_EQ(Arrive(*device), STATUS_SUCCESS);
    }
    firstCalls.take();
    secondCalls.take();
    thirdCalls.take();

    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(40000);
    EXPECT_EQ(firstCalls.take(), c.first);
    EXPECT_EQ(secondCalls.take(), c.second);
    EXPECT_EQ(thirdCalls.take(), c.third);
    EXPECT_EQ(skin.description().domains[0].temperature, kHot) << "the target stayed hot throughout";
}

INSTANTIATE_TEST_SUITE_P(
    Passive, PassivePriorityLevels,
    ::testing::Values(
        // Each priority-3 source reaches its limit in one step: the evaluation itself goes on.
        LevelCase{"EvaluationFindsTheLevelFull", 2, 2, {"1000 SetPerformanceControl d0 11"},
                  {"1000 SetPerformanceControl d0 11"},
                  {"1000 SetPerformanceControl d0 11", "6000 SetPerformanceControl d0 12"}},
        // Both reach their limits at 6000; the first, stepped again by the second's cascade, waits one
        // period since its last change, and at 11000 both report 34 and the cascade takes up priority 2.
        LevelCase{"CascadeFindsTheLevelFull", 3, 3,
                  {"1000 SetPerformanceControl d0 11", "6000 SetPerformanceControl d0 12"},
                  {"1000 SetPerformanceControl d0 11", "6000 SetPerformanceControl d0 12"},
                  {"11000 SetPerformanceControl d0 11", "16000 SetPerformanceControl d0 12"}},
        // The second still has room after the first is fully throttled: priority 2 waits for it.
        LevelCase{"SourceWithRoomHoldsTheLevel", 3, 5,
                  {"1000 SetPerformanceControl d0 11", "6000 SetPerformanceControl d0 12"},
                  {"1000 SetPerformanceControl d0 11", "6000 SetPerformanceControl d0 12",
                   "11000 SetPerformanceControl d0 13", "16000 SetPerformanceControl d0 14"},
                  {"16000 SetPerformanceControl d0 11", "21000 SetPerformanceControl d0 12"}}),
    [](const ::testing::TestParamInfo<LevelCase>& param) { return std::string(param.param.name); });

// With UseIndividualSampling off (the default) a source waits one whole period after its last
// change, whichever target asks; on, every pair steps on its own timer.
struct SamplingCase {
    const char* name;
    bool individual;
    Lines calls;
};

class PassiveSampling : public PassiveTest, public ::testing::WithParamInterface<SamplingCase> {};

TEST_P(PassiveSampling, SecondTargetStepsOnItsPeriod) {
    const SamplingCase& c = GetParam();
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 100, 100}, {DevicePath(1), kChargerPath, 100, 100}});
    if (c.individual) {
        machine.acpi().set("SDBG", os::AcpiValue(1));
        machine.registry().setDword(kPassiveSettingsKey, u"UseIndividualSampling", 1);
    }
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& device = Participant(PassiveDevice(1, 8));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    auto& charger = Participant(PassiveSensor(2, 3000, kPsv));
    CallLog controls(machine, device, kControlRoutines);
    ASSERT_EQ(Arrive(device), STATUS_SUCCESS);
    ArriveAndForget(controls, {&skin, &charger});

    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(4000);
    Report(charger, kHot);
    AdvanceTo(15000);
    EXPECT_EQ(controls.take(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Passive, PassiveSampling,
    ::testing::Values(SamplingCase{"SharedPeriodDefersTheSecondTarget", false,
                                   {"1000 SetPerformanceControl d0 11", "11000 SetPerformanceControl d0 12"}},
                      SamplingCase{"IndividualPeriodsStepBoth", true,
                                   {"1000 SetPerformanceControl d0 11", "4000 SetPerformanceControl d0 12",
                                    "11000 SetPerformanceControl d0 13", "14000 SetPerformanceControl d0 14"}}),
    [](const ::testing::TestParamInfo<SamplingCase>& param) { return std::string(param.param.name); });

// With UseCurrentPassiveSettings (a debug setting) a throttle step starts from the limit and the
// state the participant reports, not from what the policy last set.
TEST_F(PassiveTest, CurrentSettingsReadBackBeforeEachThrottleStep) {
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}});
    machine.acpi().set("SDBG", os::AcpiValue(1));
    machine.registry().setDword(kPassiveSettingsKey, u"UseCurrentPassiveSettings", 1);
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& cpu = Participant(PassiveProcessor());
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, cpu, kControlRoutines);
    ArriveAndForget(controls, {&cpu, &skin});

    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(3000);
    cpu.update([](sim::ParticipantDescription& d) { d.domains[0].powerStatus->at(0).limit = 9500; });
    AdvanceTo(14000);
    cpu.update([](sim::ParticipantDescription& d) { d.domains[1].perfStatus = 102; });
    AdvanceTo(17000);
    EXPECT_EQ(controls.take(), (Lines{"1000 SetPowerControl d0 0:10000", "1000 SetCoreControl d1 4/1",
                                      "6000 SetPowerControl d0 0:8500", "11000 SetPowerControl d0 0:8000",
                                      "16000 SetPerformanceControl d1 103", "16000 SetCoreControl d1 4/2"}));
}

// The domain with the smaller priority is throttled first; a changed priority is read when the
// participant reports it and turns the order round.
TEST_F(PassiveTest, DomainPriorityOrdersCpuAndGraphics) {
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    ProcessorShape shape;
    shape.maximumMw = 9000;
    shape.graphicsStates = 3;
    auto description = PassiveProcessor(shape);
    description.domains[1].capabilities |= CapabilityPriority;
    description.domains[1].priority = 1;
    description.domains[2].capabilities |= CapabilityPriority;
    description.domains[2].priority = 2;
    auto& cpu = Participant(description);
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, cpu, kControlRoutines);
    ArriveAndForget(controls, {&cpu, &skin});

    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(12000);
    cpu.update([](sim::ParticipantDescription& d) { d.domains[1].priority = 3; });
    EXPECT_EQ(cpu.notify(ParticipantEvent::DomainPriorityChanged), STATUS_SUCCESS);
    machine.settle();
    AdvanceTo(17000);
    EXPECT_EQ(controls.take(), (Lines{"1000 SetPowerControl d0 0:8000", "1000 SetCoreControl d1 4/1",
                                      "6000 SetPerformanceControl d1 101",  // both at full speed: both step
                                      "6000 SetPerformanceControl d2 201", "6000 SetCoreControl d1 4/2",
                                      "11000 SetPerformanceControl d1 102",  // the CPU's priority 1 first
                                      "16000 SetPerformanceControl d2 202"}))
        << "graphics first once the CPU's priority became 3";
}

}  // namespace
