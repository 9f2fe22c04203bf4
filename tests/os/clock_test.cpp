// The virtual clock at the end of its range: an advance, a timer or a timeout too far away ends
// at the last time the clock holds, never wraps into the past.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "os/clock_arithmetic.h"
#include "os/kernel.h"
#include "tests/machine_fixture.h"

namespace {

using plyra::testing::MachineTest;

// Checks the clock's arithmetic first as plain functions and then through a Machine's timers and
// waits, using the largest and smallest values the types hold. Times are counts of 100 ns, and Now
// reads the Machine's current one as a driver would. The timer test depends on its order: the
// timer is set near boot, and the final wait happens once the clock stands at its end.
LONGLONG Now() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

TEST(ClockArithmetic, SumsStopAtTheLatestTime) {
    constexpr LONGLONG kBoot = 134116992000000000LL;  // 2026-01-01
    // One millisecond is 10000 units, so 1500 ms add 15000000.
    EXPECT_EQ(os::TimeAfterMilliseconds(kBoot, 1500), kBoot + 15000000);
    // 10^15 ms are 10^19 units, more than the roughly 9.22 * 10^18 a signed 64-bit value holds.
    EXPECT_EQ(os::TimeAfterMilliseconds(kBoot, 1000000000000000ull), os::kLatestTime);
    EXPECT_EQ(os::TimeAfterMilliseconds(kBoot, std::numeric_limits<uint64_t>::max()), os::kLatestTime);
    EXPECT_EQ(os::TimeAfter(os::kLatestTime, 1), os::kLatestTime);
    EXPECT_EQ(os::DueTime(kBoot, -10), kBoot + 10) << "negative: relative";
    // The smallest LONGLONG has no positive counterpart, so plain negation would overflow.
    EXPECT_EQ(os::DueTime(kBoot, std::numeric_limits<LONGLONG>::min()), os::kLatestTime);
    EXPECT_EQ(os::DueTime(kBoot, 42), 42) << "positive: absolute, as given";
    // Multiplying by 100 would overflow, so the result is the largest multiple of 100 that fits.
    EXPECT_EQ(os::UnitsAsNanoseconds(std::numeric_limits<LONGLONG>::max()),
              std::numeric_limits<int64_t>::max() / 100 * 100);
    EXPECT_EQ(os::UnitsAsNanoseconds(-5), 0);
}

class ClockTest : public MachineTest {};

TEST_F(ClockTest, AnAdvanceTooFarEndsAtTheLatestTimeAndTimeNeverGoesBack) {
    const LONGLONG boot = Now();
    machine.advance(1000000000000000ull);  // 10^15 ms: beyond the clock's 64 bits of 100 ns
    EXPECT_EQ(Now(), os::kLatestTime);
    machine.advance(std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(Now(), os::kLatestTime) << "2^64-1 ms does not wrap into the past";
    EXPECT_GT(Now(), boot);
    EXPECT_EQ(machine.millisecondsSinceBoot(), static_cast<uint64_t>((os::kLatestTime - boot) / 10000));
}

TEST_F(ClockTest, TimersAndTimeoutsBeyondTheRangeWaitUntilItsEnd) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    LARGE_INTEGER farthest;
    farthest.QuadPart = std::numeric_limits<LONGLONG>::min();  // the longest relative due time
    KeSetTimer(&timer, farthest, nullptr);
    EXPECT_FALSE(KeReadStateTimer(&timer)) << "due in the future, not in the past";
    machine.advance(1000);
    EXPECT_FALSE(KeReadStateTimer(&timer));
    machine.advance(std::numeric_limits<uint64_t>::max());
    EXPECT_TRUE(KeReadStateTimer(&timer)) << "due at the latest time, which the clock reaches";

    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER timeout;
    // This asks for one unit past the end; the sum stays at the current time, so the wait returns
    // instead of hanging.
    timeout.QuadPart = -1;
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT)
        << "at the latest time, a relative timeout is already due";
}

}  // namespace
