#include "tools/report/report.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "include/plyra/units.h"
#include "tools/report/assets.h"
#include "tools/report/csv.h"
#include "tools/report/trace_reader.h"
#include "tools/runner/terminal_text.h"

namespace plyra::tools {

namespace {

std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// JSON text for the page's data, inside a script element. A "<" can only be in a string, where
// \u003c reads the same: without it, "</script" would end the element and "<!--" followed by
// "<script" would keep it from ending at its own closing tag.
std::string ScriptSafe(std::string json) {
    std::string out;
    out.reserve(json.size());
    for (char c : json) {
        if (c == '<') {
            out += "\\u003c";
        } else {
            out += c;
        }
    }
    return out;
}

std::string JsonText(const Json& value) { return ScriptSafe(value.dump(-1, ' ', false, Json::error_handler_t::replace)); }

// Text inlined in a script or style element must not close it.
std::string Inline(std::string_view text, std::string_view element) {
    const std::string closing = "</" + std::string(element);
    std::string out(text);
    for (size_t at = out.find(closing); at != std::string::npos; at = out.find(closing, at + 2)) {
        out.insert(at + 1, "\\");
    }
    return out;
}

// A plotted series: a column's values, or a trip point drawn as a constant.
struct SeriesSpec {
    std::string label;
    std::optional<size_t> column;
    uint32_t constant = 0;
    std::string trip;
};

struct ChartSpec {
    std::string title;
    std::string axis;
    std::string unit;
    int64_t offset = 0;
    int64_t divide = 1;
    int decimals = 0;
    bool steps = false;
    std::optional<std::pair<int64_t, int64_t>> range;
    std::vector<SeriesSpec> series;
};

ChartSpec TemperatureChart(std::string title) {
    ChartSpec chart;
    chart.title = std::move(title);
    chart.axis = "°C";
    chart.unit = "°C";
    chart.offset = kKelvinZero;
    chart.divide = 10;
    chart.decimals = 1;
    return chart;
}

// The plots: temperatures per participant against its trip points, the network's nodes, power,
// performance states, logical processors, fans, utilization; a plot without series is left out.
std::vector<ChartSpec> Charts(const std::vector<Column>& columns, const std::vector<ParticipantTrips>& trips) {
    std::vector<ChartSpec> charts;
    std::vector<std::string> sensed;
    for (const Column& column : columns) {
        if (column.quantity == Quantity::Temperature &&
            std::find(sensed.begin(), sensed.end(), column.participant) == sensed.end()) {
            sensed.push_back(column.participant);
        }
    }
    for (const std::string& participant : sensed) {
        ChartSpec chart = TemperatureChart("Temperatures of " + participant + " against its trip points");
        for (size_t c = 0; c < columns.size(); ++c) {
            if (columns[c].quantity == Quantity::Temperature && columns[c].participant == participant) {
                chart.series.push_back({columns[c].owner(), c, 0, ""});
            }
        }
        for (const ParticipantTrips& t : trips) {
            if (t.participant != participant) {
                continue;
            }
            for (const TripPoint& trip : t.trips) {
                chart.series.push_back({trip.name + " " + CelsiusText(trip.value) + " °C", std::nullopt, trip.value, trip.name});
            }
        }
        charts.push_back(std::move(chart));
    }

    ChartSpec nodes = TemperatureChart("Thermal network nodes");
    ChartSpec power;
    power.title = "Power limits in force and power dissipated";
    power.axis = "W";
    power.unit = "W";
    power.divide = 1000;
    power.decimals = 1;
    ChartSpec performance;
    performance.title = "Performance state (index into the performance control set; higher is slower)";
    performance.axis = "index";
    performance.steps = true;
    ChartSpec processors;
    processors.title = "Logical processors online";
    processors.axis = "processors";
    processors.steps = true;
    ChartSpec fans;
    fans.title = "Fan speed";
    fans.axis = "%";
    fans.unit = "%";
    fans.steps = true;
    fans.range = {0, 100};
    ChartSpec levels;
    levels.title = "Fan level (index into the active control set; 0 is the fastest)";
    levels.axis = "level";
    levels.steps = true;
    ChartSpec utilization;
    utilization.title = "Utilization";
    utilization.axis = "%";
    utilization.unit = "%";
    utilization.range = {0, 100};
    for (size_t c = 0; c < columns.size(); ++c) {
        const Column& column = columns[c];
        const std::string owner = column.owner();
        switch (column.quantity) {
        case Quantity::NodeTemperature: nodes.series.push_back({owner, c, 0, ""}); break;
        case Quantity::PowerLimit:
            power.series.push_back({owner + " power limit " + std::to_string(column.index), c, 0, ""});
            break;
        case Quantity::Power: power.series.push_back({owner + " power", c, 0, ""}); break;
        case Quantity::PerformanceIndex: performance.series.push_back({owner, c, 0, ""}); break;
        case Quantity::LogicalProcessors: processors.series.push_back({owner, c, 0, ""}); break;
        case Quantity::FanSpeed: fans.series.push_back({owner, c, 0, ""}); break;
        case Quantity::FanLevel: levels.series.push_back({owner, c, 0, ""}); break;
        case Quantity::Utilization: utilization.series.push_back({owner, c, 0, ""}); break;
        default: break;
        }
    }
    // Counts and indexes from 0 to one above the highest seen, so that a series that never moves
    // still shows where it stands.
    for (ChartSpec* chart : {&performance, &processors, &levels}) {
        int64_t highest = 0;
        for (const SeriesSpec& series : chart->series) {
            highest = std::max(highest, columns[*series.column].highest);
        }
        chart->range = {0, highest < std::numeric_limits<int64_t>::max() ? highest + 1 : highest};
    }
    for (ChartSpec* chart : {&nodes, &power, &performance, &processors, &fans, &levels, &utilization}) {
        if (!chart->series.empty()) {
            charts.push_back(std::move(*chart));
        }
    }
    return charts;
}

// A chart as the page's script reads it: its settings, then each series with its values from its
// first point to its last ("start": the first's position among the points, when not 0).
void WriteChart(std::ostream& out, const ChartSpec& chart, const PlotPoints& points,
                const std::vector<size_t>& runPoints) {
    out << "{\"title\":" << JsonText(chart.title) << ",\"axis\":" << JsonText(chart.axis)
        << ",\"unit\":" << JsonText(chart.unit) << ",\"offset\":" << chart.offset << ",\"divide\":" << chart.divide
        << ",\"decimals\":" << chart.decimals << ",\"steps\":" << (chart.steps ? "true" : "false") << ",\"series\":[";
    std::vector<std::optional<int64_t>> values;
    std::string text;
    for (size_t s = 0; s < chart.series.size(); ++s) {
        const SeriesSpec& series = chart.series[s];
        out << (s == 0 ? "" : ",") << "{\"label\":" << JsonText(series.label);
        if (!series.column) {
            out << ",\"constant\":" << series.constant << ",\"trip\":" << JsonText(series.trip) << '}';
            continue;
        }
        size_t first = 0;
        points.series(*series.column, runPoints, first, values);
        if (first != 0) {
            out << ",\"start\":" << first;
        }
        text = ",\"values\":[";
        for (size_t i = 0; i < values.size(); ++i) {
            if (i != 0) {
                text += ',';
            }
            text += values[i] ? std::to_string(*values[i]) : "null";
        }
        text += "]}";
        out << text;
    }
    out << ']';
    if (chart.range) {
        out << ",\"range\":[" << chart.range->first << ',' << chart.range->second << ']';
    }
    out << '}';
}

std::string DomainText(const Json& line) {
    std::string text = line.value("participant", "?");
    if (line.contains("domain") && line["domain"].is_number_integer()) {
        text += "[" + std::to_string(line["domain"].get<int64_t>()) + "]";
    }
    return text;
}

std::string SummaryHtml(const Summary& summary) {
    std::ostringstream out;
    out << "<table class=\"summary\"><tr><th>participant</th><th>peak</th><th>trip points</th><th>time at or above "
           "_PSV</th><th>deepest throttling</th></tr>\n";
    for (const ParticipantSummary& s : summary.participants) {
        const std::string trips = TripPointsText(s.trips, " °C");
        const std::string throttling = ThrottlingText(s);
        out << "<tr><td>" << Escape(s.participant) << "</td><td>"
            << (s.peak ? CelsiusText(*s.peak) + " °C at " + DurationText(s.peakAt) : "-") << "</td><td>"
            << Escape(trips.empty() ? "-" : trips) << "</td><td>"
            << (s.abovePassive ? DurationText(*s.abovePassive) : "-") << "</td><td>"
            << Escape(throttling) << "</td></tr>\n";
    }
    out << "</table>\n";
    if (!summary.fans.empty()) {
        out << "<table class=\"summary\"><tr><th>fan</th><th>time at each " << "level or speed</th></tr>\n";
        for (const FanSummary& fan : summary.fans) {
            std::string line;
            for (const auto& [value, ms] : fan.timeAt) {
                line += (line.empty() ? "" : ", ") +
                        (fan.byLevel ? "level " + std::to_string(value) : std::to_string(value) + " %") + ": " +
                        DurationText(ms);
            }
            out << "<tr><td>" << Escape(fan.fan) << "</td><td>" << Escape(line.empty() ? "-" : line) << "</td></tr>\n";
        }
        out << "</table>\n";
    }
    return out.str();
}

}  // namespace

Report::Report(ReportOptions options, bool csv)
    : options_(std::move(options)), csv_(csv ? std::make_unique<CsvRows>() : nullptr) {}

Report::~Report() = default;

void Report::add(const Json& line, size_t number) {
    uint64_t time = 0;
    if (samples_.read(line, number, time, cells_)) {
        summary_.add(samples_.columns(), time, cells_);
        points_.add(time, cells_);
        if (csv_) {
            csv_->add(time, cells_);
        }
        return;
    }
    trips_.read(line);
    event(line);
}

// What the manager did and what it was told, in trace order: the participants' reports, the
// controls it set, the thresholds it armed, the named events it signalled, errors.
void Report::event(const Json& line) {
    const std::string kind = line.value("kind", "");
    std::string category;
    std::string text;
    if (kind == "notify") {
        category = "report";
        text = line.value("participant", "?") + " reports " + line.value("event", std::string("?"));
    } else if (kind == "call") {
        const std::string routine = line.value("routine", "");
        if (routine == "SetTemperatureThresholds") {
            category = "thresholds";
        } else if (routine.rfind("Set", 0) == 0) {
            category = "control";
        } else {
            return;
        }
        text = DomainText(line) + " " + routine + " " +
               (line.contains("args") ? line["args"].dump(-1, ' ', false, Json::error_handler_t::replace) : "");
    } else if (kind == "event") {
        category = "signal";
        text = "signalled " + line.value("name", "");
    } else if (kind == "error") {
        category = "signal";
        text = "error: " + line.value("message", "");
    } else {
        return;
    }
    const std::string status = line.value("status", "STATUS_SUCCESS");
    if (status != "STATUS_SUCCESS") {
        text += " (" + status + ")";
    }
    eventList_.write((events_ == 0 ? "" : ",") + JsonText(Json{{"t", line["t"]}, {"kind", category}, {"text", text}}));
    ++events_;
}

std::vector<ParticipantTrips> Report::trips() const { return options_.trips.empty() ? trips_.trips() : options_.trips; }

Summary Report::summary() const { return summary_.summary(samples_.columns(), trips()); }

bool Report::writeHtml(std::ostream& html) {
    const std::vector<ParticipantTrips> drawn = trips();
    const Summary summary = summary_.summary(samples_.columns(), drawn);
    html << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" << Escape(options_.title)
         << "</title>\n<style>\n"
         << Inline(assets::UplotStyle(), "style") << "\n" << Inline(assets::ReportStyle(), "style") << "</style>\n</head>\n<body>\n";
    html << "<h1>" << Escape(options_.title) << "</h1>\n";
    if (!options_.description.empty()) {
        html << "<p class=\"lead\">" << Escape(options_.description) << "</p>\n";
    }
    if (samples_.rows() == 0) {
        html << "<p>The trace has no samples: only a scenario with a <code>run</code> step samples the platform.</p>\n";
    } else {
        html << "<p class=\"lead\">" << samples_.rows() << " samples from " << DurationText(summary.startMs) << " to "
             << DurationText(summary.endMs) << " of platform time; " << events_ << " events of the manager.</p>\n";
    }
    const std::vector<uint64_t> times = points_.times();
    if (points_.samplesPerRun() > 1) {
        html << "<p class=\"lead\">The plots draw the samples in runs of " << points_.samplesPerRun()
             << ", each run as two points at the times of its first and its last sample: every series' lowest and "
                "highest value in the run, in the order they came (" << times.size()
             << " points per series). The summary and the CSV take every sample.</p>\n";
    }
    html << SummaryHtml(summary);
    html << "<div class=\"marks\">Marks along the top of each plot: "
            "<span><i style=\"background:#ff7f0e\"></i>a participant reports (a threshold crossed)</span>"
            "<span><i style=\"background:#1f77b4\"></i>the manager sets a control</span>"
            "<span><i style=\"background:#9aa4b2\"></i>the manager arms thresholds</span>"
            "<span><i style=\"background:#d62728\"></i>a named event signalled (dashed, full height)</span></div>\n";
    html << "<div id=\"charts\"></div>\n";
    html << "<details><summary>Events of the manager (" << events_ << ")</summary><table id=\"events\"></table></details>\n";
    html << "<script>\n/*\n" << Inline(assets::UplotLicense(), "script") << "*/\n"
         << Inline(assets::UplotScript(), "script") << "\n</script>\n";

    html << "<script>\nwindow.PLYRA_REPORT = {\"times\":[";
    for (size_t i = 0; i < times.size(); ++i) {
        html << (i == 0 ? "" : ",") << times[i];
    }
    html << "],\"charts\":[";
    const std::vector<size_t> runPoints = points_.runPoints();
    const std::vector<ChartSpec> charts = Charts(samples_.columns(), drawn);
    for (size_t c = 0; c < charts.size(); ++c) {
        html << (c == 0 ? "" : ",");
        WriteChart(html, charts[c], points_, runPoints);
    }
    html << "],\"events\":[";
    if (!eventList_.copyTo(html)) {
        return false;
    }
    if (eventList_.failed()) {
        throw std::runtime_error("cannot keep the report's events in a temporary file: " + eventList_.why());
    }
    html << "]};\n</script>\n";
    html << "<script>\n" << Inline(assets::ReportScript(), "script") << "</script>\n</body>\n</html>\n";
    return static_cast<bool>(html);
}

bool Report::writeCsv(std::ostream& out) {
    if (!csv_) {
        throw std::logic_error("the report keeps no CSV");
    }
    return csv_->write(out, samples_.columns());
}

size_t ReadTrace(std::istream& in, Report& report) {
    TraceReader reader(in);
    for (Json line; reader.next(line);) {
        report.add(line, reader.number());
    }
    return reader.cutShort();
}

bool SamePath(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    if (::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0) {
        return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    }
    std::error_code error;
    const auto normal = [&](const std::string& path) {
        return std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error).lexically_normal();
    };
    return normal(a) == normal(b);
}

