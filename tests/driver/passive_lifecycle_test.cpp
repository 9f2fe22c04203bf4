// The Passive policy through the real driver: notifications that find nothing to do, a _TRT
// reload, Disable and Enable, a processor that is its own target, a domain list change, the
// status text, the settings, the creation choices and low resources while participants arrive.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "os/pool_tracker.h"
#include "policies/framework/policy_manager.h"
#include "policies/framework/policy_services.h"
#include "policies/support/policy_support.h"
#include "tests/driver/passive_platform.h"

namespace {

using plyra::testing::CallLog;
using plyra::testing::DevicePath;
using plyra::testing::kChargerPath;
using plyra::testing::kControlRoutines;
using plyra::testing::kCool;
using plyra::testing::kHot;
using plyra::testing::kPassiveSettingsKey;
using plyra::testing::kProcessorPath;
using plyra::testing::kPsv;
using plyra::testing::kSkinPath;
using plyra::testing::kThresholdRoutines;
using plyra::testing::OscLog;
using plyra::testing::PassiveDevice;
using plyra::testing::PassiveFirmware;
using plyra::testing::PassiveProcessor;
using plyra::testing::PassiveSensor;
using plyra::testing::PassiveTest;
using plyra::testing::ProcessorShape;
using plyra::testing::TrtPackage;
using Lines = std::vector<std::string>;

// A sampling notification the pair has not asked for changes nothing: here the pair went idle
// when its step failed (the utilization could not be read), and a notification for it arrives.
TEST_F(PassiveTest, StaleSamplingNotificationChangesNothing) {
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    ProcessorShape shape;
    shape.maximumMw = 9000;
    shape.cpuStates = 3;
    shape.throttleStates = 1;
    auto& cpu = Participant(PassiveProcessor(shape));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, cpu, kControlRoutines);
    ArriveAndForget(controls, {&cpu, &skin});

    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(8000);
    cpu.setFailure(sim::Routine::GetUtilization, STATUS_NOT_IMPLEMENTED, 1);
    AdvanceTo(12000);  // at 11000 the step into the throttle state fails: nothing is queued
    EXPECT_EQ(controls.take(), (Lines{"1000 SetPowerControl d0 0:8000", "1000 SetCoreControl d1 4/1",
                                      "6000 SetPerformanceControl d1 101", "6000 SetCoreControl d1 4/2"}));
    cpu.setFailure(sim::Routine::GetUtilization, STATUS_SUCCESS, 1);

    uint32_t handle = kPolicySlotCount;
    for (uint32_t slot = 0; slot < kPolicySlotCount; ++slot) {
        if (Context()->policyManager->slots[slot] != nullptr &&
            Context()->policyManager->slots[slot]->instance == Instance()) {
            handle = slot;
        }
    }
    ASSERT_LT(handle, kPolicySlotCount);
    uint32_t id = 0;
    ASSERT_EQ(PolicyServicePostPolicyWorkItem(Context(), handle, 1, kSupportTimerEventCode, 0, 0, 0, &id),
              STATUS_SUCCESS);
    machine.settle();
    AdvanceTo(30000);
    EXPECT_EQ(controls.take(), Lines{}) << "the stale notification took no step and queued none";

    Report(skin, kHot + 10);
    EXPECT_EQ(controls.take(), (Lines{"30000 SetPerformanceControl d1 102"}));
}

// A target that goes away leaves its pending sampling notification to arrive and find nothing.
TEST_F(PassiveTest, SamplingNotificationOfADepartedTargetFindsNothing) {
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& device = Participant(PassiveDevice(1, 4));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, device, kControlRoutines);
    ArriveAndForget(controls, {&device, &skin});

    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(2000);
    EXPECT_EQ(skin.notify(ParticipantEvent::ParticipantAvailabilityChanged, kParticipantGoingAway), STATUS_SUCCESS);
    EXPECT_EQ(skin.dereferenceManager(), STATUS_SUCCESS);
    machine.settle();
    AdvanceTo(20000);
    EXPECT_EQ(controls.take(), (Lines{"1000 SetPerformanceControl d0 11"}));
    EXPECT_EQ(Instance()->participants[1], nullptr);
}

// A _TRT reload binds every participant again: each target now throttles its new source.
TEST_F(PassiveTest, TrtReloadRebindsSourcesAndTargets) {
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}, {DevicePath(1), kChargerPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& cpu = Participant(PassiveProcessor());
    auto& device = Participant(PassiveDevice(1, 4));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    auto& charger = Participant(PassiveSensor(2, 3000, kPsv));
    CallLog cpuCalls(machine, cpu, kControlRoutines);
    CallLog deviceCalls(machine, device, kControlRoutines);
    // The order of arrival gives the indexes that the status text shows below: processor 0, device
    // 1, skin 2, charger 3.
    for (auto* participant : {&cpu, &device, &skin, &charger}) {
        ASSERT_EQ(Arrive(*participant), STATUS_SUCCESS);
    }
    cpuCalls.take();
    deviceCalls.take();

    // The new table is in place before the notification, because the notification is what makes
    // the policy read _TRT again. The two sources swap targets, and the processor's row also gets
    // new numbers: 40 and 30 are shown as 4.0 and 3.0.
    machine.acpi().set("_TRT", TrtPackage({{DevicePath(1), kSkinPath, 100, 50}, {kProcessorPath, kChargerPath, 40, 30}}));
    EXPECT_TRUE(machine.acpiNotify(0x83));
    machine.settle();
    const std::u16string text = StatusText();
    EXPECT_NE(text.find(u"\n 1  2  10.0          5.0"), std::u16string::npos) << "device 1 heats the skin now";
    EXPECT_NE(text.find(u"\n 0  3   4.0          3.0"), std::u16string::npos) << "the processor the charger";

    AdvanceTo(1000);
    Report(skin, kHot);
    EXPECT_EQ(deviceCalls.take(), (Lines{"1000 SetPerformanceControl d0 11"}));
    EXPECT_EQ(cpuCalls.take(), Lines{});
    // The charger is evaluated at the same moment as the skin and its source steps at once. The
    // two targets share no source now, so the device's step at 1000 defers nothing for the
    // processor.
    Report(charger, kHot);
    EXPECT_EQ(cpuCalls.take(), (Lines{"1000 SetPowerControl d0 0:10000", "1000 SetCoreControl d1 4/1"}));
}

// A reload binds a participant only in the roles it can play: a sensor named as a source and a
// device named as a target are left out of the table (and out of the status text's table), so
// that the target's real source is the one stepped. Every target is evaluated right after the
// reload.
TEST_F(PassiveTest, TrtReloadLeavesOutRolesAParticipantCannotPlay) {
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 50, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& device = Participant(PassiveDevice(1, 4));
    auto& other = Participant(PassiveDevice(2, 4));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    auto& charger = Participant(PassiveSensor(2, 3000, kPsv));
    CallLog controls(machine, device, kControlRoutines);
    CallLog otherCalls(machine, other, kControlRoutines);
    for (auto* participant : {&device, &other, &skin, &charger}) {
        ASSERT_EQ(Arrive(*participant), STATUS_SUCCESS);
    }
    controls.take();
    otherCalls.take();

    AdvanceTo(1000);
    Report(skin, kPsv + 10);  // 1.0 K above: the weight of any one source covers it
    EXPECT_EQ(controls.take(), (Lines{"1000 SetPerformanceControl d0 11"}));
    Report(skin, kCool);
    AdvanceTo(20000);
    controls.take();

    skin.setTemperature(0, kPsv + 10);  // hot again, not reported
    machine.acpi().set("_TRT", TrtPackage({{kChargerPath, kSkinPath, 100, 50},
                                           {DevicePath(1), kSkinPath, 50, 50},
                                           {DevicePath(2), DevicePath(1), 100, 50}}));
    EXPECT_TRUE(machine.acpiNotify(0x83));
    machine.settle();
    EXPECT_EQ(controls.take(), (Lines{"20000 SetPerformanceControl d0 11"})) << "evaluated right after the reload";
    EXPECT_EQ(otherCalls.take(), Lines{});
    const std::u16string text = StatusText();
    EXPECT_EQ(text.substr(text.find(u"\n\nThermal Relationship Table")),
              u"\n\nThermal Relationship Table\n S  T Influence SamplingPeriod\n 0  2   5.0          5.0");
}

