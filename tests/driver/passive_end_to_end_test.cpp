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

    Report(skin, kCool);
    EXPECT_EQ(bands.take(), (Lines{"60000 SetTemperatureThresholds d0 -..3532"}));
    AdvanceTo(120000);
    EXPECT_EQ(controls.take(), (Lines{
                                   "60000 SetPerformanceControl d1 104",
                                   "65000 SetPerformanceControl d1 103",
                                   "70000 SetPerformanceControl d1 102",
                                   "75000 SetPerformanceControl d1 101",
                                   "80000 SetPerformanceControl d1 100",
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

}  // namespace
