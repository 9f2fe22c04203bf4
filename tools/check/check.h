// plyra check: runs a scenario and compares its trace with an expectations file, so that a
// scenario test states only the lines it is about.
//
// Expectations (JSON with comments):
//   {"exit": 0,                      // the exit status of the run (default 0)
//    "lines": [ {...}, ... ],        // each must match a trace line, in this order
//    "absent": [ {...}, ... ]}       // none may match any trace line
// An expected object matches a line when each of its keys is in the line with a matching value:
// objects recursively by the same rule, arrays element by element (same length), other values
// equal. An expected line with "$next": true must be the very line after the previous match.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/scenario/node.h"

namespace plyra::tools {

struct Expectations {
    int exit = 0;
    std::vector<Json> lines;
    std::vector<Json> absent;
};

// Throws ScenarioError for a malformed file.
Expectations LoadExpectations(std::string_view text);
Expectations LoadExpectationsFile(const std::string& file);

bool Matches(const Json& expected, const Json& actual);

// Checks a trace against expectations one line at a time, as the run writes it, keeping no line:
// the expected lines are looked for in order, and every line is compared with the absent ones
// that could match it (the absent lines are indexed by one of their top-level strings or numbers,
// so that thousands of them cost little more per line than one). An expected line that is not in
// the trace needs the lines after the previous match once more, to look there for the next one:
// finish() asks for them again.
class TraceCheck {
public:
    explicit TraceCheck(const Expectations& expectations);
    ~TraceCheck();
    TraceCheck(const TraceCheck&) = delete;
    TraceCheck& operator=(const TraceCheck&) = delete;

    // Each trace line, in order.
    void line(const Json& line);
    size_t lines() const { return lines_; }

    // Gives the trace's lines again, from the one at position `from` (0 for the first) on, to visit
    // until it returns false.
    using Again = std::function<void(size_t from, const std::function<bool(const Json& line)>& visit)>;
    // After the last line: what is wrong, one message per failed expectation (the exit status
    // first, then the expected lines in their order, then the absent ones in theirs); empty when
    // the trace meets them all.
    std::vector<std::string> finish(int exitCode, const Again& again);

    // After finish(): where the trace first differs from the expectations, to show the lines around
    // it. The trace line (0 for the first; lines() when the difference is at the end, an exit
    // status or a line the trace ends without) and the expected line not met there (its position
    // in "lines"), when one is.
    struct Difference {
        size_t traceLine = 0;
        std::optional<size_t> expectedLine;
    };
    std::optional<Difference> firstDifference() const { return first_; }
    // The expected line at a position of "lines", without "$next".
    const Json& expected(size_t position) const { return expected_[position]; }
    size_t expectedCount() const { return expected_.size(); }

private:
    struct Absent;
    // Looks for the expected lines in this line (at this position); false once all are done.
    bool ordered(size_t position, const Json& line);
    void absent(size_t position, const Json& line);

    int exit_;
    std::vector<Json> expected_;  // without "$next"
    std::vector<bool> adjacent_;  // "$next": true (not for the first)
    size_t current_ = 0;          // the expected line looked for
    size_t next_ = 0;             // the position of the line after the last match
    std::vector<std::string> failures_;
    std::unique_ptr<Absent> absent_;
    size_t lines_ = 0;
    std::optional<Difference> first_;
    // Keeps the difference that comes first in the trace.
    void noteDifference(size_t traceLine, std::optional<size_t> expectedLine);
};

// The same for a trace held whole.
std::vector<std::string> CheckTrace(const Expectations& expectations, int exitCode, const std::vector<Json>& lines);

}  // namespace plyra::tools