// Disable clears every target's band and withdraws _OSC; Enable sets them again and evaluates.
TEST_F(PassiveTest, DisableClearsTheBandsAndEnableRestoresThem) {
    OscLog osc;
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}}, 0, &osc);
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& cpu = Participant(PassiveProcessor());
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, cpu, kControlRoutines);
    CallLog bands(machine, skin, kThresholdRoutines);
    ArriveAndForget(controls, {&cpu, &skin});
    bands.take();

    AdvanceTo(1000);
    ASSERT_EQ(machine.exitD0(), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(bands.take(), (Lines{"1000 SetTemperatureThresholds d0 -..-"}));
    skin.setTemperature(0, kHot);
    AdvanceTo(2000);
    ASSERT_EQ(machine.enterD0(), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(bands.take(), (Lines{"2000 SetTemperatureThresholds d0 3532..-"}));
    EXPECT_EQ(controls.take(), (Lines{"2000 SetPowerControl d0 0:10000", "2000 SetCoreControl d1 4/1"}))
        << "Enable evaluates the targets";
    Release();
    EXPECT_EQ(osc.taken(), (std::vector<uint32_t>{1, 0, 1, 0})) << "Create, Disable, Enable, Disable at release";
}

// A processor named as its own target: the hotter of its CPU and graphics domains is throttled
// first.
TEST_F(PassiveTest, ProcessorThatIsItsOwnTargetThrottlesTheHotterDomainFirst) {
    PassiveFirmware(machine, {{kProcessorPath, kProcessorPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    ProcessorShape shape;
    shape.maximumMw = 9000;
    shape.graphicsStates = 3;
    // The trip point makes the processor usable as a target as well, so a single participant
    // record carries both roles.
    shape.psv = kPsv;
    auto& cpu = Participant(PassiveProcessor(shape));
    // A copy of the control routines plus the threshold routine, so that one log shows the calls
    // of both roles in the order they were made.
    std::set<sim::Routine> routines = kControlRoutines;
    routines.insert(sim::Routine::SetTemperatureThresholds);
    CallLog calls(machine, cpu, routines);
    ASSERT_EQ(Arrive(cpu), STATUS_SUCCESS);
    EXPECT_EQ(calls.take(), (Lines{"0 SetPowerControl d0 0:9000", "0 SetPerformanceControl d1 100",
                                   "0 SetPerformanceControl d2 200", "0 SetTemperatureThresholds d0 -..3532",
                                   "0 SetTemperatureThresholds d0 -..3532"}))
        << "both roles from one record: full performance, then the band of a target";

    AdvanceTo(1000);
    Report(cpu, kHot);  // the package; the CPU domain reads 3300, the graphics domain 3400
    AdvanceTo(17000);
    cpu.setTemperature(1, 3500);  // now the CPU is the hotter
    AdvanceTo(22000);
    // Graphics has three states, 200 to 202. It is the hotter domain at 11000, 3400 against 3300,
    // and steps alone to its last state; from 16000 on, only the CPU domain has room left.
    EXPECT_EQ(calls.take(), (Lines{
                                   "1000 SetTemperatureThresholds d0 3532..-",
                                   "1000 SetPowerControl d0 0:8000",
                                   "1000 SetCoreControl d1 4/1",
                                   "6000 SetPerformanceControl d1 101",  // both at full speed: both step
                                   "6000 SetPerformanceControl d2 201",
                                   "6000 SetCoreControl d1 4/2",
                                   "11000 SetPerformanceControl d2 202",
                                   "16000 SetPerformanceControl d1 102",  // graphics fully throttled
                                   "21000 SetPerformanceControl d1 103",
                               }));
}

// A throttled processor whose domain list changes is rebuilt at full performance, its core
// control asked again as the participant reports it; the target then throttles it afresh.
TEST_F(PassiveTest, DomainListChangeRebuildsAThrottledProcessorAtFullPerformance) {
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& cpu = Participant(PassiveProcessor());
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, cpu, kControlRoutines);
    ArriveAndForget(controls, {&cpu, &skin});

    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(7000);
    EXPECT_EQ(cpu.notify(ParticipantEvent::DomainListChanged), STATUS_SUCCESS);
    machine.settle();
    AdvanceTo(12000);
    EXPECT_EQ(controls.take(), (Lines{
                                   "1000 SetPowerControl d0 0:10000",
                                   "1000 SetCoreControl d1 4/1",
                                   "6000 SetPowerControl d0 0:9000",
                                   "7000 SetPowerControl d0 0:11000",
                                   "7000 SetPerformanceControl d1 100",
                                   "7000 SetCoreControl d1 4/1",
                                   "11000 SetPowerControl d0 0:10000",
                               }));
}

// A source whose domain data are incomplete, or that refuses to be put at full performance, is
// not tracked; nothing of it stays behind.
struct IncompleteSourceCase {
    const char* name;
    std::function<void(sim::ParticipantDescription&)> change;
    std::optional<sim::Routine> refused;
};

class PassiveIncompleteSource : public PassiveTest, public ::testing::WithParamInterface<IncompleteSourceCase> {};

TEST_P(PassiveIncompleteSource, IsNotTracked) {
    const IncompleteSourceCase& c = GetParam();
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto description = PassiveProcessor();
    c.change(description);
    auto& cpu = Participant(description);
    if (c.refused) {
        cpu.setFailure(*c.refused, STATUS_DEVICE_BUSY);
    }
    ASSERT_EQ(Arrive(cpu), STATUS_SUCCESS);
    EXPECT_EQ(Instance()->participants[0], nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Passive, PassiveIncompleteSource,
    ::testing::Values(
        IncompleteSourceCase{"PowerStatusOfAnotherCount",
                             [](sim::ParticipantDescription& d) {
                                 d.domains[0].powerStatus->push_back(PowerLimitEntry{1, 9000, 0});
                             },
                             {}},
        IncompleteSourceCase{"ThreePowerLimits",
                             [](sim::ParticipantDescription& d) {
                                 for (uint32_t index = 1; index <= 2; ++index) {
                                     d.domains[0].powerCaps->push_back(
                                         PowerControlCapability{index, 8000, 11000, {0, 0}});
                                     d.domains[0].powerStatus->push_back(PowerLimitEntry{index, 10000, 0});
                                 }
                             },
                             {}},
        IncompleteSourceCase{"StateInForceNotInTheSet",
                             [](sim::ParticipantDescription& d) { d.domains[1].perfStatus = 99; }, {}},
        IncompleteSourceCase{"PriorityUnreadable",
                             [](sim::ParticipantDescription& d) {
                                 d.domains[1].capabilities |= CapabilityPriority;  // but no priority to read
                             },
                             {}},
        IncompleteSourceCase{"FullPowerLimitRefused", [](sim::ParticipantDescription&) {},
                             sim::Routine::SetPowerControl},
        IncompleteSourceCase{"FullPerformanceRefused", [](sim::ParticipantDescription&) {},
                             sim::Routine::SetPerformanceControl}),
    [](const ::testing::TestParamInfo<IncompleteSourceCase>& param) { return std::string(param.param.name); });

// A rebuilt processor starts its CPU and graphics alternation afresh: with equal priorities, the
// graphics domain is the first to be throttled alone, as on the first arrival.
TEST_F(PassiveTest, DomainListChangeStartsTheCpuAndGraphicsAlternationAfresh) {
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    ProcessorShape shape;
    shape.maximumMw = shape.minimumMw;
    shape.throttleStates = 0;
    shape.graphicsStates = 4;
    auto& cpu = Participant(PassiveProcessor(shape));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, cpu, kControlRoutines);
    ArriveAndForget(controls, {&cpu, &skin});

    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(7000);
    EXPECT_EQ(cpu.notify(ParticipantEvent::DomainListChanged), STATUS_SUCCESS);
    machine.settle();
    AdvanceTo(17000);
    EXPECT_EQ(controls.take(), (Lines{
                                   "1000 SetPerformanceControl d1 101",
                                   "1000 SetPerformanceControl d2 201",
                                   "1000 SetCoreControl d1 4/2",
                                   "6000 SetPerformanceControl d2 202",  // graphics alone first
                                   "7000 SetPowerControl d0 0:8000",  // rebuilt at full performance
                                   "7000 SetPerformanceControl d1 100",
                                   "7000 SetCoreControl d1 4/2",
                                   "7000 SetPerformanceControl d2 200",
                                   "11000 SetPerformanceControl d1 101",
                                   "11000 SetPerformanceControl d2 201",
                                   "16000 SetPerformanceControl d2 202",  // graphics alone first again
                               }));
}

// A domain list change sets a target's band again and evaluates it.
TEST_F(PassiveTest, DomainListChangeOfATargetSetsItUpAgain) {
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& device = Participant(PassiveDevice(1, 8));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, device, kControlRoutines);
    CallLog bands(machine, skin, kThresholdRoutines);
    ArriveAndForget(controls, {&device, &skin});
    bands.take();

    AdvanceTo(1000);
    skin.setTemperature(0, kHot);  // not reported
    EXPECT_EQ(skin.notify(ParticipantEvent::DomainListChanged), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(bands.take(), (Lines{"1000 SetTemperatureThresholds d0 3532..-"}));
    EXPECT_EQ(controls.take(), (Lines{"1000 SetPerformanceControl d0 11"}));
}

// A source whose new domain list leaves it nothing to control, or that refuses the full-performance
// settings of the rebuild, is no longer tracked.
struct RebuildCase {
    const char* name;
    bool controlsRemoved;
};

class PassiveFailedRebuild : public PassiveTest, public ::testing::WithParamInterface<RebuildCase> {};

TEST_P(PassiveFailedRebuild, ForgetsTheSource) {
    const RebuildCase& c = GetParam();
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& device = Participant(PassiveDevice(1, 8));
    ASSERT_EQ(Arrive(device), STATUS_SUCCESS);
    ASSERT_NE(Instance()->participants[0], nullptr);
    if (c.controlsRemoved) {
        device.update([](sim::ParticipantDescription& d) { d.domains[0].capabilities = CapabilityTemperature; });
    } else {
        device.setFailure(sim::Routine::SetPerformanceControl, STATUS_DEVICE_BUSY);
    }
    EXPECT_EQ(device.notify(ParticipantEvent::DomainListChanged), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(Instance()->participants[0], nullptr);
}

INSTANTIATE_TEST_SUITE_P(Passive, PassiveFailedRebuild,
                         ::testing::Values(RebuildCase{"NothingLeftToControl", true},
                                           RebuildCase{"FullPerformanceRefused", false}),
                         [](const ::testing::TestParamInfo<RebuildCase>& param) {
                             return std::string(param.param.name);
                         });

// With _NTT and _DTI the band follows the temperature one step at a time above the trip point,
// and the firmware hears of every crossing.
TEST_F(PassiveTest, NotificationStepNarrowsTheBandAboveTheTripPoint) {
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto description = PassiveSensor(1, 3000, kPsv);
    description.specificInfo["_NTT"] = {2782};
    description.accepts = {"_DTI"};
    auto& skin = Participant(description);
    CallLog calls(machine, skin, {sim::Routine::SetTemperatureThresholds, sim::Routine::SetSpecificInfo});
    ASSERT_EQ(Arrive(skin), STATUS_SUCCESS);
    AdvanceTo(1000);
    Report(skin, 3645);
    Report(skin, 3650);  // inside the band: no report to the firmware
    EXPECT_EQ(calls.take(), (Lines{
                                "0 SetSpecificInfo _DTI=3000",
                                "0 SetTemperatureThresholds d0 -..3532",
                                "0 SetTemperatureThresholds d0 -..3532",
                                "1000 SetSpecificInfo _DTI=3645",
                                "1000 SetTemperatureThresholds d0 3632..3682",
                                "1000 SetTemperatureThresholds d0 3632..3682",
                            }));
    Report(skin, 3682);  // at the band's upper edge: still inside
    Report(skin, 3682);  // now at the lower edge of the next band: inside
    EXPECT_EQ(calls.take(), (Lines{"1000 SetTemperatureThresholds d0 3682..3732",
                                   "1000 SetTemperatureThresholds d0 3682..3732"}));
}

// A change of _PSV (the event names it, or all ones for any object) is read at once: the band is
// set anew around the temperature and the target evaluated; a change of another object does nothing.
struct TripPointChangeCase {
    const char* name;
    uint32_t eventData;
    bool readAgain;
};

class PassiveTripPointChange : public PassiveTest, public ::testing::WithParamInterface<TripPointChangeCase> {};

TEST_P(PassiveTripPointChange, ReadsTheNewTripPoint) {
    const TripPointChangeCase& c = GetParam();
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& device = Participant(PassiveDevice(1, 8));
    auto& skin = Participant(PassiveSensor(1, kCool, kPsv));
    CallLog controls(machine, device, kControlRoutines);
    CallLog bands(machine, skin, kThresholdRoutines);
    ArriveAndForget(controls, {&device, &skin});
    bands.take();

    AdvanceTo(1000);
    skin.update([](sim::ParticipantDescription& d) { d.specificInfo["_PSV"] = {kCool - 100}; });
    EXPECT_EQ(skin.notify(ParticipantEvent::ParticipantSpecificInfoChanged, c.eventData), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(bands.take(), c.readAgain ? Lines{"1000 SetTemperatureThresholds d0 3300..-"} : Lines{});
    EXPECT_EQ(controls.take(), c.readAgain ? Lines{"1000 SetPerformanceControl d0 11"} : Lines{});
}

INSTANTIATE_TEST_SUITE_P(
    Passive, PassiveTripPointChange,
    ::testing::Values(TripPointChangeCase{"Psv", 0x5653505F, true}, TripPointChangeCase{"AnyObject", 0xFFFFFFFF, true},
                      TripPointChangeCase{"AnotherObject", 0x54544E5F /* _NTT */, false}),
    [](const ::testing::TestParamInfo<TripPointChangeCase>& param) { return std::string(param.param.name); });

// A target's temperature is that of its first domain that reports temperatures and takes
// thresholds and has a reading: a domain without thresholds does not count, and one that cannot be
// read gives way to the next.
struct TargetDomainCase {
    const char* name;
    uint32_t firstCapabilities;
    uint32_t firstTemperature;
    bool firstUnreadable;
    uint32_t reported;  // what the second domain reports at 1000 ms
    bool throttled;
};

class PassiveTargetTemperature : public PassiveTest, public ::testing::WithParamInterface<TargetDomainCase> {};

TEST_P(PassiveTargetTemperature, ReadFromTheFirstDomainThatHasOne) {
    const TargetDomainCase& c = GetParam();
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& device = Participant(PassiveDevice(1, 8));
    auto description = PassiveSensor(1, 3000, kPsv);
    description.domains[0].capabilities = c.firstCapabilities;
    description.domains[0].temperature = c.firstTemperature;
    sim::DomainDescription second = description.domains[0];
    second.capabilities = CapabilityTemperature | CapabilityTemperatureThresholds;
    second.temperature = 3000;
    description.domains.push_back(second);
    auto& skin = Participant(description);
    if (c.firstUnreadable) {
        skin.setFailure(sim::Routine::GetTemperature, STATUS_DEVICE_NOT_READY, 0);
    }
    CallLog controls(machine, device, kControlRoutines);
    ArriveAndForget(controls, {&device, &skin});

    AdvanceTo(1000);
    Report(skin, c.reported, 1);
    EXPECT_EQ(controls.take(), c.throttled ? Lines{"1000 SetPerformanceControl d0 11"} : Lines{});
}

INSTANTIATE_TEST_SUITE_P(
    Passive, PassiveTargetTemperature,
    ::testing::Values(TargetDomainCase{"HotDomainWithoutThresholdsDoesNotCount", CapabilityTemperature, kHot, false, kCool,
                                       false},
                      TargetDomainCase{"CoolDomainWithoutThresholdsDoesNotHideTheHotNext", CapabilityTemperature, 3000,
                                       false, kHot, true},
                      TargetDomainCase{"UnreadableDomainGivesWayToTheNext",
                                       CapabilityTemperature | CapabilityTemperatureThresholds, kHot, true, kHot, true}),
    [](const ::testing::TestParamInfo<TargetDomainCase>& param) { return std::string(param.param.name); });

// A target at exactly its _PSV is hot: the step is taken there, and a tenth of a kelvin below it
// nothing is.
struct PsvBoundaryCase {
    const char* name;
    uint32_t reported;
    bool throttled;
};

class PassivePsvBoundary : public PassiveTest, public ::testing::WithParamInterface<PsvBoundaryCase> {};

TEST_P(PassivePsvBoundary, HotFromThePsvItself) {
    const PsvBoundaryCase& c = GetParam();
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& device = Participant(PassiveDevice(1, 8));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, device, kControlRoutines);
    ArriveAndForget(controls, {&device, &skin});

    AdvanceTo(1000);
    Report(skin, c.reported);
    EXPECT_EQ(controls.take(), c.throttled ? Lines{"1000 SetPerformanceControl d0 11"} : Lines{});
}

INSTANTIATE_TEST_SUITE_P(Passive, PassivePsvBoundary,
                         ::testing::Values(PsvBoundaryCase{"AtPsv", kPsv, true},
                                           PsvBoundaryCase{"JustBelowPsv", kPsv - 1, false}),
                         [](const ::testing::TestParamInfo<PsvBoundaryCase>& param) {
                             return std::string(param.param.name);
                         });

// A reading of 0 is no reading: the target keeps its band, the firmware hears of nothing, and a
// throttled source is not released.
TEST_F(PassiveTest, ReadingOfZeroIsNoReading) {
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& device = Participant(PassiveDevice(1, 8));
    auto description = PassiveSensor(1, 3000, kPsv);
    description.accepts = {"_TPT"};
    auto& skin = Participant(description);
    CallLog controls(machine, device, kControlRoutines);
    std::set<sim::Routine> routines = kThresholdRoutines;
    routines.insert(sim::Routine::SetSpecificInfo);
    CallLog calls(machine, skin, routines);
    ArriveAndForget(controls, {&device, &skin});
    calls.take();

    AdvanceTo(1000);
    Report(skin, 0);  // in the band below the trip point
    Report(skin, kHot);
    AdvanceTo(2000);
    Report(skin, 0);
    AdvanceTo(3000);
    EXPECT_EQ(controls.take(), (Lines{"1000 SetPerformanceControl d0 11"}));
    EXPECT_EQ(calls.take(), (Lines{"1000 SetSpecificInfo _TPT=3600", "1000 SetTemperatureThresholds d0 3532..-"}));
}

// The band is kept only once a domain took it: with two threshold domains one refusal is enough to
// keep it (the firmware hears of the next crossing out of it), with every domain refusing the band
// set before stays.
struct BandKeptCase {
    const char* name;
    bool bothRefuse;
    Lines reports;  // to the firmware, at the crossing back to cool
    std::u16string targetLine;
};

class PassiveBandKept : public PassiveTest, public ::testing::WithParamInterface<BandKeptCase> {};

TEST_P(PassiveBandKept, OnlyOnceADomainTookIt) {
    const BandKeptCase& c = GetParam();
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto description = PassiveSensor(1, 3000, kPsv);
    description.domains.push_back(description.domains[0]);
    description.accepts = {"_TPT"};
    auto& skin = Participant(description);
    CallLog reports(machine, skin, {sim::Routine::SetSpecificInfo});
    ASSERT_EQ(Arrive(skin), STATUS_SUCCESS);
    skin.setFailure(sim::Routine::SetTemperatureThresholds, STATUS_DEVICE_BUSY, 1);
    if (c.bothRefuse) {
        skin.setFailure(sim::Routine::SetTemperatureThresholds, STATUS_DEVICE_BUSY, 0);
    }
    AdvanceTo(1000);
    skin.setTemperature(1, kHot);
    Report(skin, kHot);
    EXPECT_NE(StatusText().find(c.targetLine), std::u16string::npos);
    AdvanceTo(2000);
    skin.setTemperature(1, kCool);
    Report(skin, kCool);
    EXPECT_EQ(reports.take(), c.reports);
}

INSTANTIATE_TEST_SUITE_P(
    Passive, PassiveBandKept,
    ::testing::Values(BandKeptCase{"OneDomainTookIt",
                                   false,
                                   {"0 SetSpecificInfo _DTI=3000 refused", "1000 SetSpecificInfo _TPT=3600",
                                    "2000 SetSpecificInfo _TPT=3400"},
                                   u"\n    0  80   0  80   0"},
                      BandKeptCase{"EveryDomainRefused",
                                   true,
                                   {"0 SetSpecificInfo _DTI=3000 refused", "1000 SetSpecificInfo _TPT=3600"},
                                   u"\n    0   0  80  80   0"}),
    [](const ::testing::TestParamInfo<BandKeptCase>& param) { return std::string(param.param.name); });

// The status text, byte for byte.
TEST_F(PassiveTest, StatusTextAsTheSystemWritesIt) {
    // The second row uses other numbers than the first so that the table at the end of the text
    // shows the scaling: 25 is printed as 2.5 and 20 as 2.0.
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}, {DevicePath(1), kSkinPath, 25, 20}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    ProcessorShape shape;
    shape.graphicsStates = 3;
    auto& cpu = Participant(PassiveProcessor(shape));
    auto& device = Participant(PassiveDevice(1, 4));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    for (auto* participant : {&cpu, &device, &skin}) {
        ASSERT_EQ(Arrive(*participant), STATUS_SUCCESS);
    }
    AdvanceTo(1000);
    Report(skin, kHot);  // an excess of 6.8 K, covered by the processor's weight alone
    // The figures follow from the single step at 1000. The limit went from 11000 to 10000 and core
    // control to 4 processors in mode 1, while the performance states are still at index 0. The
    // trip point 3532 is printed as 80 °C, once as the lower end of the band and once as PSV.
    EXPECT_EQ(StatusText(), u"Use Individual Sampling Period in TRT [FALSE]\n"
                            u"Use Current Passive Settings [FALSE]\n"
                            u"Use Thermal Influence [TRUE]\n"
                            u"Power Control Step Size: 1000 mW\n"
                            u"CPU Utilization Threshold: 0 percent\n"
                            u"Logical Processor Offining (LPO) Enable [TRUE]\n"
                            u"LPO Start at CPU Performance State Index: 0 \n"
                            u"LPO Turbo Mode Offining Mode: 1 \n"
                            u"LPO Non-Turbo Mode Offining Mode: 2 \n"
                            u"TRT Revision: 0 \n"
                            u"\nProcessor Participant"
                            u"\nindex:  0\nPassiveCtrl CurrentValue"
                            u"\n Power          10000"
                            u"\n CPU Perf       0"
                            u"\n CPU LPO        4    Mode:1"
                            u"\n GFX Perf       0\n"
                            u"\nSource participants\nIndex    PerfCtrlValue"
                            u"\n    1      0\n"
                            u"\nTarget Participants\nIndex Aux0/1   PSV  NTT"
                            u"\n    2  80   0  80   0"
                            u"\n\nThermal Relationship Table\n S  T Influence SamplingPeriod"
                            u"\n 0  2  10.0          5.0"
                            u"\n 1  2   2.5          2.0");

    // One character is room for the terminator and nothing else. It is filled with x first, so the
    // check below can tell a terminator that was written from memory that happened to be zero. The
    // size passed in is in bytes.
    WCHAR tiny[1] = {u'x'};
    uint32_t size = sizeof(tiny);
    Policy* policy = nullptr;
    // The status routine takes the policy object and not the instance, so the slots are searched
    // for the one that holds this instance. Empty slots are null and are passed over.
    for (Policy* slot : Context()->policyManager->slots) {
        policy = slot != nullptr && slot->instance == Instance() ? slot : policy;
    }
    ASSERT_NE(policy, nullptr);
    EXPECT_EQ(PolicyGetStatus(policy, &size, tiny), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(tiny[0], u'\0') << "an empty, terminated text";
}

// The status text lists only the processors that are sources, with the package's power limit of
// index 0 and no CPU lines for a processor without a CPU domain; another source shows the state of
// its first domain once; a table entry without influence or period shows 0.
TEST_F(PassiveTest, StatusTextListsWhatEachSourceHolds) {
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 0xFFFFFFFF, 0xFFFFFFFF}, {DevicePath(1), kSkinPath, 25, 20}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto processor = PassiveProcessor();
    processor.domains.resize(1);  // the package alone
    processor.domains[0].powerCaps->push_back(PowerControlCapability{1, 9000, 20000, {0, 0}});
    processor.domains[0].powerStatus->push_back(PowerLimitEntry{1, 15000, 0});
    auto& cpu = Participant(processor);
    auto device = PassiveDevice(1, 4);
    device.domains.push_back(device.domains[0]);
    auto& twoDomains = Participant(device);
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    for (auto* participant : {&cpu, &twoDomains, &skin}) {
        ASSERT_EQ(Arrive(*participant), STATUS_SUCCESS);
    }
    const std::u16string text = StatusText();
    const size_t from = text.find(u"\nProcessor Participant");
    ASSERT_NE(from, std::u16string::npos);
    EXPECT_EQ(text.substr(from), u"\nProcessor Participant"
                                 u"\nindex:  0\nPassiveCtrl CurrentValue"
                                 u"\n Power          11000"
                                 u"\nSource participants\nIndex    PerfCtrlValue"
                                 u"\n    1      0\n"
                                 u"\nTarget Participants\nIndex Aux0/1   PSV  NTT"
                                 u"\n    2   0  80  80   0"
                                 u"\n\nThermal Relationship Table\n S  T Influence SamplingPeriod"
                                 u"\n 0  2   0.0          0.0"
                                 u"\n 1  2   2.5          2.0");
}

TEST_F(PassiveTest, StatusTextLeavesOutAProcessorThatIsNoSource) {
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 25, 20}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& cpu = Participant(PassiveProcessor());
    ASSERT_EQ(Arrive(cpu), STATUS_SUCCESS);
    ASSERT_NE(Instance()->participants[0], nullptr);
    EXPECT_NE(StatusText().find(u"\nProcessor Participant\nSource participants"), std::u16string::npos);
}

// Whole degrees below 0 °C keep their sign.
TEST_F(PassiveTest, StatusTextTemperaturesBelowZeroKeepTheirSign) {
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    // 2632 tenths of a kelvin less 2732 is -100, printed as -10. The skin is below its trip point,
    // so the band has only an upper end, and -10 appears both there and as PSV. The skin is the
    // only arrival and therefore has index 0.
    auto& skin = Participant(PassiveSensor(1, 2500, 2632));  // -23.2 °C with a trip point of -10.0 °C
    ASSERT_EQ(Arrive(skin), STATUS_SUCCESS);
    EXPECT_NE(StatusText().find(u"\n    0   0 -10 -10   0"), std::u16string::npos) << std::string(StatusText().begin(), StatusText().end());
}

// The settings as the status text shows them, from the registry and the debug switch.
struct SettingsCase {
    const char* name;
    // The value of the firmware's debug switch; some of the registry values count only when it is
    // 1.
    uint32_t sdbg;
    // Names and values written to the registry before the policy is created; a setting not listed
    // keeps its default.
    std::vector<std::pair<std::u16string, uint32_t>> values;
    std::u16string lines;  // the first ten lines
};

// Builds the expected text from the values a case cares about. The wording and order must match
// the policy's own text byte for byte, down to the space before the line break in the LPO and
// revision lines. The revision is fixed at 0, as these cases use the default table.
std::u16string SettingsLines(const char16_t* individual, const char16_t* current, const char16_t* influence,
                             int step, int util, const char16_t* lpo, int start, int turbo, int nonTurbo) {
    // The digits and the minus sign are plain ASCII, so widening them one by one gives the right
    // UTF-16 text.
    auto n = [](int v) {
        std::string s = std::to_string(v);
        return std::u16string(s.begin(), s.end());
    };
    return u"Use Individual Sampling Period in TRT [" + std::u16string(individual) + u"]\n" +
           u"Use Current Passive Settings [" + current + u"]\n" + u"Use Thermal Influence [" + influence + u"]\n" +
           u"Power Control Step Size: " + n(step) + u" mW\n" + u"CPU Utilization Threshold: " + n(util) +
           u" percent\n" + u"Logical Processor Offining (LPO) Enable [" + lpo + u"]\n" +
           u"LPO Start at CPU Performance State Index: " + n(start) + u" \n" + u"LPO Turbo Mode Offining Mode: " +
           n(turbo) + u" \n" + u"LPO Non-Turbo Mode Offining Mode: " + n(nonTurbo) + u" \n" + u"TRT Revision: 0 \n";
}

class PassiveSettings : public PassiveTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(PassiveSettings, ReadAtCreation) {
    const SettingsCase& c = GetParam();
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}});
    machine.acpi().set("SDBG", os::AcpiValue(c.sdbg));
    // Everything is written before Boot, because the policy reads its settings when it is created;
    // a value set afterwards would not show in the text.
    for (const auto& [name, value] : c.values) {
        machine.registry().setDword(kPassiveSettingsKey, name, value);
    }
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    // Only the leading part is compared, so what follows the settings lines does not matter here.
    EXPECT_EQ(StatusText().substr(0, c.lines.size()), c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Passive, PassiveSettings,
    ::testing::Values(
        SettingsCase{"StepSizeIgnoredWithoutDebug", 0, {{u"PowerStepSize", 5}},
                     SettingsLines(u"FALSE", u"FALSE", u"TRUE", 1000, 0, u"TRUE", 0, 1, 2)},
        SettingsCase{"StepSizeInHundredsWithDebug", 1, {{u"PowerStepSize", 5}},
                     SettingsLines(u"FALSE", u"FALSE", u"TRUE", 500, 0, u"TRUE", 0, 1, 2)},
        SettingsCase{"StepSizeAboveThirtyLeavesDefault", 1, {{u"PowerStepSize", 31}},
                     SettingsLines(u"FALSE", u"FALSE", u"TRUE", 1000, 0, u"TRUE", 0, 1, 2)},
        SettingsCase{"StepSizeOfThirty", 1, {{u"PowerStepSize", 30}},
                     SettingsLines(u"FALSE", u"FALSE", u"TRUE", 3000, 0, u"TRUE", 0, 1, 2)},
        SettingsCase{"StepSizeOfZeroLeavesDefault", 1, {{u"PowerStepSize", 0}},
                     SettingsLines(u"FALSE", u"FALSE", u"TRUE", 1000, 0, u"TRUE", 0, 1, 2)},
        SettingsCase{"UtilThresholdAboveHundredLeavesDefault", 0, {{u"UtilThreshold", 101}},
                     SettingsLines(u"FALSE", u"FALSE", u"TRUE", 1000, 0, u"TRUE", 0, 1, 2)},
        SettingsCase{"UtilThresholdOfAHundred", 0, {{u"UtilThreshold", 100}},
                     SettingsLines(u"FALSE", u"FALSE", u"TRUE", 1000, 100, u"TRUE", 0, 1, 2)},
        SettingsCase{"UtilThresholdWithoutDebug", 0, {{u"UtilThreshold", 40}, {u"LPOStartPState", 3}},
                     SettingsLines(u"FALSE", u"FALSE", u"TRUE", 1000, 40, u"TRUE", 3, 1, 2)},
        SettingsCase{"FlagsOnlyOneIsTrue", 1,
                     {{u"UseIndividualSampling", 1}, {u"UseCurrentPassiveSettings", 1}, {u"UseThermalInfluence", 2}},
                     SettingsLines(u"TRUE", u"TRUE", u"FALSE", 1000, 0, u"TRUE", 0, 1, 2)},
        SettingsCase{"IndividualSamplingAlone", 1, {{u"UseIndividualSampling", 1}},
                     SettingsLines(u"TRUE", u"FALSE", u"TRUE", 1000, 0, u"TRUE", 0, 1, 2)},
        SettingsCase{"FlagsIgnoredWithoutDebug", 0, {{u"UseIndividualSampling", 1}, {u"UseThermalInfluence", 0}},
                     SettingsLines(u"FALSE", u"FALSE", u"TRUE", 1000, 0, u"TRUE", 0, 1, 2)},
        SettingsCase{"NoOffliningModeDisablesLpo", 0, {{u"LPOTurboModeSetting", 3}, {u"LPONonTurboModeSetting", 0}},
                     SettingsLines(u"FALSE", u"FALSE", u"TRUE", 1000, 0, u"FALSE", 0, 0, 0)},
        SettingsCase{"OneOffliningModeKeepsLpo", 0, {{u"LPOTurboModeSetting", 0}, {u"LPONonTurboModeSetting", 1}},
                     SettingsLines(u"FALSE", u"FALSE", u"TRUE", 1000, 0, u"TRUE", 0, 0, 1)}),
    [](const ::testing::TestParamInfo<SettingsCase>& param) { return std::string(param.param.name); });

