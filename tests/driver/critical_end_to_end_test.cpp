// The first complete thermal function, end to end: a sensor with _HOT and _CRT, the critical
// service started through device I/O control, the temperature rising, and the hibernate and then
// the shutdown event set once each.
#include <gtest/gtest.h>

#include "include/plyra/ioctl_codes.h"
#include "driver/wmi.h"
#include "policies/critical/critical_policy.h"
#include "tests/driver/driver_harness.h"

namespace {

using plyra::testing::DriverTest;
using plyra::testing::SensorDescription;

TEST_F(DriverTest, CriticalPolicySignalsHibernateThenShutdown) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto description = SensorDescription(u"\\??\\PLYRA#SEN1", 3000);
    description.specificInfo["_HOT"] = {3632};
    description.specificInfo["_CRT"] = {3732};
    auto& sensor = Participant(description);
    ASSERT_EQ(Arrive(sensor), STATUS_SUCCESS);

    auto started = Ioctl(IOCTL_PLYRA_CRITICAL_SERVICE_STARTED, {}, 0);
    EXPECT_EQ(started.status, STATUS_SUCCESS);
    const std::u16string hibernate = kCriticalHibernateEventName;
    const std::u16string shutdown = kCriticalShutdownEventName;
    EXPECT_EQ(machine.namedEventSetCount(hibernate), 0u);

    // The policy armed an alert at the lower trip point.
    bool armed = false;
    for (const auto& call : sensor.calls()) {
        if (call.routine == sim::Routine::SetTemperatureThresholds) {
            for (const auto& entry : call.entries) {
                armed = armed || (entry[0] == kThresholdUpper && entry[1] == 3632);
            }
        }
    }
    EXPECT_TRUE(armed) << "an upper threshold at _HOT was requested";

    sensor.setTemperature(0, 3632);
    EXPECT_EQ(sensor.notify(ParticipantEvent::TempThresholdCrossed), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(machine.namedEventSetCount(hibernate), 1u);
    EXPECT_EQ(machine.namedEventSetCount(shutdown), 0u);

    sensor.setTemperature(0, 3700);
    sensor.notify(ParticipantEvent::TempThresholdCrossed);
    machine.settle();
    EXPECT_EQ(machine.namedEventSetCount(hibernate), 1u) << "the hibernate latch holds until the reset";

    sensor.setTemperature(0, 3732);
    sensor.notify(ParticipantEvent::TempThresholdCrossed);
    machine.settle();
    EXPECT_EQ(machine.namedEventSetCount(shutdown), 1u);
    sensor.notify(ParticipantEvent::TempThresholdCrossed);
    machine.settle();
    EXPECT_EQ(machine.namedEventSetCount(shutdown), 1u);
    EXPECT_EQ(KeReadStateEvent(machine.namedEvent(shutdown)), 1);

    // The policy is visible through WMI with its status text.
    auto policies = machine.wmiQuery(GUID_WMI_POLICY_CLASS);
    ASSERT_FALSE(policies.empty());
    EXPECT_EQ(policies[0].status, STATUS_SUCCESS);
}

}  // namespace
