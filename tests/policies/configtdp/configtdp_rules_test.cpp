// The ConfigTDP policy's pure rules: the wanted level, the level a status names, the control
// set's size rule, and the re-basing requests with their bounds on what a driver's copy holds.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "policies/configtdp/configtdp_rules.h"
#include "tests/policies/case_name.h"

namespace plyra::testing {
namespace {

// Checks the ConfigTDP rule functions on plain words in memory, with no fixture or manager.
// ControlSet and PowerCaps lay out copies in the driver's format, and their size and count words
// may disagree with each other and with the entries present. The tests view those words through
// the header types and compare how many entries are counted, which level is chosen and what a
// rebased request holds. In the tables, the entries counted are the smaller of the count and what
// the size word has room for.
struct WantedCase {
    const char* what;
    uint32_t quvo, wmi, platform;
    uint32_t wanted;
};

class WantedLevelTest : public ::testing::TestWithParam<WantedCase> {};

// The largest of the three indices is wanted, whichever argument holds it: (1, 0, 2) and (0, 2, 1)
// both give 2.
TEST_P(WantedLevelTest, HighestIndexWins) {
    const WantedCase& c = GetParam();
    EXPECT_EQ(ConfigTdpWantedLevel(c.quvo, c.wmi, c.platform), c.wanted);
}

INSTANTIATE_TEST_SUITE_P(Levels, WantedLevelTest,
                         ::testing::Values(WantedCase{"all zero", 0, 0, 0, 0},
                                           WantedCase{"quvo alone", 2, 0, 0, 2},
                                           WantedCase{"wmi alone", 0, 1, 0, 1},
                                           WantedCase{"platform above quvo", 1, 0, 2, 2},
                                           WantedCase{"wmi above platform", 0, 2, 1, 2},
                                           WantedCase{"all equal", 1, 1, 1, 1}),
                         CaseName<WantedCase>);

// A control set copy: header then one entry per value, with the size word given.
std::vector<uint32_t> ControlSet(uint32_t size, uint32_t count, std::vector<uint32_t> values) {
    std::vector<uint32_t> words = {size, count, 7};
    for (uint32_t v : values) {
        words.insert(words.end(), {v, 0, 0});
    }
    return words;
}

// The result points into the vector, so the vector must outlive it; the tests keep the words in a
// local variable for that reason.
const ConfigTdpSetHeader* AsSet(const std::vector<uint32_t>& words) {
    return reinterpret_cast<const ConfigTdpSetHeader*>(words.data());
}

struct SetCase {
    const char* what;
    uint32_t size, count;
    uint32_t values;      // entries actually present in the copy
    uint32_t entries;     // entries inside the size word
    bool consistent;
};

class ControlSetTest : public ::testing::TestWithParam<SetCase> {};

TEST_P(ControlSetTest, SizeBoundsTheCount) {
    const SetCase& c = GetParam();
    // The entries can all be alike because only their number matters to these two functions.
    std::vector<uint32_t> values(c.values, 0x20);
    auto words = ControlSet(c.size, c.count, values);
    EXPECT_EQ(ConfigTdpEntriesIn(AsSet(words)), c.entries);
    EXPECT_EQ(ConfigTdpControlSetConsistent(AsSet(words)), c.consistent);
}

// A set is consistent when size equals 12 + 12 × count: 48 fits three entries, while 48 with a
// count of 2 would need 36. In the last case 0x40000000 × 12 is a multiple of 2^32, so 32-bit
// arithmetic would give 12 + 0 = 12, match the size word and accept a billion entries.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ControlSetTest,
    ::testing::Values(SetCase{"three levels", 48, 3, 3, 3, true},
                      SetCase{"one level", 24, 1, 1, 1, true},
                      SetCase{"count beyond the size", 24, 3, 1, 1, false},
                      SetCase{"size beyond the count", 48, 2, 3, 2, false},
                      SetCase{"header only", 12, 0, 0, 0, true},
                      SetCase{"size below the header", 8, 1, 1, 0, false},
                      SetCase{"count that would wrap a 32-bit size", 12, 0x40000000, 0, 0, false}),
    CaseName<SetCase>);

TEST(ConfigTdpRulesTest, LevelOfStatusIsTheFirstMatchingEntry) {
    auto words = ControlSet(48, 3, {0x20, 0x21, 0x21});
    // Entries 1 and 2 both hold 0x21, and the lower index is returned. The last argument, 9, is
    // the level handed back when nothing matches.
    EXPECT_EQ(ConfigTdpLevelOfStatus(AsSet(words), 0x21, 9), 1u);
    EXPECT_EQ(ConfigTdpLevelOfStatus(AsSet(words), 0x20, 9), 0u);
    EXPECT_EQ(ConfigTdpLevelOfStatus(AsSet(words), 0x55, 9), 9u) << "no entry matches: unchanged";
    // Size 24 has room for one entry only. The second entry, with 0x21, is present in memory, so
    // finding it would prove a read past the size word.
    auto cut = ControlSet(24, 3, {0x20, 0x21});
    EXPECT_EQ(ConfigTdpLevelOfStatus(AsSet(cut), 0x21, 9), 9u) << "entries past the size word are not read";
}

// Power capabilities copy: size, count, then 20-byte entries.
std::vector<uint32_t> PowerCaps(uint32_t size, uint32_t count, std::vector<PowerControlCapability> entries) {
    std::vector<uint32_t> words = {size, count};
    for (const auto& e : entries) {
        words.insert(words.end(), {e.limitIndex, e.minimumLimit, e.maximumLimit, e.driverData[0], e.driverData[1]});
    }
    return words;
}

struct PowerCase {
    const char* what;
    uint32_t size, count;
    uint32_t entries;
};

class RebasePowerTest : public ::testing::TestWithParam<PowerCase> {};

// The count is capped by (size - 8) / 20: 48 gives 2 and 28 gives 1. A size of 4 must give 0,
// where an unsigned subtraction would wrap to a huge number.
TEST_P(RebasePowerTest, EntriesInsideTheCopy) {
    const PowerCase& c = GetParam();
    // Two entries are laid out whatever the size and count words claim.
    auto words = PowerCaps(c.size, c.count, {{0, 1000, 25000, 0, 0}, {1, 1000, 35000, 0, 0}});
    EXPECT_EQ(ConfigTdpPowerCapabilityEntriesIn(reinterpret_cast<const VariableHeader*>(words.data())), c.entries);
}

INSTANTIATE_TEST_SUITE_P(Bounds, RebasePowerTest,
                         ::testing::Values(PowerCase{"two limits", 48, 2, 2}, PowerCase{"one limit", 28, 1, 1},
                                           PowerCase{"count beyond the size", 28, 2, 1},
                                           PowerCase{"count of a huge driver", 48, 0xFFFFFFFF, 2},
                                           PowerCase{"size below the header", 4, 2, 0}),
                         CaseName<PowerCase>);

TEST(ConfigTdpRulesTest, RebasedRequestsTakeTheNewCapabilities) {
    // The capability's fields are index, minimum, maximum and two driver words, so the limit is
    // taken from the third, 20000.
    ConfigTdpPowerLimitRequest request = ConfigTdpRebasedPowerLimit({1, 5000, 20000, 3, 4});
    EXPECT_EQ(request.header.size, 20u);
    EXPECT_EQ(request.header.count, 1u);
    EXPECT_EQ(request.entry.limitIndex, 1u);
    EXPECT_EQ(request.entry.limit, 20000u) << "the maximum the capability allows";
    EXPECT_EQ(request.entry.second, kNone);
    EXPECT_EQ(ConfigTdpRebasedPerformanceIndex({2, 5}), 2u) << "the upper limit index";
}

}  // namespace
}  // namespace plyra::testing
