// The results of a sweep: a JSON Lines file with one row per point, in point order,
//   {"point": 3, "sweep": "HASH", "parameters": {PATH: VALUE, ...}, "status": "ok",
//    "message": "...", "outcome": {...}}
// ("status": "ok", "exit N", "signal N" or "hung"; "message", for a point that did not end with
// "ok", is the last line of its standard error; "outcome" is what `plyra run --outcome` printed, or
// null), and the same rows as CSV (parameter values, then status and message, then every outcome
// flattened into columns named by their keys joined with dots).
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tools/scenario/node.h"
#include "tools/sweep/point_runner.h"
#include "tools/sweep/sweep_file.h"

namespace plyra::tools::sweep {

// The row of a point that ended (a point whose task was lost has none).
Json MakeRow(const SweepFile& sweep, uint64_t point, const std::vector<Json>& values, const PointEnd& end);
std::string RowText(const Json& row);
bool RowFailed(const Json& row);

// The results file of a run: the points it has already, then rows appended as they come. When
// a run appended rows before points it already had (a resumed sweep with points missing in
// between), finish() merges the two runs of rows back into point order.
class ResultsFile {
public:
    // Reads the file when it exists: every row must be of this sweep (its hash) and name a point
    // of it with the point's values, in increasing order; a last row cut short (a sweep that was
    // stopped) is dropped. A file of another sweep is refused, or started afresh with restart.
    // Throws SweepError.
    ResultsFile(const std::string& path, const SweepFile& sweep, bool restart);

    bool has(uint64_t point) const { return point < done_.size() && done_[point]; }
    uint64_t resumed() const { return resumed_; }
    uint64_t resumedFailed() const { return resumedFailed_; }
    bool restarted() const { return restarted_; }

    // Appends the row; false when it could not be written.
    bool append(const Json& row);
    // Flushes, and merges the rows back into point order when needed; false on a write error.
    bool finish();
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::vector<bool> done_;
    uint64_t resumed_ = 0;
    uint64_t resumedFailed_ = 0;
    bool restarted_ = false;
    std::optional<uint64_t> lastOld_;   // the highest point the file had before this run
    std::optional<uint64_t> firstNew_;  // the first point this run appended
    std::streamoff oldBytes_ = 0;       // where this run's rows start
    std::ofstream out_;
};

// Writes the CSV of the results file; false with *why when a file cannot be read or written.
bool WriteCsv(const std::string& results, const SweepFile& sweep, const std::string& csv, std::string* why);

// A CSV field, quoted when it holds a comma, a quote, a line break or leading or trailing space.
std::string CsvField(const std::string& text);

// The outcome's leaves by their dotted keys, in the outcome's order.
void Flatten(const Json& value, const std::string& prefix, std::vector<std::pair<std::string, Json>>& leaves);

// Positions (into xs and ys) of the points on the Pareto front: no other point is at least as good
// on both axes and better on one. Lower is better unless the axis's high flag says otherwise.
std::vector<size_t> ParetoFront(const std::vector<double>& xs, const std::vector<double>& ys, bool xHigh, bool yHigh);

}  // namespace plyra::tools::sweep
