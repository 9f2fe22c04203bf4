// What a run did, in numbers, from its samples: per participant the peak temperature beside its
// trip points, the time spent at or above `_PSV` and the deepest throttling; per fan the time at
// each level (or speed). `plyra demo` prints it and the report shows it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tools/report/samples.h"

namespace plyra::tools {

struct ParticipantSummary {
    std::string participant;
    std::optional<int64_t> peak;  // tenths of a kelvin, the hottest of its domains in the samples
    uint64_t peakAt = 0;          // ms since boot
    // The summary line's highest: the hottest at every model step of a run (between samples too)
    // and after every step.
    std::optional<int64_t> highest;
    ParticipantTrips trips;
    std::optional<uint64_t> abovePassive;  // ms at or above _PSV (when it has one)
    // Per trip point of trips, in their order, the ms at or above it (of the samples).
    std::vector<std::pair<std::string, uint64_t>> aboveTrips;
    // The deepest throttling seen: per power limit index its lowest limit (mW) against its first,
    // the highest performance index against the lowest, the fewest logical processors online
    // against the most.
    struct PowerLimit {
        uint32_t index = 0;
        int64_t first = 0;
        int64_t lowest = 0;
    };
    std::vector<PowerLimit> powerLimits;
    std::optional<int64_t> deepestPerformanceIndex;
    std::optional<int64_t> shallowestPerformanceIndex;
    std::optional<int64_t> fewestLogicalProcessors;
    std::optional<int64_t> mostLogicalProcessors;
};

struct FanSummary {
    std::string fan;  // "fan[0]"
    bool byLevel = false;  // levels, else speeds in percent
    std::vector<std::pair<int64_t, uint64_t>> timeAt;  // level or speed -> ms, in increasing order
};

struct Summary {
    uint64_t startMs = 0;
    uint64_t endMs = 0;
    std::vector<ParticipantSummary> participants;
    std::vector<FanSummary> fans;
};

// Gathers the summary from the samples as they come. Each sample stands for the time until the
// next one (the last stands for none). What it keeps grows with the participants and fans and the
// distinct temperatures and fan levels they had, not with the samples.
class SummaryBuilder {
public:
    // Each sample in order (times never decreasing), its cells sorted by column (SampleReader).
    void add(const std::vector<Column>& columns, uint64_t time, const std::vector<SampleCell>& cells);
    // The summary of the samples so far, against these trip points.
    Summary summary(const std::vector<Column>& columns, const std::vector<ParticipantTrips>& trips) const;

private:
    struct Participant {
        std::optional<int64_t> peak;
        uint64_t peakAt = 0;
        // The time (ms) the hottest of its domains spent at each temperature: the time at or
        // above _PSV, whose value the trace may tell only later.
        std::map<int64_t, uint64_t> timeAt;
        std::vector<ParticipantSummary::PowerLimit> powerLimits;
        std::optional<int64_t> deepestPerformanceIndex;
        std::optional<int64_t> shallowestPerformanceIndex;
        std::optional<int64_t> fewestLogicalProcessors;
        std::optional<int64_t> mostLogicalProcessors;
    };

    bool any_ = false;
    uint64_t start_ = 0;
    uint64_t last_ = 0;
    std::map<std::string, Participant> participants_;
    // Per fan level and fan speed column, the time at each value.
    std::map<size_t, std::map<int64_t, uint64_t>> fanTime_;
    // The last sample's values, whose time is known when the next sample comes.
    std::vector<std::pair<Participant*, int64_t>> pendingHottest_;
    std::vector<SampleCell> pendingFans_;
};

// "_AC2 35.0 _PSV 42.0 _HOT 50.0", the trip points from the coolest; unit (" °C") after each value
// and ", " between them when given.
std::string TripPointsText(const ParticipantTrips& trips, const std::string& unit);

// "power limit 12.0 W (of 28.0 W), performance state 3, 4 of 8 logical processors", "none": what
// moved of the deepest throttling.
std::string ThrottlingText(const ParticipantSummary& summary);

// "43.1 °C at 3 min 55.0 s", with the summary line's highest when it is above the samples' peak
// ("; 43.4 °C between samples"), or alone; "-" for neither.
std::string PeakText(const ParticipantSummary& summary);

// The summary as two plain-text tables.
void PrintSummary(const Summary& summary, std::ostream& out);

// "2 min 05.3 s", "41.0 s", "1 h 02 min 05.3 s".
std::string DurationText(uint64_t milliseconds);

}  // namespace plyra::tools