// The policy negotiates _OSC even when the platform publishes no supported-policy list (every
// built-in policy loads then, none of them asked to).
TEST_F(PassiveTest, OscNegotiatedWithoutASupportedPolicyList) {
    std::mutex mutex;
    std::vector<std::pair<bool, uint32_t>> calls;  // the Passive policy's UUID, capabilities
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 100, 50}});
    machine.acpi().remove("IDSP");
    machine.acpi().set("_OSC", os::AcpiValue::Method([&](const os::AcpiArguments& arguments) -> os::AcpiValue {
        if (arguments.size() < 4 || !std::holds_alternative<os::AcpiValue::Buffer>(arguments[0].value) ||
            !std::holds_alternative<os::AcpiValue::Buffer>(arguments[3].value)) {
            return os::AcpiFailure{STATUS_INVALID_PARAMETER};
        }
        const auto& uuid = std::get<os::AcpiValue::Buffer>(arguments[0].value);
        os::AcpiValue::Buffer buffer = std::get<os::AcpiValue::Buffer>(arguments[3].value);
        uint32_t words[2] = {};
        std::memcpy(words, buffer.data(), sizeof(words));
        {
            std::lock_guard lock(mutex);
            const bool passive =
                uuid.size() == sizeof(GUID) && std::memcmp(uuid.data(), &GUID_POLICY_PASSIVE, sizeof(GUID)) == 0;
            calls.emplace_back(passive, words[1]);
        }
        words[0] = 0;
        std::memcpy(buffer.data(), words, sizeof(words));
        return buffer;
    }));
    ASSERT_EQ(Boot(false), STATUS_SUCCESS);  // Create only
    ASSERT_NE(Instance(), nullptr);
    std::vector<uint32_t> passive;
    {
        std::lock_guard lock(mutex);
        for (const auto& [isPassive, capabilities] : calls) {
            if (isPassive) {
                passive.push_back(capabilities);
            }
        }
    }
    EXPECT_EQ(passive, (std::vector<uint32_t>{1}));
    Release();  // while the _OSC method's log still lives
}

