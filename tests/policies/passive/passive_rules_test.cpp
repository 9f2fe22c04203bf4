// The Passive policy's value rules, table by table: the threshold band, the weights, orders and
// walks over a target's sources, the results of one power or performance step, the offlining
// modes, the CPU and graphics choice, and the clamps of changed capabilities.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policies/passive/passive_rules.h"

namespace {

// gtest appends this string to the test name, so the names within one suite must be distinct and
// limited to letters, digits and underscores; a duplicate or malformed one aborts the run at
// registration. A case struct needs a name member that converts to a string to be usable here.
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// ---- The threshold band -------------------------------------------------------------------------

struct BandCase {
    const char* name;
    // Temperatures are in tenths of a kelvin, with 0 °C at 2732. The field ntt uses the same scale
    // for a step size, as 2732 plus the step: 2782 means steps of 50, 2733 steps of 1, and 2732 or
    // less gives no usable step.
    uint32_t temperature;
    uint32_t psv;
    bool dti;
    uint32_t ntt;
    PassiveBand band;
};

class ThresholdBand : public ::testing::TestWithParam<BandCase> {};

// The band is compared edge by edge, aux0 as the lower and aux1 as the upper one. kNone stands for
// no threshold on that side, so a target below its trip point has an upper edge alone and one
// without a trip point has neither.
TEST_P(ThresholdBand, Computed) {
    const BandCase& c = GetParam();
    const PassiveBand band = PassiveThresholdBand(c.temperature, c.psv, c.dti, c.ntt);
    EXPECT_EQ(band.aux0, c.band.aux0);
    EXPECT_EQ(band.aux1, c.band.aux1);
}

constexpr uint32_t kPsv = 3532;  // 80.0 °C
constexpr uint32_t kStep5 = 2782;  // a 5.0 °C step

// At 3645 the excess over 3532 is 113, which holds two whole steps of 50, so the band runs from
// 3632 to 3682. A reading exactly on an edge belongs to the band above: 3582 gives 3582 to 3632.
// At 4600, 21 whole steps would fit, but the count stops at 20, which leaves the band 4532 to 4582
// below the reading. In the last case one step of 200 fits above 0xFFFFFF00; a second would wrap
// 32 bits, so the upper edge becomes kNone.
INSTANTIATE_TEST_SUITE_P(
    Passive, ThresholdBand,
    ::testing::Values(
        BandCase{"BelowTripPointWaitsForIt", 3500, kPsv, true, kStep5, {kNone, kPsv}},
        BandCase{"WithoutTripPointNoThreshold", 3500, kNone, true, kStep5, {kNone, kNone}},
        BandCase{"AtTripPointFirstStep", 3532, kPsv, true, kStep5, {3532, 3582}},
        BandCase{"TwoStepsAbove", 3645, kPsv, true, kStep5, {3632, 3682}},
        BandCase{"AtAStepBoundaryTheStepAbove", 3582, kPsv, true, kStep5, {3582, 3632}},
        BandCase{"PastTwentyStepsBandBelowTemperature", 4600, kPsv, true, kStep5, {4532, 4582}},
        BandCase{"DtiRefusedOpenAbove", 3645, kPsv, false, kStep5, {kPsv, kNone}},
        BandCase{"NoNttOpenAbove", 3645, kPsv, true, kNone, {kPsv, kNone}},
        BandCase{"NttOfNoStepOpenAbove", 3645, kPsv, true, 2732, {kPsv, kNone}},
        BandCase{"NttBelowZeroCelsiusOpenAbove", 3645, kPsv, true, 2000, {kPsv, kNone}},
        BandCase{"NttOfOneTenth", 3532, kPsv, true, 2733, {3532, 3533}},
        BandCase{"UpperPastTheRangeIsNone", 0xFFFFFF00u + 250, 0xFFFFFF00u, true, 2732 + 200,
                 {0xFFFFFF00u + 200, kNone}}),
    CaseName<BandCase>);

// ---- Weights, orders and walks ------------------------------------------------------------------

// A sorted list of sources 0, 1, 2 ... with the given weights and priorities.
PassiveSourceList ListOf(const std::vector<uint32_t>& weights, const std::vector<uint32_t>& priorities = {}) {
    // Zeroing the list first gives the fields not set below a known value. Nothing is sorted here:
    // the entries keep the caller's order, so a walk test must pass its weights or priorities in
    // descending order, while the sort tests pass them unsorted on purpose.
    PassiveSourceList list{};
    list.count = static_cast<uint32_t>(weights.size());
    for (uint32_t i = 0; i < list.count; ++i) {
        // Participant number and position are equal at the start. The sort tests use this to tell
        // which entry moved where, and the cascade tests to use a source number as an index.
        list.entries[i].sourceParticipant = i;
        // Without priorities the influence repeats the weight. That keeps the index inside the
        // priorities vector, which is empty in the revision 0 cases.
        list.entries[i].influence = i < priorities.size() ? priorities[i] : weights[i];
        list.weights[i] = weights[i];
    }
    return list;
}

// A reading is a factor in thousandths: 100 * 500 / 1000 is 50. Without a reading the influence
// keeps its value and gets the mark bit. A product too large for the scaled range is capped at one
// below that bit; otherwise a large scaled weight could pass for an unscaled one and sort ahead of
// the real ones.
TEST(PassiveWeights, ScaledByTheReadingUnscaledMarkedFirst) {
    EXPECT_EQ(PassiveEntryWeight(100, 500), 50u);
    EXPECT_EQ(PassiveEntryWeight(100, kNone), 100u | kUnscaledWeightBit);
    EXPECT_EQ(PassiveEntryWeight(0xFFFFFFFF, 0xFFFFFFFE), kUnscaledWeightBit - 1) << "a scaled weight stays below";
}

TEST(PassiveWeights, RevisionZeroSortsUnscaledBeforeScaledThenClearsTheMark) {
    // Influences 30 (scale 1000), 50 (no scale), 20 (scale 2000).
    PassiveSourceList list = ListOf({PassiveEntryWeight(30, 1000), PassiveEntryWeight(50, kNone),
                                     PassiveEntryWeight(20, 2000)});
    // The weights going in are 30, 50 with the mark, and 40 (20 * 2000 / 1000). The mark makes 50
    // the largest whatever the others are, so the descending order is sources 1, 2, 0. The mark
    // must be gone afterwards, since a walk subtracts these weights from an excess.
    PassiveSortSourceList(&list, 0);
    EXPECT_EQ(list.entries[0].sourceParticipant, 1u);
    EXPECT_EQ(list.entries[1].sourceParticipant, 2u);
    EXPECT_EQ(list.entries[2].sourceParticipant, 0u);
    EXPECT_EQ(std::vector<uint32_t>(list.weights, list.weights + 3), (std::vector<uint32_t>{50, 40, 30}));
}

TEST(PassiveWeights, RevisionOneSortsByPriorityWeightsMoving) {
    // The priorities 2, 3, 3 are out of order, so the first entry has to move to the end and take
    // its weight 7 along. The two entries of priority 3 may come out in either order as far as
    // this test goes, which is why their weights are left unchecked.
    PassiveSourceList list = ListOf({7, 8, 9}, {2, 3, 3});
    PassiveSortSourceList(&list, 1);
    EXPECT_EQ(list.entries[0].influence, 3u);
    EXPECT_EQ(list.entries[1].influence, 3u);
    EXPECT_EQ(list.entries[2].influence, 2u);
    EXPECT_EQ(list.weights[2], 7u) << "the weight moved with its entry";
}

// What a source reports when a walk steps it; a pair left to its pending notification reports 2.
constexpr uint32_t kRoom = kStepChanged;
// A pending step counts as room left, not as a full source, so it keeps a priority walk on its
// level just as kRoom does.
constexpr uint32_t kPending = kStepUnchanged;
// Both this value and kFull mean the source can be throttled no further: kNowFull when this very
// step got it there, kFull when it was there before. A walk treats them alike when it decides
// whether a level is used up.
constexpr uint32_t kNowFull = kStepNowThrottled;
constexpr uint32_t kFull = kStepThrottled;

// Drives a walk to its end over the list, each stepped source at position k reporting results[k]
// (room left when the case gives none); the positions stepped, in order.
std::vector<uint32_t> Walked(PassiveWalk walk, const PassiveSourceList& list, const std::vector<uint32_t>& results) {
    // The walk is taken by value, so the state it gathers (excess left, current level, whether
    // that level is full) stays in this copy and the caller's walk can be const.
    std::vector<uint32_t> stepped;
    for (uint32_t k = 0; k < list.count; ++k) {
        // The decision for position k depends on the results reported for earlier positions, so
        // each Step must be answered with PassiveWalkStepped before the next position is asked
        // for. A move that is neither Stop nor Step passes over the position, with nothing
        // recorded or reported.
        const PassiveWalkMove move = PassiveWalkAt(&walk, list, k);
        if (move == PassiveWalkMove::Stop) {
            break;
        }
        if (move == PassiveWalkMove::Step) {
            stepped.push_back(k);
            PassiveWalkStepped(&walk, k < results.size() ? results[k] : kRoom);
        }
    }
    return stepped;
}

struct EvaluationCase {
    const char* name;
    uint32_t revision;
    std::vector<uint32_t> weights;     // revision 0
    std::vector<uint32_t> priorities;  // revision 1
    uint32_t excess;                   // kNone: not hot
    bool useThermalInfluence;
    std::vector<uint32_t> results;     // by position
    std::vector<uint32_t> stepped;
};

class EvaluationWalk : public ::testing::TestWithParam<EvaluationCase> {};

TEST_P(EvaluationWalk, StepsTheSourcesTheTargetNeeds) {
    const EvaluationCase& c = GetParam();
    const PassiveSourceList list = ListOf(c.weights, c.priorities);
    // The excess column does double duty: kNone there also turns the hot argument off, while 0 is
    // a real value, a target exactly at its trip point, and still hot.
    const PassiveWalk walk = PassiveEvaluationWalk(c.revision, c.excess, c.excess != kNone, c.useThermalInfluence);
    EXPECT_EQ(Walked(walk, list, c.results), c.stepped);
}

// In revision 0 each stepped weight is taken off the excess until nothing is left: with 30 over
// 20, 15, 10, the first leaves 10 and the second covers it, so position 2 is not reached. The
// first source is stepped even at excess 0. In revision 1 the walk goes down a level once each
// source stepped on the current one reports full. With priorities 3, 3, 2, 2, 1 and only position
// 3 having room, level 3 is full and passes on, level 2 is not, and position 4 is left alone.
INSTANTIATE_TEST_SUITE_P(
    Passive, EvaluationWalk,
    ::testing::Values(
        EvaluationCase{"ExcessThirtyTakesTwoOfTwentyFifteenTen", 0, {20, 15, 10}, {}, 30, true, {}, {0, 1}},
        EvaluationCase{"AtTripPointTakesTheFirst", 0, {20, 15, 10}, {}, 0, true, {}, {0}},
        EvaluationCase{"SmallExcessTakesTheFirst", 0, {20, 15, 10}, {}, 5, true, {}, {0}},
        EvaluationCase{"LargeExcessTakesAll", 0, {20, 15, 10}, {}, 50, true, {}, {0, 1, 2}},
        EvaluationCase{"RevisionZeroIgnoresFullSources", 0, {20, 15, 10}, {}, 5, true, {kFull}, {0}},
        EvaluationCase{"CooledTargetVisitsAll", 0, {20, 15, 10}, {}, kNone, true, {}, {0, 1, 2}},
        EvaluationCase{"WithoutThermalInfluenceAll", 0, {20, 15, 10}, {}, 0, false, {}, {0, 1, 2}},
        EvaluationCase{"PrioritiesThreeThreeTwoWithRoomStopsBeforeTwo", 1, {1, 1, 1}, {3, 3, 2}, 0, true, {}, {0, 1}},
        EvaluationCase{"PrioritiesOneOfTheLevelWithRoomStopsBeforeTwo", 1, {1, 1, 1}, {3, 3, 2}, 0, true,
                       {kFull, kRoom}, {0, 1}},
        EvaluationCase{"PrioritiesOneOfTheLevelPendingStopsBeforeTwo", 1, {1, 1, 1}, {3, 3, 2}, 0, true,
                       {kPending, kFull}, {0, 1}},
        EvaluationCase{"PrioritiesFailedStepStopsBeforeTwo", 1, {1, 1}, {3, 2}, 0, true, {kStepFailed}, {0}},
        EvaluationCase{"PrioritiesLevelFullPassesToTwo", 1, {1, 1, 1}, {3, 3, 2}, 0, true, {kFull, kNowFull},
                       {0, 1, 2}},
        EvaluationCase{"PrioritiesLevelByLevelUntilOneHasRoom", 1, {1, 1, 1, 1, 1}, {3, 3, 2, 2, 1}, 0, true,
                       {kFull, kFull, kFull, kRoom, kFull}, {0, 1, 2, 3}},
        EvaluationCase{"PrioritiesEveryLevelFullVisitsAll", 1, {1, 1, 1}, {3, 2, 1}, 0, true, {kFull, kFull, kFull},
                       {0, 1, 2}},
        EvaluationCase{"PrioritiesThreeTwoHotTakesTheFirst", 1, {1, 1}, {3, 2}, 10, true, {}, {0}},
        EvaluationCase{"PrioritiesCooledVisitsAll", 1, {1, 1, 1}, {3, 3, 2}, kNone, true, {}, {0, 1, 2}},
        EvaluationCase{"EqualPrioritiesAll", 1, {1, 1, 1}, {2, 2, 2}, 10, true, {}, {0, 1, 2}}),
    CaseName<EvaluationCase>);

struct CascadeCase {
    const char* name;
    uint32_t revision;
    std::vector<uint32_t> weights;
    std::vector<uint32_t> priorities;
    // This source has been stepped already, so the walk passes over its position and the expected
    // list never contains it. Its own result still counts toward whether its level is full.
    uint32_t source;  // the sampling step's source, at its own position in the list
    uint32_t result;  // what it reported
    uint32_t excess;  // left after its own weight
    std::vector<uint32_t> results;  // by position, for the others
    std::vector<uint32_t> stepped;
};

class CascadeWalk : public ::testing::TestWithParam<CascadeCase> {};

TEST_P(CascadeWalk, MovesOnPastTheSteppedSource) {
    const CascadeCase& c = GetParam();
    const PassiveSourceList list = ListOf(c.weights, c.priorities);
    // The list index works because ListOf numbers participants by position. The walk needs the
    // priority up front, as it may have to judge the source's level before or after reaching its
    // position.
    const uint32_t priority = list.entries[c.source].influence;
    const PassiveWalk walk = PassiveCascadeWalk(c.revision, true, c.source, priority, c.result, c.excess);
    EXPECT_EQ(Walked(walk, list, c.results), c.stepped);
}

// With priorities 3, 3, 2, 2, 1 and source 2 stepped, positions 0 and 1 report full, so level 2
// opens; position 2 is passed over and position 3 is full. If source 2 had room, its level holds
// and the walk ends there; if it was full, position 4 follows. In revision 0 with weights 20, 15,
// 10, an excess of 10 is covered by position 1, while an excess of 30 drops to 15 after it and so
// takes position 2 as well.
INSTANTIATE_TEST_SUITE_P(
    Passive, CascadeWalk,
    ::testing::Values(
        CascadeCase{"PriorityFullAdoptsTheNextLevel", 1, {1, 1}, {3, 2}, 0, kNowFull, 10, {}, {1}},
        CascadeCase{"PriorityWithRoomStays", 1, {1, 1}, {3, 2}, 0, kRoom, 10, {}, {}},
        CascadeCase{"PriorityWithRoomSameLevelOnly", 1, {1, 1, 1}, {3, 3, 2}, 0, kRoom, 10, {}, {1}},
        CascadeCase{"PriorityWithRoomKeepsTheLevelWhateverTheOthers", 1, {1, 1, 1}, {3, 3, 2}, 0, kRoom, 10,
                    {kRoom, kFull}, {1}},
        CascadeCase{"PriorityFirstPositionSetsTheLevel", 1, {1, 1, 1}, {3, 3, 2}, 1, kRoom, 10, {}, {0}},
        CascadeCase{"PriorityLevelFullPassesToTheNext", 1, {1, 1, 1}, {3, 3, 2}, 0, kNowFull, 10, {kRoom, kFull},
                    {1, 2}},
        CascadeCase{"PriorityOtherOfTheLevelWithRoomKeepsIt", 1, {1, 1, 1}, {3, 3, 2}, 0, kNowFull, 10,
                    {kRoom, kRoom}, {1}},
        CascadeCase{"PriorityOtherOfTheLevelPendingKeepsIt", 1, {1, 1, 1}, {3, 3, 2}, 0, kNowFull, 10,
                    {kRoom, kPending}, {1}},
        CascadeCase{"PriorityFirstPositionFullWithTheSourcePasses", 1, {1, 1, 1}, {3, 3, 2}, 1, kFull, 10,
                    {kFull}, {0, 2}},
        CascadeCase{"PrioritySourceWithRoomAfterTheFirstPositionKeepsIt", 1, {1, 1, 1}, {3, 3, 2}, 1, kRoom, 10,
                    {kFull}, {0}},
        CascadeCase{"PriorityLowerSourceWithRoomHoldsItsLevel", 1, {1, 1, 1, 1, 1}, {3, 3, 2, 2, 1}, 2, kRoom, 10,
                    {kFull, kFull, kRoom, kFull}, {0, 1, 3}},
        CascadeCase{"PriorityLowerSourceFullPassesItsLevel", 1, {1, 1, 1, 1, 1}, {3, 3, 2, 2, 1}, 2, kFull, 10,
                    {kFull, kFull, kRoom, kFull}, {0, 1, 3, 4}},
        CascadeCase{"PriorityTopLevelWithRoomKeepsALowerSourceOff", 1, {1, 1, 1, 1}, {3, 3, 2, 2}, 2, kFull, 10,
                    {kFull, kRoom}, {0, 1}},
        CascadeCase{"ExcessLeftCoversTheNext", 0, {20, 15, 10}, {}, 0, kRoom, 10, {}, {1}},
        CascadeCase{"ExhaustedSourceLeavesExcessToTheOthers", 0, {20, 15, 10}, {}, 0, kFull, 30, {}, {1, 2}},
        CascadeCase{"NoExcessLeftStops", 0, {20, 15, 10}, {}, 0, kRoom, 0, {}, {}}),
    CaseName<CascadeCase>);

// ---- One power or performance step --------------------------------------------------------------

struct StepCase {
    const char* name;
    bool throttle;
    uint32_t current;
    // The two limits run in opposite directions. Throttling lowers a power limit toward first, but
    // raises a performance state index toward second, because a higher index is a slower state.
    uint32_t first;   // power: minimum; performance: upper limit index
    uint32_t second;  // power: maximum; performance: lower limit index
    uint32_t extra;   // power: step size; performance: number of states
    PassiveStepPlan plan;
};

class PowerStep : public ::testing::TestWithParam<StepCase> {};
class PerformanceStep : public ::testing::TestWithParam<StepCase> {};

void ExpectPlan(const PassiveStepPlan& plan, const PassiveStepPlan& expected) {
    EXPECT_EQ(plan.send, expected.send);
    EXPECT_EQ(plan.result, expected.result);
    // A plan that sends nothing carries no meaningful value, so the value is compared only when
    // something is to be sent.
    if (expected.send) {
        EXPECT_EQ(plan.value, expected.value);
    }
}

TEST_P(PowerStep, Planned) {
    const StepCase& c = GetParam();
    ExpectPlan(PassivePowerStepPlan(c.throttle, c.current, c.first, c.second, c.extra), c.plan);
}

TEST_P(PerformanceStep, Planned) {
    const StepCase& c = GetParam();
    ExpectPlan(PassivePerformanceStepPlan(c.throttle, c.current, c.first, c.second, c.extra), c.plan);
}

// Reaching the limit and already being there are told apart: 9000 less 1000 lands on 8000 and is
// sent as now throttled, while a start at 8000 sends nothing. Two cases guard unsigned arithmetic.
// From 800 a step of 1000 would wrap below zero, so the plan goes straight to the minimum of 500;
// from 0xFFFFFF00 adding 3000 would wrap past the top, so it goes to the maximum.
INSTANTIATE_TEST_SUITE_P(
    Passive, PowerStep,
    ::testing::Values(
        StepCase{"ThrottleOneStep", true, 15000, 8000, 25000, 1000, {true, 14000, kStepChanged}},
        StepCase{"ThrottleReachesMinimum", true, 9000, 8000, 25000, 1000, {true, 8000, kStepNowThrottled}},
        StepCase{"ThrottleClampsToMinimum", true, 8500, 8000, 25000, 1000, {true, 8000, kStepNowThrottled}},
        StepCase{"ThrottleAtMinimum", true, 8000, 8000, 25000, 1000, {false, 0, kStepThrottled}},
        StepCase{"ThrottleNotAboveStepGoesToMinimum", true, 800, 500, 25000, 1000, {true, 500, kStepNowThrottled}},
        StepCase{"ReleaseOneStep", false, 8000, 8000, 25000, 1000, {true, 9000, kStepChanged}},
        StepCase{"ReleaseReachesMaximum", false, 24000, 8000, 25000, 1000, {true, 25000, kStepNowReleased}},
        StepCase{"ReleaseClampsToMaximum", false, 24500, 8000, 25000, 1000, {true, 25000, kStepNowReleased}},
        StepCase{"ReleaseAtMaximum", false, 25000, 8000, 25000, 1000, {false, 0, kStepReleased}},
        StepCase{"ReleaseNearTheTopDoesNotWrap", false, 0xFFFFFF00u, 8000, 0xFFFFFFFEu, 3000,
                 {true, 0xFFFFFFFEu, kStepNowReleased}}),
    CaseName<StepCase>);

// Limits are checked against the number of states first: a lower limit of 9 with 4 states yields
// no step at all. In the last case 7 is outside the limits 2 to 5; one state up gives 6, which is
// clamped to 5. That counts as changed and not as released, since the upper limit is 2.
INSTANTIATE_TEST_SUITE_P(
    Passive, PerformanceStep,
    ::testing::Values(
        StepCase{"ThrottleOneState", true, 0, 0, 5, 6, {true, 1, kStepChanged}},
        StepCase{"ThrottleIntoLowerLimit", true, 4, 0, 5, 6, {true, 5, kStepNowThrottled}},
        StepCase{"ThrottleAtLowerLimit", true, 5, 0, 5, 6, {false, 0, kStepThrottled}},
        StepCase{"ReleaseOneState", false, 3, 0, 5, 6, {true, 2, kStepChanged}},
        StepCase{"ReleaseIntoUpperLimit", false, 1, 0, 5, 6, {true, 0, kStepNowReleased}},
        StepCase{"ReleaseAtUpperLimit", false, 0, 0, 5, 6, {false, 0, kStepReleased}},
        StepCase{"LimitsPastTheStatesChangeNothing", true, 3, 0, 9, 4, {false, 0, kStepUnchanged}},
        StepCase{"ReleaseBelowLowerLimitClamps", false, 7, 2, 5, 8, {true, 5, kStepChanged}}),
    CaseName<StepCase>);

// Feeding each sent value back as the next current limit shows the results joining up: six steps
// from 15000 to 9000 report 1, the seventh lands on 8000 and reports 33, and the eighth sends
// nothing and reports 34.
TEST(PowerStepSequence, FifteenWattsDownToEightThenAtMinimum) {
    uint32_t limit = 15000;
    std::vector<uint32_t> results;
    for (int step = 0; step < 8; ++step) {
        const PassiveStepPlan plan = PassivePowerStepPlan(true, limit, 8000, 25000, 1000);
        results.push_back(plan.result);
        if (plan.send) {
            limit = plan.value;
        }
    }
    EXPECT_EQ(results, (std::vector<uint32_t>{1, 1, 1, 1, 1, 1, 33, 34}));
    EXPECT_EQ(limit, 8000u);
}

// ---- Logical processor offlining ----------------------------------------------------------------

struct LpoCase {
    const char* name;
    uint32_t enable;
    uint32_t start;
    PassiveLpoRule rule;
    uint32_t current;
    uint32_t upper;
    uint32_t mode;
};

class LpoMode : public ::testing::TestWithParam<LpoCase> {};

TEST_P(LpoMode, Chosen) {
    const LpoCase& c = GetParam();
    PassiveSettings settings{};
    settings.lpoEnable = c.enable;
    settings.lpoStartPState = c.start;
    // The two settings differ from each other and from 0, the answer for no offlining, so the
    // returned mode shows which setting was picked.
    settings.lpoTurboModeSetting = 1;
    settings.lpoNonTurboModeSetting = 2;
    EXPECT_EQ(PassiveLpoMode(settings, c.rule, c.current, c.upper), c.mode);
}

// PowerStep compares the start state with the upper limit: start 0 at limit 0 picks turbo, start 2
// past limit 0 picks none. The other two rules compare the current state with the start state, and
// below it both give none. From the start on CpuOnly picks non-turbo; CpuAndGraphics does too,
// except when the current state equals both the start and the upper limit, as with 2, 2, 2, where
// it picks turbo.
INSTANTIATE_TEST_SUITE_P(
    Passive, LpoMode,
    ::testing::Values(
        LpoCase{"PowerStepStartAtUpperLimitTurbo", 1, 0, PassiveLpoRule::PowerStep, 0, 0, 1},
        LpoCase{"PowerStepStartPastUpperLimitNone", 1, 2, PassiveLpoRule::PowerStep, 0, 0, 0},
        LpoCase{"CpuOnlyFromStartNonTurbo", 1, 2, PassiveLpoRule::CpuOnly, 2, 0, 2},
        LpoCase{"CpuOnlyBeforeStartNone", 1, 2, PassiveLpoRule::CpuOnly, 1, 0, 0},
        LpoCase{"CpuAndGraphicsPastStartNonTurbo", 1, 2, PassiveLpoRule::CpuAndGraphics, 3, 0, 2},
        LpoCase{"CpuAndGraphicsAtStartBelowUpperNonTurbo", 1, 2, PassiveLpoRule::CpuAndGraphics, 2, 0, 2},
        LpoCase{"CpuAndGraphicsAtStartAndUpperTurbo", 1, 2, PassiveLpoRule::CpuAndGraphics, 2, 2, 1},
        LpoCase{"CpuAndGraphicsBeforeStartNone", 1, 2, PassiveLpoRule::CpuAndGraphics, 1, 0, 0},
        LpoCase{"DisabledAlwaysNone", 0, 0, PassiveLpoRule::PowerStep, 0, 0, 0}),
    CaseName<LpoCase>);

// ---- CPU and graphics ---------------------------------------------------------------------------

struct ChoiceCase {
    const char* name;
    uint32_t cpu;       // priority or temperature
    uint32_t graphics;
    // The toggle matters for equal values alone: 0 picks graphics and becomes 1, 1 picks the CPU
    // and becomes 0. With unequal values it must come back unchanged, so that a clear-cut choice
    // does not disturb the alternation.
    uint8_t toggle;
    PassiveDomainChoice throttleFirst;
    PassiveDomainChoice releasePreferred;
    uint8_t toggleAfter;
};

class CpuGraphicsChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(CpuGraphicsChoice, ByPriorityThenToggle) {
    const ChoiceCase& c = GetParam();
    uint8_t toggle = c.toggle;
    EXPECT_EQ(PassiveThrottleFirstByPriority(c.cpu, c.graphics, &toggle), c.throttleFirst);
    EXPECT_EQ(toggle, c.toggleAfter);
    // The first call may have flipped the toggle, so it is set back to give the second function
    // the same starting state.
    toggle = c.toggle;
    EXPECT_EQ(PassiveReleasePreferred(c.cpu, c.graphics, &toggle), c.releasePreferred);
    EXPECT_EQ(toggle, c.toggleAfter);
}

using C = PassiveDomainChoice;
// With unequal values the two columns are opposites: CPU 2 and graphics 1 throttle graphics first
// and release the CPU first. With equal values both follow the toggle and agree. Two missing
// priorities compare as equal, so they alternate as well.
INSTANTIATE_TEST_SUITE_P(
    Passive, CpuGraphicsChoice,
    ::testing::Values(ChoiceCase{"GraphicsSmallerThrottledFirstReleasedLast", 2, 1, 0, C::Graphics, C::Cpu, 0},
                      ChoiceCase{"CpuSmallerThrottledFirstReleasedLast", 1, 2, 1, C::Cpu, C::Graphics, 1},
                      ChoiceCase{"EqualToggleClearGraphics", 1, 1, 0, C::Graphics, C::Graphics, 1},
                      ChoiceCase{"EqualToggleSetCpu", 1, 1, 1, C::Cpu, C::Cpu, 0},
                      ChoiceCase{"NoPrioritiesAreEqual", kNone, kNone, 0, C::Graphics, C::Graphics, 1}),
    CaseName<ChoiceCase>);

// This plain test shares its suite name with the parameterized fixture above. The Passive prefix
// keeps the two apart at run time, which matters because gtest refuses to mix fixture classes
// within one suite.
TEST(CpuGraphicsChoice, EqualPrioritiesAlternate) {
    uint8_t toggle = 0;
    std::vector<C> order;
    for (int i = 0; i < 4; ++i) {
        order.push_back(PassiveThrottleFirstByPriority(5, 5, &toggle));
    }
    EXPECT_EQ(order, (std::vector<C>{C::Graphics, C::Cpu, C::Graphics, C::Cpu}));
}

// The choice by temperature has no toggle to break a tie: equal readings go to the CPU each time.
TEST(CpuGraphicsChoice, OwnTargetHotterDomainFirst) {
    EXPECT_EQ(PassiveThrottleFirstByTemperature(3300, 3400), C::Graphics) << "the CPU is cooler";
    EXPECT_EQ(PassiveThrottleFirstByTemperature(3400, 3300), C::Cpu);
    EXPECT_EQ(PassiveThrottleFirstByTemperature(3400, 3400), C::Cpu);
}

struct CombineCase {
    const char* name;
    uint32_t first;
    uint32_t second;
    // This names the full state in question, released or throttled. It may stay in the combined
    // result only if both inputs have it, because one domain with room left means the pair can
    // still be stepped.
    uint32_t fullBit;
    uint32_t result;
};

class CombinedResult : public ::testing::TestWithParam<CombineCase> {};

TEST_P(CombinedResult, FullOnlyWhenBoth) {
    const CombineCase& c = GetParam();
    EXPECT_EQ(PassiveCombineResults(c.first, c.second, c.fullBit), c.result);
}

// 17 and 18 are 1 (changed) and 2 (unchanged) plus 16 for released; 33 and 34 are the same plus 32
// for throttled. A change in either domain makes the result changed: 17 with 18 gives 17. If one
// side lacks the full bit it is dropped: 1 with 18 gives 1, and 2 with 18 gives 2.
INSTANTIATE_TEST_SUITE_P(
    Passive, CombinedResult,
    ::testing::Values(CombineCase{"BothReleasedNow", 17, 17, kStepBitReleased, 17},
                      CombineCase{"OneReleasedNowOneAlready", 17, 18, kStepBitReleased, 17},
                      CombineCase{"BothAlreadyReleased", 18, 18, kStepBitReleased, 18},
                      CombineCase{"OneChanged", 1, 18, kStepBitReleased, 1},
                      CombineCase{"NeitherChanged", 2, 18, kStepBitReleased, 2},
                      CombineCase{"BothThrottledNow", 33, 33, kStepBitThrottled, 33},
                      CombineCase{"BothAlreadyThrottled", 34, 34, kStepBitThrottled, 34},
                      CombineCase{"OneThrottled", 1, 34, kStepBitThrottled, 1}),
    CaseName<CombineCase>);

// ---- Capability changes -------------------------------------------------------------------------

struct ClampCase {
    const char* name;
    uint32_t current;
    // The meaning of the pair depends on the table: power puts the minimum first, cores the
    // maximum, and performance the upper limit, which is the smaller index.
    uint32_t first;   // power: minimum; performance: upper; core: maximum
    uint32_t second;  // power: maximum; performance: lower; core: minimum
    bool engaged;
    PassiveStepPlan plan;
};

class PowerCapabilityClamp : public ::testing::TestWithParam<ClampCase> {};
class PerformanceCapabilityClamp : public ::testing::TestWithParam<ClampCase> {};
class CoreCapabilityClamp : public ::testing::TestWithParam<ClampCase> {};

// Unlike ExpectPlan, this compares the value even when nothing is sent, because a kept setting is
// reported as the unchanged current value. The result is not compared; the 0 in the tables is a
// filler.
void ExpectClamp(const PassiveStepPlan& plan, const PassiveStepPlan& expected) {
    EXPECT_EQ(plan.send, expected.send);
    EXPECT_EQ(plan.value, expected.value);
}

TEST_P(PowerCapabilityClamp, Clamped) {
    const ClampCase& c = GetParam();
    ExpectClamp(PassivePowerCapabilityChange(c.current, c.first, c.second, c.engaged), c.plan);
}

TEST_P(PerformanceCapabilityClamp, Clamped) {
    const ClampCase& c = GetParam();
    ExpectClamp(PassivePerformanceCapabilityChange(c.current, c.first, c.second, c.engaged), c.plan);
}

TEST_P(CoreCapabilityClamp, Clamped) {
    const ClampCase& c = GetParam();
    ExpectClamp(PassiveCoreCapabilityChange(c.current, c.first, c.second), c.plan);
}

// While engaged, a limit is moved just far enough to fit the new range: 20000 becomes 15000, 3000
// becomes 5000, and 10000 stays unsent. When not engaged the limit goes to the new maximum, and is
// sent even if it already has that value.
INSTANTIATE_TEST_SUITE_P(
    Passive, PowerCapabilityClamp,
    ::testing::Values(ClampCase{"AboveNewMaximumEngaged", 20000, 5000, 15000, true, {true, 15000, 0}},
                      ClampCase{"BelowNewMinimumEngaged", 3000, 5000, 15000, true, {true, 5000, 0}},
                      ClampCase{"InsideEngagedKept", 10000, 5000, 15000, true, {false, 10000, 0}},
                      ClampCase{"NotEngagedGoesToMaximum", 10000, 5000, 15000, false, {true, 15000, 0}},
                      ClampCase{"NotEngagedAtMaximumSentAgain", 15000, 5000, 15000, false, {true, 15000, 0}}),
    CaseName<ClampCase>);

// The same rule in state indices, where the unthrottled end is the upper limit: when not engaged,
// both 3 and 5 go to 2. When engaged, 7 is pulled back to 5, 1 is raised to 2, and 3 is kept.
INSTANTIATE_TEST_SUITE_P(
    Passive, PerformanceCapabilityClamp,
    ::testing::Values(ClampCase{"PastNewLowerLimit", 7, 2, 5, true, {true, 5, 0}},
                      ClampCase{"BeforeNewUpperLimit", 1, 2, 5, true, {true, 2, 0}},
                      ClampCase{"InsideNotEngagedToUpper", 3, 2, 5, false, {true, 2, 0}},
                      ClampCase{"InsideEngagedKept", 3, 2, 5, true, {false, 3, 0}},
                      ClampCase{"AtNewLowerLimitNotEngagedToUpper", 5, 2, 5, false, {true, 2, 0}}),
    CaseName<ClampCase>);

// A core count is simply clamped, whether or not the policy is throttling: 8 drops to a maximum of
// 4, 1 rises to a minimum of 2, and 4 within 1 to 8 is kept and not sent.
INSTANTIATE_TEST_SUITE_P(
    Passive, CoreCapabilityClamp,
    ::testing::Values(ClampCase{"AboveNewMaximum", 8, 4, 1, true, {true, 4, 0}},
                      ClampCase{"BelowNewMinimum", 1, 8, 2, true, {true, 2, 0}},
                      ClampCase{"InsideKept", 4, 8, 1, true, {false, 4, 0}}),
    CaseName<ClampCase>);

// State limits are indices, so with 6 states the last usable one is 5. Core limits are counts, so
// a maximum equal to the total of 8 still passes. The index clamp takes the smaller bound before
// the larger one, the order in which performance limits are given.
TEST(CapabilityLimits, UsableOnlyInsideWhatTheDomainHas) {
    EXPECT_TRUE(PassivePerformanceLimitsUsable(2, 5, 6));
    EXPECT_FALSE(PassivePerformanceLimitsUsable(2, 6, 6)) << "the lower limit indexes no state";
    EXPECT_FALSE(PassivePerformanceLimitsUsable(5, 2, 6)) << "upper after lower";
    EXPECT_TRUE(PassivePerformanceLimitsUsable(3, 3, 6)) << "a single state";
    EXPECT_TRUE(PassiveCoreLimitsUsable(8, 1, 8));
    EXPECT_FALSE(PassiveCoreLimitsUsable(9, 1, 8)) << "more than the domain's logical processors";
    EXPECT_FALSE(PassiveCoreLimitsUsable(2, 4, 8)) << "minimum above maximum";
    EXPECT_TRUE(PassiveCoreLimitsUsable(4, 4, 8)) << "a fixed count";
    EXPECT_EQ(PassiveClampIndex(7, 2, 5), 5u);
    EXPECT_EQ(PassiveClampIndex(1, 2, 5), 2u);
    EXPECT_EQ(PassiveClampIndex(3, 2, 5), 3u);
}

}  // namespace
