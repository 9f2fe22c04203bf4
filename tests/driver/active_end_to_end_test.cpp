// The Active policy through the real driver on the Machine: a sensor heating through its active
// trip points and cooling again with its fans following, as levels without _ART and as
// percentages with it; the window and the temperature reports; fan admission; removal; the _ART
// reload; Disable; the Critical and the Active policy arming one domain; a refused fan request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "include/plyra/units.h"
#include "policies/active/active_policy.h"
#include "tests/driver/driver_harness.h"
#include "tests/driver/thermal_test_support.h"

namespace plyra::testing {
namespace {

using sim::Routine;
// Stands for an absent value: an end of the window that is not armed in the expected thresholds,
// or a percentage an _ART row does not give. As the argument of ParticipantSpecificInfoChanged it
// names no single object, and the policy then reads its trip points again.
constexpr uint32_t N = kNone;
using Entries = std::vector<std::vector<uint32_t>>;

// AC0 90.0, AC1 70.0, AC2 50.0 degrees.
constexpr uint32_t kAc0 = 3632;
// In tenths of a kelvin: 3432 is 343.2 K, or 70.0 degrees Celsius. A trip point counts as reached
// when the temperature is at or above it, and the lowest-numbered one reached is the hottest,
// which decides the fans.
constexpr uint32_t kAc1 = 3432;
constexpr uint32_t kAc2 = 3232;

// The number of the hottest trip point reached is the position of the state a fan run by levels
// gets: AC0 gives 10, AC1 gives 20, AC2 gives 30. With no trip point reached the fan rests at the
// last state, 50. The 40 at position 3 would need an AC3, which these sensors do not have, so it
// should never show up in an expectation.
const std::vector<uint32_t> kFiveStates = {10, 20, 30, 40, 50};

// A sensor whose domain 0 starts at `temperature`. With acceptsDti false it refuses _DTI, and
// temperature reports then reach it as _TPT. A test that needs a second sensor must change both
// link and identity, or the two would share them.
sim::ParticipantDescription ActiveSensor(uint32_t temperature, bool acceptsDti = true) {
    auto description = SensorDescription(u"\\??\\PLYRA#SEN1", temperature);
    description.specificInfo["_AC0"] = {kAc0};
    description.specificInfo["_AC1"] = {kAc1};
    description.specificInfo["_AC2"] = {kAc2};
    if (acceptsDti) {
        description.accepts.insert("_DTI");
    }
    return description;
}

// Ties an ACPI path to a hardware ID and unique ID. An _ART entry names devices by path while a
// participant is known by its identity, so the policy needs this entry to match them: the path of
// SEN2 with "VXL0003" and "2" belongs to sim::Identity::acpi("VXL0003", 2).
os::AcpiValue EtrmEntry(const std::string& path, const std::string& hid, const std::string& uid) {
    return os::AcpiPackage{path, hid, 6, uid};
}

// The sensor's and the fans' ETRM entries (and the further ones given), and one _ART entry per
// fan for the sensor.
void SetArtFirmware(os::Machine& machine, std::vector<std::vector<uint32_t>> speedsPerFan,
                    const os::AcpiPackage& moreEtrm = {}) {
    os::AcpiPackage etrm{EtrmEntry("\\_SB.SEN1", "VXL0003", "1")};
    etrm.insert(etrm.end(), moreEtrm.begin(), moreEtrm.end());
    // An _ART package opens with its revision, 0; the entries follow it.
    os::AcpiPackage art{0};
    for (size_t fan = 0; fan < speedsPerFan.size(); ++fan) {
        const std::string path = "\\_SB.FAN" + std::to_string(fan);
        // The fan's position doubles as its unique ID, so the participant meant for row 1 has to
        // be described with unique ID 1, the last argument of FanDescription.
        etrm.push_back(EtrmEntry(path, "VXL0004", std::to_string(fan)));
        // An _ART entry lists the fan, the sensor it cools and a weight, and after these one speed
        // per trip point from AC0 on.
        os::AcpiPackage entry{path, "\\_SB.SEN1", 100};
        // Pads the row to its full width, so a test writes just the speeds it cares about: {100,
        // 70, 40} gives AC0 to AC2 and leaves the remaining trip points absent.
        speedsPerFan[fan].resize(kArtTripPoints, N);
        for (uint32_t speed : speedsPerFan[fan]) {
            entry.emplace_back(speed);
        }
        art.emplace_back(std::move(entry));
    }
    // Replaces both tables whole. Call it before Boot; afterwards a new _ART takes effect once the
    // change notification has been sent and the machine has settled.
    machine.acpi().set("ETRM", etrm);
    machine.acpi().set("_ART", art);
}

class ActiveEndToEnd : public DriverTest {
protected:
    // Sets domain 0 alone, then raises the event that makes the policy evaluate the sensor. The
    // temperature has to be in place before the event, because the policy reads it while handling
    // the event. Settling lets that work finish, so the driver calls a test looks at next have
    // been made.
    void Heat(sim::ParticipantDriver& sensor, uint32_t temperature) {
        sensor.setTemperature(0, temperature);
        EXPECT_EQ(sensor.notify(ParticipantEvent::TempThresholdCrossed), STATUS_SUCCESS);
        machine.settle();
    }

