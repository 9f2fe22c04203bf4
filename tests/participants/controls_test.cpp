// Setting controls: what reaches the driver (and what does not), clamping, and the readings made
// stale; the pass-throughs.
#include <gtest/gtest.h>

#include <optional>

#include "participants/controls.h"
#include "participants/domain.h"
#include "tests/participants/participant_test_support.h"

namespace plyra::testing {
namespace {

using sim::Routine;
constexpr uint32_t N = kNone;

// A domain with every control these tests use. Its set entries hold values that differ from their
// indexes, so a test can tell whether the driver was sent an index or the value found there.
sim::DomainDescription ProcessorDomain() {
    sim::DomainDescription d = SensorDomain(3100);
    // Added to the capabilities the sensor domain already has, since the threshold tests use this
    // domain as well.
    d.capabilities |= CapabilityPowerControl | CapabilityPerformanceControl | CapabilityActiveControl |
                      CapabilityCoreControl | CapabilityConfigTdp;
    d.powerCaps = std::vector<PowerControlCapability>{{0, 5000, 45000, {0, 0}}};
    d.powerStatus = std::vector<PowerLimitEntry>{{0, 45000, N}};
    d.perfCaps = PerformanceControlCapabilities{0, 3};
    // Four states, numbered 100 to 103. The driver must receive that number, so index 1 goes out
    // as 101 and the highest usable index is 3.
    d.perfSet = std::vector<sim::PerformanceState>{{100, 0, 2400}, {101, 0, 2000}, {102, 0, 1600}, {103, 1, 800}};
    d.perfStatus = 100;
    // Five levels, so index 2 goes out as 30, and both none and an index past 4 end at 50.
    d.activeSet = std::vector<uint32_t>{10, 20, 30, 40, 50};
    d.activeStatus = std::array<uint32_t, 2>{10, 0};
    d.coreCaps = std::array<uint32_t, 2>{8, 1};
    d.coreStatus = std::array<uint32_t, 2>{8, 0};
    d.configTdpCaps = std::array<uint32_t, 2>{0, 2};
    // Three levels, so index 1 goes out as 8 and an index past 2 ends at 9.
    d.configTdpSet = sim::ConfigTdpLevels{0, {7, 8, 9}};
    d.configTdpStatus = 7;
    return d;
}

// Sets up one participant with two domains: index 0 takes active control as a table index, index 1
// as a percentage. The helpers build well-formed requests and look at what the driver was asked.
class ControlsTest : public ParticipantTest {
protected:
    void SetUp() override {
        ParticipantTest::SetUp();
        sim::DomainDescription fan;
        fan.capabilities = CapabilityActiveControl;
        fan.fineGrained = true;
        fan.activeStatus = std::array<uint32_t, 2>{0, 0};
        // The order fixes the indexes the tests use: the processor is domain 0 and the fan domain
        // 1. The driver knows them by handles one higher, so the fan appears in the records as
        // handle 2.
        driver = &MakeDriver(Describe(u"\\??\\ACPI#VXLCPU0", {ProcessorDomain(), fan}));
        participant = AddOpened(*driver);
    }

    // The calls of one routine since the last clear.
    std::vector<sim::CallRecord> Calls(Routine routine) {
        // Holds copies of the records, so a list taken earlier stays usable after the driver's own
        // list is cleared.
        std::vector<sim::CallRecord> result;
        for (const auto& call : driver->calls()) {
            if (call.routine == routine) {
                result.push_back(call);
            }
        }
        return result;
    }

    // Takes (kind, temperature) pairs. The temperature they are judged against is not passed in:
    // it is the domain's own, 3100 here.
    NTSTATUS Thresholds(uint32_t policy, std::vector<uint32_t> entries) {
        // The size is three header words, 12 bytes, plus 4 for each word given, so one pair makes
        // 20.
        std::vector<uint32_t> set = {static_cast<uint32_t>(12 + entries.size() * 4), N,
                                     static_cast<uint32_t>(entries.size() / 2)};
        set.insert(set.end(), entries.begin(), entries.end());
        // Fills the buffer up to the 7 words of a two-pair request. The size word is not changed,
        // so a single pair is still announced as 20 bytes.
        set.resize(7, N);
        return ParticipantSetTemperatureThresholds(participant, 0, set.data(), policy);
    }

    // Builds a request with one triple, 5 words or 20 bytes, with none as its last word.
    NTSTATUS Power(uint32_t policy, uint32_t limit, uint32_t index = 0) {
        const uint32_t request[5] = {20, 1, index, limit, N};
        return ParticipantSetPowerControl(participant, 0, request, policy);
    }

