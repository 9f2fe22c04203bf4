// The Active policy's pure rules: the trip index scan, the fan level clamp, the _ART percentages
// with the largest per fan, and the packed fan list.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "include/plyra/units.h"
#include "policies/active/active_policy.h"

namespace {

// Exercises the functions that turn a temperature into fan speeds, using plain values and no
// participants or drivers. A scan of the trip points yields the index of the one reached, and that
// index then selects either a fan state or a percentage from the entries of an ART table. Index 0
// is the hottest trip point and higher indices are cooler, so moving up in index means moving down
// in temperature. N stands for no trip point, no participant or no percentage. Speeds are written
// by fan list slot, which ties the table calculation to the packed list tested at the end.
constexpr uint32_t N = kNone;

// AC0 = 90.0, AC1 = 70.0, AC2 = 50.0 degrees; the others absent.
constexpr uint32_t kTrips[kActiveTripPoints] = {3632, 3432, 3232, N, N, N, N, N, N, N};

// Both bounds are trip point indices, not temperatures.
struct ScanCase {
    const char* what;
    uint32_t temperature;
    uint32_t lower;
    uint32_t upper;
};

class TripScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(TripScanTest, LowerIsTheHottestReachedAndUpperTheNextHotter) {
    const ScanCase& c = GetParam();
    const ActiveTripWindow window = ActiveScanTripPoints(kTrips, c.temperature);
    EXPECT_EQ(window.lower, c.lower);
    EXPECT_EQ(window.upper, c.upper);
}

// A trip point counts as reached at its exact temperature. At 3332 the scan passes 3632 and 3432
// and stops at 3232, giving lower 2 and upper 1. Below all of them the upper bound is the coolest
// present one, and from AC0 on there is nothing hotter, so it is N.
INSTANTIATE_TEST_SUITE_P(
    ThreeTripPoints, TripScanTest,
    ::testing::Values(ScanCase{"below_every_trip_point", 3100, N, 2}, ScanCase{"exactly_at_ac2", 3232, 2, 1},
                      ScanCase{"between_ac2_and_ac1", 3332, 2, 1}, ScanCase{"exactly_at_ac1", 3432, 1, 0},
                      ScanCase{"just_below_ac0", 3631, 1, 0}, ScanCase{"exactly_at_ac0", 3632, 0, N},
                      ScanCase{"above_every_trip_point", 3900, 0, N}),
    [](const ::testing::TestParamInfo<ScanCase>& param) { return std::string(param.param.what); });

TEST(TripScan, NoTripPointsGiveNoWindow) {
    const uint32_t none[kActiveTripPoints] = {N, N, N, N, N, N, N, N, N, N};
    const ActiveTripWindow window = ActiveScanTripPoints(none, 3500);
    EXPECT_EQ(window.lower, N);
    EXPECT_EQ(window.upper, N);
}

TEST(TripScan, OnlyTheCoolestTripPoint) {
    // Absent slots are skipped wherever they stand, so a lone trip point in the last slot still
    // works as the upper bound from below and the lower bound from above.
    const uint32_t trips[kActiveTripPoints] = {N, N, N, N, N, N, N, N, N, 3132};
    EXPECT_EQ(ActiveScanTripPoints(trips, 3000).upper, 9u);
    EXPECT_EQ(ActiveScanTripPoints(trips, 3000).lower, N);
    EXPECT_EQ(ActiveScanTripPoints(trips, 3200).lower, 9u);
    EXPECT_EQ(ActiveScanTripPoints(trips, 3200).upper, N);
}

// The level is the trip index limited to the state count minus one. With five states, 4 stays 4
// while 5 and N both become 4, so the last state also serves when nothing is reached.
TEST(FanLevel, ClampedToTheFansOwnStates) {
    EXPECT_EQ(ActiveFanLevel(2, 5), 2u);
    EXPECT_EQ(ActiveFanLevel(4, 5), 4u);
    EXPECT_EQ(ActiveFanLevel(5, 5), 4u) << "past the set: the last state";
    EXPECT_EQ(ActiveFanLevel(N, 5), 4u) << "no trip point reached: the last state";
    EXPECT_EQ(ActiveFanLevel(N, 3), 2u) << "each fan by its own count";
    EXPECT_EQ(ActiveFanLevel(0, 3), 0u);
}

// Builds an entry from the speeds a test cares about. The list is taken by value so it can be
// resized, and the missing trip points are filled with the absent marker, because the zeros left
// by the memset would count as real percentages.
ArtEntry Entry(uint32_t source, uint32_t target, std::vector<uint32_t> speeds) {
    ArtEntry entry;
    std::memset(&entry, 0, sizeof(entry));
    entry.sourceParticipant = source;
    entry.targetParticipant = target;
    speeds.resize(kArtTripPoints, kArtNoSpeed);
    for (uint32_t k = 0; k < kArtTripPoints; ++k) {
        entry.fanSpeed[k] = speeds[k];
    }
    return entry;
}

struct PercentCase {
    const char* what;
    std::vector<uint32_t> speeds;
    uint32_t tripIndex;
    uint32_t percent;
};

class EntryPercentTest : public ::testing::TestWithParam<PercentCase> {};

TEST_P(EntryPercentTest, FirstPresentFromTheTripPointUpward) {
    const PercentCase& c = GetParam();
    EXPECT_EQ(ActiveEntryPercentage(Entry(0, 1, c.speeds), c.tripIndex), c.percent);
}

// The search starts at the trip index and moves toward cooler points until it finds a present
// value. From index 1 in {100, N, 40} it takes 40, never going back to the hotter 100. In {100,
// 70} index 2 meets only padding, so the result is N, whereas a stored 0 is a valid result.
INSTANTIATE_TEST_SUITE_P(
    Percentages, EntryPercentTest,
    ::testing::Values(PercentCase{"at_the_trip_point", {100, 70, 40}, 1, 70},
                      PercentCase{"absent_takes_the_next_cooler", {100, N, 40}, 1, 40},
                      PercentCase{"all_ones_minus_one_is_absent", {100, kArtNoSpeedAlternate, 40}, 1, 40},
                      PercentCase{"above_100_taken_as_100", {150, 70}, 0, 100},
                      PercentCase{"none_from_there_upward", {100, 70}, 2, N},
                      PercentCase{"no_trip_point_reached", {100, 70, 40}, N, N},
                      PercentCase{"zero_is_a_percentage", {0, 0}, 1, 0}),
    [](const ::testing::TestParamInfo<PercentCase>& param) { return std::string(param.param.what); });

// A table of entries in one allocation, as the ART object holds it.
struct Table {
    // Lays out the header and then the entries in one block. The count is set along with the total
    // size, since readers of the table find the entries only through the header.
    explicit Table(const std::vector<ArtEntry>& entries) : bytes(ArtTableBytes(static_cast<uint32_t>(entries.size()))) {
        auto* header = reinterpret_cast<ArtTable*>(bytes.data());
        header->size = static_cast<uint32_t>(bytes.size());
        header->count = static_cast<uint32_t>(entries.size());
        std::memcpy(ArtTableEntries(header), entries.data(), entries.size() * sizeof(ArtEntry));
    }
    // The pointer refers to this object's storage and is valid only while the Table lives.
    const ArtTable* get() const { return reinterpret_cast<const ArtTable*>(bytes.data()); }
    alignas(8) std::vector<uint8_t> bytes;
};

// Holds the reached trip index for each participant, indexed by participant. Starting every one at
// N means a target takes part only after a test gives it an index.
struct Lowest {
    uint32_t values[kMaxParticipants];
    Lowest() {
        for (uint32_t& v : values) {
            v = N;
        }
    }
};

// Clears the list before appending, since the free slots must hold N. Append results are dropped,
// so a list longer than the four slots would lose its tail.
ActiveFanList Fans(std::vector<uint32_t> participants) {
    ActiveFanList fans;
    ActiveFanListClear(&fans);
    for (uint32_t p : participants) {
        ActiveFanListAppend(&fans, p);
    }
    return fans;
}

TEST(ArtSpeeds, LargestPercentagePerFanAndZeroForAFanNoEntryNames) {
    // Fans 5 and 7; targets 1 and 2. Target 1 at AC1, target 2 at AC0.
    const Table table({Entry(5, 1, {90, 30}), Entry(5, 2, {60, 20}), Entry(7, 1, {N, N, 10}), Entry(9, 1, {100, 100})});
    Lowest lowest;
    // Target 1 uses column 1 of its entries and target 2 column 0, so fan 5 is offered 30 and 60.
    // Fan 9 has an entry but is not in the list, so its 100 reaches no slot.
    lowest.values[1] = 1;
    lowest.values[2] = 0;
    uint32_t speeds[kActiveMaxFans];
    ActiveArtSpeeds(table.get(), Fans({5, 7, 3}), lowest.values, speeds);
    EXPECT_EQ(speeds[0], 60u) << "30 for target 1, 60 for target 2: the larger";
    EXPECT_EQ(speeds[1], 10u) << "no AC1 percentage: the next present one upward";
    EXPECT_EQ(speeds[2], 0u) << "a fan no entry names runs at 0 percent";
    // The fourth slot holds no fan, yet its speed is written as 0 and not left undefined.
    EXPECT_EQ(speeds[3], 0u);
}

TEST(ArtSpeeds, TheLargerPercentageWinsWhicheverEntryComesFirst) {
    // Both entries name fan 5 and target 1 at AC0.
    Lowest lowest;
    lowest.values[1] = 0;
    uint32_t speeds[kActiveMaxFans];
    ActiveArtSpeeds(Table({Entry(5, 1, {80}), Entry(5, 1, {30})}).get(), Fans({5}), lowest.values, speeds);
    EXPECT_EQ(speeds[0], 80u) << "the larger listed first";
    ActiveArtSpeeds(Table({Entry(5, 1, {30}), Entry(5, 1, {80})}).get(), Fans({5}), lowest.values, speeds);
    EXPECT_EQ(speeds[0], 80u) << "the larger listed last";
}

TEST(ArtSpeeds, UnboundEndsAndTargetsBelowEveryTripPointContributeNothing) {
    // Each entry breaks one condition: no fan, no target, and a target whose trip index is still
    // N. An unbound target has to be skipped before the lookup, as N is no valid index into the
    // per-participant values.
    const Table table({Entry(N, 1, {80}), Entry(5, N, {80}), Entry(5, 2, {80})});
    Lowest lowest;
    lowest.values[1] = 0;
    uint32_t speeds[kActiveMaxFans];
    ActiveArtSpeeds(table.get(), Fans({5}), lowest.values, speeds);
    EXPECT_EQ(speeds[0], 0u);
    ActiveArtSpeeds(nullptr, Fans({5}), lowest.values, speeds);
    EXPECT_EQ(speeds[0], 0u) << "no table: nothing is computed from it";
}

TEST(FanList, RemovalKeepsTheListPacked) {
    ActiveFanList fans = Fans({5, 7, 9});
    ASSERT_TRUE(ActiveFanListRemove(&fans, 7));
    EXPECT_EQ(fans.count, 2u);
    // Occupied slots stay at the front and the rest read N, so loops can stop at the count.
    EXPECT_EQ(std::vector<uint32_t>(fans.slots, fans.slots + kActiveMaxFans), (std::vector<uint32_t>{5, 9, N, N}));
    EXPECT_FALSE(ActiveFanListRemove(&fans, 7)) << "not in the list";
    // Free slots hold N, so a plain search would match one; N has to be turned away or the count
    // would drop without a fan leaving.
    EXPECT_FALSE(ActiveFanListRemove(&fans, N));

    // The last occupied slot after the freed one moves into it.
    fans = Fans({1, 2, 3, 4});
    // The fan in slot 3 moves to slot 1, so order is not kept and a slot number remembered from
    // before a removal may name another fan.
    ASSERT_TRUE(ActiveFanListRemove(&fans, 2));
    EXPECT_EQ(std::vector<uint32_t>(fans.slots, fans.slots + kActiveMaxFans), (std::vector<uint32_t>{1, 4, 3, N}));
    // Fan 3 is in the last occupied slot, so it is simply cleared. Removing 1 then brings 4 to the
    // front.
    ASSERT_TRUE(ActiveFanListRemove(&fans, 3));
    ASSERT_TRUE(ActiveFanListRemove(&fans, 1));
    EXPECT_EQ(std::vector<uint32_t>(fans.slots, fans.slots + kActiveMaxFans), (std::vector<uint32_t>{4, N, N, N}));
    EXPECT_EQ(ActiveFanListSlotOf(fans, N), N) << "a free slot names no participant";
}

TEST(FanList, AFifthFanFindsNoRoom) {
    ActiveFanList fans = Fans({1, 2, 3, 4});
    // All four slots are taken, so the append reports failure and leaves the count alone.
    EXPECT_FALSE(ActiveFanListAppend(&fans, 5));
    EXPECT_EQ(fans.count, 4u);
}

}  // namespace
