// A participant handle names one participant for its whole life. A driver that keeps the handle
// after its participant left, after the manager's device was removed or after a reboot reaches
// nobody with it: not a participant that arrived later, not a new device's registry, and nothing
// is read through it first (under the address sanitizer a read of the removed device's memory
// fails the test).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "participants/participant_registry.h"
#include "tests/driver/driver_harness.h"

namespace {

using plyra::testing::DriverTest;
using plyra::testing::HotSensor;
using plyra::testing::SensorDescription;

std::u16string Link(const std::u16string& stem, int n) {
    return u"\\??\\PLYRA#" + stem + std::u16string(1, static_cast<char16_t>(u'A' + n % 26)) +
           std::u16string(1, static_cast<char16_t>(u'A' + n / 26));
}

class ParticipantHandleTest : public DriverTest {
protected:
    // The manager interface as the driver obtained it, kept by the test after the driver is told
    // to forget it: what a careless driver still holds.
    ManagerInterface Kept(sim::ParticipantDriver& driver) {
        auto obtained = driver.managerInterface();
        EXPECT_TRUE(obtained.has_value());
        return obtained.value_or(ManagerInterface{});
    }

    // Every routine of the kept interface is refused, or names nobody, and the participant the
    // test watches is neither reached nor removed.
    void ExpectReachesNobody(const ManagerInterface& kept, sim::ParticipantDriver* watched, NTSTATUS dereferenceAnswer) {
        const size_t armedBefore = watched != nullptr ? watched->count(sim::Routine::SetTemperatureThresholds) : 0;
        const uint32_t countBefore = watched != nullptr ? ParticipantRegistryGetCount(Context()->participantRegistry) : 0;
        EXPECT_EQ(kept.reference(kept.context), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(kept.notify(kept.context, ParticipantEvent::TempThresholdCrossed, 0, 0), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(kept.notify(kept.context, ParticipantEvent::ParticipantAvailabilityChanged, kParticipantGoingAway, 0),
                  STATUS_UNSUCCESSFUL);
        EXPECT_EQ(kept.dereference(kept.context), dereferenceAnswer);
        machine.settle();
        if (watched != nullptr) {
            EXPECT_EQ(watched->count(sim::Routine::SetTemperatureThresholds), armedBefore)
                << "a kept handle's report reached the participant that came later";
            EXPECT_EQ(ParticipantRegistryGetCount(Context()->participantRegistry), countBefore)
                << "a kept handle's dereference removed the participant that came later";
        }
    }
};

TEST_F(ParticipantHandleTest, AHandleServesItsParticipantAndReferenceSaysSo) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& sensor = Participant(HotSensor(u"\\??\\PLYRA#SEN"));
    ASSERT_EQ(Arrive(sensor), STATUS_SUCCESS);
    const ManagerInterface kept = Kept(sensor);
    EXPECT_EQ(kept.reference(kept.context), STATUS_SUCCESS);
    const size_t armedBefore = sensor.count(sim::Routine::SetTemperatureThresholds);
    EXPECT_EQ(kept.notify(kept.context, ParticipantEvent::TempThresholdCrossed, 0, 0), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(sensor.count(sim::Routine::SetTemperatureThresholds), armedBefore + 1);
    // Values that were never a handle name nobody.
    for (PVOID stranger : {reinterpret_cast<PVOID>(Context()), reinterpret_cast<PVOID>(uintptr_t{1}),
                           reinterpret_cast<PVOID>(~uintptr_t{0})}) {
        EXPECT_EQ(kept.reference(stranger), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(kept.notify(stranger, ParticipantEvent::TempThresholdCrossed, 0, 0), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(kept.dereference(stranger), STATUS_SUCCESS);  // names no participant: nothing to do
    }
    EXPECT_EQ(ParticipantRegistryGetCount(Context()->participantRegistry), 1u);
}

// Handles used to be taken in turn from 64 cells: the 64th participant after the first got the
// first one's cell, and the first driver's handle reached it.
TEST_F(ParticipantHandleTest, AHandleKeptThroughManyArrivalsReachesNoNewcomer) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& first = Participant(HotSensor(u"\\??\\PLYRA#FIRST"));
    ASSERT_EQ(Arrive(first), STATUS_SUCCESS);
    const ManagerInterface kept = Kept(first);
    ASSERT_EQ(first.dereferenceManager(), STATUS_SUCCESS);
    machine.settle();
    for (int n = 0; n < 63; ++n) {
        auto& passing = Participant(SensorDescription(Link(u"PASS", n)));
        ASSERT_EQ(Arrive(passing), STATUS_SUCCESS);
        ASSERT_EQ(passing.dereferenceManager(), STATUS_SUCCESS);
        machine.settle();
    }
    auto& newcomer = Participant(HotSensor(u"\\??\\PLYRA#NEWCOMER"));
    ASSERT_EQ(Arrive(newcomer), STATUS_SUCCESS);
    ASSERT_EQ(ParticipantRegistryGetCount(Context()->participantRegistry), 1u);
    ExpectReachesNobody(kept, &newcomer, STATUS_SUCCESS);
}

TEST_F(ParticipantHandleTest, AHandleKeptAfterTheDeviceWasRemovedIsRefused) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& sensor = Participant(HotSensor(u"\\??\\PLYRA#SEN"));
    ASSERT_EQ(Arrive(sensor), STATUS_SUCCESS);
    const ManagerInterface kept = Kept(sensor);
    machine.releaseHardware();
    // Teardown has begun and ended: the device still exists, its doors are closed.
    ExpectReachesNobody(kept, nullptr, STATUS_UNSUCCESSFUL);
    machine.removeDevice();
    // The device's memory is gone: nothing may be read through the handle.
    ExpectReachesNobody(kept, nullptr, STATUS_UNSUCCESSFUL);
    machine.unloadDriver();
    ExpectReachesNobody(kept, nullptr, STATUS_UNSUCCESSFUL);
}

// A reboot unloads the driver and loads it again: the new device's first participant takes slot
// 0 as the first boot's did, and the first boot's handle must not name it.
TEST_F(ParticipantHandleTest, AHandleOfAnEarlierBootReachesNobodyAfterTheReboot) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& before = Participant(HotSensor(u"\\??\\PLYRA#BEFORE"));
    ASSERT_EQ(Arrive(before), STATUS_SUCCESS);
    const ManagerInterface kept = Kept(before);
    sim::Unplug(machine, before);
    Release();
    EXPECT_EQ(machine.leakReport(), "");

    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& after = Participant(HotSensor(u"\\??\\PLYRA#AFTER"));
    ASSERT_EQ(Arrive(after), STATUS_SUCCESS);
    ASSERT_EQ(ParticipantRegistryGetIndex(Context()->participantRegistry,
                                          ParticipantRegistryGetByIndex(Context()->participantRegistry, 0)),
              0u);
    ExpectReachesNobody(kept, &after, STATUS_SUCCESS);
}

}  // namespace