// Creation: a table revision the policy does not know, or an ETRM it cannot read, fails Create
// and gives _OSC back; a missing _TRT leaves the policy with no table, every participant bound as
// neither target nor source.
TEST_F(PassiveTest, UnknownTrtRevisionFailsCreateAndWithdrawsOsc) {
    OscLog osc;
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}}, 2, &osc);
    // Boot still succeeds: a policy that cannot be created is left out and does not stop the
    // driver from starting.
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    EXPECT_EQ(Instance(), nullptr);
    // The 1 is the request made during creation and the 0 its withdrawal on the failure path, so
    // the firmware is not left believing that the policy is in control.
    EXPECT_EQ(osc.taken(), (std::vector<uint32_t>{1, 0}));
}

TEST_F(PassiveTest, UnreadableEtrmFailsCreateAndWithdrawsOsc) {
    OscLog osc;
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}}, 0, &osc);
    // Removed after the firmware is set up and before Boot, so that creation is what meets the
    // missing object.
    machine.acpi().remove("ETRM");
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    EXPECT_EQ(Instance(), nullptr);
    EXPECT_EQ(osc.taken(), (std::vector<uint32_t>{1, 0}));
}

TEST_F(PassiveTest, MissingTrtLeavesEveryParticipantOutOfControl) {
    PassiveFirmware(machine, {});
    machine.acpi().remove("_TRT");
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    ASSERT_NE(Instance(), nullptr);
    auto& cpu = Participant(PassiveProcessor());
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    // The log starts before the arrivals and is not emptied after them, so the empty result below
    // also proves that the processor was not set to full performance on arrival, as a source would
    // be.
    CallLog controls(machine, cpu, kControlRoutines);
    ASSERT_EQ(Arrive(cpu), STATUS_SUCCESS);
    ASSERT_EQ(Arrive(skin), STATUS_SUCCESS);
    Report(skin, kHot);
    // Four times the period of 5000 used by the other tests, enough for a throttle step to show if
    // one had been queued.
    machine.advance(20000);
    EXPECT_EQ(controls.take(), Lines{});
    ASSERT_NE(Instance()->participants[1], nullptr) << "tracked, as neither target nor source";
    EXPECT_EQ(Instance()->participants[1]->isTarget, 0);
}

