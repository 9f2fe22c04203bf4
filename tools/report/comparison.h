// What changed between two runs, from their summaries and findings: per participant its peak,
// the time at or above each of its trip points and its deepest throttling; per fan the time at each
// level (or speed); the findings of each kind. Each as run A, run B and the difference (B - A). A
// participant or fan that only one run has is a row with the other's value missing, and the page
// says so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/report/activity.h"
#include "tools/report/summary.h"

namespace plyra::tools {

enum class ComparedUnit {
    Temperature,  // tenths of a kelvin (a difference: tenths of a degree)
    Duration,     // ms
    Milliwatts,
    Count,
};

struct ComparedRow {
    std::string subject;  // the participant, the fan, or "findings"
    std::string what;     // "peak", "time at or above _PSV", "lowest power limit 0", "level 2", a finding's kind
    ComparedUnit unit = ComparedUnit::Count;
    std::optional<int64_t> a;  // none: the run does not tell it (no such trip point, say)
    std::optional<int64_t> b;
    bool inA = true;  // the run has the subject at all
    bool inB = true;
    // B - A when both have a value (saturated).
    std::optional<int64_t> difference() const;
};

std::vector<ComparedRow> CompareRuns(const Summary& a, const Summary& b, const std::vector<FindingMark>& findingsA,
                                     const std::vector<FindingMark>& findingsB);

// The value in its unit ("52.0 °C", "2 min 05.3 s", "15 W", "3"), "-" for none; a difference
// signed ("+1.0 °C", "-2.0 s", "0").
std::string ComparedText(ComparedUnit unit, std::optional<int64_t> value, bool difference = false);

// The table of what changed (and the runs' findings with links to their times), as HTML.
std::string ComparisonHtml(const std::vector<ComparedRow>& rows, const std::string& labelA, const std::string& labelB,
                           const std::vector<FindingMark>& findingsA, const std::vector<FindingMark>& findingsB);

}  // namespace plyra::tools
