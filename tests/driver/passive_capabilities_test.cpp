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
using plyra::testing::kHot;
using plyra::testing::kProcessorPath;
using plyra::testing::kPsv;
using plyra::testing::kSkinPath;
using plyra::testing::PassiveDevice;
using plyra::testing::PassiveFirmware;
using plyra::testing::PassiveProcessor;
using plyra::testing::PassiveSensor;
using plyra::testing::PassiveTest;
using Lines = std::vector<std::string>;

// Each test drops the calls made while the participants arrive, changes one capability through
// Change, then compares the whole control log. A log line reads time in milliseconds, routine,
// domain, value, so an empty list proves that the policy set nothing, and the time shows whether a
// call came from the change or from a throttling step.
class PassiveCapabilities : public PassiveTest {
protected:
    void Change(sim::ParticipantDriver& participant, ParticipantEvent::Type event,
                const std::function<void(sim::DomainDescription&)>& change, uint32_t domain = 0) {
        // The description changes before the report goes out, so that whoever reads the
        // capabilities in answer to the event finds the new values. The domain index must exist in
        // the participant's description.
        participant.update([&](sim::ParticipantDescription& d) { change(d.domains[domain]); });
        EXPECT_EQ(participant.notify(event), STATUS_SUCCESS);
        // A successful notify does not show that the policy has acted on the report; settling
        // first lets the caller compare the log straight after Change returns.
        machine.settle();
    }
};

TEST_F(PassiveCapabilities, UntouchedSourceGoesToItsNewUpperLimit) {
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    // The eight states have indexes 0 to 7 and appear in the log as 10 plus the index, so state 2
    // is logged as 12.
    auto& device = Participant(PassiveDevice(1, 8));
    CallLog controls(machine, device, kControlRoutines);
    ASSERT_EQ(Arrive(device), STATUS_SUCCESS);
    // Taking the log also empties it, so the calls made during arrival don't count in the next
    // comparison.
    controls.take();
    // The first limit is the fastest state allowed and the second the slowest. With no sensor
    // present nothing throttles the source, so it moves to index 2, the fast end of 2 to 5.
    Change(device, ParticipantEvent::PerformanceControlCapabilityChanged,
           [](sim::DomainDescription& d) { d.perfCaps = PerformanceControlCapabilities{2, 5}; });
    EXPECT_EQ(controls.take(), (Lines{"0 SetPerformanceControl d0 12"}));
    // Index 8 does not exist among eight states, so the pair is dropped whole: the valid 6 is not
    // applied either, which would have logged 16.
    Change(device, ParticipantEvent::PerformanceControlCapabilityChanged,
           [](sim::DomainDescription& d) { d.perfCaps = PerformanceControlCapabilities{6, 8}; });
    EXPECT_EQ(controls.take(), Lines{}) << "a lower limit past the states is not taken";
}

