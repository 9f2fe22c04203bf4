// The Passive policy keeps its source records in step with the capabilities the participants
// report: changed power, performance and core control limits clamp what the policy set, and a
// source no target has touched goes back to full performance within its new limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/driver/passive_platform.h"

namespace {

using plyra::testing::CallLog;
using plyra::testing::DevicePath;
using plyra::testing::kControlRoutines;
using plyra::testing::kCool;
using plyra::testing::kHot;
using plyra::testing::kProcessorPath;
using plyra::testing::kPsv;
using plyra::testing::kSkinPath;
using plyra::testing::PassiveDevice;
using plyra::testing::PassiveFirmware;
using plyra::testing::PassiveProcessor;
using plyra::testing::PassiveSensor;
using plyra::testing::PassiveTest;
using plyra::testing::ProcessorShape;
using Lines = std::vector<std::string>;

// Gives the tests one way to play a driver whose capabilities change while the policy is running.
// The tests compare whole call lists, so a control call that should not have been made fails them
// just as a missing one does.
class PassiveCapabilities : public PassiveTest {
protected:
    // The change edits one entry of the description's domains, the first unless an index is given.
    // The report itself carries no domain, only the event.
    void Change(sim::ParticipantDriver& participant, ParticipantEvent::Type event,
                const std::function<void(sim::DomainDescription&)>& change, uint32_t domain = 0) {
        // The description has to change before the report goes out, because the report says only
        // that something changed and the new values are read from the participant.
        participant.update([&](sim::ParticipantDescription& d) { change(d.domains[domain]); });
        EXPECT_EQ(participant.notify(event), STATUS_SUCCESS);
        // Lets the work queued by the report finish, so the caller can read the log straight away.
        // The clock stays where it was, which is why the calls a change causes carry the time of
        // the last AdvanceTo, or 0 if there was none.
        machine.settle();
    }
};

// No temperature sensor arrives here, so no target ever throttles the source and each logged call
// comes from the capability change alone.
TEST_F(PassiveCapabilities, UntouchedSourceGoesToItsNewUpperLimit) {
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& device = Participant(PassiveDevice(1, 8));
    CallLog controls(machine, device, kControlRoutines);
    ASSERT_EQ(Arrive(device), STATUS_SUCCESS);
    // The log was attached before the arrival, so the calls made while arriving are dropped here
    // to leave only those of the changes below.
    controls.take();
    Change(device, ParticipantEvent::PerformanceControlCapabilityChanged,
           [](sim::DomainDescription& d) { d.perfCaps = PerformanceControlCapabilities{2, 5}; });
    // An entry reads time, routine, domain and argument. State i of this device has control value
    // 10 + i, and the first limit is the upper one, so limits 2 to 5 move the untouched source to
    // state 2, sent as 12.
    EXPECT_EQ(controls.take(), (Lines{"0 SetPerformanceControl d0 12"}));
    Change(device, ParticipantEvent::PerformanceControlCapabilityChanged,
           [](sim::DomainDescription& d) { d.perfCaps = PerformanceControlCapabilities{6, 8}; });
    // The 8 states are numbered 0 to 7, so a lower limit of 8 names none of them. The pair is
    // refused as a whole: had the upper limit 6 been taken by itself, a call with 16 would appear.
    EXPECT_EQ(controls.take(), Lines{}) << "a lower limit past the states is not taken";
}

// Covers both outcomes for a source in a target's hands: a state inside the new limits is left
// alone, and one outside moves only as far as the nearer limit.
TEST_F(PassiveCapabilities, ThrottledSourceKeepsItsStateWithinNewLimits) {
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& device = Participant(PassiveDevice(1, 8));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, device, kControlRoutines);
    ArriveAndForget(controls, {&device, &skin});
    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(12000);
    // One state per step, 5000 apart: states 1, 2 and 3. The source therefore stands at state 3
    // when the limits change.
    EXPECT_EQ(controls.take(), (Lines{"1000 SetPerformanceControl d0 11", "6000 SetPerformanceControl d0 12",
                                      "11000 SetPerformanceControl d0 13"}));
    Change(device, ParticipantEvent::PerformanceControlCapabilityChanged,
           [](sim::DomainDescription& d) { d.perfCaps = PerformanceControlCapabilities{2, 5}; });
    // An untouched source would have gone up to state 2 here, as in the test before.
    EXPECT_EQ(controls.take(), Lines{}) << "state 3 lies within 2 to 5 and a target is throttling the source";
    // Moves the clock so that the call made by the next change is stamped 13000 and can be told
    // from anything done at 12000.
    AdvanceTo(13000);
    Change(device, ParticipantEvent::PerformanceControlCapabilityChanged,
           [](sim::DomainDescription& d) { d.perfCaps = PerformanceControlCapabilities{4, 6}; });
    AdvanceTo(22000);
    // State 3 lies above the new upper limit 4, so it is moved to 4 at once (14). The clamp does
    // not restart the period: the next step comes at 16000, which is 5000 after the step at 11000,
    // not after the clamp at 13000.
    EXPECT_EQ(controls.take(), (Lines{"13000 SetPerformanceControl d0 14", "16000 SetPerformanceControl d0 15",
                                      "21000 SetPerformanceControl d0 16"}))
        << "moved inside the new limits, then throttled on down to the new lower limit";
}

