// The report of a run: one self-contained HTML file (uPlot and the report's own script inlined,
// no network needed): the findings first, the summary, a lane per policy with the spans where it
// was engaged and a mark for everything it did (its text in words on hover), plots of the
// temperatures against their trip points, the package power against its power limits, the
// performance states and their frequencies, the logical processors online and the fans over time
// (one cursor and one zoom for all), and the table of the manager's events; and the CSVs of the
// samples and of the events. Two runs compared are one page: their plots on the same axes, their
// lanes and events side by side, and the table of what changed (comparison.h). Every output
// depends only on the traces' lines, so the same traces give the same files byte for byte.
//
// The trace is read one line at a time and never held: what a report keeps is what its outputs
// need (the page's points, thinned for a very long trace as plot_points.h tells; the summary's
// tallies), and the CSV's rows and the page's list of events wait in temporary files.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tools/report/activity.h"
#include "tools/report/plot_points.h"
#include "tools/report/samples.h"
#include "tools/report/summary.h"
#include "tools/report/temporary_file.h"
#include "tools/scenario/node.h"

namespace plyra::tools {

// Exit status of plyra report and plyra demo when an output could not be written (a full disk, a
// closed pipe), as plyra run's for its trace.
inline constexpr int kOutputNotWritten = 3;

class CsvRows;

class Report {
public:
    // csv: keep the samples' and the events' rows for writeCsv and writeEventsCsv. Throws std::runtime_error when the temporary files
    // cannot be created.
    explicit Report(bool csv = true);
    ~Report();
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;

    // Each line of the trace in order, checked by CheckTraceLine (TraceReader does), with its
    // number. Throws TraceError for a sample line that is not what a sample holds.
    void add(const Json& line, size_t number);

    // The page, once the last line is in. False when out fails; throws std::runtime_error when a
    // temporary file could not be written or read back.
    bool writeHtml(std::ostream& out);
    // The CSV (csv.h): a header line, then one line per sample.
    bool writeCsv(std::ostream& out);
    // The events CSV (csv.h): a header line, then one line per event of the page's table.
    bool writeEventsCsv(std::ostream& out);

    // The summary of the samples with the summary line's highest temperatures; a participant the
    // samples do not show is told from the summary line alone.
    Summary summary() const;
    // The trip points drawn: those the trace holds (tripPoints in samples.h).
    std::vector<ParticipantTrips> trips() const { return trips_.trips(); }
    const std::vector<Column>& columns() const { return samples_.columns(); }
    const PlotPoints& points() const { return points_; }
    // The package power's points, per participant of packageOwners().
    const PlotPoints& packagePoints() const { return packagePoints_; }
    const std::vector<std::string>& packageOwners() const { return packageOwners_; }
    size_t samples() const { return sampleRows_; }
    // Whether two temperature columns of one participant read apart (drawn as two series).
    bool apart(size_t a, size_t b) const;
    Activity& activity() { return activity_; }
    const Activity& activity() const { return activity_; }
    size_t events() const { return activity_.rows(); }
    // Where the trace came from, as its format line tells (trace_format.h); a trace without one is
    // of format 1 and names neither its scenario nor the program.
    struct Provenance {
        uint64_t format = 1;
        std::string scenario;  // "sha256:<hex>", or empty
        std::string plyra;     // the version that wrote it, or empty
    };
    const Provenance& provenance() const { return provenance_; }

private:
    // Per participant whose domains dissipate power, their sum (the package's power).
    void packagePower(uint64_t time, const std::vector<SampleCell>& cells);
    // Which temperature columns of one participant read the same in every sample (one sensor).
    void sameReadings(const std::vector<SampleCell>& cells);

    SampleReader samples_;
    TripPointReader trips_;
    SummaryBuilder summary_;
    PlotPoints points_;
    PlotPoints packagePoints_;  // per participant in packageOwners_, the same runs as points_
    std::vector<std::string> packageOwners_;
    std::map<std::string, size_t> packageOwner_;  // position in packageOwners_
    std::unique_ptr<CsvRows> csv_;
    Activity activity_;
    std::vector<SampleCell> cells_;
    std::vector<SampleCell> packageCells_;
    // Temperature columns: the sample each first came in, the first kComparedDomains of each
    // participant, and the pairs of them that ever read apart.
    static constexpr size_t kComparedDomains = 16;
    std::map<size_t, size_t> firstRow_;
    std::map<std::string, std::vector<size_t>> temperatureColumns_;
    std::set<std::pair<size_t, size_t>> apart_;
    size_t sampleRows_ = 0;
    Provenance provenance_;
};

// Reads a trace into the report line by line (TraceReader): the number of a last line that was cut
// short and left out, or 0. Throws TraceError for a line that cannot be read.
size_t ReadTrace(std::istream& in, Report& report);

// What `plyra report` does. "-" is standard input for a trace, standard output for an output (one
// output at most).
struct ReportOptions {
    std::vector<std::string> traces;  // one; or two, drawn on the same axes with a table of what changed
    std::vector<std::string> labels;  // the runs' names (default: the traces' file names)
    std::string htmlFile = "plyra-report.html";
    std::string csvFile;        // the samples CSV, or none (one trace only)
    std::string eventsCsvFile;  // the events CSV; none: EventsCsvBeside(csvFile)
};
// Reads the traces, writes the HTML report (and the CSVs when named). Returns 0; 2 when a trace
// cannot be read, a line of it is wrong, an output is a trace or another output, two outputs are
// standard output or the options do not go together; kOutputNotWritten when an output cannot be
// written. Told to diagnostics, with a warning for a last line cut short.
int RunReport(const ReportOptions& options, std::ostream& diagnostics);
// The same of one trace.
int RunReport(const std::string& traceFile, const std::string& htmlFile, const std::string& csvFile,
              std::ostream& diagnostics);

// Where the events CSV goes beside the samples CSV: "-events" before the extension
// ("run.csv" -> "run-events.csv"); none for none or standard output.
std::string EventsCsvBeside(const std::string& csvFile);
// "\"out.html\"", or "standard output" for "-": an output in messages.
std::string OutputName(const std::string& file);

// The page of two runs (comparison.h).
bool WriteComparisonHtml(std::ostream& out, Report& a, Report& b, const std::string& labelA, const std::string& labelB);

// Whether two paths name the same file: the same device and inode when both exist, else the same
// path once made absolute and normal ("out.html" and "./out.html").
bool SamePath(const std::string& a, const std::string& b);

// Writes an output file, or standard output for "-": false (errno telling why) when it cannot be
// opened or written.
bool WriteOutput(const std::string& file, const std::function<bool(std::ostream&)>& write);

}  // namespace plyra::tools