// A new target is evaluated with every other target, in index order, but only its own setup and
// evaluation decide whether it is kept: a sensor that reads no temperature any more does not drop
// the newcomer (it is still evaluated, and fails on its own).
TEST_F(PassiveTest, ANewTargetIsNotDroppedForAnotherTargetsFailure) {
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 20}, {kProcessorPath, kChargerPath, 100, 20}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& cpu = Participant(PassiveProcessor());
    auto& charger = Participant(PassiveSensor(2, 3000, kPsv));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    ASSERT_EQ(Arrive(cpu), STATUS_SUCCESS);
    ASSERT_EQ(Arrive(charger), STATUS_SUCCESS);
    ASSERT_NE(Instance()->participants[1], nullptr);
    charger.setFailure(sim::Routine::GetTemperature, STATUS_DEVICE_NOT_READY);
    const size_t chargerReads = charger.count(sim::Routine::GetTemperature);
    ASSERT_EQ(Arrive(skin), STATUS_SUCCESS);
    ASSERT_NE(Instance()->participants[2], nullptr) << "the newcomer was forgotten for the charger's failure";
    EXPECT_EQ(Instance()->participants[2]->isTarget, 1);
    EXPECT_GT(charger.count(sim::Routine::GetTemperature), chargerReads) << "the charger was still evaluated";
    ASSERT_NE(Instance()->participants[1], nullptr) << "the charger stays a target";
}

