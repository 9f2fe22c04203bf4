// The report of a run: one self-contained HTML file (uPlot and the report's own script inlined,
// no network needed) with plots of the temperatures against their trip points, the power limits
// and power, the performance states, the logical processors online and the fan speeds over time,
// the manager's events marked on the time axis, and the summary; and the CSV of the samples.
// Both depend only on the trace, so the same trace gives the same files byte for byte.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "tools/report/samples.h"
#include "tools/scenario/node.h"

namespace plyra::tools {

struct ReportOptions {
    std::string title = "Plyra report";
    std::string description;  // a sentence under the title
    // The trip points to draw; empty: those the participants' drivers answered in the trace.
    std::vector<ParticipantTrips> trips;
};

std::string ReportHtml(const std::vector<Json>& lines, const ReportOptions& options = {});
// One header line, then one line per sample: the time in ms, then every column (temperatures in
// degrees Celsius with one decimal, the rest as traced); a value a sample lacks is empty.
std::string SamplesCsv(const std::vector<Json>& lines);

// Reads a trace, one JSON object per line (empty lines skipped). Throws std::runtime_error naming
// the line that is not JSON.
std::vector<Json> ReadTrace(std::istream& in);

// What `plyra report` does: reads the trace file, writes the HTML report (and the CSV when a file
// is named). Returns 0, or 2 when the trace cannot be read or a file cannot be written (told to
// diagnostics).
int RunReport(const std::string& traceFile, const std::string& htmlFile, const std::string& csvFile,
              std::ostream& diagnostics);

// Writes text to a file; false when it cannot.
bool WriteFile(const std::string& file, const std::string& text);

}  // namespace plyra::tools
