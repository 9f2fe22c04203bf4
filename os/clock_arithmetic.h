// The virtual clock's arithmetic, which cannot wrap: system time is a signed 64-bit count of
// 100 ns units, and a time beyond its range (a relative timeout of 2^63 units, an advance of
// 2^64-1 ms) is the last time the clock holds, never a time in the past. The latest time stays
// below kNoDeadline, so that it is still a deadline.
#pragma once

#include <cstdint>
#include <limits>

#include "os/ntdef.h"

namespace os {

inline constexpr LONGLONG kLatestTime = std::numeric_limits<LONGLONG>::max() - 1;
inline constexpr uint64_t kUnitsPerMillisecond = 10000;

// now + units, or kLatestTime when that is later (now is a time on the clock, not below 0).
constexpr LONGLONG TimeAfter(LONGLONG now, uint64_t units) {
    if (now >= kLatestTime) {
        return kLatestTime;
    }
    const uint64_t room = static_cast<uint64_t>(kLatestTime - now);
    return units >= room ? kLatestTime : now + static_cast<LONGLONG>(units);
}

constexpr LONGLONG TimeAfterMilliseconds(LONGLONG now, uint64_t milliseconds) {
    return milliseconds >= std::numeric_limits<uint64_t>::max() / kUnitsPerMillisecond
               ? kLatestTime
               : TimeAfter(now, milliseconds * kUnitsPerMillisecond);
}

// A kernel due time or timeout: negative, relative to now (its magnitude taken without negating
// the most negative value); otherwise an absolute system time, as given.
constexpr LONGLONG DueTime(LONGLONG now, LONGLONG dueTime) {
    return dueTime < 0 ? TimeAfter(now, 0 - static_cast<uint64_t>(dueTime)) : dueTime;
}

// 100 ns units as nanoseconds for a host wait, at most the longest wait the host can be given.
constexpr int64_t UnitsAsNanoseconds(LONGLONG units) {
    constexpr int64_t kLongest = std::numeric_limits<int64_t>::max() / 100;
    return units <= 0 ? 0 : units >= kLongest ? kLongest * 100 : units * 100;
}

}  // namespace os
