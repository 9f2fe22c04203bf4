// Domains and their cached data: reuse within an item and by age, buffer growth, sizes a driver
// writes that cannot be trusted, failures and the descriptor copy.
#include <gtest/gtest.h>

#include <cstring>

#include "participants/arbitrator.h"
#include "participants/domain.h"
#include "tests/participants/participant_test_support.h"

namespace plyra::testing {
namespace {

using DomainCacheTest = ParticipantTest;
using sim::Routine;

const std::u16string kLink = u"\\??\\ACPI#VXL0001";

// The allowed ages differ on purpose: 200 ms for the first read and 0 for the second, the
// strictest request a reader can make, and both still get the same answer.
TEST_F(DomainCacheTest, TwoReadsInOneItemMakeOneDriverCall) {
    sim::ParticipantDriver& driver = MakeDriver(Describe(kLink, {SensorDomain(3000)}));
    Participant* participant = AddOpened(driver);
    uint32_t first = 0;
    uint32_t second = 0;
    RunInItem([&] {
        EXPECT_EQ(DomainGetTemperature(participant, 0, 200, &first), STATUS_SUCCESS);
        // The driver's value changes between the two reads, so a second driver call would show as
        // 3300 in the result as well as in the call count.
        driver.setTemperature(0, 3300);
        EXPECT_EQ(DomainGetTemperature(participant, 0, 0, &second), STATUS_SUCCESS);
    });
    EXPECT_EQ(driver.count(Routine::GetTemperature), 1u);
    EXPECT_EQ(first, 3000u);
    EXPECT_EQ(second, 3000u) << "the hold serves the item's first reading to every reader";
    // The next item starts without the reading.
    RunInItem([&] { EXPECT_EQ(DomainGetTemperature(participant, 0, 60000, &second), STATUS_SUCCESS); });
    // An allowed age of 60000 ms would accept the reading of 3000, but the start of an item drops
    // the cached data, so the driver is asked again and answers 3300.
    EXPECT_EQ(second, 3300u);
    EXPECT_EQ(driver.count(Routine::GetTemperature), 2u);
}

TEST_F(DomainCacheTest, StaleTestIsStrictAndWide) {
    sim::ParticipantDriver& driver = MakeDriver(Describe(kLink, {SensorDomain(3000)}));
    Participant* participant = AddOpened(driver);
    // These reads run outside any item, so neither the temperature hold nor the cache drop at the
    // start of an item plays a part. The lambda returns the running total of driver calls: an
    // unchanged total means that the cached reading was reused.
    auto read = [&](uint32_t age) {
        EXPECT_EQ(DomainGetTemperature(participant, 0, age, nullptr), STATUS_SUCCESS);
        return driver.count(Routine::GetTemperature);
    };
    EXPECT_EQ(read(0), 1u);
    EXPECT_EQ(read(0), 1u) << "age 0 reuses a reading of the same clock tick";
    machine.advance(5);
    EXPECT_EQ(read(5), 1u) << "exactly 5 ms old is not older than 5 ms";
    machine.advance(1);
    // The reading is now 6 ms old, and 6 > 5 makes it stale.
    EXPECT_EQ(read(5), 2u);
    // The longest age (the hold's) spans far more than 2^32 100-ns units.
    machine.advance(500000);
    // 500,000 ms are 5,000,000,000 units of 100 ns, more than 32 bits hold. The limit of
    // 0xFFFFFFFF ms, cut to 32 bits after multiplying by 10,000, would become 4,294,957,296 and
    // make this reading look stale, so the comparison needs 64-bit values.
    EXPECT_EQ(read(0xFFFFFFFF), 2u);
    EXPECT_EQ(read(0), 3u);
}

TEST_F(DomainCacheTest, VariableReadingGrowsOnce) {
    sim::DomainDescription domain = SensorDomain(3000);
    domain.thresholds = std::vector<ThresholdEntry>{{kThresholdLower, 2900}, {kThresholdUpper, 3100}};
    // A 12-byte header and two 8-byte entries fill 28 bytes. The driver asks for 92 all the same,
    // and the cache has to go by what the driver asks for, not by the entries.
    domain.needs[Routine::GetTemperatureThresholds] = 92;
    sim::ParticipantDriver& driver = MakeDriver(Describe(kLink, {domain}));
    Participant* participant = AddOpened(driver);

    // Word 0 carries the size of the caller's own buffer in bytes: 5 words are 20 bytes.
    uint32_t small[5] = {20};
    // The overflow concerns the caller's buffer alone. The cache behind it was filled, which is
    // why the larger buffer below is served without another driver call.
    EXPECT_EQ(DomainGetTemperatureThresholds(participant, 0, 100, small), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(small[0], 92u);
    EXPECT_EQ(driver.count(Routine::GetTemperatureThresholds), 2u) << "asked once, then once more with 92 bytes";
    EXPECT_EQ(participant->domains[0]->slots[SlotTemperatureThresholds].size, 92u);

    uint32_t large[23] = {92};
    EXPECT_EQ(DomainGetTemperatureThresholds(participant, 0, 100, large), STATUS_SUCCESS);
    EXPECT_EQ(driver.count(Routine::GetTemperatureThresholds), 2u) << "the cache stayed filled";
    EXPECT_EQ(large[0], 92u);
    // Word 2 is the entry count. The entries take two words each from word 3 on, so their
    // temperatures are words 4 and 6.
    EXPECT_EQ(large[2], 2u);
    EXPECT_EQ(large[4], 2900u);
    EXPECT_EQ(large[6], 3100u);
}

// A driver that writes sizes of its own: what the next thresholds call answers.
struct RogueReply {
    NTSTATUS status;
    // Goes into word 0: the size the driver claims to need on an overflow, or to have written on
    // success.
    uint32_t sizeWord;
    uint32_t count;
};
// The driver routine is a plain function that cannot carry test state, so the reply and the call
// count are globals. Each case sets both before its first read.
RogueReply gRogue;
uint32_t gRogueCalls = 0;

NTSTATUS RogueThresholds(PVOID, uint64_t, PVOID buffer) {
    ++gRogueCalls;
    auto* words = static_cast<uint32_t*>(buffer);
    words[0] = gRogue.sizeWord;
    if (gRogue.status == STATUS_SUCCESS) {
        words[2] = gRogue.count;
    }
    return gRogue.status;
}

struct MalformedCase {
    const char* name;
    RogueReply reply;
};

class MalformedSizeTest : public ParticipantTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedSizeTest, IsRefused) {
    sim::ParticipantDriver& driver = MakeDriver(Describe(kLink, {SensorDomain(3000)}));
    Participant* participant = AddOpened(driver);
    // Replaced only after the open, so enumeration ran against the ordinary driver and just the
    // thresholds reading gets the malformed reply.
    participant->driverInterface.GetTemperatureThresholds = RogueThresholds;
    gRogue = GetParam().reply;
    gRogueCalls = 0;
    uint32_t out[8] = {32};
    EXPECT_EQ(DomainGetTemperatureThresholds(participant, 0, 100, out), STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(participant->domains[0]->slots[SlotTemperatureThresholds].buffer, nullptr);
    EXPECT_EQ(out[0], 32u) << "nothing reached the caller";
    // Nothing is kept: the next reader asks again.
    EXPECT_EQ(DomainGetTemperatureThresholds(participant, 0, 100, nullptr), STATUS_INVALID_BUFFER_SIZE);
    // Two reads, two calls: a refused size does not lead to a second attempt within the same read,
    // not even when the driver reported an overflow.
    EXPECT_EQ(gRogueCalls, 2u);
}

// The sizes follow from a 12-byte header and 8-byte entries. A size of 20 has room for one entry,
// so a count of 2, which takes 28 bytes, is refused. A count of 0x20000000 times 8 is 2^32, which
// wraps to 0 in 32 bits; a check done in 32 bits would then see 12 bytes and accept it.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedSizeTest,
    ::testing::Values(MalformedCase{"NeedsLessThanHeader", {STATUS_BUFFER_OVERFLOW, 8, 0}},
                      MalformedCase{"NeedsTooMuch", {STATUS_BUFFER_OVERFLOW, 0x10001, 0}},
                      MalformedCase{"NeedsEverything", {STATUS_BUFFER_OVERFLOW, 0xFFFFFFFF, 0}},
                      MalformedCase{"SizeBeyondBuffer", {STATUS_SUCCESS, 1000, 1}},
                      MalformedCase{"SizeBelowHeader", {STATUS_SUCCESS, 4, 0}},
                      MalformedCase{"CountBeyondSize", {STATUS_SUCCESS, 20, 2}},
                      MalformedCase{"CountWraps", {STATUS_SUCCESS, 20, 0x20000000}}),
    [](const ::testing::TestParamInfo<MalformedCase>& p) { return std::string(p.param.name); });

// A domain set that claims more descriptors than its size word (and the buffer) covers.
NTSTATUS RogueDomainSet(PVOID, PVOID buffer) {
    auto* words = static_cast<uint32_t*>(buffer);
    // 328 is 8 + 320, the header and one descriptor, while a count of 3 would take 8 + 3 * 320 =
    // 968 bytes.
    words[0] = 328;
    words[1] = 3;
    return STATUS_SUCCESS;
}

TEST_F(DomainCacheTest, DomainSetCountBeyondItsSizeIsRefused) {
    sim::ParticipantDriver& driver = MakeDriver(Describe(kLink, {SensorDomain(3000)}));
    // Bound but not yet opened, so that the routine can be replaced before the enumeration calls
    // it.
    Participant* participant = AddBound(driver);
    participant->driverInterface.GetDomainSet = RogueDomainSet;
    EXPECT_EQ(ParticipantOpen(participant), STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(participant->domainCount, 0u);
    EXPECT_EQ(participant->enumerated, 0u);
}

TEST_F(DomainCacheTest, RefusalsAndFailures) {
    sim::DomainDescription sensor = SensorDomain(3000);
    sensor.fail[Routine::GetTemperatureThresholds] = STATUS_NOT_FOUND;
    sensor.needs[Routine::GetTemperature] = 8;  // a fixed-size reading that can never be met
    sim::DomainDescription plain = SensorDomain(3100);
    sim::ParticipantDriver& driver = MakeDriver(Describe(kLink, {sensor, plain}));
    Participant* participant = AddOpened(driver);

    // No capability bit 3: both power getters refuse without a driver call.
    EXPECT_EQ(DomainGetPowerControlCapabilities(participant, 1, 0, nullptr), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(DomainGetPowerControlStatus(participant, 1, 0, nullptr), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(DomainGetTemperature(participant, 2, 0, nullptr), STATUS_INVALID_PARAMETER);
    // AddOpened cleared the calls made by the open, so an empty list shows that all three refusals
    // came before the driver was reached.
    EXPECT_TRUE(driver.calls().empty());

    // A driver failure is passed through and nothing is kept.
    EXPECT_EQ(DomainGetTemperatureThresholds(participant, 0, 100, nullptr), STATUS_NOT_FOUND);
    EXPECT_EQ(participant->domains[0]->slots[SlotTemperatureThresholds].buffer, nullptr);
    // A fixed-size overflow is returned at once; the stale buffer stays until the caches go.
    EXPECT_EQ(DomainGetTemperature(participant, 0, 100, nullptr), STATUS_BUFFER_OVERFLOW);
    // The buffer left behind carries timestamp 0, the sign that no reading ever filled it.
    EXPECT_EQ(participant->domains[0]->slots[SlotTemperature].timestamp, 0u);
    DomainDiscardCaches(participant);
    EXPECT_EQ(Live("  CD"), 0u);

    // Not opened: refused without a call, the slot emptied.
    ASSERT_EQ(DomainGetTemperature(participant, 1, 100, nullptr), STATUS_SUCCESS);
    // Domain 1 holds a reading at this point that is well within the allowed 100 ms, so the
    // refusal below shows that the opened state counts for more than a usable cache.
    ParticipantMarkNotOpened(participant);
    driver.clearCalls();
    EXPECT_EQ(DomainGetTemperature(participant, 1, 100, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(participant->domains[1]->slots[SlotTemperature].buffer, nullptr);
    EXPECT_TRUE(driver.calls().empty());
}

TEST_F(DomainCacheTest, CopiesPropertiesAndDescriptors) {
    sim::DomainDescription fan;
    fan.capabilities = CapabilityActiveControl;
    fan.fineGrained = true;
    // Wider than 32 bits, so a copy that cut the handle would be noticed.
    fan.handle = 0x1234567890ull;
    sim::ParticipantDriver& driver = MakeDriver(Describe(kLink, {SensorDomain(3000), fan}));
    Participant* participant = AddOpened(driver);
    EXPECT_EQ(participant->domains[1]->arbitrator != nullptr, true);

    ParticipantProperties properties;
    EXPECT_EQ(ParticipantCopyProperties(participant, &properties), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&properties, &participant->properties, sizeof(properties)), 0);

    // One byte short of the header and two descriptors, 8 + 2 * 320 = 648, which tests the size
    // check right at its edge.
    std::vector<uint8_t> buffer(8 + 2 * 320 - 1);
    uint32_t capacity = static_cast<uint32_t>(buffer.size());
    // The first four bytes carry a size both ways: the caller's capacity going in and, on an
    // overflow, the needed size coming out.
    std::memcpy(buffer.data(), &capacity, 4);
    EXPECT_EQ(DomainCopyDescriptors(participant, buffer.data()), STATUS_BUFFER_OVERFLOW);
    uint32_t needed = 0;
    std::memcpy(&needed, buffer.data(), 4);
    EXPECT_EQ(needed, 648u);
    buffer.assign(needed, 0);
    std::memcpy(buffer.data(), &needed, 4);
    EXPECT_EQ(DomainCopyDescriptors(participant, buffer.data()), STATUS_SUCCESS);
    DomainDescriptor second;
    std::memcpy(&second, buffer.data() + 8 + 320, sizeof(second));
    EXPECT_EQ(buffer[4], 2u);
    EXPECT_EQ(second.handle, 0x1234567890ull);
    EXPECT_EQ(second.capabilities, static_cast<uint32_t>(CapabilityActiveControl));
}

TEST_F(DomainCacheTest, ReenumerationRebuildsTheDomains) {
    sim::ParticipantDriver& driver = MakeDriver(Describe(kLink, {SensorDomain(3000)}));
    Participant* participant = AddOpened(driver);
    // Fills a cache first, so that the rebuild has a buffer to release along with the old domain.
    ASSERT_EQ(DomainGetTemperature(participant, 0, 100, nullptr), STATUS_SUCCESS);
    driver.update([](sim::ParticipantDescription& d) {
        d.domains.push_back(SensorDomain(3050));
        d.domains.back().handle = 2;
    });
    EXPECT_EQ(ParticipantEnumerateDomainsAgain(participant), STATUS_SUCCESS);
    EXPECT_EQ(participant->domainCount, 2u);
    uint32_t temperature = 0;
    EXPECT_EQ(DomainGetTemperature(participant, 1, 100, &temperature), STATUS_SUCCESS);
    EXPECT_EQ(temperature, 3050u);
    driver.update([](sim::ParticipantDescription& d) { d.domainCount = 5; });
    EXPECT_EQ(ParticipantEnumerateDomainsAgain(participant), STATUS_UNSUCCESSFUL);
    // A failed enumeration does not bring the previous domains back: the participant is left with
    // none.
    EXPECT_EQ(participant->domainCount, 0u);
    // The counts are never negative, so a sum of 0 means that no block with any of these five tags
    // is left.
    EXPECT_EQ(Live("  DD") + Live("  DP") + Live(" arb") + Live("  CD") + Live("  DS"), 0u);
}

TEST_F(DomainCacheTest, ArbitratorCreateFailsCleanly) {
    // Starts as a non-null value, so the null check at the end proves that a failed create writes
    // its output.
    Arbitrator* arbitrator = reinterpret_cast<Arbitrator*>(1);
    machine.pool().failTag(PoolTag(" arb"));
    EXPECT_EQ(ArbitratorCreate(&arbitrator, 0), STATUS_INSUFFICIENT_RESOURCES);
    machine.pool().clearFailures();
    EXPECT_EQ(arbitrator, nullptr);
}

}  // namespace
}  // namespace plyra::testing