// Here the set itself shrinks under a throttled source, so the state index it holds no longer
// exists in the new set.
TEST_F(PassiveCapabilities, NewPerformanceSetClampsTheState) {
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& device = Participant(PassiveDevice(1, 5));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, device, kControlRoutines);
    ASSERT_EQ(Arrive(device), STATUS_SUCCESS);
    ASSERT_EQ(Arrive(skin), STATUS_SUCCESS);
    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(12000);
    // Drops the steps at 1000, 6000 and 11000, which brought the source to state 3 of 0 to 4.
    controls.take();
    // Set and limits change in one update before the single report, so they are never seen out of
    // step. The control values start at 20 so that a value taken from the old set would show in
    // the log.
    Change(device, ParticipantEvent::PerformanceControlsChanged, [](sim::DomainDescription& d) {
        d.perfSet = std::vector<sim::PerformanceState>{{20, 0, 900}, {21, 0, 700}, {22, 0, 500}};
        d.perfCaps = PerformanceControlCapabilities{0, 2};
    });
    EXPECT_EQ(controls.take(), (Lines{"12000 SetPerformanceControl d0 22"})) << "state 3 became the last, 2";
}

// The power counterpart of the untouched performance source: with no target holding it, the limit
// goes to the new maximum at once.
TEST_F(PassiveCapabilities, PowerLimitOfAnUntouchedSourceFollowsTheNewMaximum) {
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& cpu = Participant(PassiveProcessor());
    CallLog controls(machine, cpu, kControlRoutines);
    ASSERT_EQ(Arrive(cpu), STATUS_SUCCESS);
    controls.take();
    Change(cpu, ParticipantEvent::PowerControlCapabilityChanged, [](sim::DomainDescription& d) {
        d.powerCaps = std::vector<PowerControlCapability>{{0, 8000, 10000, {0, 0}}};
    });
    // The argument of a power call is the limit's index and its value, so this is limit 0 set to
    // the new maximum 10000.
    EXPECT_EQ(controls.take(), (Lines{"0 SetPowerControl d0 0:10000"}));
    Change(cpu, ParticipantEvent::PowerControlCapabilityChanged, [](sim::DomainDescription& d) {
        d.powerCaps = std::vector<PowerControlCapability>{{0, 8000, 9000, {0, 0}}, {1, 8000, 9000, {0, 0}}};
    });
    // The count has to match the one recorded. Had the first entry been used regardless, a call
    // with 0:9000 would follow.
    EXPECT_EQ(controls.take(), Lines{}) << "two limits where the record has one: the domain is skipped";
}