    // Reads a slot and tells whether the driver was asked.
    bool Refetches(uint32_t slot) {
        // A reading that is still good is answered without a driver call, so the number of calls
        // tells the two cases apart. A read that does reach the driver also renews the reading. A
        // test can therefore fill a slot with one call and look for staleness with the next.
        const size_t before = driver->calls().size();
        EXPECT_EQ(DomainGetData(participant, 0, slot, 60000, nullptr), STATUS_SUCCESS);
        return driver->calls().size() != before;
    }

    sim::ParticipantDriver* driver = nullptr;
    Participant* participant = nullptr;
};

// The first five requests must be stopped before the driver. The bounds are strict for an upper
// threshold: 3100 is refused at a temperature of 3100, and 3101 is the first one accepted.
TEST_F(ControlsTest, ThresholdsAreCheckedCombinedAndAlwaysSent) {
    EXPECT_EQ(Thresholds(0, {1, 3100}), STATUS_UNSUCCESSFUL) << "an upper threshold at the temperature";
    EXPECT_EQ(Thresholds(0, {0, 3101}), STATUS_UNSUCCESSFUL) << "a lower threshold above the temperature";
    EXPECT_EQ(Thresholds(0, {N, 3000, N, 3200}), STATUS_UNSUCCESSFUL) << "both kinds none";
    EXPECT_EQ(Thresholds(0, {0, 3050, 1, 3050}), STATUS_UNSUCCESSFUL) << "first not below second";
    EXPECT_EQ(Thresholds(0, {2, 3000}), STATUS_UNSUCCESSFUL) << "unknown kind";
    EXPECT_TRUE(Calls(Routine::SetTemperatureThresholds).empty());

    // Fills the slot first. Otherwise the later read would go to the driver simply because nothing
    // had been read yet, and would prove nothing about staleness.
    ASSERT_TRUE(Refetches(SlotTemperatureThresholds));
    EXPECT_EQ(Thresholds(0, {1, 3101}), STATUS_SUCCESS);
    // One lower threshold from another policy: the remembered upper is sent with it.
    EXPECT_EQ(Thresholds(1, {0, 3000}), STATUS_SUCCESS);
    EXPECT_EQ(Thresholds(1, {0, 3000}), STATUS_SUCCESS) << "unchanged, and sent all the same";
    const auto sent = Calls(Routine::SetTemperatureThresholds);
    ASSERT_EQ(sent.size(), 3u);
    // Both kinds are sent each time, lower before upper, with none standing in for the one that no
    // policy has set.
    EXPECT_EQ(sent[0].entries, (std::vector<std::vector<uint32_t>>{{0, N}, {1, 3101}}));
    EXPECT_EQ(sent[1].entries, (std::vector<std::vector<uint32_t>>{{0, 3000}, {1, 3101}}));
    EXPECT_EQ(sent[2].entries, sent[1].entries);
    EXPECT_TRUE(Refetches(SlotTemperatureThresholds)) << "the thresholds reading was not made stale";

    // A driver failure leaves the reading as it was; an allocation failure sends nothing.
    driver->setFailure(Routine::SetTemperatureThresholds, STATUS_NOT_FOUND);
    EXPECT_EQ(Thresholds(0, {1, 3150}), STATUS_NOT_FOUND);
    // Relies on the read just before the failure, which renewed the slot. Only a successful set
    // may make it stale.
    EXPECT_FALSE(Refetches(SlotTemperatureThresholds));
    driver->setFailure(Routine::SetTemperatureThresholds, STATUS_SUCCESS);
    driver->clearCalls();
    // Makes allocations with this tag fail, so the request has to give up before it can build what
    // it would send.
    machine.pool().failTag(PoolTag(" TTS"));
    EXPECT_EQ(Thresholds(0, {1, 3150}), STATUS_INSUFFICIENT_RESOURCES);
    machine.pool().clearFailures();
    EXPECT_TRUE(Calls(Routine::SetTemperatureThresholds).empty());
}

TEST_F(ControlsTest, PowerLimitSentOnlyWhenTheCombinationChanges) {
    // Both slots are filled here so that the reads after the sends can show they were made stale.
    ASSERT_TRUE(Refetches(SlotPowerControlStatus));
    ASSERT_TRUE(Refetches(SlotPowerControlCapabilities));
    EXPECT_EQ(Power(0, 15000), STATUS_SUCCESS);
    EXPECT_EQ(Power(1, 10000), STATUS_SUCCESS);
    EXPECT_EQ(Power(2, 12000), STATUS_SUCCESS);  // not the lowest: nothing to send
    // Withdrawing the lowest limit leaves 15000 and 12000, and 12000 is sent. Policy 2's request
    // was therefore remembered although it caused no call when it was made.
    EXPECT_EQ(Power(1, N), STATUS_SUCCESS);
    const auto sent = Calls(Routine::SetPowerControl);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].entries, (std::vector<std::vector<uint32_t>>{{0, 15000, N}}));
    EXPECT_EQ(sent[1].entries, (std::vector<std::vector<uint32_t>>{{0, 10000, N}}));
    EXPECT_EQ(sent[2].entries, (std::vector<std::vector<uint32_t>>{{0, 12000, N}}));
    EXPECT_TRUE(Refetches(SlotPowerControlStatus));
    EXPECT_TRUE(Refetches(SlotPowerControlCapabilities));

