/*
 * Drives a simulated participant driver through the table of function pointers it hands out, as a
 * consumer of the interface would, and checks statuses, reply bytes and the driver's own record of
 * calls. Most tests start from the description built by processor(), call a table slot with the
 * table's context and a domain handle, and compare the reply word by word. Between calls they edit
 * the description or inject failures and larger size needs, and the next call has to show the
 * change. Table calls name domains by handle (1 and 0x20), while the driver's steering methods
 * name them by index (0 and 1). The last tests cover calls out to a manager, which may call back
 * in, and access from several threads.
 */
#include "sim/participant_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace sim {
namespace {

constexpr uint32_t kFill = 0xA5A5A5A5;  // what untouched words hold

// A caller's buffer: `capacity` bytes declared in its size word, followed by guard words the
// driver must never touch.
struct Buffer {
    // The word count is rounded up before the guards are added, but only `capacity` bytes are
    // cleared. With 14 that is 4 words plus 8 guards, and bytes 14 and 15 keep the fill pattern.
    // The size word goes in after the clearing, which would otherwise wipe it.
    explicit Buffer(uint32_t capacity, uint32_t guardWords = 8) : words((capacity + 3) / 4 + guardWords, kFill) {
        std::memset(words.data(), 0, capacity);
        words[0] = capacity;
        declared = capacity;
    }
    void* data() { return words.data(); }
    uint32_t operator[](size_t i) const { return words[i]; }
    uint8_t byte(size_t offset) const { return reinterpret_cast<const uint8_t*>(words.data())[offset]; }
    // Starts at the first word wholly past the declared size. When the size is no multiple of
    // four, the bytes left over in the last word are not looked at here and need a check through
    // byte().
    bool guardsIntact() const {
        for (size_t i = (declared + 3) / 4; i < words.size(); ++i) {
            if (words[i] != kFill) {
                return false;
            }
        }
        return true;
    }
    // Open to the tests, which write request fields such as the object code in word 1 straight
    // into it.
    std::vector<uint32_t> words;
    // Kept apart from words[0] because the driver overwrites that word with the size it needs, and
    // guardsIntact() must still know the size first declared.
    uint32_t declared = 0;
};

// Fills in a datum for each getter the tests call, so that a STATUS_NOT_IMPLEMENTED from this
// domain points at the driver and not at a gap in the description. No handle is given; the tests
// find the domain under handle 1.
DomainDescription fullDomain() {
    DomainDescription d;
    d.type = kDomainTypeProcessor;
    // Ten low bits, from temperature (1) up to priority (0x200).
    d.capabilities = 0x3FF;
    d.fineGrained = true;
    d.logicalProcessors = 8;
    d.temperature = 3232;
    d.thresholds = std::vector<ThresholdEntry>{{0, 3132}, {1, 3332}};
    d.scale = 1000;
    d.powerCaps = std::vector<PowerControlCapability>{{0, 5000, 25000, {7, 8}}, {1, 6000, 35000, {9, 10}}};
    // Reports index 0 only, although powerCaps describes 0 and 1. StatusFollowsTheControlsSet
    // relies on this gap to see a new index added.
    d.powerStatus = std::vector<PowerLimitEntry>{{0, 15000, kNone}};
    d.perfCaps = PerformanceControlCapabilities{0, 2};
    d.perfSet = std::vector<PerformanceState>{{10, 0, 2400}, {11, 0, 1800}, {12, 1, 800}};
    d.perfStatus = 10;
    d.activeSet = std::vector<uint32_t>{100, 60, 0};
    d.activeStatus = std::array<uint32_t, 2>{60, 1};
    d.utilization = 42;
    d.coreCaps = std::array<uint32_t, 2>{8, 1};
    d.coreStatus = std::array<uint32_t, 2>{8, 0};
    d.configTdpCaps = std::array<uint32_t, 2>{3, 0};
    d.configTdpSet = ConfigTdpLevels{0x77, {0, 1, 2}};
    d.configTdpStatus = 1;
    d.priority = 5;
    return d;
}

// Pairs a domain that has all the data with one that has a temperature only, so the same getter
// can be tried both with and without its datum.
ParticipantDescription processor() {
    ParticipantDescription p;
    p.link = u"\\??\\PLYRA#CPU#0";
    p.identity = Identity::pci(0x1234, 0x00AB, 0x11, 0x80);
    p.type = kParticipantTypeProcessor;
    p.name = u"Processor";
    p.text = u"running";
    // "_AC" holds ten values, and kNone marks the trip points that are absent. "_CRT" is left out
    // on purpose for the test that asks for a missing object; adding it here would break that
    // test.
    p.specificInfo = {{"_PSV", {3532}}, {"_HOT", {3632}}, {"_AC", {3632, 3432, 3232, kNone, kNone, kNone, kNone, kNone, kNone, kNone}}};
    // Only these names can be stored through SetSpecificInfo; "_TPT" must stay off the list for
    // the refusal test.
    p.accepts = {"_DTI", "_SCP"};
    p.domains.push_back(fullDomain());
    DomainDescription graphics;
    graphics.type = kDomainTypeGraphics;
    graphics.capabilities = CapabilityTemperature;
    // Far from the index 1 of this domain, so code that mixes up handle and index fails instead of
    // passing by luck.
    graphics.handle = 0x20;
    graphics.temperature = 3100;
    p.domains.push_back(graphics);
    return p;
}

class ParticipantDriverTest : public ::testing::Test {
protected:
    // The driver's address is the context stored in its table, so the driver is a member that
    // stays in place for the whole test.
    explicit ParticipantDriverTest(ParticipantDescription d = processor()) : driver(std::move(d)) {}
    // Reads the driver's own table without going through queryInterface, so it adds nothing to the
    // recorded calls that tests count.
    const ParticipantDriverInterface& t() { return driver.driverInterface(); }
    void* ctx() { return t().context; }
    ParticipantDriver driver;
};

TEST(ParticipantDescriptionNames, RoutinesCapabilitiesAndSpecificInfoCodes) {
    // Walks the enumeration up to Count, so a routine added before Count without a name that
    // converts back fails here.
    for (uint32_t i = 0; i < static_cast<uint32_t>(Routine::Count); ++i) {
        const auto routine = static_cast<Routine>(i);
        EXPECT_EQ(routineFromName(routineName(routine)), routine);
    }
    EXPECT_STREQ(routineName(Routine::SetPowerControl), "SetPowerControl");
    EXPECT_FALSE(routineFromName("GetTemp").has_value());
    EXPECT_EQ(capabilityFromName("temperature"), 1u);
    EXPECT_EQ(capabilityFromName("priority"), 0x200u);
    EXPECT_FALSE(capabilityFromName("fan").has_value());
    // The characters are packed low byte first: '_' 0x5F, 'A' 0x41, 'C' 0x43 give 0x0043415F. A
    // three-letter name leaves the top byte zero, and specificInfoText must drop that byte again.
    EXPECT_EQ(specificInfoCode("_AC"), 0x0043415Fu);
    EXPECT_EQ(specificInfoCode("_HOT"), 0x544F485Fu);
    EXPECT_EQ(specificInfoText(0x0043415F), "_AC");
    EXPECT_EQ(specificInfoText(0x5653505F), "_PSV");
}

TEST_F(ParticipantDriverTest, QueryCopiesTheTableAndRefusesWrongGuidOrShortSize) {
    // Longer than the 296-byte table and filled with a pattern, so that a copy running over shows
    // up at out[296].
    std::vector<unsigned char> out(400, 0xCC);
    EXPECT_EQ(driver.queryInterface(GUID_MANAGER_INTERFACE, 296, 0x600, out.data()), STATUS_NOINTERFACE);
    EXPECT_EQ(driver.queryInterface(GUID_PARTICIPANT_DRIVER_INTERFACE, 295, 0x600, out.data()), STATUS_INVALID_PARAMETER);
    // Neither refusal may have touched the caller's memory.
    EXPECT_EQ(out[0], 0xCC);
    ASSERT_EQ(driver.queryInterface(GUID_PARTICIPANT_DRIVER_INTERFACE, 296, 0x600, out.data()), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(out.data(), &t(), 296), 0);
    EXPECT_EQ(out[296], 0xCC);

    EXPECT_EQ(t().size, 296);
    EXPECT_EQ(t().version, 0x600);
    EXPECT_EQ(t().context, &driver);
    // Every routine slot is present: reference/dereference, 32..48 and 88..288.
    const auto* slots = reinterpret_cast<void* const*>(&t());
    // Slots are eight bytes wide, so offset 88 is slot 11. Offsets 56 to 80 lie between the two
    // checked ranges and are not looked at.
    for (size_t offset : {16u, 24u, 32u, 40u, 48u}) {
        EXPECT_NE(slots[offset / 8], nullptr) << offset;
    }
    // Covers 26 slots; the last begins at 288 and ends at 296, the size of the table.
    for (size_t offset = 88; offset <= 288; offset += 8) {
        EXPECT_NE(slots[offset / 8], nullptr) << offset;
    }
    // Refused queries are recorded too: two refusals and one success make three.
    EXPECT_EQ(driver.count(Routine::QueryInterface), 3u);
    EXPECT_EQ(driver.calls().back().status, STATUS_SUCCESS);
    // An injected status wins over a request that would otherwise succeed.
    driver.setFailure(Routine::QueryInterface, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(driver.queryInterface(GUID_PARTICIPANT_DRIVER_INTERFACE, 296, 0x600, out.data()), STATUS_NO_SUCH_DEVICE);
}

TEST(ParticipantDriverTable, VersionSizeAndNullSlotsAsDescribed) {
    auto d = processor();
    d.interfaceVersion = 0x601;
    // Changes only the size the table reports; the query below still asks for and receives 296
    // bytes.
    d.interfaceSize = 280;
    d.nullRoutines = {Routine::GetTemperature, Routine::GetParticipantText};
    ParticipantDriver driver(std::move(d));
    ParticipantDriverInterface out{};
    ASSERT_EQ(driver.queryInterface(GUID_PARTICIPANT_DRIVER_INTERFACE, 296, 0x600, &out), STATUS_SUCCESS);
    EXPECT_EQ(out.version, 0x601);
    EXPECT_EQ(out.size, 280);
    EXPECT_EQ(out.GetTemperature, nullptr);
    EXPECT_EQ(out.GetParticipantText, nullptr);
    // A neighbouring routine that was not listed must keep its pointer.
    EXPECT_NE(out.GetTemperatureThresholds, nullptr);
}

TEST_F(ParticipantDriverTest, PropertiesCarryIdentityTypeAndName) {
    ParticipantProperties props;
    // The fill pattern exposes fields the driver forgets to write; byte 100, for instance, must
    // come back as 0 and not as 0xA5.
    std::memset(&props, 0xA5, sizeof(props));
    ASSERT_EQ(t().GetParticipantProperties(ctx(), &props), STATUS_SUCCESS);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&props);
    EXPECT_EQ(props.identity.kind, kIdentityPci);
    // Read as raw bytes to pin the layout: the identity's data follow the four-byte kind, low byte
    // first. The shift binds before the or, so 0x34 | 0x12 << 8 gives 0x1234.
    EXPECT_EQ(bytes[4] | bytes[5] << 8, 0x1234);
    EXPECT_EQ(bytes[6] | bytes[7] << 8, 0x00AB);
    EXPECT_EQ(bytes[13], 0x11);
    EXPECT_EQ(bytes[14], 0x80);
    EXPECT_EQ(props.participantType, 9u);
    EXPECT_EQ(std::u16string(props.name), u"Processor");
    EXPECT_EQ(bytes[100], 0);  // driver data zeroed

    // update() edits the live description, and the next call through the table must answer from
    // it.
    driver.update([](ParticipantDescription& d) { d.identity = Identity::acpi("VXL0003", 7); });
    ASSERT_EQ(t().GetParticipantProperties(ctx(), &props), STATUS_SUCCESS);
    EXPECT_EQ(props.identity.kind, kIdentityAcpi);
    EXPECT_EQ(std::string(props.identity.acpi.hardwareId, 7), "VXL0003");
    // The seven characters are followed by a terminator.
    EXPECT_EQ(props.identity.acpi.hardwareId[7], 0);
    EXPECT_EQ(props.identity.acpi.uniqueId, 7u);

    // The structure still holds the ACPI answer with unique ID 7, so reading 0 afterwards shows
    // that the driver cleared the old contents.
    driver.update([](ParticipantDescription& d) { d.identity = Identity::raw(2); });
    ASSERT_EQ(t().GetParticipantProperties(ctx(), &props), STATUS_SUCCESS);
    EXPECT_EQ(props.identity.kind, 2u);
    EXPECT_EQ(props.identity.acpi.uniqueId, 0u);

    driver.setFailure(Routine::GetParticipantProperties, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(t().GetParticipantProperties(ctx(), &props), STATUS_UNSUCCESSFUL);
    // Injecting STATUS_SUCCESS lifts the earlier failure; without this the overflow below would be
    // hidden behind STATUS_UNSUCCESSFUL.
    driver.setFailure(Routine::GetParticipantProperties, STATUS_SUCCESS);
    driver.setNeeds(Routine::GetParticipantProperties, 600);
    EXPECT_EQ(t().GetParticipantProperties(ctx(), &props), STATUS_BUFFER_OVERFLOW);
}

TEST_F(ParticipantDriverTest, DomainSetFollowsTheOverflowProtocol) {
    // Room for the 8-byte header and one 320-byte descriptor. Two domains need 8 + 2 * 320 = 648,
    // and that number comes back in the size word for the caller's next try.
    Buffer small(328);
    ASSERT_EQ(t().GetDomainSet(ctx(), small.data()), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(small[0], 8u + 2 * 320);
    EXPECT_EQ(small[1], 0u);  // nothing but the size word written
    EXPECT_TRUE(small.guardsIntact());

    Buffer set(648);
    ASSERT_EQ(t().GetDomainSet(ctx(), set.data()), STATUS_SUCCESS);
    EXPECT_TRUE(set.guardsIntact());
    EXPECT_EQ(set[0], 648u);
    EXPECT_EQ(set[1], 2u);
    DomainDescriptor first, second;
    // Descriptors start at word 2, after size and count, and each takes 80 words.
    std::memcpy(&first, set.words.data() + 2, 320);
    std::memcpy(&second, set.words.data() + 2 + 80, 320);
    EXPECT_EQ(first.handle, 1u);
    EXPECT_EQ(first.domainType, kDomainTypeProcessor);
    EXPECT_EQ(first.capabilities, 0x3FFu);
    // Byte 36 of the first descriptor carries the flag set by `fineGrained`; the graphics domain
    // does not set it and reports 0.
    EXPECT_EQ(set.byte(8 + 36), kActiveControlFineGrained);
    EXPECT_EQ(first.logicalProcessors, 8u);
    EXPECT_EQ(second.handle, 0x20u);
    EXPECT_EQ(second.domainType, kDomainTypeGraphics);
    EXPECT_EQ(second.activeControlOptions, 0);
}

TEST_F(ParticipantDriverTest, DomainSetCountOverrideAndNeeds) {
    // Overrides the reported count while the two described domains stay. Zero yields a bare 8-byte
    // header.
    driver.update([](ParticipantDescription& d) { d.domainCount = 0; });
    Buffer none(328);
    ASSERT_EQ(t().GetDomainSet(ctx(), none.data()), STATUS_SUCCESS);
    EXPECT_EQ(none[0], 8u);
    EXPECT_EQ(none[1], 0u);

    // More than are described: the size becomes 8 + 5 * 320 = 1608, and the descriptors beyond the
    // second have nothing behind them and read as zero.
    driver.update([](ParticipantDescription& d) { d.domainCount = 5; });
    Buffer five(8 + 5 * 320);
    ASSERT_EQ(t().GetDomainSet(ctx(), five.data()), STATUS_SUCCESS);
    EXPECT_EQ(five[1], 5u);
    EXPECT_EQ(five[2 + 80], 0x20u);  // second descriptor as described
    EXPECT_EQ(five[2 + 4 * 80], 0u);  // fifth descriptor zero
    EXPECT_TRUE(five.guardsIntact());

    // Removing the override brings back the real count of two, whose 648 bytes are what the larger
    // need is set against.
    driver.update([](ParticipantDescription& d) { d.domainCount.reset(); });
    driver.setNeeds(Routine::GetDomainSet, 1000);
    Buffer grown(648);
    // A buffer that would hold the data is still refused, because the injected need of 1000
    // exceeds it.
    ASSERT_EQ(t().GetDomainSet(ctx(), grown.data()), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(grown[0], 1000u);
    Buffer enough(1000);
    ASSERT_EQ(t().GetDomainSet(ctx(), enough.data()), STATUS_SUCCESS);
    EXPECT_EQ(enough[0], 1000u);
    EXPECT_EQ(enough[1], 2u);
    EXPECT_EQ(enough[249], 0u);  // padding zeroed
    EXPECT_TRUE(enough.guardsIntact());
}

// `slot` is a pointer to a member of the table, which lets one loop call getters that share a
// signature. `expected` lists the words the getter must write for handle 1.
struct FixedCase {
    Routine routine;
    PFN_DOMAIN_GET ParticipantDriverInterface::*slot;
    std::vector<uint32_t> expected;
};

TEST_F(ParticipantDriverTest, FixedGettersAnswerTheirDatumOrNotImplemented) {
    using I = ParticipantDriverInterface;
    const std::vector<FixedCase> cases = {
        {Routine::GetTemperature, &I::GetTemperature, {3232}},
        {Routine::GetScaleReading, &I::GetScaleReading, {1000}},
        {Routine::GetPerformanceControlCapabilities, &I::GetPerformanceControlCapabilities, {0, 2}},
        {Routine::GetPerformanceControlStatus, &I::GetPerformanceControlStatus, {10}},
        {Routine::GetActiveControlStatus, &I::GetActiveControlStatus, {60, 1}},
        {Routine::GetUtilization, &I::GetUtilization, {42}},
        {Routine::GetCoreControlCapabilities, &I::GetCoreControlCapabilities, {8, 1}},
        {Routine::GetCoreControlStatus, &I::GetCoreControlStatus, {8, 0}},
        {Routine::GetConfigTdpCapabilities, &I::GetConfigTdpCapabilities, {3, 0}},
        {Routine::GetConfigTdpStatus, &I::GetConfigTdpStatus, {1}},
        {Routine::GetDomainPriority, &I::GetDomainPriority, {5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(routineName(c.routine));
        // The two extra words keep the fill pattern, so a write beyond the datum shows in the
        // first of them.
        std::vector<uint32_t> out(c.expected.size() + 2, kFill);
        ASSERT_EQ((t().*c.slot)(ctx(), 1, out.data()), STATUS_SUCCESS);
        EXPECT_EQ(std::vector<uint32_t>(out.begin(), out.begin() + static_cast<long>(c.expected.size())), c.expected);
        EXPECT_EQ(out[c.expected.size()], kFill);  // exactly the datum's size written
        // The graphics domain has only a temperature.
        std::fill(out.begin(), out.end(), kFill);
        const NTSTATUS other = (t().*c.slot)(ctx(), 0x20, out.data());
        EXPECT_EQ(other, c.routine == Routine::GetTemperature ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED);
        // A needs size above a fixed size can never be met; one at the size changes nothing.
        driver.setNeeds(c.routine, static_cast<uint32_t>(c.expected.size()) * 4 + 4, 0);
        // Fixed getters have no size word, so the caller gets the status alone. For the one-word
        // temperature a need of 8 fails, and 4, its true size, succeeds below.
        EXPECT_EQ((t().*c.slot)(ctx(), 1, out.data()), STATUS_BUFFER_OVERFLOW);
        driver.setNeeds(c.routine, static_cast<uint32_t>(c.expected.size()) * 4, 0);
        EXPECT_EQ((t().*c.slot)(ctx(), 1, out.data()), STATUS_SUCCESS);
        // An injected failure, and a handle naming no domain.
        driver.setFailure(c.routine, STATUS_DEVICE_NOT_READY, 0);
        EXPECT_EQ((t().*c.slot)(ctx(), 1, out.data()), STATUS_DEVICE_NOT_READY);
        // The failure is still injected for domain index 0, yet a handle that names no domain gets
        // its own status.
        EXPECT_EQ((t().*c.slot)(ctx(), 3, out.data()), STATUS_INVALID_PARAMETER);
    }
}

// As FixedCase, but for replies that begin with their size in bytes, so `expected` also fixes the
// size of the buffers used.
struct VariableCase {
    Routine routine;
    PFN_DOMAIN_GET ParticipantDriverInterface::*slot;
    std::vector<uint32_t> expected;  // the whole reply, size word first
};

TEST_F(ParticipantDriverTest, VariableGettersHaveTheRecordLayouts) {
    using I = ParticipantDriverInterface;
    // Size and count, then three records of 44 bytes: 8 + 132 = 140 bytes, or 35 words.
    std::vector<uint32_t> perfSet = {8 + 3 * 44, 3};
    // Each record is 11 words, of which three are set and the others must read as zero.
    for (auto [value, throttle, mhz] : {std::array<uint32_t, 3>{10, 0, 2400}, {11, 0, 1800}, {12, 1, 800}}) {
        std::vector<uint32_t> entry(11, 0);
        entry[0] = value;
        entry[1] = throttle;
        entry[6] = mhz;  // offset 24
        perfSet.insert(perfSet.end(), entry.begin(), entry.end());
    }
    // The sizes follow from header and record: thresholds 12 + 2 * 8 = 28, power capabilities 8 +
    // 2 * 20 = 48, power status 8 + 12 = 20, active set 8 + 3 * 20 = 68, and TDP levels 12 + 3 *
    // 12 = 48.
    const std::vector<VariableCase> cases = {
        {Routine::GetTemperatureThresholds, &I::GetTemperatureThresholds, {28, 0, 2, 0, 3132, 1, 3332}},
        {Routine::GetPowerControlCapabilities,
         &I::GetPowerControlCapabilities,
         {48, 2, 0, 5000, 25000, 7, 8, 1, 6000, 35000, 9, 10}},
        {Routine::GetPowerControlStatus, &I::GetPowerControlStatus, {20, 1, 0, 15000, kNone}},
        {Routine::GetPerformanceControlSet, &I::GetPerformanceControlSet, perfSet},
        {Routine::GetActiveControlSet,
         &I::GetActiveControlSet,
         {68, 3, 100, 0, 0, 0, 0, 60, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {Routine::GetConfigTdpControlSet, &I::GetConfigTdpControlSet, {48, 3, 0x77, 0, 0, 0, 1, 0, 0, 2, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(routineName(c.routine));
        const uint32_t size = c.expected[0];
        // Checks the table above against itself, so a mistyped row is reported as such and not as
        // a driver error.
        ASSERT_EQ(size, c.expected.size() * 4);
        // One word short is enough to be refused, and nothing but the size word may be written
        // then.
        Buffer tooSmall(size - 4);
        ASSERT_EQ((t().*c.slot)(ctx(), 1, tooSmall.data()), STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(tooSmall[0], size);
        EXPECT_EQ(tooSmall[1], 0u);
        EXPECT_TRUE(tooSmall.guardsIntact());

        Buffer exact(size);
        ASSERT_EQ((t().*c.slot)(ctx(), 1, exact.data()), STATUS_SUCCESS);
        EXPECT_EQ(std::vector<uint32_t>(exact.words.begin(), exact.words.begin() + static_cast<long>(c.expected.size())),
                  c.expected);
        EXPECT_TRUE(exact.guardsIntact());

        // Large enough for the reply, so the status can only come from the missing datum and not
        // from the size.
        Buffer absent(size);
        EXPECT_EQ((t().*c.slot)(ctx(), 0x20, absent.data()), STATUS_NOT_IMPLEMENTED);
    }
}

TEST_F(ParticipantDriverTest, NeedsGrowsTheAnsweredSizeOfVariableData) {
    // Raises the size from the natural 28 to 92, for domain index 0 alone. The caller reads 92
    // from the refused call and repeats the call with a buffer of that size.
    driver.setNeeds(Routine::GetTemperatureThresholds, 92, 0);
    Buffer first(20);
    ASSERT_EQ(t().GetTemperatureThresholds(ctx(), 1, first.data()), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(first[0], 92u);
    Buffer retry(92);
    ASSERT_EQ(t().GetTemperatureThresholds(ctx(), 1, retry.data()), STATUS_SUCCESS);
    EXPECT_EQ(retry[0], 92u);
    EXPECT_EQ(retry[2], 2u);
    EXPECT_EQ(retry[6], 3332u);
    EXPECT_EQ(retry[22], 0u);
    EXPECT_TRUE(retry.guardsIntact());
    // The domain's needs apply to that domain only.
    Buffer other(20);
    // An empty list differs from an absent one: it is answered with success and the bare 12-byte
    // header, where an absent one gives STATUS_NOT_IMPLEMENTED. Had the need of 92 applied here as
    // well, the 20-byte buffer would be refused.
    driver.update([](ParticipantDescription& d) { d.domains[1].thresholds = std::vector<ThresholdEntry>{}; });
    EXPECT_EQ(t().GetTemperatureThresholds(ctx(), 0x20, other.data()), STATUS_SUCCESS);
    EXPECT_EQ(other[0], 12u);
}

TEST_F(ParticipantDriverTest, StatusFollowsTheControlsSet) {
    // Thresholds: the set replaces what is reported.
    Buffer thresholds(28);
    // Index 1 comes before index 0 on purpose; the entries must come back in the order sent. The
    // comparison starts at the count, so what the getter reports in word 1 is left open.
    const uint32_t set[] = {28, kNone, 2, 1, 3400, 0, 3300};
    std::memcpy(thresholds.data(), set, sizeof(set));
    ASSERT_EQ(t().SetTemperatureThresholds(ctx(), 1, thresholds.data()), STATUS_SUCCESS);
    Buffer got(28);
    ASSERT_EQ(t().GetTemperatureThresholds(ctx(), 1, got.data()), STATUS_SUCCESS);
    EXPECT_EQ((std::vector<uint32_t>(got.words.begin() + 2, got.words.begin() + 7)),
              (std::vector<uint32_t>{2, 1, 3400, 0, 3300}));

    // Power: index 0 updated, index 1 added.
    const uint32_t power[] = {32, 2, 0, 12000, kNone, 1, 20000, 5};
    // The slot takes a non-const pointer, hence the cast. The size is 8 + 2 * 12 = 32, and the
    // status reply grows from one entry to two.
    ASSERT_EQ(t().SetPowerControl(ctx(), 1, const_cast<uint32_t*>(power)), STATUS_SUCCESS);
    Buffer status(32);
    ASSERT_EQ(t().GetPowerControlStatus(ctx(), 1, status.data()), STATUS_SUCCESS);
    EXPECT_EQ((std::vector<uint32_t>(status.words.begin(), status.words.begin() + 8)),
              (std::vector<uint32_t>{32, 2, 0, 12000, kNone, 1, 20000, 5}));

    // Two words, because the active and core status getters write a pair; the other getters used
    // here write the first word only.
    uint32_t value[2] = {};
    ASSERT_EQ(t().SetPerformanceControl(ctx(), 1, 12), STATUS_SUCCESS);
    ASSERT_EQ(t().GetPerformanceControlStatus(ctx(), 1, value), STATUS_SUCCESS);
    EXPECT_EQ(value[0], 12u);

    ASSERT_EQ(t().SetActiveControl(ctx(), 1, 100), STATUS_SUCCESS);
    ASSERT_EQ(t().GetActiveControlStatus(ctx(), 1, value), STATUS_SUCCESS);
    EXPECT_EQ(value[0], 100u);
    // Setting the active control changes the first word only; the second keeps the 1 given in
    // fullDomain().
    EXPECT_EQ(value[1], 1u);

    // Differs from the described {8, 0} in both fields, so both are seen to change.
    CoreControlRequest core{4, 1};
    ASSERT_EQ(t().SetCoreControl(ctx(), 1, &core), STATUS_SUCCESS);
    ASSERT_EQ(t().GetCoreControlStatus(ctx(), 1, value), STATUS_SUCCESS);
    EXPECT_EQ(value[0], 4u);
    EXPECT_EQ(value[1], 1u);

    ASSERT_EQ(t().SetConfigTdpControl(ctx(), 1, 2), STATUS_SUCCESS);
    ASSERT_EQ(t().GetConfigTdpStatus(ctx(), 1, value), STATUS_SUCCESS);
    EXPECT_EQ(value[0], 2u);

    // A control sent to a domain without that status makes it reported.
    ASSERT_EQ(t().SetPerformanceControl(ctx(), 0x20, 3), STATUS_SUCCESS);
    EXPECT_EQ(driver.description().domains[1].perfStatus, 3u);
}

TEST_F(ParticipantDriverTest, FailingSettersChangeNothing) {
    // The failures are tied to domain index 0, which handle 1 reaches.
    for (Routine r : {Routine::SetTemperatureThresholds, Routine::SetPowerControl, Routine::SetPerformanceControl,
                      Routine::SetActiveControl, Routine::SetCoreControl, Routine::SetConfigTdpControl}) {
        driver.setFailure(r, STATUS_UNSUCCESSFUL, 0);
    }
    // `auto` makes a copy, so this snapshot does not follow later changes inside the driver.
    const auto before = driver.description().domains[0];
    const uint32_t thresholds[] = {20, kNone, 1, 1, 3400};
    EXPECT_EQ(t().SetTemperatureThresholds(ctx(), 1, const_cast<uint32_t*>(thresholds)), STATUS_UNSUCCESSFUL);
    const uint32_t power[] = {20, 1, 0, 9000, kNone};
    EXPECT_EQ(t().SetPowerControl(ctx(), 1, const_cast<uint32_t*>(power)), STATUS_UNSUCCESSFUL);
    // The requests ask for values other than the current ones (12 against 10, 0 against 60), so a
    // setter that failed but stored anyway would be noticed.
    EXPECT_EQ(t().SetPerformanceControl(ctx(), 1, 12), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(t().SetActiveControl(ctx(), 1, 0), STATUS_UNSUCCESSFUL);
    CoreControlRequest core{2, 0};
    EXPECT_EQ(t().SetCoreControl(ctx(), 1, &core), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(t().SetConfigTdpControl(ctx(), 1, 0), STATUS_UNSUCCESSFUL);
    const auto after = driver.description().domains[0];
    EXPECT_EQ(after.thresholds->size(), before.thresholds->size());
    EXPECT_EQ((*after.powerStatus)[0].limit, 15000u);
    EXPECT_EQ(after.perfStatus, before.perfStatus);
    EXPECT_EQ(after.activeStatus, before.activeStatus);
    EXPECT_EQ(after.coreStatus, before.coreStatus);
    EXPECT_EQ(after.configTdpStatus, before.configTdpStatus);

    // Requests whose count does not fit their own size word are refused.
    const uint32_t longThresholds[] = {20, kNone, 2, 1, 3400};
    // Lifts the injected failure so that the size check is what answers. The 20 bytes hold one
    // entry (12 + 8), while the count of 2 needs 28.
    driver.setFailure(Routine::SetTemperatureThresholds, STATUS_SUCCESS, 0);
    EXPECT_EQ(t().SetTemperatureThresholds(ctx(), 1, const_cast<uint32_t*>(longThresholds)), STATUS_INVALID_PARAMETER);
    const uint32_t longPower[] = {20, 2, 0, 9000, kNone};
    // Here the injected failure is still in place, which shows that the request is checked before
    // an injected status is applied. Two power entries need 32 bytes, not 20.
    EXPECT_EQ(t().SetPowerControl(ctx(), 1, const_cast<uint32_t*>(longPower)), STATUS_INVALID_PARAMETER);
}

TEST_F(ParticipantDriverTest, GetSpecificInfoWritesWhatFitsAndZeroFillsTheRest) {
    Buffer psv(12);
    // The caller supplies both words of the header: the declared size and the code of the object
    // wanted.
    psv.words[1] = specificInfoCode("_PSV");
    ASSERT_EQ(t().GetSpecificInfo(ctx(), kWholeParticipant, psv.data()), STATUS_SUCCESS);
    EXPECT_EQ(psv[0], 12u);
    EXPECT_EQ(psv[1], 0x5653505Fu);
    EXPECT_EQ(psv[2], 3532u);
    EXPECT_TRUE(psv.guardsIntact());

    Buffer ac(52);
    ac.words[1] = 0x0043415F;
    // The buffer has room for 11 values and "_AC" has 10. Filling the area first means that a zero
    // in the last word must come from the driver.
    std::fill(ac.words.begin() + 2, ac.words.begin() + 13, 0x11111111u);
    ASSERT_EQ(t().GetSpecificInfo(ctx(), kWholeParticipant, ac.data()), STATUS_SUCCESS);
    EXPECT_EQ(ac[2], 3632u);
    EXPECT_EQ(ac[4], 3232u);
    EXPECT_EQ(ac[11], kNone);
    EXPECT_EQ(ac[12], 0u);  // the trailing word
    EXPECT_TRUE(ac.guardsIntact());

    // A size that is no multiple of four: whole values only, the rest of the declared size zeroed.
    Buffer odd(14);
    // After the 8-byte header 6 bytes remain: one whole value, then 2 bytes that must be zeroed
    // because a second value would not fit.
    odd.words[1] = specificInfoCode("_AC");
    odd.words[2] = 0xFFFFFFFF;
    odd.words[3] = 0xA5A5FFFF;  // bytes 14 and 15 lie past the declared size
    ASSERT_EQ(t().GetSpecificInfo(ctx(), kWholeParticipant, odd.data()), STATUS_SUCCESS);
    EXPECT_EQ(odd[2], 3632u);
    EXPECT_EQ(odd.byte(12), 0);
    EXPECT_EQ(odd.byte(13), 0);
    EXPECT_EQ(odd.byte(14), 0xA5);  // past the declared size

    Buffer headerOnly(8);
    headerOnly.words[1] = specificInfoCode("_HOT");
    // Having no room for a value is not an error; a declared size of 8 simply asks for none.
    EXPECT_EQ(t().GetSpecificInfo(ctx(), kWholeParticipant, headerOnly.data()), STATUS_SUCCESS);
    EXPECT_TRUE(headerOnly.guardsIntact());

    // One byte less than the header, so the object code cannot be relied on and the request is
    // refused.
    Buffer tiny(7);
    EXPECT_EQ(t().GetSpecificInfo(ctx(), kWholeParticipant, tiny.data()), STATUS_INVALID_PARAMETER);
    Buffer missing(12);
    missing.words[1] = specificInfoCode("_CRT");
    EXPECT_EQ(t().GetSpecificInfo(ctx(), kWholeParticipant, missing.data()), STATUS_NOT_FOUND);
    // A domain handle reaches the same objects; a handle naming no domain is refused.
    EXPECT_EQ(t().GetSpecificInfo(ctx(), 0x20, psv.data()), STATUS_SUCCESS);
    // `psv` still carries its size and object code from the first call and can be sent again
    // unchanged.
    EXPECT_EQ(t().GetSpecificInfo(ctx(), 7, psv.data()), STATUS_INVALID_PARAMETER);

    driver.setNeeds(Routine::GetSpecificInfo, 24);
    Buffer grown(12);
    grown.words[1] = specificInfoCode("_PSV");
    EXPECT_EQ(t().GetSpecificInfo(ctx(), kWholeParticipant, grown.data()), STATUS_BUFFER_OVERFLOW);
    // The size word is replaced by the need of 24 and no value is written, although 12 bytes would
    // have held "_PSV".
    EXPECT_EQ(grown[0], 24u);
    EXPECT_EQ(grown[2], 0u);
}

TEST_F(ParticipantDriverTest, ActiveTripPointsComposedFromTheSingleObjects) {
    // The driver builds the answer from "_AC0", "_AC1" and so on only when no "_AC" object exists,
    // so the described one has to go first.
    driver.removeSpecificInfo("_AC");
    Buffer ac(52);
    ac.words[1] = specificInfoCode("_AC");
    EXPECT_EQ(t().GetSpecificInfo(ctx(), kWholeParticipant, ac.data()), STATUS_NOT_FOUND) << "no trip point at all";

    // The digit picks the position: "_AC0" lands in word 2 and "_AC2" in word 4. One such object
    // is enough for success, and the gaps are filled with kNone.
    driver.setSpecificInfo("_AC0", {3632});
    driver.setSpecificInfo("_AC2", {3232});
    ASSERT_EQ(t().GetSpecificInfo(ctx(), kWholeParticipant, ac.data()), STATUS_SUCCESS);
    EXPECT_EQ(ac[2], 3632u);
    EXPECT_EQ(ac[3], kNone) << "a trip point not given is absent";
    EXPECT_EQ(ac[4], 3232u);
    EXPECT_EQ(ac[11], kNone);
    EXPECT_EQ(ac[12], 0u);  // the trailing word
    EXPECT_TRUE(ac.guardsIntact());
    const auto calls = driver.calls();
    ASSERT_FALSE(calls.empty());
    // The record holds the ten composed values, without the zero word that merely filled up the
    // buffer.
    EXPECT_EQ(calls.back().values.size(), 10u);

    // An "_AC" object of its own is answered as it is.
    driver.setSpecificInfo("_AC", {3000});
    // "_AC0" and "_AC2" are still set, so this also shows that the whole object takes precedence.
    // Its missing values read as zero, not kNone, because nothing is composed.
    ASSERT_EQ(t().GetSpecificInfo(ctx(), kWholeParticipant, ac.data()), STATUS_SUCCESS);
    EXPECT_EQ(ac[2], 3000u);
    EXPECT_EQ(ac[3], 0u);
}

TEST_F(ParticipantDriverTest, SetSpecificInfoStoresAcceptedNamesOnly) {
    // Size, object code, then values. The number of values follows from the size: (12 - 8) / 4 = 1
    // here, and (20 - 8) / 4 = 3 for "_SCP" below.
    const uint32_t dti[] = {12, specificInfoCode("_DTI"), 3300};
    ASSERT_EQ(t().SetSpecificInfo(ctx(), kWholeParticipant, const_cast<uint32_t*>(dti)), STATUS_SUCCESS);
    EXPECT_EQ(driver.description().specificInfo.at("_DTI"), std::vector<uint32_t>{3300});
    Buffer back(12);
    back.words[1] = specificInfoCode("_DTI");
    ASSERT_EQ(t().GetSpecificInfo(ctx(), kWholeParticipant, back.data()), STATUS_SUCCESS);
    EXPECT_EQ(back[2], 3300u);

    const uint32_t scp[] = {20, specificInfoCode("_SCP"), 1, 2, 3};
    // Sent to a domain handle, yet stored with the participant's objects; there is no separate set
    // for each domain.
    ASSERT_EQ(t().SetSpecificInfo(ctx(), 1, const_cast<uint32_t*>(scp)), STATUS_SUCCESS);
    EXPECT_EQ(driver.description().specificInfo.at("_SCP"), (std::vector<uint32_t>{1, 2, 3}));

    const uint32_t tpt[] = {12, specificInfoCode("_TPT"), 3300};
    EXPECT_EQ(t().SetSpecificInfo(ctx(), kWholeParticipant, const_cast<uint32_t*>(tpt)), STATUS_NOT_SUPPORTED);
    // at() would throw for a missing name, so the refused object is checked with count().
    EXPECT_EQ(driver.description().specificInfo.count("_TPT"), 0u);
    // Smaller than the 8-byte header, so it is refused before a name is considered.
    const uint32_t shortSet[] = {4, 0};
    EXPECT_EQ(t().SetSpecificInfo(ctx(), kWholeParticipant, const_cast<uint32_t*>(shortSet)), STATUS_INVALID_PARAMETER);

    driver.setFailure(Routine::SetSpecificInfo, STATUS_UNSUCCESSFUL);
    const uint32_t dti2[] = {12, specificInfoCode("_DTI"), 3400};
    EXPECT_EQ(t().SetSpecificInfo(ctx(), kWholeParticipant, const_cast<uint32_t*>(dti2)), STATUS_UNSUCCESSFUL);
    // The value stored by the first call must have survived the failed one.
    EXPECT_EQ(driver.description().specificInfo.at("_DTI"), std::vector<uint32_t>{3300});
}

TEST_F(ParticipantDriverTest, ParticipantTextAndPassThrough) {
    std::vector<char16_t> text(8, u'x');
    // The size is passed beside the buffer and counts bytes, not characters: seven letters and a
    // terminator take 8 * 2 = 16, exactly the length of `text`.
    uint32_t size = 4;
    ASSERT_EQ(t().GetParticipantText(ctx(), &size, text.data()), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(size, 16u);  // "running" and its terminator
    // An overflow reports the size but leaves the caller's text as it was.
    EXPECT_EQ(text[0], u'x');
    size = 16;
    ASSERT_EQ(t().GetParticipantText(ctx(), &size, text.data()), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(text.data()), u"running");
    EXPECT_EQ(size, 16u);

    uint32_t passThrough[4] = {16, 1, 2, 3};
    EXPECT_EQ(t().DriverPassThrough(ctx(), passThrough), STATUS_SUCCESS);
    driver.setFailure(Routine::DriverPassThrough, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(t().DriverPassThrough(ctx(), passThrough), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(passThrough[1], 1u);
}

TEST_F(ParticipantDriverTest, CallsAreRecordedWithDecodedArguments) {
    std::vector<std::string> observed;
    // The observer holds a reference to `observed`, so that vector has to outlive the last call
    // made through the table.
    driver.setObserver([&](const CallRecord& call) { observed.push_back(routineName(call.routine)); });

    uint32_t temperature = 0;
    // The statuses of these calls are not tested on the spot; they are read back from the records
    // below.
    t().GetTemperature(ctx(), 0x20, &temperature);
    const uint32_t thresholds[] = {28, kNone, 2, 0, 3100, 1, 3300};
    t().SetTemperatureThresholds(ctx(), 1, const_cast<uint32_t*>(thresholds));
    const uint32_t power[] = {20, 1, 0, 9000, kNone};
    t().SetPowerControl(ctx(), 1, const_cast<uint32_t*>(power));
    t().SetActiveControl(ctx(), 1, 60);
    CoreControlRequest core{6, 1};
    t().SetCoreControl(ctx(), 1, &core);
    const uint32_t dti[] = {12, specificInfoCode("_DTI"), 3300};
    t().SetSpecificInfo(ctx(), kWholeParticipant, const_cast<uint32_t*>(dti));
    Buffer ac(52);
    ac.words[1] = specificInfoCode("_AC");
    t().GetSpecificInfo(ctx(), kWholeParticipant, ac.data());
    // No domain has handle 9. The call fails but must be recorded all the same.
    t().GetTemperature(ctx(), 9, &temperature);
    t().interfaceDereference(ctx());

    const auto calls = driver.calls();
    // Nine calls were made through the table; reading the table and setting the observer add no
    // records.
    ASSERT_EQ(calls.size(), 9u);
    EXPECT_EQ(observed, (std::vector<std::string>{"GetTemperature", "SetTemperatureThresholds", "SetPowerControl",
                                                  "SetActiveControl", "SetCoreControl", "SetSpecificInfo",
                                                  "GetSpecificInfo", "GetTemperature", "InterfaceDereference"}));
    // The record gives the index of the domain, not its handle: 0x20 becomes 1, and handle 1
    // becomes 0.
    EXPECT_EQ(calls[0].domain, 1u);
    EXPECT_EQ(calls[0].args, CallArgs::None);
    EXPECT_EQ(calls[0].status, STATUS_SUCCESS);
    EXPECT_EQ(calls[1].domain, 0u);
    EXPECT_EQ(calls[1].args, CallArgs::Thresholds);
    // One row for each entry; the size word, word 1 and the count are not part of it.
    EXPECT_EQ(calls[1].entries, (std::vector<std::vector<uint32_t>>{{0, 3100}, {1, 3300}}));
    EXPECT_EQ(calls[2].args, CallArgs::Power);
    EXPECT_EQ(calls[2].entries, (std::vector<std::vector<uint32_t>>{{0, 9000, kNone}}));
    EXPECT_EQ(calls[3].args, CallArgs::Value);
    EXPECT_EQ(calls[3].value, 60u);
    EXPECT_EQ(calls[4].args, CallArgs::Core);
    EXPECT_EQ(calls[4].active, 6u);
    EXPECT_EQ(calls[4].mode, 1u);
    // A call for the whole participant belongs to no domain.
    EXPECT_FALSE(calls[5].domain.has_value());
    EXPECT_EQ(calls[5].name, "_DTI");
    EXPECT_EQ(calls[5].values, std::vector<uint32_t>{3300});
    EXPECT_EQ(calls[6].name, "_AC");
    // For a get, the values are those the driver answered with, since the request carried none.
    EXPECT_EQ(calls[6].values.size(), 10u);
    EXPECT_FALSE(calls[7].domain.has_value());
    // The raw handle is kept when it matches no domain, so the record still tells what was asked
    // for.
    EXPECT_EQ(calls[7].handle, 9u);
    EXPECT_EQ(calls[7].status, STATUS_INVALID_PARAMETER);

    EXPECT_EQ(driver.count(Routine::GetTemperature), 2u);
    // Clears the per-routine counts together with the records.
    driver.clearCalls();
    EXPECT_TRUE(driver.calls().empty());
    EXPECT_EQ(driver.count(Routine::GetTemperature), 0u);
}

// The manager side of the manager interface, recording what the driver passes.
struct FakeManager {
    // The manager interface takes plain function pointers, so the state they work on is static. It
    // outlasts a single test and has to be reset before use.
    static inline ParticipantDriver* driver = nullptr;
    static inline std::vector<std::array<uint64_t, 4>> notifications;
    static inline int dereferences = 0;
    static inline uint32_t temperatureSeen = 0;

    static NTSTATUS Notify(PVOID handle, uint32_t event, uint32_t data, uint64_t argument) {
        notifications.push_back({reinterpret_cast<uint64_t>(handle), event, data, argument});
        // A manager may call straight back into the driver from inside Notify.
        const auto& table = driver->driverInterface();
        // A driver that held a non-recursive lock while notifying would hang here.
        table.GetTemperature(table.context, 1, &temperatureSeen);
        // Fails event 0 on purpose, so the test can see that the manager's status travels back
        // through notify().
        return event == 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    }
    static NTSTATUS Dereference(PVOID) {
        ++dereferences;
        return STATUS_SUCCESS;
    }
};

TEST_F(ParticipantDriverTest, NotifyAndDereferenceGoThroughTheManagerInterface) {
    // Without a manager interface, both calls report failure instead of calling through an unset
    // pointer.
    EXPECT_EQ(driver.notify(ParticipantEvent::ParticipantAvailabilityChanged, 1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(driver.dereferenceManager(), STATUS_UNSUCCESSFUL);

    static int handleCell = 0;
    // Has to be set before the first notify(), because the fake manager's Notify calls back
    // through this pointer.
    FakeManager::driver = &driver;
    FakeManager::notifications.clear();
    FakeManager::dereferences = 0;
    // The address of `handleCell` serves as an opaque handle; only its identity is compared, never
    // its content.
    ManagerInterface manager{40, 0x600, &handleCell, nullptr, &FakeManager::Dereference, &FakeManager::Notify};
    driver.setManagerInterface(manager);
    ASSERT_TRUE(driver.managerInterface().has_value());

    EXPECT_EQ(driver.notify(ParticipantEvent::TempThresholdCrossed, 0, 77), STATUS_SUCCESS);
    // Unknown arrives as event 0, which the fake refuses. It is still logged, hence the two
    // notifications below.
    EXPECT_EQ(driver.notify(ParticipantEvent::Unknown), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(FakeManager::notifications.size(), 2u);
    EXPECT_EQ(FakeManager::notifications[0],
              (std::array<uint64_t, 4>{reinterpret_cast<uint64_t>(&handleCell), 3, 0, 77}));
    // Proof that the call made from inside Notify got an answer.
    EXPECT_EQ(FakeManager::temperatureSeen, 3232u);
    EXPECT_EQ(driver.dereferenceManager(), STATUS_SUCCESS);
    EXPECT_EQ(FakeManager::dereferences, 1);
}

TEST(ParticipantDriverConcurrency, ReadersAndMutatorsOnOtherThreads) {
    ParticipantDriver driver(processor());
    const auto& table = driver.driverInterface();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Values alternate between 3000 and 3001, so the reader has changing data to see.
        for (uint32_t i = 0; i < 2000; ++i) {
            driver.setTemperature(0, 3000 + i % 2);
        }
        // Set after the last write; this is what ends the reader's loop.
        stop = true;
    });
    std::thread reader([&] {
        uint32_t value = 0;
        while (!stop) {
            EXPECT_EQ(table.GetTemperature(table.context, 1, &value), STATUS_SUCCESS);
            // 3232 is the described temperature, seen until the first write lands. Another value
            // would mean a broken read.
            EXPECT_TRUE(value == 3232 || value == 3000 || value == 3001);
        }
    });
    writer.join();
    reader.join();
    // Checked after both threads have ended. GetTemperature is the only routine called here and
    // setTemperature is not recorded, so the count equals the length of the log, even if the
    // reader never got a turn and both are 0.
    EXPECT_EQ(driver.count(Routine::GetTemperature), driver.calls().size());
}

}  // namespace
}  // namespace sim