TEST_F(PassiveCapabilities, ThrottledSourceKeepsItsStateWithinNewLimits) {
    PassiveFirmware(machine, {{DevicePath(1), kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& device = Participant(PassiveDevice(1, 8));
    auto& skin = Participant(PassiveSensor(1, 3000, kPsv));
    CallLog controls(machine, device, kControlRoutines);
    ASSERT_EQ(Arrive(device), STATUS_SUCCESS);
    ASSERT_EQ(Arrive(skin), STATUS_SUCCESS);
    controls.take();
    // The hot report at 1000 brings a step at once and then one every 5000 ms: states 1, 2 and 3
    // at 1000, 6000 and 11000. Stopping at 12000 puts the capability change between two steps.
    AdvanceTo(1000);
    Report(skin, kHot);
    AdvanceTo(12000);
    EXPECT_EQ(controls.take(), (Lines{"1000 SetPerformanceControl d0 11", "6000 SetPerformanceControl d0 12",
                                      "11000 SetPerformanceControl d0 13"}));
    Change(device, ParticipantEvent::PerformanceControlCapabilityChanged,
           [](sim::DomainDescription& d) { d.perfCaps = PerformanceControlCapabilities{2, 5}; });
    EXPECT_EQ(controls.take(), Lines{}) << "state 3 lies within 2 to 5 and a target is throttling the source";
    AdvanceTo(13000);
    // State 3 is now faster than the new upper limit 4, so it is clamped to 4 at once. The clamp
    // does not restart the interval: the next step still comes at 16000, 5000 after the one at
    // 11000.
    Change(device, ParticipantEvent::PerformanceControlCapabilityChanged,
           [](sim::DomainDescription& d) { d.perfCaps = PerformanceControlCapabilities{4, 6}; });
    AdvanceTo(22000);
    EXPECT_EQ(controls.take(), (Lines{"13000 SetPerformanceControl d0 14", "16000 SetPerformanceControl d0 15",
                                      "21000 SetPerformanceControl d0 16"}))
        << "moved inside the new limits, then throttled on down to the new lower limit";
}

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
    controls.take();
    // States and limits are replaced in one update, so the limits 0 to 2 fit the three new states.
    // Index 3 is clamped to 2, and the value sent is the new set's 22, not the old set's 12.
    Change(device, ParticipantEvent::PerformanceControlsChanged, [](sim::DomainDescription& d) {
        d.perfSet = std::vector<sim::PerformanceState>{{20, 0, 900}, {21, 0, 700}, {22, 0, 500}};
        d.perfCaps = PerformanceControlCapabilities{0, 2};
    });
    EXPECT_EQ(controls.take(), (Lines{"12000 SetPerformanceControl d0 22"})) << "state 3 became the last, 2";
}

TEST_F(PassiveCapabilities, PowerLimitOfAnUntouchedSourceFollowsTheNewMaximum) {
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& cpu = Participant(PassiveProcessor());
    CallLog controls(machine, cpu, kControlRoutines);
    ASSERT_EQ(Arrive(cpu), STATUS_SUCCESS);
    controls.take();
    // The entry gives index 0 with a range of 8000 to 10000; the log shows index and limit as
    // 0:10000.
    Change(cpu, ParticipantEvent::PowerControlCapabilityChanged, [](sim::DomainDescription& d) {
        d.powerCaps = std::vector<PowerControlCapability>{{0, 8000, 10000, {0, 0}}};
    });
    EXPECT_EQ(controls.take(), (Lines{"0 SetPowerControl d0 0:10000"}));
    // Both entries carry a maximum of 9000, so a policy that took either one would log a new limit
    // here.
    Change(cpu, ParticipantEvent::PowerControlCapabilityChanged, [](sim::DomainDescription& d) {
        d.powerCaps = std::vector<PowerControlCapability>{{0, 8000, 9000, {0, 0}}, {1, 8000, 9000, {0, 0}}};
    });
    EXPECT_EQ(controls.take(), Lines{}) << "two limits where the record has one: the domain is skipped";
}

TEST_F(PassiveCapabilities, ActiveLogicalProcessorsClampedIntoNewLimits) {
    PassiveFirmware(machine, {{kProcessorPath, kSkinPath, 100, 50}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& cpu = Participant(PassiveProcessor());
    CallLog controls(machine, cpu, kControlRoutines);
    ASSERT_EQ(Arrive(cpu), STATUS_SUCCESS);
    controls.take();
    // Core control belongs to domain 1, hence the last argument. The pair holds the maximum first,
    // then the minimum.
    Change(
        cpu, ParticipantEvent::CoreControlCapabilityChanged,
        [](sim::DomainDescription& d) { d.coreCaps = std::array<uint32_t, 2>{9, 1}; }, 1);
    EXPECT_EQ(controls.take(), Lines{}) << "more than the domain's 8 logical processors";
    Change(
        cpu, ParticipantEvent::CoreControlCapabilityChanged,
        [](sim::DomainDescription& d) { d.coreCaps = std::array<uint32_t, 2>{4, 1}; }, 1);
    EXPECT_EQ(controls.take(), (Lines{"0 SetCoreControl d1 4/0"}));
    // The count stays at 4 although 6 are now allowed: a wider range does not raise it.
    Change(
        cpu, ParticipantEvent::CoreControlCapabilityChanged,
        [](sim::DomainDescription& d) { d.coreCaps = std::array<uint32_t, 2>{6, 2}; }, 1);
    EXPECT_EQ(controls.take(), Lines{}) << "4 lies within 2 to 6";
}

}  // namespace
