/*
 * Condenses a table of samples into figures per participant and per fan, and writes them as
 * aligned text. Summarize does the computing: it scans the table row by row, and times spent in a
 * state are sums of the gaps between samples. PrintSummary formats the result, with the help of
 * functions that word the trip points, the throttling and the durations. A figure that was never
 * sampled stays empty up to the printing, where it becomes a dash.
 */
#include "tools/report/summary.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace plyra::tools {

namespace {

// The column values of one owner and quantity, with the weight (ms) of each row.
template <typename Visit>
void ForEachRow(const SampleTable& samples, Visit&& visit) {
    // A row's values are taken to hold until the next sample, so the last row weighs nothing:
    // times 0, 1000 and 3000 give weights 1000, 2000 and 0. The subtraction is unsigned and relies
    // on times that do not go backwards.
    for (size_t row = 0; row < samples.times.size(); ++row) {
        const uint64_t weight = row + 1 < samples.times.size() ? samples.times[row + 1] - samples.times[row] : 0;
        visit(row, weight);
    }
}

// An empty slot takes the first value as it is, so no starting extreme is needed.
void KeepLowest(std::optional<int64_t>& slot, int64_t value) { slot = slot ? std::min(*slot, value) : value; }
void KeepHighest(std::optional<int64_t>& slot, int64_t value) { slot = slot ? std::max(*slot, value) : value; }

std::string Pad(const std::string& text, size_t width) {
    // Width in characters: "°" takes two bytes and one column.
    size_t columns = 0;
    for (unsigned char c : text) {
        // UTF-8 continuation bytes have 10 as their top bits and are not counted.
        columns += (c & 0xC0) != 0x80 ? 1 : 0;
    }
    // At least one space always follows the text, and the subtraction cannot go below zero. At
    // width 12, a text of 10 characters gets two spaces, while one of 14 gets a single space and
    // pushes the rest of its line to the right.
    return columns + 1 >= width ? text + " " : text + std::string(width - columns, ' ');
}

}  // namespace

std::string DurationText(uint64_t milliseconds) {
    // Rounds to tenths of a second before the form is chosen, so "60.0 s" cannot appear: 59949 ms
    // gives "59.9 s" and 59950 ms gives "1 min 00.0 s".
    const uint64_t tenths = (milliseconds + 50) / 100;
    char text[48];
    if (tenths >= 600) {
        std::snprintf(text, sizeof text, "%llu min %02llu.%llu s", static_cast<unsigned long long>(tenths / 600),
                      static_cast<unsigned long long>(tenths % 600 / 10), static_cast<unsigned long long>(tenths % 10));
    } else {
        std::snprintf(text, sizeof text, "%llu.%llu s", static_cast<unsigned long long>(tenths / 10),
                      static_cast<unsigned long long>(tenths % 10));
    }
    return text;
}

Summary Summarize(const SampleTable& samples, const std::vector<ParticipantTrips>& trips) {
    Summary summary;
    if (!samples.times.empty()) {
        summary.startMs = samples.times.front();
        summary.endMs = samples.times.back();
    }
    // Finds a participant's entry or adds it along with its trip points. The reference goes into a
    // vector that a later addition may move, so the loop below finishes with one entry before
    // asking for the next.
    auto entry = [&](const std::string& participant) -> ParticipantSummary& {
        for (ParticipantSummary& s : summary.participants) {
            if (s.participant == participant) {
                return s;
            }
        }
        ParticipantSummary s;
        s.participant = participant;
        for (const ParticipantTrips& t : trips) {
            if (t.participant == participant) {
                s.trips = t;
            }
        }
        s.trips.participant = participant;
        summary.participants.push_back(std::move(s));
        return summary.participants.back();
    };

    // Temperatures: the participant's hottest domain, row by row.
    std::vector<std::string> owners;
    // A participant is listed when it has a temperature or something that can be throttled; one
    // that has just fan or node columns gets no entry.
    for (const Column& column : samples.columns) {
        if ((column.quantity == Quantity::Temperature || column.quantity == Quantity::PowerLimit ||
             column.quantity == Quantity::PerformanceIndex || column.quantity == Quantity::LogicalProcessors) &&
            std::find(owners.begin(), owners.end(), column.participant) == owners.end()) {
            owners.push_back(column.participant);
        }
    }
    for (const std::string& participant : owners) {
        ParticipantSummary& s = entry(participant);
        const std::optional<uint32_t> passive = s.trips.value("_PSV");
        uint64_t above = 0;
        ForEachRow(samples, [&](size_t row, uint64_t weight) {
            std::optional<int64_t> hottest;
            for (const Column& column : samples.columns) {
                // A node whose id equals the participant's name also gets past this test, but its
                // quantity falls to the default case and does not affect the peak.
                if (column.participant != participant || !column.values[row]) {
                    continue;
                }
                const int64_t value = *column.values[row];
                switch (column.quantity) {
                case Quantity::Temperature:
                    KeepHighest(hottest, value);
                    break;
                case Quantity::PowerLimit: {
                    // Entries are matched by index alone, so domains of one participant share an
                    // entry per index. The first value met stays as the reference against which
                    // the lowest is later judged.
                    auto limit = std::find_if(s.powerLimits.begin(), s.powerLimits.end(),
                                              [&](const auto& l) { return l.index == column.index; });
                    if (limit == s.powerLimits.end()) {
                        s.powerLimits.push_back({column.index, value, value});
                    } else {
                        limit->lowest = std::min(limit->lowest, value);
                    }
                    break;
                }
                case Quantity::PerformanceIndex:
                    // A higher index means a deeper performance state, hence the highest value is
                    // the deepest.
                    KeepHighest(s.deepestPerformanceIndex, value);
                    KeepLowest(s.shallowestPerformanceIndex, value);
                    break;
                case Quantity::LogicalProcessors:
                    KeepLowest(s.fewestLogicalProcessors, value);
                    KeepHighest(s.mostLogicalProcessors, value);
                    break;
                default:
                    break;
                }
            }
            if (hottest) {
                // The strict comparison keeps the time at which the peak was first reached.
                if (!s.peak || *hottest > *s.peak) {
                    s.peak = hottest;
                    s.peakAt = samples.times[row];
                }
                // Reaching the passive trip point already counts. A row without a temperature adds
                // nothing, even if its neighbours were above.
                if (passive && *hottest >= *passive) {
                    above += weight;
                }
            }
        });
        // Set just when _PSV is known, so that "0.0 s" (never reached) can be told from "-" (no
        // trip point).
        if (passive) {
            s.abovePassive = above;
        }
    }

    // Fans: time at each level (fans run by levels) or speed.
    for (const Column& column : samples.columns) {
        if (column.quantity != Quantity::FanSpeed) {
            continue;
        }
        const Column* levels = samples.find(Quantity::FanLevel, column.participant, column.domain);
        const Column& source = levels != nullptr ? *levels : column;
        // The map sorts by level or speed, which puts the printed list in ascending order. A value
        // seen only in the last row is still listed, with a time of 0.
        std::map<int64_t, uint64_t> time;
        ForEachRow(samples, [&](size_t row, uint64_t weight) {
            if (source.values[row]) {
                time[*source.values[row]] += weight;
            }
        });
        FanSummary fan;
        fan.fan = column.owner();
        fan.byLevel = levels != nullptr;
        fan.timeAt.assign(time.begin(), time.end());
        summary.fans.push_back(std::move(fan));
    }
    return summary;
}