    driver->clearCalls();
    EXPECT_EQ(Power(0, 1000, 2), STATUS_UNSUCCESSFUL) << "limit index 2";
    // Announces one triple, but its 12 bytes end after the third word, before the limit.
    const uint32_t tooShort[5] = {12, 1, 0, 1000, N};
    EXPECT_EQ(ParticipantSetPowerControl(participant, 0, tooShort, 0), STATUS_INVALID_PARAMETER);
    machine.pool().failTag(PoolTag("APCS"));
    // 1000 would be the new lowest limit and so would have to be sent. That nothing goes out is
    // due to the failed allocation, not to an unchanged combination.
    EXPECT_EQ(Power(0, 1000), STATUS_INSUFFICIENT_RESOURCES);
    machine.pool().clearFailures();
    EXPECT_TRUE(Calls(Routine::SetPowerControl).empty());
}

TEST_F(ControlsTest, PerformanceIndexClampedAndResentOnlyAfterARefusal) {
    // Index 7 is beyond the set and is brought down to 3, whose state is 103. The request is
    // accepted, not refused.
    EXPECT_EQ(ParticipantSetPerformanceControl(participant, 0, 7, 0), STATUS_SUCCESS);
    EXPECT_EQ(ParticipantSetPerformanceControl(participant, 0, 7, 0), STATUS_SUCCESS);
    auto sent = Calls(Routine::SetPerformanceControl);
    ASSERT_EQ(sent.size(), 1u) << "the identical second request reached the driver";
    EXPECT_EQ(sent[0].value, 103u) << "index 7 of a 4-entry set is entry 3";
    for (uint32_t slot : {SlotPerformanceControlCapabilities, SlotPerformanceControlStatus, SlotPerformanceControlSet}) {
        EXPECT_TRUE(Refetches(slot)) << slot;
    }

    // A combination the driver refused is not in force: the same request later is sent again.
    driver->setFailure(Routine::SetPerformanceControl, STATUS_NOT_FOUND);
    EXPECT_EQ(ParticipantSetPerformanceControl(participant, 0, 1, 0), STATUS_NOT_FOUND);
    driver->setFailure(Routine::SetPerformanceControl, STATUS_SUCCESS);
    // Drops the earlier records, so the count below covers the repeated request alone.
    driver->clearCalls();
    EXPECT_EQ(ParticipantSetPerformanceControl(participant, 0, 1, 0), STATUS_SUCCESS);
    sent = Calls(Routine::SetPerformanceControl);
    ASSERT_EQ(sent.size(), 1u) << "the refused combination was taken as in force";
    EXPECT_EQ(sent[0].value, 101u);
    driver->clearCalls();
    // The policy withdraws its index 1. With no wish left the combination falls to 0, which is a
    // change and is sent as state 100.
    EXPECT_EQ(ParticipantSetPerformanceControl(participant, 0, N, 0), STATUS_SUCCESS);
    sent = Calls(Routine::SetPerformanceControl);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value, 100u) << "all none combines to index 0";
}

