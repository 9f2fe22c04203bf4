/*
 * Turns the summaries and findings of two runs into rows of A, B and B - A, and those rows into an
 * HTML table. Each summary is first flattened into rows keyed by their text; the keys of both runs
 * are joined, and each key becomes one compared row. Values stay integers in their unit until the
 * page is written, so a difference is exact unless it saturates. Two absences are kept apart all
 * the way: a run without the subject, and a run that has the subject but not the value.
 */
#include "tools/report/comparison.h"

#include <algorithm>
#include <limits>
#include <map>
#include <sstream>

#include "tools/report/page_text.h"
#include "tools/report/samples.h"

namespace plyra::tools {

namespace {

// The result points into the summary, so it holds only while the summary's list stays unchanged;
// null when the run lacks the participant.
const ParticipantSummary* Find(const Summary& summary, const std::string& participant) {
    for (const ParticipantSummary& s : summary.participants) {
        if (s.participant == participant) {
            return &s;
        }
    }
    return nullptr;
}

const FanSummary* FindFan(const Summary& summary, const std::string& fan) {
    for (const FanSummary& f : summary.fans) {
        if (f.fan == fan) {
            return &f;
        }
    }
    return nullptr;
}

// The names of both lists, those of the first first, each once.
template <typename T, typename Name>
std::vector<std::string> Union(const std::vector<T>& first, const std::vector<T>& second, Name name) {
    // Names keep the order in which they first appear, which becomes the order of the table's
    // rows: (cpu, gpu) and (gpu, disk) give cpu, gpu, disk.
    std::vector<std::string> names;
    for (const std::vector<T>* list : {&first, &second}) {
        for (const T& item : *list) {
            if (std::find(names.begin(), names.end(), name(item)) == names.end()) {
                names.push_back(name(item));
            }
        }
    }
    return names;
}

// Capped at the largest int64_t, since a greater count would turn negative in the cast.
std::optional<int64_t> Duration(std::optional<uint64_t> ms) {
    if (!ms) {
        return std::nullopt;
    }
    return static_cast<int64_t>(std::min<uint64_t>(*ms, std::numeric_limits<int64_t>::max()));
}

// The participant rows of one run's summary, each with a key to pair it with the other run's.
struct Keyed {
    // Both the text the table shows and the key that pairs the runs. Two rows of one subject must
    // not share it: Pair would keep the value of the last.
    std::string what;
    ComparedUnit unit;
    std::optional<int64_t> value;
};

std::vector<Keyed> ParticipantRows(const ParticipantSummary& s) {
    std::vector<Keyed> rows;
    // With a sampled peak of 3300 and a highest of 3312 the row tells 3312. With neither there is
    // no row, and Pair leaves this run's value missing.
    std::optional<int64_t> peak = s.peak;
    if (s.highest && (!peak || *s.highest > *peak)) {
        peak = s.highest;  // the summary line's highest, between samples or without them
    }
    if (peak) {
        rows.push_back({"peak", ComparedUnit::Temperature, peak});
    }
    for (const auto& [trip, ms] : s.aboveTrips) {
        rows.push_back({"time at or above " + trip, ComparedUnit::Duration, Duration(ms)});
    }
    for (const ParticipantSummary::PowerLimit& limit : s.powerLimits) {
        // The index is part of the key, so limit 0 of one run is compared only with limit 0 of the
        // other.
        rows.push_back({"lowest power limit " + std::to_string(limit.index), ComparedUnit::Milliwatts, limit.lowest});
    }
    if (s.deepestPerformanceIndex) {
        rows.push_back({"deepest performance state", ComparedUnit::Count, s.deepestPerformanceIndex});
    }
    if (s.fewestLogicalProcessors) {
        rows.push_back({"fewest logical processors online", ComparedUnit::Count, s.fewestLogicalProcessors});
    }
    return rows;
}

// The rows of a subject in both runs (null: the run does not have it), paired by what they tell; a
// row one run lacks is 0 in it when zero (a fan level it never ran at), else missing.
void Pair(const std::string& subject, const std::vector<Keyed>* a, const std::vector<Keyed>* b, bool zero,
          std::vector<ComparedRow>& out) {
    const std::vector<Keyed> none;
    const std::vector<std::string> whats = Union(a ? *a : none, b ? *b : none, [](const Keyed& k) { return k.what; });
    for (const std::string& what : whats) {
        ComparedRow row{subject, what, ComparedUnit::Count, std::nullopt, std::nullopt, a != nullptr, b != nullptr};
        for (const auto& [list, value] : {std::pair{a, &row.a}, std::pair{b, &row.b}}) {
            // A run without the subject keeps no value even when `zero` is set: 0 would claim that
            // the fan was there and spent no time at the level.
            if (list == nullptr) {
                continue;
            }
            bool found = false;
            for (const Keyed& k : *list) {
                if (k.what == what) {
                    row.unit = k.unit;
                    *value = k.value;
                    found = true;
                }
            }
            // If A ran a fan at levels 0 and 2 and B only at 0, B's time at level 2 becomes 0 and
            // the difference is minus A's time. Participants pass false, because a trip point a
            // run lacks is not the same as no time above it.
            if (!found && zero) {
                *value = 0;
            }
        }
        out.push_back(std::move(row));
    }
}

std::vector<Keyed> FanRows(const FanSummary& fan) {
    std::vector<Keyed> rows;
    for (const auto& [value, ms] : fan.timeAt) {
        // Levels and percentages get different keys, so time at level 30 does not pair with time
        // at 30 %.
        rows.push_back({fan.byLevel ? "time at level " + std::to_string(value) : "time at " + std::to_string(value) + " %",
                        ComparedUnit::Duration, Duration(ms)});
    }
    return rows;
}

// `text` is the magnitude, without a sign. Zero drops the text with its unit and gives a bare "0".
std::string Signed(int64_t value, const std::string& text) {
    return value > 0 ? "+" + text : value < 0 ? "-" + text : "0";
}

// Negating the lowest int64_t would overflow, so 1 is added before the negation and again after
// the cast: -5 becomes -4, 4, then 5.
uint64_t Magnitude(int64_t value) {
    return value < 0 ? static_cast<uint64_t>(-(value + 1)) + 1 : static_cast<uint64_t>(value);
}

}  // namespace

std::optional<int64_t> ComparedRow::difference() const {
    if (!a || !b) {
        return std::nullopt;
    }
    int64_t d = 0;
    // Only operands of opposite signs can overflow here, so comparing them tells which end to
    // saturate to.
    if (__builtin_sub_overflow(*b, *a, &d)) {
        d = *b > *a ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return d;
}

// Rows come grouped by subject: participants, then fans, then findings. ComparisonHtml counts on
// this to print a subject's name on its first row only.
std::vector<ComparedRow> CompareRuns(const Summary& a, const Summary& b, const std::vector<FindingMark>& findingsA,
                                     const std::vector<FindingMark>& findingsB) {
    std::vector<ComparedRow> rows;
    const auto participantName = [](const ParticipantSummary& s) { return s.participant; };
    for (const std::string& participant : Union(a.participants, b.participants, participantName)) {
        const ParticipantSummary* inA = Find(a, participant);
        const ParticipantSummary* inB = Find(b, participant);
        const std::vector<Keyed> rowsA = inA ? ParticipantRows(*inA) : std::vector<Keyed>{};
        const std::vector<Keyed> rowsB = inB ? ParticipantRows(*inB) : std::vector<Keyed>{};
        Pair(participant, inA ? &rowsA : nullptr, inB ? &rowsB : nullptr, false, rows);
    }
    for (const std::string& fan : Union(a.fans, b.fans, [](const FanSummary& f) { return f.fan; })) {
        const FanSummary* inA = FindFan(a, fan);
        const FanSummary* inB = FindFan(b, fan);
        const std::vector<Keyed> rowsA = inA ? FanRows(*inA) : std::vector<Keyed>{};
        const std::vector<Keyed> rowsB = inB ? FanRows(*inB) : std::vector<Keyed>{};
        Pair(fan, inA ? &rowsA : nullptr, inB ? &rowsB : nullptr, true, rows);
    }
    // Findings by kind: how many each run has (0 when it has none of the kind).
    std::map<std::string, std::pair<int64_t, int64_t>> counts;
    std::vector<std::string> kinds;
    for (const auto& [list, second] : {std::pair{&findingsA, false}, std::pair{&findingsB, true}}) {
        for (const FindingMark& finding : *list) {
            // Looked up before counts[] below creates the entry. `kinds` keeps the order of first
            // appearance, which the map, sorted by name, would lose.
            if (counts.find(finding.finding) == counts.end()) {
                kinds.push_back(finding.finding);
            }
            auto& [inA, inB] = counts[finding.finding];
            ++(second ? inB : inA);
        }
    }
    // The total is a row even when both runs have no findings.
    rows.push_back({"findings", "all", ComparedUnit::Count, static_cast<int64_t>(findingsA.size()),
                    static_cast<int64_t>(findingsB.size()), true, true});
    for (const std::string& kind : kinds) {
        rows.push_back({"findings", kind, ComparedUnit::Count, counts[kind].first, counts[kind].second, true, true});
    }
    return rows;
}

std::string ComparedText(ComparedUnit unit, std::optional<int64_t> value, bool difference) {
    if (!value) {
        return "-";
    }
    const int64_t v = *value;
    switch (unit) {
    case ComparedUnit::Temperature:
        if (difference) {
            // A difference is already in tenths of a degree, so it must not go through
            // CelsiusText, which converts a temperature from kelvin: -15 gives "-1.5 °C".
            const uint64_t m = Magnitude(v);
            return Signed(v, std::to_string(m / 10) + "." + std::to_string(m % 10) + " °C");
        }
        return CelsiusText(v) + " °C";
    case ComparedUnit::Duration:
        return difference ? Signed(v, DurationText(Magnitude(v))) : DurationText(Magnitude(v));
    case ComparedUnit::Milliwatts: {
        if (!difference) {
            const std::string watts = WattsText(v);
            return watts == "none" ? watts : watts + " W";
        }
        // A difference of any size in watts (WattsText would read 0xFFFFFFFF as none).
        const uint64_t m = Magnitude(v);
        // Padded to three digits before the trailing zeros go, or 50 mW would read as 0.5 W: "50"
        // becomes "050", then "05", giving "0.05 W". For 15000 nothing is left of the fraction,
        // and the point goes too: "15 W".
        std::string fraction = std::to_string(m % 1000);
        fraction.insert(0, 3 - fraction.size(), '0');
        while (!fraction.empty() && fraction.back() == '0') {
            fraction.pop_back();
        }
        return Signed(v, std::to_string(m / 1000) + (fraction.empty() ? "" : "." + fraction) + " W");
    }
    case ComparedUnit::Count:
        return difference && v > 0 ? "+" + std::to_string(v) : std::to_string(v);
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return "-";
}

std::string ComparisonHtml(const std::vector<ComparedRow>& rows, const std::string& labelA, const std::string& labelB,
                           const std::vector<FindingMark>& findingsA, const std::vector<FindingMark>& findingsB) {
    std::ostringstream out;
    out << "<h2>What changed</h2>\n<table class=\"summary comparison\" id=\"comparison\"><tr><th></th><th></th><th>A: "
        << HtmlText(labelA) << "</th><th>B: " << HtmlText(labelB) << "</th><th>B - A</th></tr>\n";
    std::string subject;
    for (const ComparedRow& row : rows) {
        const std::optional<int64_t> difference = row.difference();
        // A row without a difference, because either run lacks the value, is marked as changed
        // too.
        const bool changed = !difference || *difference != 0;
        out << "<tr" << (changed ? " class=\"changed\"" : "") << "><td>"
            << (row.subject == subject ? std::string() : HtmlText(row.subject)) << "</td><td>" << HtmlText(row.what)
            << "</td><td>" << HtmlText(row.inA ? ComparedText(row.unit, row.a) : "- (not in this run)") << "</td><td>"
            << HtmlText(row.inB ? ComparedText(row.unit, row.b) : "- (not in this run)") << "</td><td>"
            << HtmlText(ComparedText(row.unit, difference, true)) << "</td></tr>\n";
        subject = row.subject;
    }
    // data-count is the sum over both runs; the headings below give each run's own count.
    out << "</table>\n<section id=\"findings\" data-count=\"" << findingsA.size() + findingsB.size() << "\">\n";
    for (const auto& [label, findings] : {std::pair{&labelA, &findingsA}, std::pair{&labelB, &findingsB}}) {
        out << "<h3>Findings of " << HtmlText(*label) << " (" << findings->size() << ")</h3>\n";
        if (findings->empty()) {
            out << "<p class=\"clean\">none</p>\n";
            continue;
        }
        out << "<ul>\n";
        for (const FindingMark& finding : *findings) {
            out << "<li><a class=\"at\" href=\"#t" << finding.t << "\" data-t=\"" << finding.t << "\">"
                << DurationText(finding.t) << "</a> <b>" << HtmlText(finding.finding) << "</b> " << HtmlText(finding.text)
                << "</li>\n";
        }
        out << "</ul>\n";
    }
    out << "</section>\n";
    return out.str();
}

}  // namespace plyra::tools
