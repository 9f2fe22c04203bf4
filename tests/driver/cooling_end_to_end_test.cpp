// The Cooling policy through the real driver on the Machine: the power source and the two power
// settings reaching every tracked participant as _SCP, refused and repeated settings, a Machine
// without the power-setting routines, and the callbacks firing from other threads while
// participants come and go and the driver tears down.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "os/power.h"
#include "policies/cooling/cooling_policy.h"
#include "sim/participant_bus.h"
#include "tests/driver/driver_harness.h"
#include "tests/driver/thermal_test_support.h"

namespace plyra::testing {
namespace {

using sim::Routine;
using Values = std::vector<std::vector<uint32_t>>;

// Gives a sensor that the policy tracks. Sensors used side by side need different links and unique
// ids, which is why both are parameters.
sim::ParticipantDescription ScpSensor(const std::u16string& link, uint32_t uniqueId = 1) {
    auto description = SensorDescription(link, 3100);
    description.identity = sim::Identity::acpi("VXL0003", uniqueId);
    // Without this entry the sensor refuses _SCP, and the policy drops it at arrival.
    description.accepts.insert("_SCP");
    return description;
}

// The _SCP values (mode, acoustic limit, power limit) a participant was sent, in order.
Values ScpSent(const sim::ParticipantDriver& driver) {
    Values sent;
    // The same routine carries other named values too, so the calls are filtered by name. Refused
    // calls are included.
    for (const auto& call : CallsOf(driver, Routine::SetSpecificInfo)) {
        if (call.name == "_SCP") {
            sent.push_back(call.values);
        }
    }
    return sent;
}

void ChangeSetting(os::Machine& machine, const GUID& setting, uint32_t value, ULONG size = 4) {
    // The buffer is larger than the value, so a size of 2 passes a cut value and 8 passes the
    // value followed by zero bytes. A size above 8 would read past the buffer.
    uint8_t bytes[8] = {};
    std::memcpy(bytes, &value, sizeof(value));
    machine.changePowerSetting(setting, bytes, size);
}

class CoolingEndToEnd : public DriverTest {
protected:
    // The system version and the presence of the power-setting routines have to be fixed before
    // the machine is built, so derived fixtures hand them in here.
    explicit CoolingEndToEnd(os::MachineConfig config = {}) : DriverTest(std::move(config)) {}
    // The text is empty when the policy was not created, which the test without the routines
    // relies on.
    std::string Status() { return Narrow(PolicyStatusText(machine, kCoolingPolicyName)); }
};

TEST_F(CoolingEndToEnd, PowerSourceAndLimitsReachEveryTrackedParticipant) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    EXPECT_EQ(Status(), "Cooling policy settings Mode[0] AcousticLimit[1] PowerLimit[1]");
    auto& first = Participant(ScpSensor(u"\\??\\PLYRA#SEN1", 1));
    auto twoDomains = ScpSensor(u"\\??\\PLYRA#SEN2", 2);
    twoDomains.domains.push_back(twoDomains.domains[0]);
    // The copied domain gets a handle of its own, so the participant has two distinct domains that
    // take thresholds.
    twoDomains.domains[1].handle = 7;
    auto& second = Participant(twoDomains);
    auto& fan = Participant(FanDescription(u"\\??\\PLYRA#FAN0", {10, 20, 30}, false));
    ASSERT_EQ(Arrive(first), STATUS_SUCCESS);
    ASSERT_EQ(Arrive(second), STATUS_SUCCESS);
    Arrive(fan);
    // Once when it is created, once when it reports that it is available.
    EXPECT_EQ(ScpSent(first), (Values{{0, 1, 1}, {0, 1, 1}}));
    // Two domains, each sent the values at creation and again on availability: 2 × 2 = 4.
    EXPECT_EQ(ScpSent(second), (Values(4, {0, 1, 1}))) << "every domain that takes thresholds";
    // The fan's record is left alone, so the check on it covers its arrival too.
    first.clearCalls();
    second.clearCalls();
    EXPECT_TRUE(ScpSent(fan).empty()) << "a participant without thresholds is not tracked";