// The two domains are limited differently: a percentage stops at 100, while an index stops at the
// last entry of the set and is then turned into that entry's value.
TEST_F(ControlsTest, ActiveControlPercentClampedAndTableNoneIsTheLastEntry) {
    EXPECT_EQ(ParticipantSetActiveControl(participant, 1, 150, 0), STATUS_SUCCESS);
    EXPECT_EQ(ParticipantSetActiveControl(participant, 0, 2, 0), STATUS_SUCCESS);
    EXPECT_EQ(ParticipantSetActiveControl(participant, 0, N, 0), STATUS_SUCCESS);
    // The driver is called although it gets 50 once more. What is compared is the combination,
    // which went from none to 9, and not the value it leads to.
    EXPECT_EQ(ParticipantSetActiveControl(participant, 0, 9, 0), STATUS_SUCCESS);
    const auto sent = Calls(Routine::SetActiveControl);
    ASSERT_EQ(sent.size(), 4u);
    // The fan, domain 1. The 150 asked of it arrives as 100.
    EXPECT_EQ(sent[0].handle, 2u);
    EXPECT_EQ(sent[0].value, 100u);
    EXPECT_EQ(sent[1].value, 30u);
    EXPECT_EQ(sent[2].value, 50u) << "none selects the last of 5 states";
    EXPECT_EQ(sent[3].value, 50u) << "an index past the set selects the last state";
    EXPECT_TRUE(Refetches(SlotActiveControlStatus));
    EXPECT_TRUE(Refetches(SlotActiveControlSet));
}

TEST_F(ControlsTest, CoreAndConfigTdp) {
    const CoreControlRequest fromTwo = {4, 1};
    const CoreControlRequest fromFive = {4, 0};
    EXPECT_EQ(ParticipantSetCoreControl(participant, 0, &fromFive, 5), STATUS_SUCCESS);
    // The count is the same as policy 5's, so the lower policy number decides and the mode goes
    // from 0 to 1. A change of mode alone is enough for a send; the repeat that follows is not.
    EXPECT_EQ(ParticipantSetCoreControl(participant, 0, &fromTwo, 2), STATUS_SUCCESS);
    EXPECT_EQ(ParticipantSetCoreControl(participant, 0, &fromTwo, 2), STATUS_SUCCESS);
    const auto core = Calls(Routine::SetCoreControl);
    ASSERT_EQ(core.size(), 2u);
    EXPECT_EQ(core[1].active, 4u);
    EXPECT_EQ(core[1].mode, 1u);
    EXPECT_TRUE(Refetches(SlotCoreControlStatus));

    EXPECT_EQ(ParticipantSetConfigTdpControl(participant, 0, N, 0), STATUS_SUCCESS);  // none again: nothing
    // The combination is 5, past the three levels, so the last level's value goes out.
    EXPECT_EQ(ParticipantSetConfigTdpControl(participant, 0, 5, 0), STATUS_SUCCESS);
    // Unlike active control, where none picks the last entry, none is passed on unchanged here.
    EXPECT_EQ(ParticipantSetConfigTdpControl(participant, 0, N, 0), STATUS_SUCCESS);
    const auto tdp = Calls(Routine::SetConfigTdpControl);
    ASSERT_EQ(tdp.size(), 2u);
    EXPECT_EQ(tdp[0].value, 9u) << "index 5 of 3 levels is the last";
    EXPECT_EQ(tdp[1].value, N) << "a combination of none is sent as such";
    EXPECT_TRUE(Refetches(SlotConfigTdpStatus));
}

// A combination the driver refused is not in force: the next request that produces it reaches
// the driver, and once accepted the same request again does not.
struct RefusedCase {
    const char* what;
    Routine routine;
    // A plain function pointer: the table is built before any fixture exists, so the request can
    // capture nothing and is given the participant when the test runs.
    NTSTATUS (*request)(Participant* participant);
};

// Runs the same sequence for each setter, each time on a fresh participant that no earlier request
// has touched.
class RefusedCombinationTest : public ControlsTest, public ::testing::WithParamInterface<RefusedCase> {};

// Makes one request three times: refused, accepted, repeated. Only an accepted combination may be
// remembered as sent. If it were stored before the driver answered, the second request would look
// unchanged and not go out.
TEST_P(RefusedCombinationTest, IsSentAgainByTheNextRequestProducingIt) {
    const RefusedCase& c = GetParam();
    driver->setFailure(c.routine, STATUS_DEVICE_BUSY);
    EXPECT_EQ(c.request(participant), STATUS_DEVICE_BUSY);
    driver->setFailure(c.routine, STATUS_SUCCESS);
    // Starts the count again from zero after the refused attempt.
    driver->clearCalls();
    EXPECT_EQ(c.request(participant), STATUS_SUCCESS);
    EXPECT_EQ(Calls(c.routine).size(), 1u) << "the refused combination was taken as in force";
    EXPECT_EQ(c.request(participant), STATUS_SUCCESS);
    // The records are not cleared between the last two requests, so a count still at 1 means the
    // repeat caused no call.
    EXPECT_EQ(Calls(c.routine).size(), 1u) << "an accepted combination was sent again";
}

