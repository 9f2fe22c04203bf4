// The LPM policy's pure rules: package power limit texts with and without brand patterns, the
// registry values' defaults and clamps, the percentage of logical processors with its rounding,
// the frequency-to-index walk and the boss rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "os/ntstatus.h"
#include "policies/lpm/lpm_apply.h"
#include "policies/lpm/lpm_configuration.h"
#include "policies/lpm/lpm_policy.h"
#include "tests/machine_fixture.h"
#include "tests/policies/case_name.h"

namespace plyra::testing {
namespace {

// Calls the LPM rule functions directly and compares what they return with rows of expected
// values. Each table row carries a name, the inputs and the expected result, and one parameterized
// test body per table feeds a row to the function under test, so a new case is normally just a new
// row. The limit tests need a processor brand to match patterns against, which this helper
// supplies, while the frequency walk needs a packed byte buffer, which PerformanceSet builds. Only
// the wide text test runs on the machine fixture.
PlatformInformation WithBrand(const char* brand) {
    PlatformInformation platform{};
    // Copying one byte less than the field into a zeroed structure keeps the brand terminated even
    // when the text is too long and gets cut.
    std::strncpy(platform.brand, brand, sizeof platform.brand - 1);
    return platform;
}

// The brand shared by the limit rows. "Model 4. " matches inside it because the dot stands for the
// 2 and the blank before the @ is part of the pattern.
const PlatformInformation kModel42 = WithBrand("Vexlo(R) Processor Model 42 @ 2.40GHz");

// The limit is compared only when parsed is true, so the 0 in the failing rows is a filler and not
// an expected output.
struct LimitCase {
    const char* what;
    std::string text;
    bool parsed;
    uint32_t limit;
};

class PackagePowerLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(PackagePowerLimitTest, Parses) {
    const LimitCase& c = GetParam();
    // Starts from a value that no row expects, so a parse that reports success without storing a
    // limit fails the comparison.
    uint32_t limit = 12345;
    NTSTATUS status = LpmParsePackagePowerLimitText(c.text.c_str(), kModel42, &limit);
    EXPECT_EQ(status, c.parsed ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    if (c.parsed) {
        EXPECT_EQ(limit, c.limit);
    }
}

// Entries are separated by semicolons and tried from left to right; the first plain number or
// matching pattern decides. With "Model 5. " at 9000, "Model 4. " at 8000 and then 100, the first
// entry is passed over and the result is 8000. A matching entry with 0 fails the parse instead of
// falling through to the 500 behind it. Length counts apart from value: 99 digits that spell 1
// pass and 100 digits do not, and a pattern of 100 characters fails the whole text although a
// usable 900 follows.
INSTANTIATE_TEST_SUITE_P(
    Texts, PackagePowerLimitTest,
    ::testing::Values(
        LimitCase{"plain number", "150", true, 150},
        LimitCase{"number then separator and spaces", "150;   ", true, 150},
        LimitCase{"first plain number ends the scan", "15000;garbage here", true, 15000},
        LimitCase{"matching pattern", "\"Model 4. \":9000;15000", true, 9000},
        LimitCase{"pattern with wildcards", "\"Mo..l 42\":7000", true, 7000},
        LimitCase{"non matching pattern then plain number", "\"Model 5. \":9000;90", true, 90},
        LimitCase{"second pattern matches", "\"Model 5. \":9000;\"Model 4. \":8000;100", true, 8000},
        LimitCase{"only a non matching pattern", "\"Model 5. \":9000", false, 0},
        LimitCase{"zero", "0", false, 0},
        LimitCase{"matching pattern with zero", "\"Model\":0;500", false, 0},
        LimitCase{"empty", "", false, 0},
        LimitCase{"spaces only", "   ", false, 0},
        LimitCase{"leading space", " 150", false, 0},
        LimitCase{"space inside a number", "15 0", false, 0},
        LimitCase{"letter in a number", "15a", false, 0},
        LimitCase{"missing colon", "\"Model 4. \"9000", false, 0},
        LimitCase{"unterminated pattern", "\"Model 4. 9000", false, 0},
        LimitCase{"empty entry", ";150", false, 0},
        LimitCase{"more than 32 bits", "4294967296", false, 0},
        LimitCase{"largest 32-bit value", "4294967295", true, 4294967295u},
        LimitCase{"number of 100 digits",
                  "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
                  false, 0},
        LimitCase{"pattern of 99 characters", "\"" + std::string(99, 'x') + "\":700;900", true, 900},
        LimitCase{"pattern of 100 characters", "\"" + std::string(100, 'x') + "\":700;900", false, 0},
        LimitCase{"number of 99 digits",
                  "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
                  true, 1}),
    CaseName<LimitCase>);

// The registry's wide text is converted in a pool buffer of its own.
class PackagePowerLimitTextTest : public MachineTest {};

TEST_F(PackagePowerLimitTextTest, WideTextIsConverted) {
    uint32_t limit = 0;
    // Model 31 does not fit "Model 4. ", so the 9000 entry is skipped and the plain 15000 applies.
    EXPECT_EQ(LpmParsePackagePowerLimit(u"\"Model 4. \":9000;15000", WithBrand("Vexlo(R) Processor Model 31 @ 1.6GHz"),
                                        &limit),
              STATUS_SUCCESS);
    EXPECT_EQ(limit, 15000u) << "another processor takes the plain number";
}

// All the registry rules share one signature, presence flag first and raw value second, which lets
// a single test call each of them through the pointer.
struct ClampCase {
    const char* what;
    uint32_t (*rule)(bool, uint32_t);
    bool present;
    uint32_t value;
    uint32_t expected;
};

class RegistryClampTest : public ::testing::TestWithParam<ClampCase> {};

TEST_P(RegistryClampTest, Applies) {
    const ClampCase& c = GetParam();
    EXPECT_EQ(c.rule(c.present, c.value), c.expected);
}

// Rows for missing values mostly pass a number that differs from the default, such as 7 for the
// entry count, to show that the value is ignored when the flag is false. Out-of-range input is
// treated in two ways: the entry count and percentage move to the nearest bound (25 becomes 20,
// 150 becomes 100), whereas off-lining 7 and T-state 5 fall back to the defaults 2 and 0.
INSTANTIATE_TEST_SUITE_P(
    Values, RegistryClampTest,
    ::testing::Values(ClampCase{"entry count missing", LpmApplicationEntryCount, false, 7, 0},
                      ClampCase{"entry count 25", LpmApplicationEntryCount, true, 25, 20},
                      ClampCase{"entry count 3", LpmApplicationEntryCount, true, 3, 3},
                      ClampCase{"offlining missing", LpmOffLiningMode, false, 0, 2},
                      ClampCase{"offlining 0", LpmOffLiningMode, true, 0, 0},
                      ClampCase{"offlining 2", LpmOffLiningMode, true, 2, 2},
                      ClampCase{"offlining 1", LpmOffLiningMode, true, 1, 1},
                      ClampCase{"offlining 3", LpmOffLiningMode, true, 3, 2},
                      ClampCase{"offlining 7", LpmOffLiningMode, true, 7, 2},
                      ClampCase{"percentage missing", LpmPercentageActiveLogicalProcessors, false, 50, 1},
                      ClampCase{"percentage 0", LpmPercentageActiveLogicalProcessors, true, 0, 1},
                      ClampCase{"percentage 150", LpmPercentageActiveLogicalProcessors, true, 150, 100},
                      ClampCase{"percentage 30", LpmPercentageActiveLogicalProcessors, true, 30, 30},
                      ClampCase{"cpu frequency missing", LpmCpuTargetFrequency, false, 0, 800},
                      ClampCase{"cpu frequency 1000", LpmCpuTargetFrequency, true, 1000, 1000},
                      ClampCase{"tstate missing", LpmUseTStateThrottling, false, 1, 0},
                      ClampCase{"tstate 5", LpmUseTStateThrottling, true, 5, 0},
                      ClampCase{"tstate 1", LpmUseTStateThrottling, true, 1, 1},
                      ClampCase{"gfx frequency missing", LpmGfxTargetFrequency, false, 0, 100},
                      ClampCase{"gfx frequency 450", LpmGfxTargetFrequency, true, 450, 450}),
    CaseName<ClampCase>);

struct RoundingCase {
    const char* what;
    uint32_t percentage, logicalProcessors, active;
};

class ActiveLogicalProcessorsTest : public ::testing::TestWithParam<RoundingCase> {};

// Any fraction counts as a whole processor: 30 percent of 8 is 2.4 and gives 3.
TEST_P(ActiveLogicalProcessorsTest, RoundsUp) {
    const RoundingCase& c = GetParam();
    EXPECT_EQ(LpmActiveLogicalProcessors(c.percentage, c.logicalProcessors), c.active);
}

// The rows for 3 processors sit on either side of a whole number: 33 percent is 0.99 and gives 1,
// 34 percent is 1.02 and gives 2. With 0 processors the result stays 0, so no minimum of one is
// forced.
INSTANTIATE_TEST_SUITE_P(Percentages, ActiveLogicalProcessorsTest,
                         ::testing::Values(RoundingCase{"30 percent of 8", 30, 8, 3},
                                           RoundingCase{"5 percent of 8", 5, 8, 1},
                                           RoundingCase{"100 percent of 8", 100, 8, 8},
                                           RoundingCase{"50 percent of 8", 50, 8, 4},
                                           RoundingCase{"1 percent of 4", 1, 4, 1},
                                           RoundingCase{"33 percent of 3", 33, 3, 1},
                                           RoundingCase{"34 percent of 3", 34, 3, 2},
                                           RoundingCase{"100 percent of 0", 100, 0, 0}),
                         CaseName<RoundingCase>);

// A performance control set of (frequency, throttling) entries.
std::vector<uint8_t> PerformanceSet(std::vector<std::pair<uint32_t, uint32_t>> states, uint32_t count = ~0u) {
    std::vector<uint8_t> bytes(sizeof(VariableHeader) + states.size() * sizeof(PerformanceControlEntry));
    // The size word always tells the true length of the buffer. The count can be overridden
    // separately, with ~0u meaning the real number of states, so a row can claim more entries than
    // the bytes hold.
    VariableHeader header{static_cast<uint32_t>(bytes.size()), count == ~0u ? static_cast<uint32_t>(states.size()) : count};
    std::memcpy(bytes.data(), &header, sizeof header);
    for (size_t i = 0; i < states.size(); ++i) {
        PerformanceControlEntry entry{};
        // Control values start at 100 so that they cannot be mistaken for an index: returning the
        // control value of the third state would give 102, not 2.
        entry.controlValue = static_cast<uint32_t>(100 + i);
        entry.frequencyMhz = states[i].first;
        entry.throttling = states[i].second;
        std::memcpy(bytes.data() + sizeof header + i * sizeof entry, &entry, sizeof entry);
    }
    return bytes;
}

// The count comes last and has a default, so only the row that needs a false count has to name it.
struct WalkCase {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> states;
    uint32_t target;
    bool allowThrottling;
    uint32_t index;
    uint32_t count = ~0u;
};

class FrequencyWalkTest : public ::testing::TestWithParam<WalkCase> {};

TEST_P(FrequencyWalkTest, FindsTheIndex) {
    const WalkCase& c = GetParam();
    // The walk reads through a pointer into this vector, so the vector has to stay alive until the
    // call returns.
    auto set = PerformanceSet(c.states, c.count);
    EXPECT_EQ(LpmPerformanceStateIndex(reinterpret_cast<const VariableHeader*>(set.data()), c.target, c.allowThrottling),
              c.index);
}

// Both lists run from the highest frequency to the lowest, and the expected indexes depend on that
// order. The second has the same frequencies but marks the last two states as throttling.
const std::vector<std::pair<uint32_t, uint32_t>> kFour = {{2400, 0}, {1800, 0}, {1200, 0}, {800, 0}};
const std::vector<std::pair<uint32_t, uint32_t>> kThrottled = {{2400, 0}, {1800, 0}, {1200, 1}, {800, 1}};

// The expected index is the last permitted state whose frequency is still at or above the target:
// for 1000 that is 1200 at index 2, or 1800 at index 1 when throttling states are not allowed. A
// target above every state gives 0, as does an empty set. In the row with count 9 the size word
// covers four entries, so the walk must end at index 3 and not read on.
INSTANTIATE_TEST_SUITE_P(
    Targets, FrequencyWalkTest,
    ::testing::Values(WalkCase{"target between states", kFour, 1000, false, 2},
                      WalkCase{"target above every state", kFour, 3000, false, 0},
                      WalkCase{"target equal to the last state", kFour, 800, false, 3},
                      WalkCase{"throttling state passed over", kThrottled, 1000, false, 1},
                      WalkCase{"throttling state allowed", kThrottled, 1000, true, 2},
                      WalkCase{"count beyond the size word", kFour, 800, false, 3, 9},
                      WalkCase{"empty set", {}, 800, false, 0}),
    CaseName<WalkCase>);

struct BossCase {
    const char* what;
    uint32_t clpm;
    bool noPowerSettings, dllSeen;
    NTSTATUS status;
    uint32_t boss;
};

class BossRuleTest : public ::testing::TestWithParam<BossCase> {};

TEST_P(BossRuleTest, Decides) {
    const BossCase& c = GetParam();
    // The preset 99 is compared on failure too, which is how the out-of-range row checks that a
    // refused value leaves the output untouched.
    uint32_t boss = 99;
    EXPECT_EQ(LpmDecideBoss(c.clpm, c.noPowerSettings, c.dllSeen, &boss), c.status);
    EXPECT_EQ(boss, c.boss);
}

// Values 0 and 2 give the BIOS, even when the library has been seen. For 3 the two flags decide:
// either one set selects the DLL, and Quvo is chosen only when both are clear.
INSTANTIATE_TEST_SUITE_P(
    Clpm, BossRuleTest,
    ::testing::Values(BossCase{"firmware disabled", 0, false, false, STATUS_SUCCESS, LpmBossBios},
                      BossCase{"firmware app specific", 2, false, true, STATUS_SUCCESS, LpmBossBios},
                      BossCase{"software chooses quvo", 3, false, false, STATUS_SUCCESS, LpmBossQuvo},
                      BossCase{"software after the library spoke", 3, false, true, STATUS_SUCCESS, LpmBossDll},
                      BossCase{"software without power settings", 3, true, false, STATUS_SUCCESS, LpmBossDll},
                      BossCase{"out of range", 4, false, false, STATUS_UNSUCCESSFUL, 99}),
    CaseName<BossCase>);

}  // namespace
}  // namespace plyra::testing