// A participant that cannot take part is forgotten, with nothing of it left behind: one without an
// ETRM entry, a target whose setup fails (no _PSV, or every domain refuses the thresholds), and a
// source without power, performance or core control, which therefore holds up no priority level.
TEST_F(PassiveTest, ParticipantWithoutAnEtrmEntryIsForgotten) {
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& stranger = Participant(PassiveDevice(9, 4));  // no ETRM entry has uid 9
    EXPECT_EQ(Arrive(stranger), STATUS_SUCCESS);
    EXPECT_EQ(Instance()->participants[0], nullptr);
}

struct TargetSetupCase {
    const char* name;
    bool psv;
    bool thresholdsRefused;
};

class PassiveTargetSetup : public PassiveTest, public ::testing::WithParamInterface<TargetSetupCase> {};

TEST_P(PassiveTargetSetup, FailedSetupForgetsTheTarget) {
    const TargetSetupCase& c = GetParam();
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& device = Participant(PassiveDevice(1, 4));
    auto description = PassiveSensor(1, kHot, kPsv);
    if (!c.psv) {
        description.specificInfo.erase("_PSV");
    }
    auto& skin = Participant(description);
    if (c.thresholdsRefused) {
        skin.setFailure(sim::Routine::SetTemperatureThresholds, STATUS_DEVICE_BUSY);
    }
    CallLog controls(machine, device, kControlRoutines);
    ArriveAndForget(controls, {&device, &skin});
    EXPECT_EQ(Instance()->participants[1], nullptr);
    AdvanceTo(20000);
    EXPECT_EQ(controls.take(), Lines{});
}

