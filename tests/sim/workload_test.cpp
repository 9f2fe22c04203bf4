#include "sim/workload.h"

#include <gtest/gtest.h>

#include <vector>

namespace sim {
namespace {

WorkloadSegment Segment(std::optional<uint64_t> ms, double from, double to, std::optional<double> uFrom = std::nullopt,
                        std::optional<double> uTo = std::nullopt) {
    return WorkloadSegment{ms, from, to, uFrom, uTo};
}

TEST(Workload, SegmentsHoldRampAndEnd) {
    // From 10 s: 5 W for 2 s, then a ramp from 5 W to 25 W over 4 s, then 3 W for ever.
    Workload workload(10000, {Segment(2000, 5, 5, 20.0, 20.0), Segment(4000, 5, 25, 20.0, 100.0), Segment({}, 3, 3, 5.0, 5.0)});
    EXPECT_EQ(workload.at(9999).demand, 0);
    EXPECT_FALSE(workload.at(9999).utilization.has_value());
    EXPECT_EQ(workload.at(10000).demand, 5);
    EXPECT_EQ(workload.at(11999).demand, 5);
    // A boundary belongs to the segment that starts there: 12000 is the ramp's first value.
    EXPECT_EQ(workload.at(12000).demand, 5);
    // A quarter of the ramp has passed: 5 + 20/4 = 10 W and 20 + 80/4 = 40%.
    EXPECT_EQ(workload.at(13000).demand, 10);
    EXPECT_EQ(workload.at(13000).utilization, 40);
    // The ramp's end value of 25 W gives way at once to the next segment.
    EXPECT_EQ(workload.at(16000).demand, 3);
    EXPECT_EQ(workload.at(99999999).demand, 3);
}

TEST(Workload, PastTheLastTimedSegmentItsLastValuesHold) {
    Workload workload(0, {Segment(1000, 0, 8, 0.0, 80.0)});
    EXPECT_EQ(workload.at(1000).demand, 8);
    EXPECT_EQ(workload.at(50000).utilization, 80);
}

// Asked at times in any order (forward, back into an earlier segment, before the start, again),
// a workload answers what one asked only at that time answers.
TEST(Workload, TimesInAnyOrderGiveTheSameLevels) {
    const std::vector<WorkloadSegment> segments = {Segment(2000, 5, 5, 20.0, 20.0), Segment(4000, 5, 25, 20.0, 100.0),
                                                   Segment(1000, 25, 25), Segment({}, 3, 3, 5.0, 5.0)};
    Workload workload(10000, segments);
    for (uint64_t t : {13000u, 13000u, 16500u, 12500u, 17001u, 9000u, 11999u, 12000u, 15999u, 16000u, 10000u, 99999u,
                       16999u, 17000u}) {
        const WorkloadLevel level = workload.at(t);
        const WorkloadLevel alone = Workload(10000, segments).at(t);
        EXPECT_EQ(level.demand, alone.demand) << t;
        EXPECT_EQ(level.utilization, alone.utilization) << t;
    }
}

}  // namespace
}  // namespace sim