// A power limit follows a new maximum only while no target has the source in hand: a source being
// released keeps its limit within the new capabilities; once it is fully given back (and a later
// evaluation of its cool target leaves it alone) it takes the new maximum.
TEST_F(PassiveCapabilities, PowerLimitFollowsANewMaximumOnceTheSourceIsGivenBack) {
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& cpu = Participant(PassiveProcessor());
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, cpu, kControlRoutines);
    ArriveAndForget(controls, {&cpu, &skin});

    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(7000);
    Report(skin, kCool);  // the release starts at 11000
    AdvanceTo(12000);
    Change(cpu, ParticipantEvent::PowerControlCapabilityChanged, [](sim::DomainDescription& d) {
        d.powerCaps = std::vector<PowerControlCapability>{{0, 8000, 12000, {0, 0}}};
    });
    // Leaves time for the release to finish: 11000 at 16000, then 12000 at 21000, where the
    // logical processors come back too.
    AdvanceTo(22000);
    // Makes the cool target evaluate the source once more after the release is complete. It must
    // not take the source in hand again, or the maximum set at 23000 would not be followed.
    Report(skin, kCool - 10);
    AdvanceTo(23000);
    Change(cpu, ParticipantEvent::PowerControlCapabilityChanged, [](sim::DomainDescription& d) {
        d.powerCaps = std::vector<PowerControlCapability>{{0, 8000, 13000, {0, 0}}};
    });
    // Nothing is stamped 12000: the limit stood at 10000, inside 8000 to 12000, and was still
    // being released. The same kind of change at 23000 is answered at once with 13000, because by
    // then the source is given back.
    EXPECT_EQ(controls.take(), (Lines{"1000 SetPowerControl d0 0:10000", "1000 SetCoreControl d1 4/1",
                                      "6000 SetPowerControl d0 0:9000", "11000 SetPowerControl d0 0:10000",
                                      "16000 SetPowerControl d0 0:11000", "21000 SetPowerControl d0 0:12000",
                                      "21000 SetCoreControl d1 8/0", "23000 SetPowerControl d0 0:13000"}));
}

// A capability change that leaves the CPU at its upper limit while the graphics domain is throttled
// does not make both take a step together: that is for a pair that is fully released.
TEST_F(PassiveCapabilities, CpuAtItsNewUpperLimitDoesNotStepWithGraphics) {
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    ProcessorShape shape;
    // With equal bounds the power limit has no room to step, so no SetPowerControl appears and the
    // throttling falls to the performance states of d1 and d2.
    shape.maximumMw = shape.minimumMw;
    shape.throttleStates = 0;
    shape.graphicsStates = 4;
    auto& cpu = Participant(PassiveProcessor(shape));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, cpu, kControlRoutines);
    ArriveAndForget(controls, {&cpu, &skin});

    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(3000);
    // The CPU domain d1 already stands at state 1 (101), which now becomes its upper limit. Its
    // state does not change, so no call is logged at 3000.
    Change(
        cpu, ParticipantEvent::PerformanceControlCapabilityChanged,
        [](sim::DomainDescription& d) { d.perfCaps = PerformanceControlCapabilities{1, 5}; }, 1);
    AdvanceTo(7000);
    // At 1000 the pair is fully released and both take a step, to 101 and 201. At 6000 only
    // graphics goes on, to 202. If being at the upper limit were mistaken for being released, d1
    // would step to 102 as well.
    EXPECT_EQ(controls.take(), (Lines{"1000 SetPerformanceControl d1 101", "1000 SetPerformanceControl d2 201",
                                      "1000 SetCoreControl d1 4/2", "6000 SetPerformanceControl d2 202"}));
}