INSTANTIATE_TEST_SUITE_P(Passive, PassiveTargetSetup,
                         ::testing::Values(TargetSetupCase{"WithoutPsv", false, false},
                                           TargetSetupCase{"ThresholdsRefused", true, true}),
                         [](const ::testing::TestParamInfo<TargetSetupCase>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(PassiveTest, SourceWithoutAControlIsForgottenAndHoldsUpNoLevel) {
    PassiveFirmware(machine, {{kChargerPath, kSkinPath, 3, 50}, {DevicePath(3), kSkinPath, 2, 50}}, 1);
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& charger = Participant(PassiveSensor(2, 3000, kPsv));  // named as a source, with nothing to throttle
    auto& device = Participant(PassiveDevice(3, 4));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, device, kControlRoutines);
    for (auto* participant : {&charger, &device, &skin}) {
        ASSERT_EQ(Arrive(*participant), STATUS_SUCCESS);
    }
    EXPECT_EQ(Instance()->participants[0], nullptr);
    controls.take();
    AdvanceTo(1000);
    Report(skin, kHot);
    EXPECT_EQ(controls.take(), (Lines{"1000 SetPerformanceControl d0 11"}));
}

// The new target's evaluation is the last thing its creation does: a hot newcomer whose only source
// refuses the step is not kept.
TEST_F(PassiveTest, HotNewTargetWhoseSourceRefusesTheStepIsNotKept) {
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& device = Participant(PassiveDevice(1, 4));
    auto& skin = Participant(PassiveSensor(1, kHot, kPsv));
    ASSERT_EQ(Arrive(device), STATUS_SUCCESS);
    device.setFailure(sim::Routine::SetPerformanceControl, STATUS_DEVICE_BUSY);
    ASSERT_EQ(Arrive(skin), STATUS_SUCCESS);
    EXPECT_EQ(Instance()->participants[1], nullptr);
}

// A participant that leaves takes its table entries with it: its targets' other sources are still
// throttled, and a participant that takes its index later inherits none of its sources.
TEST_F(PassiveTest, DepartedSourceLeavesTheTable) {
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 100, 50}, {DevicePath(2), kSkinPath, 50, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& first = Participant(PassiveDevice(1, 4));
    auto& second = Participant(PassiveDevice(2, 4));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog secondCalls(machine, second, kControlRoutines);
    for (auto* participant : {&first, &second, &skin}) {
        ASSERT_EQ(Arrive(*participant), STATUS_SUCCESS);
    }
    secondCalls.take();

    EXPECT_EQ(first.notify(ParticipantEvent::ParticipantAvailabilityChanged, kParticipantGoingAway), STATUS_SUCCESS);
    EXPECT_EQ(first.dereferenceManager(), STATUS_SUCCESS);
    machine.settle();
    AdvanceTo(1000);
    Report(skin, kHot);
    EXPECT_EQ(secondCalls.take(), (Lines{"1000 SetPerformanceControl d0 11"}));
}

TEST_F(PassiveTest, ParticipantAtADepartedTargetsIndexInheritsNoneOfItsSources) {
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 100, 50}, {DevicePath(2), kChargerPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& first = Participant(PassiveDevice(1, 4));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    auto& second = Participant(PassiveDevice(2, 4));
    auto& charger = Participant(PassiveSensor(2, 3000, kPsv));
    CallLog firstCalls(machine, first, kControlRoutines);
    CallLog secondCalls(machine, second, kControlRoutines);
    for (auto* participant : {&first, &skin, &second}) {
        ASSERT_EQ(Arrive(*participant), STATUS_SUCCESS);
    }
    EXPECT_EQ(skin.notify(ParticipantEvent::ParticipantAvailabilityChanged, kParticipantGoingAway), STATUS_SUCCESS);
    EXPECT_EQ(skin.dereferenceManager(), STATUS_SUCCESS);
    machine.settle();
    ASSERT_EQ(Arrive(charger), STATUS_SUCCESS);
    ASSERT_NE(Instance()->participants[1], nullptr) << "the charger took the skin's index";
    firstCalls.take();
    secondCalls.take();

    AdvanceTo(1000);
    Report(charger, kHot);
    EXPECT_EQ(secondCalls.take(), (Lines{"1000 SetPerformanceControl d0 11"}));
    EXPECT_EQ(firstCalls.take(), Lines{}) << "the skin's source is not the charger's";
}

// Disable stops the loop: a sampling notification that arrives afterwards takes no step. Enable
// takes it up again from the targets' temperatures.
TEST_F(PassiveTest, DisableStopsTheLoopAndEnableResumesIt) {
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& device = Participant(PassiveDevice(1, 8));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, device, kControlRoutines);
    ArriveAndForget(controls, {&device, &skin});

    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(2000);
    ASSERT_EQ(machine.exitD0(), STATUS_SUCCESS);
    machine.settle();
    AdvanceTo(20000);
    EXPECT_EQ(controls.take(), (Lines{"1000 SetPerformanceControl d0 11"}));
    ASSERT_EQ(machine.enterD0(), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(controls.take(), (Lines{"20000 SetPerformanceControl d0 12"}));
}

// Enable that cannot have _OSC granted again sets no thresholds and evaluates nothing.
TEST_F(PassiveTest, EnableStopsWhenOscIsRefused) {
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& device = Participant(PassiveDevice(1, 8));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog bands(machine, skin, kThresholdRoutines);
    ASSERT_EQ(Arrive(device), STATUS_SUCCESS);
    ASSERT_EQ(Arrive(skin), STATUS_SUCCESS);
    ASSERT_EQ(machine.exitD0(), STATUS_SUCCESS);
    machine.settle();
    bands.take();
    machine.acpi().set("_OSC", os::AcpiFailure{STATUS_NOT_FOUND});
    skin.setTemperature(0, kHot);
    ASSERT_EQ(machine.enterD0(), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(bands.take(), Lines{});
}

// The newcomer's own evaluation still decides: one that reads no temperature is not kept, and the
// firmware is sent no _DTI.
TEST_F(PassiveTest, ANewTargetThatReadsNoTemperatureIsNotKept) {
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 20}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& cpu = Participant(PassiveProcessor());
    auto description = PassiveSensor(1, 3000, kPsv);
    description.accepts = {"_DTI"};
    auto& skin = Participant(description);
    CallLog reports(machine, skin, {sim::Routine::SetSpecificInfo});
    skin.setFailure(sim::Routine::GetTemperature, STATUS_DEVICE_NOT_READY);
    ASSERT_EQ(Arrive(cpu), STATUS_SUCCESS);
    ASSERT_EQ(Arrive(skin), STATUS_SUCCESS);
    EXPECT_EQ(Instance()->participants[1], nullptr);
    EXPECT_EQ(reports.take(), Lines{});
}

// More bound entries for one target than a source list holds (possible only with duplicates):
// the list keeps the first 20 in table order and the rest are left out.
TEST_F(PassiveTest, SourceListKeepsTwentyEntries) {
    std::vector<plyra::testing::TrtRow> rows(24, plyra::testing::TrtRow{DevicePath(1), kSkinPath, 100, 50});
    PassiveFirmware(machine, rows);
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& device = Participant(PassiveDevice(1, 4));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, device, kControlRoutines);
    ArriveAndForget(controls, {&device, &skin});
    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(7000);
    EXPECT_EQ(controls.take(), (Lines{"1000 SetPerformanceControl d0 11", "6000 SetPerformanceControl d0 12"}))
        << "one step per period: the pair's pending notification covers every duplicate";
}