    machine.reportPowerSource(false);
    // Each change is settled before the next one, so it gets its own entry and the lists can be
    // compared step by step.
    machine.settle();
    EXPECT_EQ(ScpSent(first), (Values{{1, 1, 1}})) << "on battery";
    EXPECT_EQ(ScpSent(second).back(), (std::vector<uint32_t>{1, 1, 1}));
    machine.reportPowerSource(true);
    machine.settle();
    EXPECT_EQ(ScpSent(first).back(), (std::vector<uint32_t>{0, 1, 1})) << "on AC again";

    ChangeSetting(machine, GUID_COOLING_ACOUSTIC_LIMIT_SETTING, 3);
    machine.settle();
    ChangeSetting(machine, GUID_COOLING_POWER_LIMIT_SETTING, 25);
    machine.settle();
    EXPECT_EQ(ScpSent(first), (Values{{1, 1, 1}, {0, 1, 1}, {0, 3, 1}, {0, 3, 25}}));
    // Four changes, each sent to both domains: 4 × 2 = 8.
    EXPECT_EQ(ScpSent(second).size(), 8u);
    EXPECT_EQ(Status(), "Cooling policy settings Mode[0] AcousticLimit[3] PowerLimit[25]");
}

// Only the AC-status report of "\\Callback\\PowerState" sets the mode; the system's other
// notifications through it change nothing.
TEST_F(CoolingEndToEnd, OtherPowerStateNotificationsLeaveTheModeAlone) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& sensor = Participant(ScpSensor(u"\\??\\PLYRA#SEN1"));
    Arrive(sensor);
    sensor.clearCalls();
    // The argument 0 would mean battery power in an AC-status report. A policy that ignored the
    // kind of notification would switch to mode 1 here.
    machine.notifyPowerState(PO_CB_SYSTEM_STATE_LOCK, 0);
    machine.notifyPowerState(PO_CB_SYSTEM_POWER_POLICY, 0);
    machine.settle();
    EXPECT_TRUE(ScpSent(sensor).empty());
    EXPECT_EQ(Status(), "Cooling policy settings Mode[0] AcousticLimit[1] PowerLimit[1]");
    machine.notifyPowerState(PO_CB_AC_STATUS, 0);
    machine.settle();
    EXPECT_EQ(ScpSent(sensor), (Values{{1, 1, 1}}));
    // The opposite check: read as an AC status, the argument 1 would bring the mode back to 0, but
    // it stays at 1.
    machine.notifyPowerState(PO_CB_SYSTEM_STATE_LOCK, 1);
    machine.settle();
    EXPECT_EQ(Status(), "Cooling policy settings Mode[1] AcousticLimit[1] PowerLimit[1]");
}

// A participant that went away hears nothing until it is available again, and then the values in
// force.
TEST_F(CoolingEndToEnd, AParticipantThatWentAwayIsSentTheValuesWhenItIsBack) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& sensor = Participant(ScpSensor(u"\\??\\PLYRA#SEN1"));
    Arrive(sensor);
    EXPECT_EQ(sensor.notify(ParticipantEvent::ParticipantAvailabilityChanged, kParticipantGoingAway), STATUS_SUCCESS);
    machine.settle();
    // Drops the sends from the arrival, so the single entry at the end belongs to the return and
    // carries the mode that changed in the meantime.
    sensor.clearCalls();
    machine.reportPowerSource(false);
    machine.settle();
    EXPECT_TRUE(ScpSent(sensor).empty());
    EXPECT_EQ(sensor.notify(ParticipantEvent::ParticipantAvailabilityChanged, kParticipantAvailable), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(ScpSent(sensor), (Values{{1, 1, 1}}));
}

