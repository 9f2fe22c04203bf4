// A report made for a participant that has since left reaches nobody, not even a participant that
// arrived later at the same address: a report names its participant by pointer and generation.
#include <gtest/gtest.h>

#include "driver/manager_interface.h"
#include "participants/participant_handle.h"
#include "participants/participant_registry.h"
#include "tests/driver/driver_harness.h"
#include "workitems/work_item.h"
#include "workitems/work_item_manager.h"

namespace {

using plyra::testing::DriverTest;
using plyra::testing::HotSensor;
using plyra::testing::SensorDescription;

class StaleReportTest : public DriverTest {
protected:
    // The report of a temperature crossing, made for the participant in slot 0 as Notify makes it,
    // but not yet submitted: the window between Notify's lookup and its submission.
    WorkItem* ReportForSlotZero() {
        ParticipantRegistry* registry = Context()->participantRegistry;
        ParticipantRegistryLock(registry);
        WorkItem* item = nullptr;
        EXPECT_EQ(PlyraCreateParticipantReport(Context(), ParticipantRegistryGetByIndex(registry, 0),
                                               ParticipantEvent::TempThresholdCrossed, 0, 0, &item),
                  STATUS_SUCCESS);
        ParticipantRegistryUnlock(registry);
        return item;
    }
};

// The pool does not reuse a freed address on demand, so the successor is stood in for: the
// participant in the slot is given a generation of its own, as a participant created at the
// departed one's address would be. The report, made for the one before, reaches nobody.
TEST_F(StaleReportTest, AReportForTheParticipantBeforeReachesNoneAtTheSameAddress) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& sensor = Participant(HotSensor(u"\\??\\PLYRA#SEN"));
    ASSERT_EQ(Arrive(sensor), STATUS_SUCCESS);
    WorkItem* report = ReportForSlotZero();
    ASSERT_NE(report, nullptr);
    ParticipantRegistry* registry = Context()->participantRegistry;
    ParticipantRegistryLock(registry);
    ::Participant* successor = ParticipantRegistryGetByIndex(registry, 0);
    successor->generation = kLastParticipantGeneration;  // one never drawn before
    ParticipantRegistryUnlock(registry);
    const size_t armedBefore = sensor.count(sim::Routine::SetTemperatureThresholds);

    ASSERT_EQ(WorkItemManagerSubmit(Context()->workItemManager, report, true), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(sensor.count(sim::Routine::SetTemperatureThresholds), armedBefore)
        << "the Critical policy armed thresholds for a report meant for the participant before";
}

TEST_F(StaleReportTest, AReportForAParticipantThatLeftReachesNobody) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& first = Participant(HotSensor(u"\\??\\PLYRA#FIRST"));
    ASSERT_EQ(Arrive(first), STATUS_SUCCESS);
    WorkItem* report = ReportForSlotZero();
    // It leaves before the report is queued (so its withdrawal misses it); another takes its slot.
    ASSERT_EQ(first.dereferenceManager(), STATUS_SUCCESS);
    machine.settle();
    auto& second = Participant(HotSensor(u"\\??\\PLYRA#SECOND"));
    ASSERT_EQ(Arrive(second), STATUS_SUCCESS);
    const size_t armedBefore = second.count(sim::Routine::SetTemperatureThresholds);
    ASSERT_EQ(WorkItemManagerSubmit(Context()->workItemManager, report, true), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(second.count(sim::Routine::SetTemperatureThresholds), armedBefore);
}

TEST_F(StaleReportTest, AReportForAParticipantStillPresentReachesIt) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& sensor = Participant(HotSensor(u"\\??\\PLYRA#SEN"));
    ASSERT_EQ(Arrive(sensor), STATUS_SUCCESS);
    const size_t armedBefore = sensor.count(sim::Routine::SetTemperatureThresholds);
    WorkItem* report = ReportForSlotZero();
    ASSERT_EQ(WorkItemManagerSubmit(Context()->workItemManager, report, true), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(sensor.count(sim::Routine::SetTemperatureThresholds), armedBefore + 1);
}

}  // namespace

namespace {

// A driver whose participant was removed with its interface still holds the handle it was given;
// its late report and its last dereference reach nobody, not the participant that took its slot.
TEST_F(StaleReportTest, AHandleOfAParticipantThatLeftReachesNobody) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& first = Participant(HotSensor(u"\\??\\PLYRA#FIRST"));
    ASSERT_EQ(Arrive(first), STATUS_SUCCESS);
    sim::Unplug(machine, first);  // its interface goes: the participant is removed, its driver keeps the handle
    machine.settle();
    auto& second = Participant(HotSensor(u"\\??\\PLYRA#SECOND"));
    ASSERT_EQ(Arrive(second), STATUS_SUCCESS);
    const size_t armedBefore = second.count(sim::Routine::SetTemperatureThresholds);

    EXPECT_EQ(first.notify(ParticipantEvent::TempThresholdCrossed), STATUS_UNSUCCESSFUL);
    machine.settle();
    EXPECT_EQ(second.count(sim::Routine::SetTemperatureThresholds), armedBefore)
        << "the departed driver's report reached the participant in its slot";
    EXPECT_EQ(first.dereferenceManager(), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(ParticipantRegistryGetCount(Context()->participantRegistry), 1u)
        << "the departed driver's last dereference removed the participant in its slot";
}

}  // namespace