// Low resources while a source and a hot target arrive and the first sampling step runs: every
// allocation in turn fails, and the driver leaves nothing allocated once released.
struct SweepRun {
    // Allocations from the first arrival to the end of the sampling steps; those made while the
    // driver starts or is torn down are not counted.
    uint64_t allocations = 0;
    size_t powerLimits = 0;  // power limit requests the processor saw
    // The machine's report once the driver is unloaded; empty when nothing is left allocated.
    std::string leaks;
};

// Runs the whole life of a driver on a machine of its own, so that no run inherits memory or
// failures from the one before. The k-th allocation fails, counting from 1, and 0 makes none fail.
// The checks are EXPECT and not ASSERT because GoogleTest allows ASSERT only in functions that
// return void.
SweepRun ArriveHotWithFailure(uint64_t k) {
    SweepRun run;
    os::Machine machine;
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}});
    EXPECT_EQ(machine.loadDriver(DriverEntry), STATUS_SUCCESS);
    EXPECT_EQ(machine.addDevice(), STATUS_SUCCESS);
    EXPECT_EQ(machine.prepareHardware(), STATUS_SUCCESS);
    machine.enterD0();
    machine.settle();
    {
        sim::ParticipantDriver cpu(PassiveProcessor());
        // The sensor is hot from the start, so its arrival alone triggers the first throttle step
        // and no report is needed.
        sim::ParticipantDriver skin(PassiveSensor(1, kHot, kPsv));
        // Taken after start-up has settled, so that the difference computed below covers the
        // arrivals and sampling steps only.
        const uint64_t before = machine.pool().allocationCount();
        if (k != 0) {
            machine.pool().failNthAllocation(k);
        }
        // The result of an arrival is not checked, since it may rightly fail when the failing
        // allocation falls within it.
        sim::Arrive(machine, cpu);
        machine.settle();
        sim::Arrive(machine, skin);
        machine.settle();
        // Covers the step at 5000 that follows the one on arrival, so the timer path also runs
        // with the failure armed.
        machine.advance(6000);
        // A run that gave up early may never have reached its k-th allocation. Clearing the
        // failure keeps it from striking during teardown, which this sweep does not cover.
        machine.pool().clearFailures();
        run.allocations = machine.pool().allocationCount() - before;
        run.powerLimits = cpu.count(sim::Routine::SetPowerControl);
        // Teardown mirrors the start: leave D0, release the hardware, remove the device, unload.
        // The participants outlive all of it, as they are destroyed only at the end of the block.
        machine.exitD0();
        machine.releaseHardware();
        machine.removeDevice();
        machine.unloadDriver();
        machine.settle();
    }
    // Read outside the block, after the simulated participants are gone as well, so that only real
    // leftovers are reported.
    run.leaks = machine.leakReport();
    return run;
}

TEST(PassiveAllocationFailures, EveryAllocationOfAnArrivalMayFail) {
    const SweepRun clean = ArriveHotWithFailure(0);
    ASSERT_EQ(clean.leaks, "");
    // These two checks guard the sweep itself. If the arrivals failed to bind or no step ran, few
    // allocations would be made and the loop would pass without having tested much.
    ASSERT_GT(clean.allocations, 20u);
    ASSERT_EQ(clean.powerLimits, 3u) << "full performance, then two throttle steps";
    // The clean run sets the range: every allocation it made, the last included, gets one run in
    // which it fails. Only the leaks are checked, since how far the policy gets depends on which
    // allocation was refused.
    for (uint64_t k = 1; k <= clean.allocations; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(clean.allocations));
        EXPECT_EQ(ArriveHotWithFailure(k).leaks, "");
    }
}

}  // namespace