bool WriteOutput(const std::string& file, const std::function<bool(std::ostream&)>& write) {
    errno = 0;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) {
        return false;
    }
    const bool written = write(out);
    out.close();
    return written && static_cast<bool>(out);
}

int RunReport(const std::string& traceFile, const std::string& htmlFile, const std::string& csvFile,
              std::ostream& diagnostics) {
    const std::string trace = TerminalText(traceFile);
    // An output that is the trace or the other output would destroy what is still to be read or
    // written: refused before anything is opened.
    std::vector<std::pair<std::string, std::string>> pairs{{htmlFile, traceFile}};
    if (!csvFile.empty()) {
        pairs.emplace_back(csvFile, traceFile);
        pairs.emplace_back(csvFile, htmlFile);
    }
    for (const auto& [output, other] : pairs) {
        if (SamePath(output, other)) {
            diagnostics << "plyra: the output \"" << TerminalText(output) << "\" is "
                        << (other == traceFile ? "the trace" : "the HTML report") << " \"" << TerminalText(other)
                        << "\": choose another file\n";
            return 2;
        }
    }
    errno = 0;
    std::ifstream in(traceFile, std::ios::binary);
    struct stat status {};
    const bool folder = ::stat(traceFile.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    if (!in || folder) {
        diagnostics << "plyra: cannot read \"" << trace << "\": "
                    << (folder ? "it is a folder" : errno != 0 ? std::strerror(errno) : "open failed") << '\n';
        return 2;
    }
    ReportOptions options;
    options.description = "From the trace " + traceFile + ".";
    std::optional<Report> report;
    try {
        report.emplace(options, !csvFile.empty());
        if (const size_t cut = ReadTrace(in, *report)) {
            diagnostics << "plyra: warning: " << trace << ": trace line " << cut
                        << " is cut short (no newline and not JSON: the run was stopped while writing it); "
                           "the report ends with the line before it\n";
        }
    } catch (const TraceError& error) {
        diagnostics << "plyra: " << trace << ": " << TerminalText(error.what()) << '\n';
        return 2;
    } catch (const std::runtime_error& error) {
        // A temporary file that could not be created or written.
        diagnostics << "plyra: " << TerminalText(error.what()) << '\n';
        return kOutputNotWritten;
    }
    const auto written = [&](const std::string& file, const std::function<bool(std::ostream&)>& write) {
        try {
            if (WriteOutput(file, write)) {
                return true;
            }
            diagnostics << "plyra: cannot write \"" << TerminalText(file) << "\""
                        << (errno != 0 ? ": " + std::string(std::strerror(errno)) : "") << '\n';
        } catch (const std::runtime_error& error) {
            diagnostics << "plyra: cannot write \"" << TerminalText(file) << "\": " << TerminalText(error.what()) << '\n';
        }
        return false;
    };
    if (!written(htmlFile, [&](std::ostream& out) { return report->writeHtml(out); })) {
        return kOutputNotWritten;
    }
    if (!csvFile.empty() && !written(csvFile, [&](std::ostream& out) { return report->writeCsv(out); })) {
        return kOutputNotWritten;
    }
    return 0;
}

}  // namespace plyra::tools
