/*
 * Condenses sample rows into peaks, times at each temperature or fan setting and the deepest
 * throttling, then words the result as text tables. SummaryBuilder::add must see the samples in
 * order: it holds back each sample's hottest temperatures and fan values until the next sample
 * shows how long they lasted. The builder's summary method sets what was gathered against the trip
 * points without changing the builder, so it can be asked for at any moment. PrintSummary lays
 * that out with the help of the text functions.
 */
#include "tools/report/summary.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace plyra::tools {

namespace {

// An empty slot takes the first value, so a slot that is still empty means that no sample had this
// quantity.
void KeepLowest(std::optional<int64_t>& slot, int64_t value) { slot = slot ? std::min(*slot, value) : value; }
void KeepHighest(std::optional<int64_t>& slot, int64_t value) { slot = slot ? std::max(*slot, value) : value; }

// Width in characters: "°" takes two bytes and one column.
size_t Columns(const std::string& text) {
    size_t columns = 0;
    for (unsigned char c : text) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so "°C" is
        // three bytes but two columns. This takes each character to be one column wide.
        columns += (c & 0xC0) != 0x80 ? 1 : 0;
    }
    return columns;
}

std::string Pad(const std::string& text, size_t width) {
    const size_t columns = Columns(text);
    // At least one space follows even when the text fills or exceeds the width, so neighbouring
    // cells never touch. The test also keeps width - columns from wrapping below zero.
    return columns + 1 >= width ? text + " " : text + std::string(width - columns, ' ');
}

}  // namespace

std::string DurationText(uint64_t milliseconds) {
    // Rounding comes before the choice of units, so 59,950 ms becomes 600 tenths and reads "1 min
    // 00.0 s", never "60.0 s". Adding 50 before dividing could overflow for the largest values.
    const uint64_t tenths = milliseconds / 100 + (milliseconds % 100 >= 50 ? 1 : 0);  // rounded, for any value
    char text[64];
    if (tenths >= 36000) {
        // An hour is 36,000 tenths and a minute 600. For 3,725,300 ms there are 37,253 tenths: 1
        // hour, then 1,253 / 600 = 2 minutes, then 53 tenths, giving "1 h 02 min 05.3 s".
        std::snprintf(text, sizeof text, "%llu h %02llu min %02llu.%llu s", static_cast<unsigned long long>(tenths / 36000),
                      static_cast<unsigned long long>(tenths % 36000 / 600),
                      static_cast<unsigned long long>(tenths % 600 / 10), static_cast<unsigned long long>(tenths % 10));
    } else if (tenths >= 600) {
        std::snprintf(text, sizeof text, "%llu min %02llu.%llu s", static_cast<unsigned long long>(tenths / 600),
                      static_cast<unsigned long long>(tenths % 600 / 10), static_cast<unsigned long long>(tenths % 10));
    } else {
        std::snprintf(text, sizeof text, "%llu.%llu s", static_cast<unsigned long long>(tenths / 10),
                      static_cast<unsigned long long>(tenths % 10));
    }
    return text;
}