    std::string Status() { return Narrow(PolicyStatusText(machine, kActivePolicyName)); }
};

// Walks the temperature up through all three trip points and down again, with two fans of
// different state counts, so that the same level leads to different control values.
TEST_F(ActiveEndToEnd, WithoutArtEveryFanFollowsTheHottestTripPointByLevel) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& sensor = Participant(ActiveSensor(3100));
    auto& fan = Participant(FanDescription(u"\\??\\PLYRA#FAN0", kFiveStates, false));
    auto& small = Participant(FanDescription(u"\\??\\PLYRA#FAN1", {11, 22, 33}, false, 1));
    ASSERT_EQ(Arrive(sensor), STATUS_SUCCESS);
    // Each entry is a threshold index and its temperature: index 0 is the lower end of the window,
    // index 1 the upper. The window spans from the hottest trip point reached to the next hotter
    // one.
    EXPECT_EQ(LastThresholds(sensor), (Entries{{0, N}, {1, kAc2}})) << "below AC2: only an alert at AC2";
    EXPECT_EQ(TemperatureReports(sensor), (std::vector<std::string>{"_DTI"})) << "the first temperature report";
    Arrive(fan);
    Arrive(small);
    // No trip point reached and no request yet: nothing to change.
    EXPECT_TRUE(FanValues(fan).empty());
    EXPECT_TRUE(FanValues(small).empty());

    Heat(sensor, 3250);
    EXPECT_EQ(LastThresholds(sensor), (Entries{{0, kAc2}, {1, kAc1}}));
    Heat(sensor, 3450);
    EXPECT_EQ(LastThresholds(sensor), (Entries{{0, kAc1}, {1, kAc0}}));
    Heat(sensor, 3650);
    // 3650 is above AC0, the hottest trip point, so there is no upper end left to arm.
    EXPECT_EQ(LastThresholds(sensor), (Entries{{0, kAc0}, {1, N}}));
    // Falls past AC0 and AC1 in one move. The window and the level come from the temperature
    // itself, not from a step to the neighbouring trip point, so the fan goes from 10 straight to
    // 30.
    Heat(sensor, 3300);
    EXPECT_EQ(LastThresholds(sensor), (Entries{{0, kAc2}, {1, kAc1}}));
    Heat(sensor, 3000);
    EXPECT_EQ(LastThresholds(sensor), (Entries{{0, N}, {1, kAc2}}));

    // Below every trip point again, each fan rests at its own last state.
    EXPECT_EQ(FanValues(fan), (std::vector<uint32_t>{30, 20, 10, 30, 50}));
    // This fan's levels 0 to 2 are 11, 22 and 33. At 3300 it gets level 2, and at 3000 its rest is
    // level 2 as well, so the request would be the same and no fifth one is sent.
    EXPECT_EQ(FanValues(small), (std::vector<uint32_t>{33, 22, 11, 33})) << "level 2 is its last state already";
    // Every move out of the window was reported, as _DTI once the sensor took the first one.
    EXPECT_EQ(TemperatureReports(sensor), (std::vector<std::string>(6, "_DTI")));