TEST_F(CoolingEndToEnd, WrongSizeRefusedAndTheSameValueAgainQueuesNothing) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& sensor = Participant(ScpSensor(u"\\??\\PLYRA#SEN1"));
    Arrive(sensor);
    sensor.clearCalls();
    // The two bytes passed do contain the 9, so the refusal rests on the size and not on the
    // value.
    ChangeSetting(machine, GUID_COOLING_POWER_LIMIT_SETTING, 9, 2);
    machine.settle();
    EXPECT_TRUE(ScpSent(sensor).empty()) << "a 2-byte value is refused";
    EXPECT_EQ(Status(), "Cooling policy settings Mode[0] AcousticLimit[1] PowerLimit[1]") << "and stored nowhere";

    ChangeSetting(machine, GUID_COOLING_POWER_LIMIT_SETTING, 9);
    machine.settle();
    ChangeSetting(machine, GUID_COOLING_POWER_LIMIT_SETTING, 9);
    machine.settle();
    // Eight bytes starting with a valid 1. If the extra length were accepted, the limit would go
    // from 9 to 1 and a second entry {0, 1, 1} would follow.
    ChangeSetting(machine, GUID_COOLING_POWER_LIMIT_SETTING, 1, 8);
    machine.settle();
    // A setting the policy doesn't know, sent with a proper 4-byte value, must not end up in
    // either limit.
    const GUID other = {0x12345678, 0x1, 0x2, {0, 1, 2, 3, 4, 5, 6, 7}};
    ChangeSetting(machine, other, 4);
    machine.settle();
    EXPECT_EQ(ScpSent(sensor), (Values{{0, 1, 9}})) << "the stored value again queues nothing";
}

TEST_F(CoolingEndToEnd, DisableSendsNothingAndEnableSendsToEveryone) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& sensor = Participant(ScpSensor(u"\\??\\PLYRA#SEN1"));
    auto refusing = SensorDescription(u"\\??\\PLYRA#SEN2");
    auto& refuser = Participant(refusing);
    Arrive(sensor);
    Arrive(refuser);
    // One send and not two as for an accepting sensor: after the refusal the later availability
    // report no longer reaches it.
    EXPECT_EQ(ScpSent(refuser).size(), 1u) << "refused on its only domain at creation";
    sensor.clearCalls();
    refuser.clearCalls();
    EXPECT_EQ(machine.exitD0(), STATUS_SUCCESS);
    machine.settle();
    // The mode changes while the policy is disabled, and enabling it sends the stored mode without
    // another report of the power source.
    machine.reportPowerSource(false);
    machine.settle();
    EXPECT_TRUE(ScpSent(sensor).empty()) << "disabled: the mode is only stored";
    EXPECT_EQ(machine.enterD0(), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(ScpSent(sensor), (Values{{1, 1, 1}}));
    EXPECT_TRUE(ScpSent(refuser).empty()) << "a participant refusing _SCP at arrival is dropped";
}

// The version decides what missing routines mean: with 10.0 the policy is not created, with 5.1 it
// runs with fixed limits.
os::MachineConfig WithoutRoutines(ULONG major, ULONG minor) {
    os::MachineConfig config;
    config.powerSettingRoutines = false;
    config.osMajor = major;
    config.osMinor = minor;
    return config;
}

class CoolingWithoutPowerSettingRoutines : public CoolingEndToEnd {
protected:
    CoolingWithoutPowerSettingRoutines() : CoolingEndToEnd(WithoutRoutines(10, 0)) {}
};

TEST_F(CoolingWithoutPowerSettingRoutines, ThePolicyIsNotLoadedAndLeavesNothingRegistered) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    // The boot succeeds all the same; just this policy is absent.
    EXPECT_EQ(Status(), "") << "the power-setting routines are missing: the policy is not created";
    EXPECT_NE(Narrow(PolicyStatusText(machine, u"Active Policy")), "") << "the other policies are";
    EXPECT_EQ(machine.powerRegistrations(), 0u) << "the power-source registration was undone";
}

class CoolingBeforeVersion6 : public CoolingEndToEnd {
protected:
    CoolingBeforeVersion6() : CoolingEndToEnd(WithoutRoutines(5, 1)) {}
};

TEST_F(CoolingBeforeVersion6, TheLimitsStayAtOneForThePolicysLife) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& sensor = Participant(ScpSensor(u"\\??\\PLYRA#SEN1"));
    Arrive(sensor);
    // Without the routines the policy has no callback for this setting, so the 9 never reaches it.
    // The power source comes by another path and still sets the mode.
    ChangeSetting(machine, GUID_COOLING_POWER_LIMIT_SETTING, 9);
    machine.reportPowerSource(false);
    machine.settle();
    // The first two entries are from the arrival, the third from the change to battery power.
    EXPECT_EQ(ScpSent(sensor), (Values{{0, 1, 1}, {0, 1, 1}, {1, 1, 1}}));
    EXPECT_EQ(Status(), "Cooling policy settings Mode[1] AcousticLimit[1] PowerLimit[1]");
}