// A throttled source whose new capabilities put its limit out of range is clamped, and the next
// step starts from the clamped limit.
TEST_F(PassiveCapabilities, ThrottledPowerLimitClampedAndSteppedOnFromThere) {
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& cpu = Participant(PassiveProcessor());
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, cpu, kControlRoutines);
    ArriveAndForget(controls, {&cpu, &skin});

    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(7000);
    Change(cpu, ParticipantEvent::PowerControlCapabilityChanged, [](sim::DomainDescription& d) {
        // The limit stands at 9000 since the step at 6000, just above the new maximum of 8800,
        // while the minimum of 7000 leaves room for one more full step.
        d.powerCaps = std::vector<PowerControlCapability>{{0, 7000, 8800, {0, 0}}};
    });
    AdvanceTo(12000);
    // The step of 1000 is taken from the clamped value: 8800 becomes 7800, where stepping from the
    // old 9000 would give 8000. It comes at 11000, one period after the step at 6000, so the clamp
    // at 7000 did not delay it.
    EXPECT_EQ(controls.take(), (Lines{"1000 SetPowerControl d0 0:10000", "1000 SetCoreControl d1 4/1",
                                      "6000 SetPowerControl d0 0:9000", "7000 SetPowerControl d0 0:8800",
                                      "11000 SetPowerControl d0 0:7800"}));
}

// New performance limits are taken at once: a source throttled as far as it could go is evaluated
// again and stepped on to its new lower limit.
TEST_F(PassiveCapabilities, FullyThrottledSourceSteppedOnToItsNewLowerLimit) {
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto description = PassiveDevice(1, 8);
    // Set before the participant is created, so the source arrives with only state 1 to be
    // throttled to and the first hot report uses up its range.
    description.domains[0].perfCaps = PerformanceControlCapabilities{0, 1};
    auto& device = Participant(description);
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, device, kControlRoutines);
    ArriveAndForget(controls, {&device, &skin});

    AdvanceTo(1000);
    Report(skin, kHot);  // to its lower limit at once: nothing is queued
    AdvanceTo(10000);
    Change(device, ParticipantEvent::PerformanceControlCapabilityChanged,
           [](sim::DomainDescription& d) { d.perfCaps = PerformanceControlCapabilities{0, 3}; });
    // Runs past 20000, when a further step would be due, to show that the source stops at its new
    // lower limit, state 3.
    AdvanceTo(22000);
    // The step at 10000 comes from the capability change alone, since no new temperature is
    // reported. More than a period has passed since 1000, so it is taken at once and the next
    // follows 5000 later.
    EXPECT_EQ(controls.take(), (Lines{"1000 SetPerformanceControl d0 11", "10000 SetPerformanceControl d0 12",
                                      "15000 SetPerformanceControl d0 13"}));
}

// A performance set that grows is taken with its limits: the throttled source goes on into the new
// states.
TEST_F(PassiveCapabilities, GrownPerformanceSetTakenWithItsLimits) {
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& device = Participant(PassiveDevice(1, 3));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, device, kControlRoutines);
    ArriveAndForget(controls, {&device, &skin});

    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(7000);  // at 6000 the last state: nothing is queued
    // The new states are appended, so states 0 to 2 keep their index and control value and the
    // source's state 2 still means 12. The additions are states 3 to 5 with control values 13 to
    // 15, and the lower limit moves to 5 in the same update.
    Change(device, ParticipantEvent::PerformanceControlsChanged, [](sim::DomainDescription& d) {
        for (uint32_t i = 3; i < 6; ++i) {
            d.perfSet->push_back(sim::PerformanceState{10 + i, 0, 1000 - 100 * i});
        }
        d.perfCaps = PerformanceControlCapabilities{0, 5};
    });
    Report(skin, kHot + 10);  // one period after the last change
    AdvanceTo(12000);
    // Neither the change nor the hotter report at 7000 brings a step forward, as only 1000 has
    // passed since the step at 6000. State 3, the first of the added ones, is reached at 11000.
    EXPECT_EQ(controls.take(), (Lines{"1000 SetPerformanceControl d0 11", "6000 SetPerformanceControl d0 12",
                                      "11000 SetPerformanceControl d0 13"}));
}