    // The fan index is the participant's index in order of arrival, and the requested speed is a
    // level here: 4 is the state 50, 2 the state 33. In the target's row, Speed is the number of
    // the hottest trip point reached, -1 for none, and Aux0/1 are the ends of the window in
    // degrees Celsius, with 0 for an end that is not armed.
    EXPECT_EQ(Status(), "_ART available [FALSE]\n\n"
                        "Fan index [1]  Requested speed [4]\n"
                        "Fan index [2]  Requested speed [2]\n"
                        "\nIndex  Speed  Aux0/1 AC0 AC1 AC2 AC3 AC4 AC5 AC6 AC7 AC8 AC9\n"
                        "\n    0     -1   0  50  90  70  50   0   0   0   0   0   0   0");
}

TEST_F(ActiveEndToEnd, WithArtEveryFanFollowsTheTablesPercentages) {
    SetArtFirmware(machine, {{100, 70, 40}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& sensor = Participant(ActiveSensor(3100));
    auto& fan = Participant(FanDescription(u"\\??\\PLYRA#FAN0", kFiveStates, true));
    ASSERT_EQ(Arrive(sensor), STATUS_SUCCESS);
    Arrive(fan);
    for (uint32_t temperature : {3250u, 3450u, 3650u, 3300u, 3000u}) {
        Heat(sensor, temperature);
    }
    // The values are the row's percentages and not positions in kFiveStates. Unlike a fan run by
    // levels, this one is sent its rest value on arrival: 3100 reaches no trip point, and the
    // first 0 is that request.
    EXPECT_EQ(FanValues(fan), (std::vector<uint32_t>{0, 40, 70, 100, 40, 0}));
    EXPECT_EQ(Status(), "_ART available [TRUE]\n\n"
                        "Fan index [1]  Requested speed [0]\n"
                        "\nIndex  Speed  Aux0/1 AC0 AC1 AC2 AC3 AC4 AC5 AC6 AC7 AC8 AC9\n"
                        "\n    0     -1   0  50  90  70  50   0   0   0   0   0   0   0"
                        "\n\n S  T AC0 AC1 AC2 AC3 AC4 AC5 AC6 AC7 AC8 AC9\n"
                        "\n 1  0 100  70  40   0   0   0   0   0   0   0");
}

TEST_F(ActiveEndToEnd, ASecondEvaluationAtTheSameTemperatureReportsNothingAndSetsNoFan) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& sensor = Participant(ActiveSensor(3100, false));
    auto& fan = Participant(FanDescription(u"\\??\\PLYRA#FAN0", kFiveStates, false));
    Arrive(sensor);
    Arrive(fan);
    // 3333 lies between AC2 and AC1, so this moves the sensor out of its first window and gives
    // the fan its level. Clearing the calls afterwards leaves nothing but what the second
    // evaluation does.
    Heat(sensor, 3333);
    sensor.clearCalls();
    fan.clearCalls();
    Heat(sensor, 3333);
    EXPECT_EQ(LastThresholds(sensor), (Entries{{0, kAc2}, {1, kAc1}})) << "the same window is sent again";
    EXPECT_TRUE(TemperatureReports(sensor).empty());
    EXPECT_TRUE(FanValues(fan).empty());
    // A sensor that refused _DTI hears _TPT, and its refusal is no error.
    Heat(sensor, 3500);
    EXPECT_EQ(TemperatureReports(sensor), (std::vector<std::string>{"_TPT"}));
    EXPECT_EQ(FanValues(fan), (std::vector<uint32_t>{20}));
}

// A temperature exactly on the trip point at either end of the window has not left it: no report,
// though the trip point counts as reached.
TEST_F(ActiveEndToEnd, ATemperatureExactlyOnATripPointHasNotLeftTheWindow) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& sensor = Participant(ActiveSensor(3332));
    auto& fan = Participant(FanDescription(u"\\??\\PLYRA#FAN0", kFiveStates, false));
    Arrive(sensor);
    Arrive(fan);
    sensor.clearCalls();
    // The sensor started at 3332 with the window AC2 to AC1. At 3432 it sits on the upper end: the
    // fan already gets AC1's level and the window moves up, yet no report is sent, since leaving
    // the window takes a temperature beyond its end.
    Heat(sensor, kAc1);
    EXPECT_TRUE(TemperatureReports(sensor).empty()) << "at the upper end of the window";
    EXPECT_EQ(LastThresholds(sensor), (Entries{{0, kAc1}, {1, kAc0}}));
    EXPECT_EQ(FanValues(fan), (std::vector<uint32_t>{30, 20}));
    // 3500 is inside the new window, so it causes no report either. It moves the sensor off the
    // trip point, so that the next heating comes down onto the lower end from above.
    Heat(sensor, 3500);
    Heat(sensor, kAc1);
    EXPECT_TRUE(TemperatureReports(sensor).empty()) << "at the lower end of the window";
    EXPECT_EQ(LastThresholds(sensor), (Entries{{0, kAc1}, {1, kAc0}}));
    Heat(sensor, kAc1 - 1);
    // At 3431 AC1 is no longer reached: one tenth of a kelvin makes the difference between silence
    // and a report, and takes the fan from 20 back to 30.
    EXPECT_EQ(TemperatureReports(sensor), (std::vector<std::string>{"_DTI"})) << "just below it";
    EXPECT_EQ(FanValues(fan), (std::vector<uint32_t>{30, 20, 30}));
}

// The fans follow the hottest trip point over all of a target's domains; a domain that cannot be
// read, or that refuses its thresholds, counts for nothing, and a target none of whose domains
// takes its thresholds is not tracked.
TEST_F(ActiveEndToEnd, ATargetsHottestArmedDomainDrivesTheFans) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto description = ActiveSensor(3300);
    description.domains.push_back(description.domains[0]);
    description.domains[1].temperature = 3500;
    auto& sensor = Participant(description);
    auto& fan = Participant(FanDescription(u"\\??\\PLYRA#FAN0", kFiveStates, false));
    Arrive(sensor);
    Arrive(fan);
    EXPECT_EQ(FanValues(fan), (std::vector<uint32_t>{20})) << "domain 1 at AC1";
    // The row shows the domain that decides: trip point 1 with the window from 70 to 90 degrees,
    // which is domain 1 at 3500 and not domain 0 at 3300.
    EXPECT_NE(Status().find("\n    0      1  70  90  90  70  50"), std::string::npos) << Status();
    // Domain 1 cools without an event of its own. The event Heat raises for domain 0 has to make
    // the policy read both domains, or the fan would stay at 20.
    sensor.setTemperature(1, 3100);
    Heat(sensor, 3300);
    EXPECT_EQ(FanValues(fan), (std::vector<uint32_t>{20, 30})) << "now domain 0 at AC2";
}