std::string TripPointsText(const ParticipantTrips& trips, const std::string& unit) {
    std::vector<TripPoint> sorted = trips.trips;
    // Sorts by the actual values, which need not follow the order of the names; points with equal
    // values keep the order they came in.
    std::stable_sort(sorted.begin(), sorted.end(), [](const TripPoint& a, const TripPoint& b) { return a.value < b.value; });
    std::string text;
    for (const TripPoint& trip : sorted) {
        text += (text.empty() ? "" : unit.empty() ? " " : ", ") + trip.name + " " + CelsiusText(trip.value) + unit;
    }
    return text;
}

std::string ThrottlingText(const ParticipantSummary& s) {
    // Cuts to a tenth of a watt rather than rounding: 12990 mW gives "12.9 W".
    auto watts = [](int64_t mw) { return std::to_string(mw / 1000) + "." + std::to_string(mw % 1000 / 100) + " W"; };
    std::string text;
    auto add = [&](const std::string& piece) { text += (text.empty() ? "" : ", ") + piece; };
    for (const auto& limit : s.powerLimits) {
        // A limit counts as throttling when it fell below its first sampled value; one that only
        // rose is left out.
        if (limit.lowest < limit.first) {
            add("power limit " + std::to_string(limit.index) + " " + watts(limit.lowest) + " (of " + watts(limit.first) + ")");
        }
    }
    // Both extremes must differ: an index that stayed at 3 throughout is not reported. The
    // processors below are judged in the same way.
    if (s.deepestPerformanceIndex && s.shallowestPerformanceIndex &&
        *s.deepestPerformanceIndex > *s.shallowestPerformanceIndex) {
        add("performance state " + std::to_string(*s.deepestPerformanceIndex));
    }
    if (s.fewestLogicalProcessors && s.mostLogicalProcessors && *s.fewestLogicalProcessors < *s.mostLogicalProcessors) {
        add(std::to_string(*s.fewestLogicalProcessors) + " of " + std::to_string(*s.mostLogicalProcessors) +
            " logical processors");
    }
    // Tells "none", where controls were sampled but did not throttle, from "-", where no control
    // was sampled at all.
    const bool controlled = !s.powerLimits.empty() || s.deepestPerformanceIndex || s.fewestLogicalProcessors;
    return !text.empty() ? text : controlled ? "none" : "-";
}

void PrintSummary(const Summary& summary, std::ostream& out) {
    out << "Participants over " << DurationText(summary.endMs - summary.startMs) << " of platform time\n";
    // These widths must match those used for the rows below, or the headings no longer stand over
    // their columns.
    out << "  " << Pad("participant", 12) << Pad("peak", 26) << Pad("trip points (°C)", 58) << Pad("above _PSV", 16)
        << "deepest throttling\n";
    for (const ParticipantSummary& s : summary.participants) {
        // The peak's time is the sample's own time, not the time since the first sample, so it can
        // exceed the duration in the heading.
        std::string peak = s.peak ? CelsiusText(*s.peak) + " °C at " + DurationText(s.peakAt) : "-";
        const std::string trips = TripPointsText(s.trips, "");
        const std::string throttling = ThrottlingText(s);
        out << "  " << Pad(s.participant, 12) << Pad(peak, 26) << Pad(trips.empty() ? "-" : trips, 58)
            << Pad(s.abovePassive ? DurationText(*s.abovePassive) : "-", 16) << throttling << '\n';
    }
    if (summary.fans.empty()) {
        return;
    }
    out << "Fans\n";
    for (const FanSummary& fan : summary.fans) {
        out << "  " << Pad(fan.fan, 12);
        std::string line;
        for (const auto& [value, ms] : fan.timeAt) {
            line += (line.empty() ? "" : ", ") + (fan.byLevel ? "level " + std::to_string(value)
                                                              : std::to_string(value) + " %") +
                    " " + DurationText(ms);
        }
        out << (line.empty() ? "-" : line) << '\n';
    }
}

}  // namespace plyra::tools
