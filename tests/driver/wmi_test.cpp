// Both WMI data blocks as a WMI consumer reads them.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/wmi.h"
#include "os/framework.h"
#include "include/plyra/ioctl_codes.h"
#include "policies/framework/policy_manager.h"
#include "tests/driver/driver_harness.h"

namespace {

using plyra::testing::DriverTest;
using plyra::testing::SensorDescription;

// Boots the simulated driver, queries its WMI classes and decodes the returned bytes: a
// participant block is four 32-bit integers followed by two strings, a policy block just two
// strings. The strings have variable length, so they must be read in order with one running
// offset. The last test makes WMI registration fail and checks the driver through its other
// interfaces instead.
struct ParticipantBlock {
    int32_t index, temperature, aux0, aux1;
    std::u16string name, status;
};

// Reads a 16-bit length in bytes, not characters, then that much UTF-16 text without a terminator,
// and moves the offset past both. An 8-byte string holds 4 characters and advances the offset by
// 10. The data must hold the whole string at that offset.
std::u16string ReadWmiString(const std::vector<unsigned char>& data, size_t& at) {
    uint16_t bytes = 0;
    std::memcpy(&bytes, data.data() + at, 2);
    std::u16string text(bytes / 2, u'\0');
    std::memcpy(text.data(), data.data() + at + 2, bytes);
    at += 2 + bytes;
    return text;
}

ParticipantBlock Decode(const std::vector<unsigned char>& data) {
    ParticipantBlock block{};
    // Fills all four integers in one copy, which relies on them being declared first, in block
    // order and without padding.
    std::memcpy(&block.index, data.data(), 16);
    size_t at = 16;
    block.name = ReadWmiString(data, at);
    block.status = ReadWmiString(data, at);
    // The two strings must end exactly where the data does, so stray trailing bytes or a wrong
    // length fail here.
    EXPECT_EQ(at, data.size());
    return block;
}

TEST_F(DriverTest, ParticipantDataBlock) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto description = SensorDescription(u"\\??\\PLYRA#CPU", 3032);
    // A copy, so it stays valid when the push_back below reallocates the vector. Its 3132 exceeds
    // the first domain's 3032, so the block must show 3132 - 2732 = 400, along with this domain's
    // own thresholds.
    auto second = description.domains[0];
    second.temperature = 3132;
    second.thresholds = std::vector<ThresholdEntry>{{kThresholdLower, 3000}, {kThresholdUpper, 3232}};
    description.domains.push_back(second);
    auto& sensor = Participant(description);
    ASSERT_EQ(Arrive(sensor), STATUS_SUCCESS);

    auto results = machine.wmiQuery(GUID_WMI_PARTICIPANT_CLASS);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results[0].status, STATUS_SUCCESS);
    ParticipantBlock block = Decode(results[0].data);
    EXPECT_EQ(block.temperature, 400) << "the highest domain, in tenths of a degree Celsius";
    EXPECT_EQ(block.aux0, 3000 - 2732);
    EXPECT_EQ(block.aux1, 3232 - 2732);
    EXPECT_EQ(block.name, u"Skin sensor");
    EXPECT_EQ(block.status, u"sensor status");

    // One byte short of the block size, the query must fail yet still report the size a caller
    // needs to retry with.
    auto small = machine.wmiQuery(GUID_WMI_PARTICIPANT_CLASS, kWmiParticipantBlockSize - 1);
    ASSERT_EQ(small.size(), 1u);
    EXPECT_EQ(small[0].status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(small[0].bufferUsed, kWmiParticipantBlockSize);
}

TEST_F(DriverTest, ParticipantWithoutReadingsReportsNoValue) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto description = SensorDescription(u"\\??\\PLYRA#SEN1", 0xFFFFFFFF);
    // Replaces the whole capability mask, leaving temperature as the only capability; with the
    // absent reading 0xFFFFFFFF, all three temperature fields must show the no-value marker.
    description.domains[0].capabilities = CapabilityTemperature;
    auto& sensor = Participant(description);
    ASSERT_EQ(Arrive(sensor), STATUS_SUCCESS);
    auto results = machine.wmiQuery(GUID_WMI_PARTICIPANT_CLASS);
    ASSERT_EQ(results.size(), 1u);
    ParticipantBlock block = Decode(results[0].data);
    EXPECT_EQ(block.temperature, -10000);
    EXPECT_EQ(block.aux0, -10000);
    EXPECT_EQ(block.aux1, -10000);
}

TEST_F(DriverTest, PolicyDataBlock) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto results = machine.wmiQuery(GUID_WMI_POLICY_CLASS);
    ASSERT_FALSE(results.empty());
    ASSERT_EQ(results[0].status, STATUS_SUCCESS);
    // Unlike a participant block, a policy block has no integers in front, so decoding starts at
    // 0.
    size_t at = 0;
    EXPECT_EQ(ReadWmiString(results[0].data, at), u"Critical Policy");
    EXPECT_FALSE(ReadWmiString(results[0].data, at).empty()) << "the status text";
    EXPECT_EQ(at, results[0].data.size());
    auto small = machine.wmiQuery(GUID_WMI_POLICY_CLASS, kWmiPolicyBlockSize - 1);
    EXPECT_EQ(small[0].status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(small[0].bufferUsed, kWmiPolicyBlockSize);
}

// WMI is diagnostics: when its schema cannot be registered, the manager runs without it, with every
// policy loaded and every participant opened and tracked.
TEST_F(DriverTest, WithoutWmiEveryPolicyAndParticipantStillWorks) {
    // Must come before Boot, so that start-up meets the failure; Boot is still expected to
    // succeed.
    machine.framework().injectFailure("WdfDeviceAssignMofResourceName", STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto description = SensorDescription(u"\\??\\PLYRA#SEN1", 3000);
    // A trip point of 3632 (90.0 degrees Celsius) gives the Critical policy a threshold to arm,
    // which the end of the test looks for.
    description.specificInfo["_HOT"] = {3632};
    auto& sensor = Participant(description);
    ASSERT_EQ(Arrive(sensor), STATUS_SUCCESS);

    EXPECT_TRUE(machine.wmiQuery(GUID_WMI_POLICY_CLASS).empty());
    EXPECT_TRUE(machine.wmiQuery(GUID_WMI_PARTICIPANT_CLASS).empty());
    PolicyManager* manager = Context()->policyManager;
    ASSERT_NE(manager, nullptr);
    EXPECT_NE(PolicyManagerPolicyByHandle(manager, 0), nullptr) << "the Critical policy is loaded";
    auto count = Ioctl(IOCTL_PLYRA_PARTICIPANT_COUNT, {}, 4);
    ASSERT_EQ(count.status, STATUS_SUCCESS);
    ASSERT_EQ(count.output.size(), 4u);
    // The count is a 32-bit little-endian number, so its first byte is enough for a value of 1.
    EXPECT_EQ(count.output[0], 1) << "the participant is in the registry";
    // Stays true once a threshold call is found, wherever it falls among the sensor's recorded
    // calls.
    bool armed = false;
    for (const auto& call : sensor.calls()) {
        armed = armed || call.routine == sim::Routine::SetTemperatureThresholds;
    }
    EXPECT_TRUE(armed) << "the opened participant reached the policy";
}

}  // namespace