TEST_F(ActiveEndToEnd, DomainsThatCannotBeReadOrRefuseTheirThresholdsDoNotDriveTheFans) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto description = ActiveSensor(3300);
    description.domains.push_back(description.domains[0]);
    // 3650 is above AC0, here and in the second sensor below. If either counted, the fan would be
    // sent 10, so the 30 expected at the end shows that both are left out.
    description.domains[1].temperature = 3650;
    description.domains[1].fail[Routine::SetTemperatureThresholds] = STATUS_DEVICE_BUSY;
    description.domains.push_back(description.domains[0]);
    description.domains[2].temperature.reset();
    auto& sensor = Participant(description);
    auto refusing = ActiveSensor(3650);
    refusing.link = u"\\??\\PLYRA#SEN2";
    refusing.identity = sim::Identity::acpi("VXL0003", 2);
    refusing.fail[Routine::SetTemperatureThresholds] = STATUS_DEVICE_BUSY;
    auto& refuser = Participant(refusing);
    auto& fan = Participant(FanDescription(u"\\??\\PLYRA#FAN0", kFiveStates, false));
    Arrive(sensor);
    Arrive(refuser);
    Arrive(fan);
    EXPECT_EQ(FanValues(fan), (std::vector<uint32_t>{30})) << "domain 0 at AC2 alone counts";
    const std::string status = Status();
    EXPECT_NE(status.find("\n    0      2  50  70"), std::string::npos) << status;
    // The refusing sensor arrived second and so has participant index 1; a row starting with 1
    // would be its own.
    EXPECT_EQ(status.find("\n    1 "), std::string::npos) << "a target refusing every threshold is not tracked";
}

TEST_F(ActiveEndToEnd, FanAdmission) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& sensor = Participant(ActiveSensor(3300));
    Arrive(sensor);
    // Without _ART a fine-grained fan is refused, and so is a fan with too few states.
    auto& percent = Participant(FanDescription(u"\\??\\PLYRA#FANP", kFiveStates, true, 9));
    // Two states are too few, while three are enough, as the smaller fan of the first test shows.
    auto& twoStates = Participant(FanDescription(u"\\??\\PLYRA#FAN2", {1, 2}, false, 8));
    Arrive(percent);
    Arrive(twoStates);
    std::vector<sim::ParticipantDriver*> fans;
    for (uint32_t i = 0; i < 5; ++i) {
        fans.push_back(&Participant(FanDescription(u"\\??\\PLYRA#FANX" + std::u16string(1, u'0' + static_cast<char16_t>(i)),
                                                   kFiveStates, false, i)));
        Arrive(*fans.back());
    }
    EXPECT_TRUE(FanValues(percent).empty());
    EXPECT_TRUE(FanValues(twoStates).empty());
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(FanValues(*fans[i]), (std::vector<uint32_t>{30})) << i;
    }
    EXPECT_TRUE(FanValues(*fans[4]).empty()) << "a fifth fan is refused";
    const std::string status = Status();
    // The participants are numbered by arrival and refused fans take a number too: the sensor is
    // 0, the two refused fans 1 and 2, and the five good ones 3 to 7. The four that are admitted
    // are therefore 3 to 6.
    EXPECT_NE(status.find("Fan index [6]"), std::string::npos);
    EXPECT_EQ(status.find("Fan index [7]"), std::string::npos);

    // Removing the second fan keeps the list packed: the last one takes its slot.
    sim::Unplug(machine, *fans[1]);
    machine.settle();
    // The list held 3, 4, 5 and 6. Participant 4 left, and 6 moved into its place, which gives the
    // order 3, 6, 5.
    EXPECT_NE(Status().find("Fan index [3]  Requested speed [2]\nFan index [6]  Requested speed [2]\n"
                            "Fan index [5]  Requested speed [2]\n\nIndex"),
              std::string::npos)
        << Status();
}

// A target that leaves stops counting (the fan rests again); a target and a fan that come back are
// tracked again as if new.
TEST_F(ActiveEndToEnd, ParticipantsThatLeaveStopCountingAndAreTrackedAgainWhenTheyComeBack) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& sensor = Participant(ActiveSensor(3450));
    auto& fan = Participant(FanDescription(u"\\??\\PLYRA#FAN0", kFiveStates, false));
    Arrive(sensor);
    Arrive(fan);
    sim::Unplug(machine, sensor);
    machine.settle();
    EXPECT_EQ(FanValues(fan), (std::vector<uint32_t>{20, 50})) << "no target: the last state";
    sim::Unplug(machine, fan);
    machine.settle();

    // Without this, the window armed at the first arrival would still be in the record and could
    // satisfy the check below. The fan's record is kept, so its expected values go on from 20 and
    // 50.
    sensor.clearCalls();
    ASSERT_EQ(Arrive(sensor), STATUS_SUCCESS);
    ASSERT_EQ(Arrive(fan), STATUS_SUCCESS);
    EXPECT_EQ(LastThresholds(sensor), (Entries{{0, kAc1}, {1, kAc0}}));
    Heat(sensor, 3650);
    // The third value, 20, is sent on the fan's return although it equals the fan's first request:
    // what was requested before it left is forgotten.
    EXPECT_EQ(FanValues(fan), (std::vector<uint32_t>{20, 50, 20, 10}));
}