// The core limits are written maximum first, then minimum. The two refused pairs come first, while
// all 8 logical processors are active, so taking either maximum of 4 or less by mistake would show
// as a call.
TEST_F(PassiveCapabilities, ActiveLogicalProcessorsClampedIntoNewLimits) {
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& cpu = Participant(PassiveProcessor());
    CallLog controls(machine, cpu, kControlRoutines);
    ASSERT_EQ(Arrive(cpu), STATUS_SUCCESS);
    controls.take();
    Change(
        cpu, ParticipantEvent::CoreControlCapabilityChanged,
        [](sim::DomainDescription& d) { d.coreCaps = std::array<uint32_t, 2>{9, 1}; }, 1);
    EXPECT_EQ(controls.take(), Lines{}) << "more than the domain's 8 logical processors";
    Change(
        cpu, ParticipantEvent::CoreControlCapabilityChanged,
        [](sim::DomainDescription& d) { d.coreCaps = std::array<uint32_t, 2>{2, 4}; }, 1);
    EXPECT_EQ(controls.take(), Lines{}) << "a minimum above the maximum";
    Change(
        cpu, ParticipantEvent::CoreControlCapabilityChanged,
        [](sim::DomainDescription& d) { d.coreCaps = std::array<uint32_t, 2>{4, 1}; }, 1);
    // The argument is the number of active logical processors and the offlining mode. The 8 are
    // cut to the new maximum 4, and the mode stays 0 because no target is offlining any.
    EXPECT_EQ(controls.take(), (Lines{"0 SetCoreControl d1 4/0"}));
    Change(
        cpu, ParticipantEvent::CoreControlCapabilityChanged,
        [](sim::DomainDescription& d) { d.coreCaps = std::array<uint32_t, 2>{6, 2}; }, 1);
    // Unlike a performance state or a power limit, the active count of an untouched source is not
    // raised to a higher maximum: it stays at 4 although 6 are now allowed.
    EXPECT_EQ(controls.take(), Lines{}) << "4 lies within 2 to 6";
}

// The new limits are those of the offlining that follows, and a clamp keeps the offlining mode in
// force.
TEST_F(PassiveCapabilities, NewCoreLimitsServeTheOffliningThatFollows) {
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& cpu = Participant(PassiveProcessor());
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, cpu, kControlRoutines);
    ArriveAndForget(controls, {&cpu, &skin});
    Change(
        cpu, ParticipantEvent::CoreControlCapabilityChanged,
        [](sim::DomainDescription& d) { d.coreCaps = std::array<uint32_t, 2>{6, 1}; }, 1);
    // Read before the sensor reports, so this clamp from 8 to 6 is kept apart from the offlining
    // below.
    EXPECT_EQ(controls.take(), (Lines{"0 SetCoreControl d1 6/0"}));

    AdvanceTo(1000);
    Report(skin, kHot);
    // Offlining goes to half of the new maximum: 3 of 6, where the tests with the full 8 show 4.
    EXPECT_EQ(controls.take(), (Lines{"1000 SetPowerControl d0 0:10000", "1000 SetCoreControl d1 3/1"}));
    // Now the minimum rises above the 3 that are active, so the clamp has to bring one back while
    // the target is still hot.
    Change(
        cpu, ParticipantEvent::CoreControlCapabilityChanged,
        [](sim::DomainDescription& d) { d.coreCaps = std::array<uint32_t, 2>{6, 4}; }, 1);
    // The count goes from 3 up to the minimum 4 and the mode stays 1. A 4/0 here would mean that
    // the clamp had ended the offlining.
    EXPECT_EQ(controls.take(), (Lines{"1000 SetCoreControl d1 4/1"}));
}

}  // namespace