// The operating system's callbacks on threads of their own while participants come and go and the
// driver tears down, the policy's Destroy included: nothing crashes, races or deadlocks, and
// nothing leaks. An unregistration waits for the calls of its callback already in progress, so no
// callback runs on a destroyed policy.
class CoolingConcurrency : public DriverTest {};

TEST_F(CoolingConcurrency, CallbacksWhileParticipantsComeAndGoAndTheDriverTearsDown) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    // Stays plugged in for the whole test, so the callbacks have a participant to reach even when
    // the others are all gone. Its unique id 0 keeps clear of the ids 1 to 3 used below.
    auto& resident = Participant(ScpSensor(u"\\??\\PLYRA#RESIDENT", 0));
    ASSERT_EQ(Arrive(resident), STATUS_SUCCESS);
    std::vector<sim::ParticipantDriver*> churning;
    for (uint32_t i = 0; i < 3; ++i) {
        churning.push_back(
            &Participant(ScpSensor(u"\\??\\PLYRA#CHURN" + std::u16string(1, static_cast<char16_t>(u'0' + i)), i + 1)));
    }

    // Both are used by reference in the threads and have to outlive them, so the threads are
    // joined before the test returns. From here on the checks are EXPECT: an early return would
    // destroy joinable threads and end the process.
    std::atomic<bool> stop{false};
    std::atomic<int> fired{0};
    auto fire = [&](auto callback) {
        // The callback is copied into the thread because it is a parameter of fire and is gone
        // once fire returns.
        return std::thread([&, callback] {
            for (uint32_t n = 0; !stop.load(); ++n) {
                callback(n);
                ++fired;
                std::this_thread::yield();
            }
        });
    };
    std::vector<std::thread> callers;
    callers.push_back(fire([this](uint32_t n) { machine.reportPowerSource(n % 2 == 0); }));
    callers.push_back(fire([this](uint32_t n) {
        // Even rounds set the power limit, odd ones the acoustic limit, and every fifth passes the
        // wrong size. Round 5 offers acoustic limit 5 in 2 bytes and is refused; round 6 sets
        // power limit 6.
        ChangeSetting(machine, n % 2 == 0 ? GUID_COOLING_POWER_LIMIT_SETTING : GUID_COOLING_ACOUSTIC_LIMIT_SETTING,
                      n % 7, n % 5 == 0 ? 2 : 4);
    }));

    std::vector<std::thread> churners;
    for (sim::ParticipantDriver* driver : churning) {
        churners.emplace_back([this, driver] {
            for (int cycle = 0; cycle < 30; ++cycle) {
                // In even cycles the participant announces that it is going away before it is
                // unplugged; in odd ones it vanishes while available. Both ways of leaving run
                // against the callbacks.
                if (NT_SUCCESS(sim::Arrive(machine, *driver)) && cycle % 2 == 0) {
                    static_cast<void>(
                        driver->notify(ParticipantEvent::ParticipantAvailabilityChanged, kParticipantGoingAway));
                }
                sim::Unplug(machine, *driver);
            }
        });
    }
    for (auto& churner : churners) {
        // The participants are finished before the teardown starts, so Release runs against the
        // callbacks alone.
        churner.join();
    }
    // Makes sure that a fair number of callbacks have run, since the churning could end before the
    // callers get going.
    while (fired.load() < 200) {
        std::this_thread::yield();
    }

    // Release comes before stop on purpose: the callers are still firing while the callbacks are
    // unregistered and the policy is destroyed. Swapping the two lines would leave the teardown
    // without any concurrent calls.
    Release();
    stop = true;
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_FALSE(ScpSent(resident).empty());
    // Checked after the joins, when no thread uses the machine any more.
    EXPECT_EQ(machine.powerRegistrations(), 0u);
}

}  // namespace
}  // namespace plyra::testing