// Without an available fan nothing is sent; a fan that comes back gets its level, from trip
// points read again; so does a target that comes back.
TEST_F(ActiveEndToEnd, AFanThatWentAwayIsSetAgainOnlyOnceItIsBack) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& sensor = Participant(ActiveSensor(3300));
    auto& fan = Participant(FanDescription(u"\\??\\PLYRA#FAN0", kFiveStates, false));
    Arrive(sensor);
    Arrive(fan);
    EXPECT_EQ(fan.notify(ParticipantEvent::ParticipantAvailabilityChanged, kParticipantGoingAway), STATUS_SUCCESS);
    machine.settle();
    Heat(sensor, 3500);
    EXPECT_EQ(FanValues(fan), (std::vector<uint32_t>{30})) << "no fan available: nothing sent";
    EXPECT_EQ(LastThresholds(sensor), (Entries{{0, kAc1}, {1, kAc0}})) << "the window still follows";

    sensor.setSpecificInfo("_AC1", {3532});
    // With AC1 raised to 3532, a temperature of 3500 reaches AC2 alone, which is level 2 or 30.
    // That is what the fan was last sent, so its return brings no new request.
    EXPECT_EQ(fan.notify(ParticipantEvent::ParticipantAvailabilityChanged, kParticipantAvailable), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(LastThresholds(sensor), (Entries{{0, kAc2}, {1, 3532}})) << "the trip points are read again";
    EXPECT_EQ(FanValues(fan), (std::vector<uint32_t>{30}));

    EXPECT_EQ(sensor.notify(ParticipantEvent::ParticipantAvailabilityChanged, kParticipantGoingAway), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(FanValues(fan), (std::vector<uint32_t>{30, 50}));
    sensor.setSpecificInfo("_AC1", {kAc1});
    EXPECT_EQ(sensor.notify(ParticipantEvent::ParticipantAvailabilityChanged, kParticipantAvailable), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(LastThresholds(sensor), (Entries{{0, kAc1}, {1, kAc0}})) << "read again when the target is back";
    // AC1 is back at 3432, which 3500 reaches, so the fan goes from its rest at 50 to level 1.
    EXPECT_EQ(FanValues(fan), (std::vector<uint32_t>{30, 50, 20}));
}

// While the policy is disabled no fan is set, not even a fan that arrived meanwhile when a target
// leaves.
TEST_F(ActiveEndToEnd, WhileDisabledNoFanIsSet) {
    SetArtFirmware(machine, {{100, 70, 40}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& sensor = Participant(ActiveSensor(3450));
    Arrive(sensor);
    EXPECT_EQ(machine.exitD0(), STATUS_SUCCESS);
    machine.settle();
    auto& fan = Participant(FanDescription(u"\\??\\PLYRA#FAN0", kFiveStates, true));
    Arrive(fan);
    // Enabled, the policy would have sent the fan 70 on arrival, for 3450 above AC1, and 0 once
    // the only target left. An empty list rules out both.
    sim::Unplug(machine, sensor);
    machine.settle();
    EXPECT_TRUE(FanValues(fan).empty());
}

// A fan whose states are gone is passed over; it is set again once it has states.
TEST_F(ActiveEndToEnd, AFanWithoutStatesIsPassedOver) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& sensor = Participant(ActiveSensor(3300));
    auto& fan = Participant(FanDescription(u"\\??\\PLYRA#FAN0", kFiveStates, false));
    Arrive(sensor);
    Arrive(fan);
    fan.update([](sim::ParticipantDescription& d) { d.domains[0].activeSet = std::vector<uint32_t>{}; });
    machine.advance(1000);
    Heat(sensor, 3500);
    EXPECT_EQ(FanValues(fan), (std::vector<uint32_t>{30}));
    fan.update([](sim::ParticipantDescription& d) { d.domains[0].activeSet = kFiveStates; });
    machine.advance(1000);
    // 3510 is in the same window as 3500, so the trip point reached has not changed. The fan gets
    // 20 because that level is still owed to it from the time it had no states.
    Heat(sensor, 3510);
    EXPECT_EQ(FanValues(fan), (std::vector<uint32_t>{30, 20}));
}

// A domain the participant adds is armed once it says its domain list changed.
TEST_F(ActiveEndToEnd, ADomainAddedLaterIsArmedWhenTheListChanges) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& sensor = Participant(ActiveSensor(3300));
    auto& fan = Participant(FanDescription(u"\\??\\PLYRA#FAN0", kFiveStates, false));
    Arrive(sensor);
    Arrive(fan);
    sensor.update([](sim::ParticipantDescription& d) {
        d.domains.push_back(d.domains[0]);
        d.domains[1].handle = 9;
        d.domains[1].temperature = 3650;
    });
    EXPECT_EQ(sensor.notify(ParticipantEvent::DomainListChanged), STATUS_SUCCESS);
    machine.settle();
    const auto calls = CallsOf(sensor, Routine::SetTemperatureThresholds);
    ASSERT_FALSE(calls.empty());
    // The call names the domain by its position, 1, and not by its handle, 9.
    EXPECT_EQ(calls.back().domain, 1u);
    EXPECT_EQ(calls.back().entries, (Entries{{0, kAc0}, {1, N}}));
    EXPECT_EQ(FanValues(fan), (std::vector<uint32_t>{30, 10}));
}

TEST_F(ActiveEndToEnd, WithArtAFanThatTakesLevelsAndAParticipantUnknownToEtrmAreRefused) {
    SetArtFirmware(machine, {{100, 70, 40}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& sensor = Participant(ActiveSensor(3300));
    // FAN0 is in both ETRM and _ART, so nothing but its being run by levels can be the reason it
    // is refused.
    auto& levels = Participant(FanDescription(u"\\??\\PLYRA#FAN0", kFiveStates, false));
    auto stranger = ActiveSensor(3300);
    stranger.link = u"\\??\\PLYRA#SEN9";
    stranger.identity = sim::Identity::acpi("VXL0003", 9);
    auto& unknown = Participant(stranger);
    Arrive(sensor);
    Arrive(levels);
    Arrive(unknown);
    EXPECT_TRUE(FanValues(levels).empty());
    EXPECT_TRUE(CallsOf(unknown, Routine::SetTemperatureThresholds).empty()) << "not in ETRM: not a target";
    EXPECT_EQ(Status().find("Fan index"), std::string::npos);
}

// With _ART a target and a fan that ETRM knows but no _ART entry names are not tracked.
TEST_F(ActiveEndToEnd, WithArtParticipantsNoEntryNamesAreRefused) {
    SetArtFirmware(machine, {{100, 70, 40}},
                   {EtrmEntry("\\_SB.SEN2", "VXL0003", "2"), EtrmEntry("\\_SB.FAN7", "VXL0004", "7")});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& sensor = Participant(ActiveSensor(3300));
    auto unnamedSensor = ActiveSensor(3300);
    unnamedSensor.link = u"\\??\\PLYRA#SEN2";
    unnamedSensor.identity = sim::Identity::acpi("VXL0003", 2);
    auto& other = Participant(unnamedSensor);
    auto& fan = Participant(FanDescription(u"\\??\\PLYRA#FAN0", kFiveStates, true));
    auto& unnamedFan = Participant(FanDescription(u"\\??\\PLYRA#FAN7", kFiveStates, true, 7));
    Arrive(sensor);
    Arrive(other);
    Arrive(fan);
    Arrive(unnamedFan);
    EXPECT_EQ(FanValues(fan), (std::vector<uint32_t>{40}));
    EXPECT_TRUE(FanValues(unnamedFan).empty());
    EXPECT_TRUE(CallsOf(other, Routine::SetTemperatureThresholds).empty());
    // By order of arrival the unnamed sensor is participant 1 and the unnamed fan is 3, the
    // indexes that must not appear.
    const std::string status = Status();
    EXPECT_EQ(status.find("\n    1 "), std::string::npos) << status;
    EXPECT_EQ(status.find("Fan index [3]"), std::string::npos) << status;
}

// The status text's _ART rows name the participants bound to each entry, -1 once one has left;
// a percentage marked absent in either way prints 0.
TEST_F(ActiveEndToEnd, ArtRowsNameTheBoundParticipantsWhileTheyAreThere) {
    SetArtFirmware(machine, {{100, 70, 40, 0xFFFFFFFE}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& sensor = Participant(ActiveSensor(3300));
    auto& fan = Participant(FanDescription(u"\\??\\PLYRA#FAN0", kFiveStates, true));
    Arrive(sensor);
    Arrive(fan);
    EXPECT_TRUE(Status().ends_with("\n 1  0 100  70  40   0   0   0   0   0   0   0")) << Status();
    sim::Unplug(machine, sensor);
    machine.settle();
    EXPECT_TRUE(Status().ends_with("\n 1 -1 100  70  40   0   0   0   0   0   0   0")) << Status();
    sim::Unplug(machine, fan);
    machine.settle();
    EXPECT_TRUE(Status().ends_with("\n-1 -1 100  70  40   0   0   0   0   0   0   0")) << Status();
}

// ETRM without _ART: the policy runs from the trip points alone.
TEST_F(ActiveEndToEnd, WithEtrmButNoArtTheFansRunByLevel) {
    SetArtFirmware(machine, {{100, 70, 40}});
    // Has to follow SetArtFirmware, which sets _ART as well. ETRM stays in place, so this differs
    // from the tests without any firmware tables.
    machine.acpi().set("_ART", os::AcpiFailure{STATUS_NOT_FOUND});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& sensor = Participant(ActiveSensor(3300));
    auto& fan = Participant(FanDescription(u"\\??\\PLYRA#FAN0", kFiveStates, false));
    Arrive(sensor);
    Arrive(fan);
    EXPECT_EQ(FanValues(fan), (std::vector<uint32_t>{30}));
    EXPECT_NE(Status().find("_ART available [FALSE]"), std::string::npos);
}

TEST_F(ActiveEndToEnd, ArtReloadRebindsAndAFailedReloadLeavesTheFansAsTheyAre) {
    // ETRM is read once, at creation: it names both fans from the start.
    SetArtFirmware(machine, {{100, 70, 40}, {90, 60, 30}});
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& sensor = Participant(ActiveSensor(3300));
    auto& fan = Participant(FanDescription(u"\\??\\PLYRA#FAN0", kFiveStates, true));
    Arrive(sensor);
    Arrive(fan);
    EXPECT_EQ(FanValues(fan), (std::vector<uint32_t>{40}));

    SetArtFirmware(machine, {{100, 70, 45}, {90, 60, 30}});
    // The sensor stays at 3300 throughout, so the new speed can come from nothing but the new
    // table.
    ASSERT_TRUE(machine.acpiNotify(kActiveArtChangedNotifyCode));
    machine.settle();
    EXPECT_EQ(FanValues(fan), (std::vector<uint32_t>{40, 45})) << "the new table, bound again";

    machine.acpi().set("_ART", os::AcpiFailure{STATUS_NOT_FOUND});
    machine.acpiNotify(kActiveArtChangedNotifyCode);
    machine.settle();
    // 3500 reaches AC1, for which the table before gave 70. A fan still at 45 shows that the
    // policy does not go on with the old rows after a failed reload.
    Heat(sensor, 3500);
    EXPECT_EQ(FanValues(fan), (std::vector<uint32_t>{40, 45})) << "no table: the fan keeps its speed";
    EXPECT_EQ(LastThresholds(sensor), (Entries{{0, kAc1}, {1, kAc0}})) << "the window still follows";
    const std::string status = Status();
    // The availability tells how the policy was created and not whether the last reload worked: it
    // stays TRUE, and the missing table shows as a heading with no rows.
    EXPECT_NE(status.find("_ART available [TRUE]"), std::string::npos);
    const std::string heading = "\n\n S  T AC0 AC1 AC2 AC3 AC4 AC5 AC6 AC7 AC8 AC9\n";
    EXPECT_TRUE(status.ends_with(heading)) << "the heading without rows:\n" << status;

    // Participants arriving meanwhile are tracked and bound at the next reload that succeeds;
    // one that ETRM does not know is still refused.
    auto& second = Participant(FanDescription(u"\\??\\PLYRA#FAN1", kFiveStates, true, 1));
    Arrive(second);
    sim::Unplug(machine, sensor);
    machine.settle();
    sensor.clearCalls();
    Arrive(sensor);
    EXPECT_EQ(LastThresholds(sensor), (Entries{{0, kAc1}, {1, kAc0}})) << "the target is tracked again";
    auto stranger = ActiveSensor(3300);
    stranger.link = u"\\??\\PLYRA#SEN9";
    stranger.identity = sim::Identity::acpi("VXL0003", 9);
    auto& unknown = Participant(stranger);
    Arrive(unknown);
    EXPECT_TRUE(CallsOf(unknown, Routine::SetTemperatureThresholds).empty()) << "not in ETRM";
    SetArtFirmware(machine, {{100, 70, 45}, {90, 60, 30}});
    machine.acpiNotify(kActiveArtChangedNotifyCode);
    machine.settle();
    // The sensor is still at 3500, so each fan gets the AC1 speed of its own row: 70 for the first
    // and 60 for the second, whose first request this is.
    EXPECT_EQ(FanValues(fan), (std::vector<uint32_t>{40, 45, 70}));
    EXPECT_EQ(FanValues(second), (std::vector<uint32_t>{60}));

    // A table that no longer names a tracked fan: nothing is computed from it.
    SetArtFirmware(machine, {{100, 50, 45}});
    machine.acpiNotify(kActiveArtChangedNotifyCode);
    machine.settle();
    // The table still names the first fan and gives it 50 at AC1, yet it is not sent that either:
    // one tracked fan without a row holds back the computation for both.
    EXPECT_EQ(FanValues(fan), (std::vector<uint32_t>{40, 45, 70}));
    EXPECT_EQ(FanValues(second), (std::vector<uint32_t>{60}));
}

// `art` chooses the firmware tables and the kind of fan together, since with _ART a fan must take
// percentages and without it levels. `what` becomes part of the test's name, so it may hold
// letters, digits and underscores alone. fanValues is the full list: the request at 3450, then the
// rest value.
struct DisableCase {
    const char* what;
    bool art;
    std::vector<uint32_t> fanValues;
};

class ActiveDisable : public ActiveEndToEnd, public ::testing::WithParamInterface<DisableCase> {};

TEST_P(ActiveDisable, ClearsTheWindowsAndSetsTheFansToRest) {
    const DisableCase& c = GetParam();
    if (c.art) {
        SetArtFirmware(machine, {{100, 70, 40}});
    }
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& sensor = Participant(ActiveSensor(3450));
    auto& fan = Participant(FanDescription(u"\\??\\PLYRA#FAN0", kFiveStates, c.art));
    Arrive(sensor);
    Arrive(fan);
    // Leaving D0 disables the policy; entering it again below enables it.
    EXPECT_EQ(machine.exitD0(), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(LastThresholds(sensor), (Entries{{0, N}, {1, N}}));
    EXPECT_EQ(FanValues(fan), c.fanValues);

    // Enabled again, the policy reads and arms everything afresh.
    sensor.setSpecificInfo("_AC0", {3532});
    EXPECT_EQ(machine.enterD0(), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(LastThresholds(sensor), (Entries{{0, kAc1}, {1, 3532}}));
}

INSTANTIATE_TEST_SUITE_P(Tables, ActiveDisable,
                         ::testing::Values(DisableCase{"levels_to_the_last_state", false, {20, 50}},
                                           DisableCase{"percentages_to_zero", true, {70, 0}}),
                         [](const ::testing::TestParamInfo<DisableCase>& param) { return std::string(param.param.what); });

TEST_F(ActiveEndToEnd, CriticalAndActiveArmingOneDomainTheTightestWindowWins) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto description = ActiveSensor(3450);
    description.specificInfo["_HOT"] = {3532};  // between AC1 and AC0
    auto& sensor = Participant(description);
    Arrive(sensor);
    // Both policies arm domain 0 and the sensor is sent one window, made of the highest lower end
    // and the lowest upper end. At 3450 the Active policy asks for 3432 to 3632 and the Critical
    // one for an upper end of 3532, which gives 3432 to 3532.
    EXPECT_EQ(LastThresholds(sensor), (Entries{{0, kAc1}, {1, 3532}})) << "the Critical policy's upper is tighter";
    Heat(sensor, 3300);
    EXPECT_EQ(LastThresholds(sensor), (Entries{{0, kAc2}, {1, kAc1}})) << "the Active policy's upper is tighter";
    Heat(sensor, 3550);
    // At 3550 _HOT is already passed and adds no end to the window. Had it been armed as a lower
    // end, its 3532 would have won over AC1.
    EXPECT_EQ(LastThresholds(sensor), (Entries{{0, kAc1}, {1, kAc0}})) << "above _HOT only the Active window counts";
}

TEST_F(ActiveEndToEnd, AFanThatRefusedARequestGetsItAtTheNextRecomputation) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& sensor = Participant(ActiveSensor(3100));
    auto& fan = Participant(FanDescription(u"\\??\\PLYRA#FAN0", kFiveStates, false));
    Arrive(sensor);
    Arrive(fan);
    fan.setFailure(Routine::SetActiveControl, STATUS_DEVICE_BUSY);
    Heat(sensor, 3450);
    fan.setFailure(Routine::SetActiveControl, STATUS_SUCCESS);
    // 3460 stays in the same window and leads to the same level as 3450. A request the fan had
    // accepted would not be repeated here, so the second call shows that a refused one is not
    // recorded as made.
    Heat(sensor, 3460);
    const auto calls = CallsOf(fan, Routine::SetActiveControl);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].value, 20u);
    EXPECT_EQ(calls[0].status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(calls[1].value, 20u) << "the refused level is sent again";
    EXPECT_EQ(calls[1].status, STATUS_SUCCESS);
    EXPECT_NE(Status().find("Requested speed [1]"), std::string::npos);
}

TEST_F(ActiveEndToEnd, TripPointsReadAgainWhenTheParticipantSaysTheyChanged) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& sensor = Participant(ActiveSensor(3300));
    auto& fan = Participant(FanDescription(u"\\??\\PLYRA#FAN0", kFiveStates, false));
    Arrive(sensor);
    Arrive(fan);
    sensor.setSpecificInfo("_AC2", {3350});
    // The trip point has already changed, but the event names _PSV, so the policy must keep the
    // old 3232. The next event, with the name of its own trip points, makes it read 3350, which
    // 3300 does not reach, and the fan goes to rest.
    EXPECT_EQ(sensor.notify(ParticipantEvent::ParticipantSpecificInfoChanged, SpecificInfoName("_PSV")), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(LastThresholds(sensor), (Entries{{0, kAc2}, {1, kAc1}})) << "another object: nothing read";
    EXPECT_EQ(sensor.notify(ParticipantEvent::ParticipantSpecificInfoChanged, kActiveTripPointsName), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(LastThresholds(sensor), (Entries{{0, N}, {1, 3350}}));
    EXPECT_EQ(FanValues(fan), (std::vector<uint32_t>{30, 50}));
    sensor.setSpecificInfo("_AC2", {kAc2});
    EXPECT_EQ(sensor.notify(ParticipantEvent::ParticipantSpecificInfoChanged, N), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(LastThresholds(sensor), (Entries{{0, kAc2}, {1, kAc1}})) << "everything changed: read again";
    EXPECT_EQ(FanValues(fan), (std::vector<uint32_t>{30, 50, 30}));

    // Trip points that cannot be read keep their values, and crossings are still followed.
    sensor.setFailure(Routine::GetSpecificInfo, STATUS_DEVICE_NOT_READY);
    sensor.setSpecificInfo("_AC2", {3350});
    EXPECT_EQ(sensor.notify(ParticipantEvent::ParticipantSpecificInfoChanged, kActiveTripPointsName), STATUS_SUCCESS);
    machine.settle();
    // Had the failed read dropped the trip points, there would be no window to arm and no level to
    // send. With the old values kept, 3450 reaches AC1, and the fan gets 20.
    Heat(sensor, 3450);
    EXPECT_EQ(LastThresholds(sensor), (Entries{{0, kAc1}, {1, kAc0}}));
    EXPECT_EQ(FanValues(fan), (std::vector<uint32_t>{30, 50, 30, 20}));
    sensor.setFailure(Routine::GetSpecificInfo, STATUS_SUCCESS);
    sensor.setSpecificInfo("_AC2", {kAc2});

    // A target going away is left out of the fans' computation.
    Heat(sensor, 3500);
    // The sensor is still plugged in and at 3500, above AC1; its being unavailable is enough to
    // send the fan to its last state.
    EXPECT_EQ(sensor.notify(ParticipantEvent::ParticipantAvailabilityChanged, kParticipantGoingAway), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(FanValues(fan), (std::vector<uint32_t>{30, 50, 30, 20, 50}));
}

}  // namespace
}  // namespace plyra::testing
