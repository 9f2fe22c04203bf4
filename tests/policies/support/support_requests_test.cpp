// The requests several policies build alike: one specific-info value of a participant as a
// whole, and a window of two thresholds, as the manager receives them.
#include "policies/support/support_requests.h"

#include "tests/policies/support/support_test_fixture.h"

namespace plyra::testing {
namespace {

// Checks the exact requests that the helpers send to the manager, reading them back word by word
// from the bytes the fake kept. SetUp adds one participant with one domain and a single stored
// value, then clears the log so that a test sees its own calls alone.
class SupportRequestsTest : public SupportTest {
protected:
    void SetUp() override {
        Create();
        Participant(1, {FakeManager::Domain(CapabilityTemperature | CapabilityTemperatureThresholds)});
        fake.participants[1].specificInfo[SpecificInfoName("_PSV")] = {3532};
        ASSERT_EQ(SupportAddParticipant(support, 1), STATUS_SUCCESS);
        fake.clearCalls();
    }
};

TEST_F(SupportRequestsTest, SpecificInfoValueOfTheWholeParticipant) {
    uint32_t value = 7;
    EXPECT_EQ(SupportGetSpecificInfoValue(support, 1, SpecificInfoName("_PSV"), &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 3532u);
    EXPECT_EQ(SupportGetSpecificInfoValue(support, 1, SpecificInfoName("_NTT"), &value), STATUS_NOT_FOUND);
    EXPECT_EQ(value, 3532u) << "untouched on failure";
    EXPECT_EQ(SupportSetSpecificInfoValue(support, 1, SpecificInfoName("_DTI"), 3100), STATUS_SUCCESS);
    const auto sets = fake.callsOf("SetSpecificInfo");
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].domain, kWholeParticipant);
    // Three words make 12 bytes; the name is word 1 and the value word 2.
    EXPECT_EQ(sets[0].bytes.size(), 12u);
    EXPECT_EQ(sets[0].word(1), SpecificInfoName("_DTI"));
    EXPECT_EQ(sets[0].word(2), 3100u);
    // Participant 4 was never added, which gives a different status from a name the manager does
    // not have.
    EXPECT_EQ(SupportGetSpecificInfoValue(support, 4, SpecificInfoName("_PSV"), &value), STATUS_UNSUCCESSFUL)
        << "no record, no call";
}

TEST_F(SupportRequestsTest, WindowOfTwoThresholds) {
    EXPECT_EQ(SupportSetThresholdWindow(support, 1, 0, 3532, kNone), STATUS_SUCCESS);
    const auto sets = fake.callsOf("SetTemperatureThresholds");
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].bytes.size(), 28u);
    // Seven words make 28 bytes: word 0 is the size itself, word 2 the number of thresholds, and
    // then come two pairs of kind and temperature, lower before upper. Word 1 is not compared.
    const std::vector<uint32_t> words = {sets[0].word(0), sets[0].word(2), sets[0].word(3),
                                         sets[0].word(4), sets[0].word(5), sets[0].word(6)};
    EXPECT_EQ(words, (std::vector<uint32_t>{28, 2, kThresholdLower, 3532, kThresholdUpper, kNone}));
    EXPECT_EQ(SupportSetThresholdWindow(support, 1, 1, 3532, kNone), STATUS_UNSUCCESSFUL) << "no such domain";
}

}  // namespace
}  // namespace plyra::testing