void SummaryBuilder::add(const std::vector<Column>& columns, uint64_t time, const std::vector<SampleCell>& cells) {
    // The previous sample stands for the time until this one (a time before it counts as the same).
    time = std::max(time, last_);
    // Samples at 0, 1000 and 3000 ms credit 1000 ms to the first one's values and 2000 ms to the
    // second's; the third waits for a successor.
    const uint64_t weight = any_ ? time - last_ : 0;
    // The pointers were taken during the previous call. They still hold because a std::map does
    // not move its elements when others are added.
    for (const auto& [participant, hottest] : pendingHottest_) {
        participant->timeAt[hottest] += weight;
    }
    for (const SampleCell& fan : pendingFans_) {
        // Fan times are filed by column position, so each call, and summary() too, needs the same
        // column list, which may only grow at its end.
        fanTime_[fan.column][fan.value] += weight;
    }
    pendingHottest_.clear();
    pendingFans_.clear();
    if (!any_) {
        start_ = time;
        any_ = true;
    }
    last_ = time;

    // The cells of one participant need not be neighbours: its hottest domain is gathered per
    // participant, in the order the participants come.
    for (const SampleCell& cell : cells) {
        const Column& column = columns[cell.column];
        const int64_t value = cell.value;
        // This first switch lets through only temperatures and controls. It must come before the
        // participants_ lookup below, which creates an entry: a participant with nothing but, say,
        // a frequency gets none.
        switch (column.quantity) {
        case Quantity::FanLevel:
        case Quantity::FanSpeed:
            pendingFans_.push_back(cell);
            continue;
        case Quantity::Temperature:
        case Quantity::PowerLimit:
        case Quantity::PerformanceIndex:
        case Quantity::LogicalProcessors:
            break;
        default:
            continue;
        }
        Participant& s = participants_[column.participant];
        switch (column.quantity) {
        case Quantity::Temperature: {
            // One entry per participant keeps its time from being counted once per domain: with
            // cpu[0] at 3400 and cpu[1] at 3450, only 3450 is credited with the interval.
            auto hottest = std::find_if(pendingHottest_.begin(), pendingHottest_.end(),
                                        [&](const auto& entry) { return entry.first == &s; });
            if (hottest == pendingHottest_.end()) {
                pendingHottest_.emplace_back(&s, value);
            } else {
                hottest->second = std::max(hottest->second, value);
            }
            break;
        }
        case Quantity::PowerLimit: {
            auto limit = std::find_if(s.powerLimits.begin(), s.powerLimits.end(),
                                      [&](const auto& l) { return l.index == column.index; });
            if (limit == s.powerLimits.end()) {
                // The first value seen becomes the reference that ThrottlingText compares against.
                // It stays fixed while lowest can only fall.
                s.powerLimits.push_back({column.index, value, value});
            } else {
                limit->lowest = std::min(limit->lowest, value);
            }
            break;
        }
        case Quantity::PerformanceIndex:
            // A higher performance index counts as deeper throttling, hence the highest is the
            // deepest.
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
    for (const auto& [s, hottest] : pendingHottest_) {
        // The strict comparison keeps the earliest time at which the peak was reached. It runs
        // after the cell loop, when each participant's hottest domain is settled.
        if (!s->peak || hottest > *s->peak) {
            s->peak = hottest;
            s->peakAt = time;
        }
    }
}

Summary SummaryBuilder::summary(const std::vector<Column>& columns, const std::vector<ParticipantTrips>& trips) const {
    Summary summary;
    summary.startMs = start_;
    summary.endMs = last_;
    // The participants with a temperature or a control, in the order of their first such column.
    for (const Column& column : columns) {
        // The same four quantities that add() gathers per participant; keep the two lists in step.
        if (column.quantity != Quantity::Temperature && column.quantity != Quantity::PowerLimit &&
            column.quantity != Quantity::PerformanceIndex && column.quantity != Quantity::LogicalProcessors) {
            continue;
        }
        const auto found = participants_.find(column.participant);
        // A participant usually has several columns, and only the first of them makes a row. One
        // that no added sample mentioned is skipped.
        if (found == participants_.end() ||
            std::any_of(summary.participants.begin(), summary.participants.end(),
                        [&](const ParticipantSummary& s) { return s.participant == column.participant; })) {
            continue;
        }
        const Participant& state = found->second;
        ParticipantSummary s;
        s.participant = column.participant;
        for (const ParticipantTrips& t : trips) {
            if (t.participant == column.participant) {
                s.trips = t;
            }
        }
        // Names the trips even when none were found, leaving an empty list for this participant.
        s.trips.participant = column.participant;
        // The highest field stays empty here, since samples alone cannot tell what happened
        // between them.
        s.peak = state.peak;
        s.peakAt = state.peakAt;
        if (const std::optional<uint32_t> passive = s.trips.value("_PSV")) {
            uint64_t above = 0;
            // lower_bound includes the trip value itself, so this is time at or above it. With
            // 2000 ms at 3100, 500 ms at 3152 and 1000 ms at 3200, a _PSV of 3152 gives 1500 ms.
            // The result 0 means _PSV was never held for any time, while an empty abovePassive
            // means there is no _PSV.
            for (auto at = state.timeAt.lower_bound(*passive); at != state.timeAt.end(); ++at) {
                above += at->second;
            }
            s.abovePassive = above;
        }
        for (const TripPoint& trip : s.trips.trips) {
            uint64_t above = 0;
            for (auto at = state.timeAt.lower_bound(trip.value); at != state.timeAt.end(); ++at) {
                above += at->second;
            }
            s.aboveTrips.emplace_back(trip.name, above);
        }
        s.powerLimits = state.powerLimits;
        s.deepestPerformanceIndex = state.deepestPerformanceIndex;
        s.shallowestPerformanceIndex = state.shallowestPerformanceIndex;
        s.fewestLogicalProcessors = state.fewestLogicalProcessors;
        s.mostLogicalProcessors = state.mostLogicalProcessors;
        summary.participants.push_back(std::move(s));
    }

    // Fans: time at each level (fans run by levels) or speed; the last sample's values for none.
    for (size_t c = 0; c < columns.size(); ++c) {
        const Column& column = columns[c];
        // A fan is listed through its speed column. If the same participant and domain also has a
        // level column, the times are taken from that instead.
        if (column.quantity != Quantity::FanSpeed) {
            continue;
        }
        size_t source = c;
        bool byLevel = false;
        for (size_t l = 0; l < columns.size(); ++l) {
            if (columns[l].quantity == Quantity::FanLevel && columns[l].participant == column.participant &&
                columns[l].domain == column.domain) {
                source = l;
                byLevel = true;
                break;
            }
        }
        std::map<int64_t, uint64_t> time;
        if (const auto found = fanTime_.find(source); found != fanTime_.end()) {
            time = found->second;
        }
        for (const SampleCell& pending : pendingFans_) {
            if (pending.column == source) {
                // The last sample's value has no duration yet but should still show. emplace adds
                // it with 0 ms only if it is new, so time already gathered is kept.
                time.emplace(pending.value, 0);
            }
        }
        FanSummary fan;
        fan.fan = column.owner();
        fan.byLevel = byLevel;
        fan.timeAt.assign(time.begin(), time.end());
        summary.fans.push_back(std::move(fan));
    }
    return summary;
}

std::string TripPointsText(const ParticipantTrips& trips, const std::string& unit) {
    std::vector<TripPoint> sorted = trips.trips;
    // Sorts a copy by value, since the given order goes by name. Equal values stay in that given
    // order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const TripPoint& a, const TripPoint& b) { return a.value < b.value; });
    std::string text;
    for (const TripPoint& trip : sorted) {
        text += (text.empty() ? "" : unit.empty() ? " " : ", ") + trip.name + " " + CelsiusText(trip.value) + unit;
    }
    return text;
}

std::string ThrottlingText(const ParticipantSummary& s) {
    // Tenths of a watt are cut off, not rounded: 12,990 mW reads "12.9 W".
    auto watts = [](int64_t mw) { return std::to_string(mw / 1000) + "." + std::to_string(mw % 1000 / 100) + " W"; };
    std::string text;
    auto add = [&](const std::string& piece) { text += (text.empty() ? "" : ", ") + piece; };
    for (const auto& limit : s.powerLimits) {
        // Only a limit that fell below its first value is named; one that was merely raised is not
        // throttling.
        if (limit.lowest < limit.first) {
            add("power limit " + std::to_string(limit.index) + " " + watts(limit.lowest) + " (of " + watts(limit.first) + ")");
        }
    }
    // A performance index that never changed says nothing about throttling, whatever its value, so
    // the two extremes must differ.
    if (s.deepestPerformanceIndex && s.shallowestPerformanceIndex &&
        *s.deepestPerformanceIndex > *s.shallowestPerformanceIndex) {
        add("performance state " + std::to_string(*s.deepestPerformanceIndex));
    }
    if (s.fewestLogicalProcessors && s.mostLogicalProcessors && *s.fewestLogicalProcessors < *s.mostLogicalProcessors) {
        add(std::to_string(*s.fewestLogicalProcessors) + " of " + std::to_string(*s.mostLogicalProcessors) +
            " logical processors");
    }
    // "none" is for a participant that had a control which did not show throttling, "-" for one
    // that had no control at all.
    const bool controlled = !s.powerLimits.empty() || s.deepestPerformanceIndex || s.fewestLogicalProcessors;
    return !text.empty() ? text : controlled ? "none" : "-";
}

std::string PeakText(const ParticipantSummary& s) {
    std::string text = s.peak ? CelsiusText(*s.peak) + " °C at " + DurationText(s.peakAt) : "";
    // The run's highest is added only when it exceeds the samples' peak: 3163 in the samples and
    // 3166 in the run give "43.1 °C at ..." followed by "; 43.4 °C between samples". With no
    // sampled peak it stands alone.
    if (s.highest && (!s.peak || *s.highest > *s.peak)) {
        text += (text.empty() ? CelsiusText(*s.highest) + " °C (the run's highest)"
                              : "; " + CelsiusText(*s.highest) + " °C between samples");
    }
    return text.empty() ? "-" : text;
}

void PrintSummary(const Summary& summary, std::ostream& out) {
    // The subtraction cannot wrap for a summary from SummaryBuilder, whose times never go back;
    // with no samples both are 0.
    out << "Participants over " << DurationText(summary.endMs - summary.startMs) << " of platform time\n";
    struct Row {
        std::string participant, peak, trips, above, throttling;
    };
    std::vector<Row> rows;
    // The headings are an ordinary first row, so they are padded like the rest; the width loop
    // below relies on their being first.
    rows.push_back({"participant", "peak", "trip points (°C)", "above _PSV", "deepest throttling"});
    for (const ParticipantSummary& s : summary.participants) {
        const std::string trips = TripPointsText(s.trips, "");
        rows.push_back({s.participant, PeakText(s), trips.empty() ? "-" : trips,
                        s.abovePassive ? DurationText(*s.abovePassive) : "-", ThrottlingText(s)});
    }
    // Each column as wide as its widest cell with two spaces after it, never narrower than its heading's width.
    size_t widths[4] = {12, 26, 58, 16};
    for (const Row& row : rows) {
        if (&row == &rows.front()) {
            continue;  // the headings fit the narrowest widths
        }
        widths[0] = std::max(widths[0], Columns(row.participant) + 2);
        widths[1] = std::max(widths[1], Columns(row.peak) + 2);
        widths[2] = std::max(widths[2], Columns(row.trips) + 2);
        widths[3] = std::max(widths[3], Columns(row.above) + 2);
    }
    for (const Row& row : rows) {
        // The last column is not padded, so it needs no width.
        out << "  " << Pad(row.participant, widths[0]) << Pad(row.peak, widths[1]) << Pad(row.trips, widths[2])
            << Pad(row.above, widths[3]) << row.throttling << '\n';
    }
    if (summary.fans.empty()) {
        return;
    }
    out << "Fans\n";
    for (const FanSummary& fan : summary.fans) {
        // The width is fixed here; a longer fan name pushes its line to the right but keeps one
        // space, through Pad.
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