// Each row asks for something that differs from a fresh participant's combination, since otherwise
// nothing would be sent to be refused. Active control has two rows because table index and
// percentage are combined by different rules.
const RefusedCase kRefusedCases[] = {
    {"power_limit", Routine::SetPowerControl,
     [](Participant* p) {
         const uint32_t request[5] = {20, 1, 0, 9000, N};
         return ParticipantSetPowerControl(p, 0, request, 3);
     }},
    {"performance", Routine::SetPerformanceControl,
     [](Participant* p) { return ParticipantSetPerformanceControl(p, 0, 2, 3); }},
    {"fan_level", Routine::SetActiveControl, [](Participant* p) { return ParticipantSetActiveControl(p, 0, 1, 3); }},
    {"fan_percent", Routine::SetActiveControl,
     [](Participant* p) { return ParticipantSetActiveControl(p, 1, 40, 3); }},
    {"core", Routine::SetCoreControl,
     [](Participant* p) {
         const CoreControlRequest request = {2, 1};
         return ParticipantSetCoreControl(p, 0, &request, 3);
     }},
    {"config_tdp", Routine::SetConfigTdpControl,
     [](Participant* p) { return ParticipantSetConfigTdpControl(p, 0, 1, 3); }},
};

INSTANTIATE_TEST_SUITE_P(EverySetter, RefusedCombinationTest, ::testing::ValuesIn(kRefusedCases),
                         [](const ::testing::TestParamInfo<RefusedCase>& param) { return std::string(param.param.what); });

// The buffers are well formed, so the domain index is the only reason left for a refusal.
TEST_F(ControlsTest, DomainIndexChecked) {
    const uint32_t set[7] = {28, N, 1, 1, 3200, N, N};
    const uint32_t power[5] = {20, 1, 0, 1000, N};
    const CoreControlRequest core = {1, 0};
    // The participant has domains 0 and 1, so 2 is the first index outside. None is no valid index
    // either.
    for (uint32_t index : {2u, 4u, N}) {
        EXPECT_EQ(ParticipantSetTemperatureThresholds(participant, index, set, 0), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(ParticipantSetPowerControl(participant, index, power, 0), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(ParticipantSetPerformanceControl(participant, index, 1, 0), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(ParticipantSetActiveControl(participant, index, 1, 0), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(ParticipantSetCoreControl(participant, index, &core, 0), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(ParticipantSetConfigTdpControl(participant, index, 1, 0), STATUS_INVALID_PARAMETER);
    }
    // Looks at calls of every routine, not just the setters: the index must be refused before even
    // a reading is fetched to check or limit the request.
    EXPECT_TRUE(driver->calls().empty());
}

TEST_F(ControlsTest, PassThroughs) {
    driver->setSpecificInfo("_PSV", {3500});
    ParticipantMarkNotOpened(participant);  // the pass-throughs do not look at it
    // The words are the size in bytes, the name, the place for the answer and one more. The value
    // 3500 comes back in the third word.
    uint32_t info[4] = {16, SpecificInfoName("_PSV"), 0, 0};
    EXPECT_EQ(ParticipantGetSpecificInfo(participant, kWholeParticipant, info), STATUS_SUCCESS);
    EXPECT_EQ(info[2], 3500u);
    EXPECT_EQ(ParticipantGetSpecificInfo(participant, 1, info), STATUS_SUCCESS);
    // Index 2 names no domain, so the pass-through refuses it. It checks the index even though it
    // does not care whether the participant is open.
    EXPECT_EQ(ParticipantSetSpecificInfo(participant, 2, info), STATUS_INVALID_PARAMETER);
    const auto calls = Calls(Routine::GetSpecificInfo);
    ASSERT_EQ(calls.size(), 2u);
    // The whole participant is passed to the driver as a handle of 32 set bits, while domain 1 is
    // turned into its handle, 2.
    EXPECT_EQ(calls[0].handle, 0xFFFFFFFFull);
    EXPECT_EQ(calls[1].handle, 2u);

    uint32_t dummy = 0;
    EXPECT_EQ(ParticipantDriverPassThrough(participant, &dummy), STATUS_SUCCESS);
    WCHAR text[8] = {};
    // The size of the buffer in bytes, not characters. It is passed by address together with the
    // buffer.
    uint32_t size = sizeof(text);
    EXPECT_EQ(ParticipantGetText(participant, &size, text), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"ok");
}

}  // namespace
}  // namespace plyra::testing
