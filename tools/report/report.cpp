/*
 * Turns a trace into one HTML page and, on request, a CSV of its samples. RunReport parses the
 * trace, builds both texts in memory and only then writes the files, so a line that is not JSON
 * leaves earlier outputs untouched. ReportHtml puts the summary tables into the page as HTML, and
 * the sample times, charts and events into a single JSON object for the page's script. What goes
 * into the page passes through the helper for its place: Escape for text, ScriptJson for data,
 * Inline for scripts and styles.
 */
#include "tools/report/report.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "include/plyra/units.h"
#include "tools/report/assets.h"
#include "tools/report/samples.h"
#include "tools/report/summary.h"

namespace plyra::tools {

namespace {

// Works character by character, so the ampersands it adds are not escaped again: a<b & c becomes
// a&lt;b &amp; c. Single quotes are left alone, so the result suits element text and double-quoted
// attributes, not single-quoted ones.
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

// JSON inside a script element: "</" would end the element.
std::string ScriptJson(const Json& value) {
    // Compact output with UTF-8 kept as it is. Invalid UTF-8 is replaced by the replacement
    // character; the default handler would throw instead and there would be no report.
    std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        // In JSON a "<" can stand only inside a string, and there "\/" is another way to write
        // "/". The script therefore reads the same value as before.
        if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') {
            out += '\\';
        }
    }
    return out;
}

// Text inlined in a script or style element must not close it.
std::string Inline(std::string_view text, std::string_view element) {
    // Without the final ">", because a closing tag may have spaces before it.
    const std::string closing = "</" + std::string(element);
    std::string out(text);
    // Turns "</script" into "<\/script", which means the same inside a JavaScript string. The
    // search resumes at the slash, behind the place just changed.
    for (size_t at = out.find(closing); at != std::string::npos; at = out.find(closing, at + 2)) {
        out.insert(at + 1, "\\");
    }
    return out;
}

// A missing sample becomes null instead of being skipped, so that the n-th value still belongs to
// the n-th time.
Json Values(const Column& column) {
    Json values = Json::array();
    for (const auto& v : column.values) {
        values.push_back(v ? Json(*v) : Json(nullptr));
    }
    return values;
}

// The series keep the raw integers of the trace. The offset, divisor and number of decimals are
// handed to the page with them and are not applied here, so a new chart must set them to suit its
// column's raw unit.
struct ChartSpec {
    std::string title;
    std::string axis;
    std::string unit;
    int64_t offset = 0;
    int64_t divide = 1;
    int decimals = 0;
    bool steps = false;
    Json range;  // [min, max] or null
    Json series = Json::array();

    Json json() const {
        Json chart{{"title", title}, {"axis", axis},         {"unit", unit},  {"offset", offset},
                   {"divide", divide}, {"decimals", decimals}, {"steps", steps}, {"series", series}};
        // A chart without a fixed range gets no "range" key at all, rather than a null one.
        if (!range.is_null()) {
            chart["range"] = range;
        }
        return chart;
    }
};

// Temperatures are held in tenths of a kelvin, hence the offset to the Celsius zero and the
// divisor of 10.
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
std::vector<ChartSpec> Charts(const SampleTable& samples, const std::vector<ParticipantTrips>& trips) {
    std::vector<ChartSpec> charts;
    // Participants with at least one temperature column, each once and in column order. One with
    // several temperature columns gets a single chart with a series for each.
    std::vector<std::string> sensed;
    for (const Column& column : samples.columns) {
        if (column.quantity == Quantity::Temperature &&
            std::find(sensed.begin(), sensed.end(), column.participant) == sensed.end()) {
            sensed.push_back(column.participant);
        }
    }
    for (const std::string& participant : sensed) {
        ChartSpec chart = TemperatureChart("Temperatures of " + participant + " against its trip points");
        for (const Column& column : samples.columns) {
            if (column.quantity == Quantity::Temperature && column.participant == participant) {
                chart.series.push_back(Json{{"label", column.owner()}, {"values", Values(column)}});
            }
        }
        // Trip points are matched by participant name, so those of a participant without a
        // temperature column appear in no chart.
        for (const ParticipantTrips& t : trips) {
            if (t.participant != participant) {
                continue;
            }
            for (const TripPoint& trip : t.trips) {
                // A trip point is one level for the whole time, so it is given as a constant and
                // not as a value per sample. The label is already in Celsius, but the constant
                // stays raw, like the measured series it is drawn against.
                chart.series.push_back(Json{{"label", trip.name + " " + CelsiusText(trip.value) + " °C"},
                                            {"constant", trip.value},
                                            {"trip", trip.name}});
            }
        }
        charts.push_back(std::move(chart));
    }

    ChartSpec nodes = TemperatureChart("Thermal network nodes");
    ChartSpec power;
    power.title = "Power limits in force and power dissipated";
    power.axis = "W";
    power.unit = "W";
    // The columns are in milliwatts: 15000 stands for 15.0 W.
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
    fans.range = Json::array({0, 100});
    ChartSpec levels;
    levels.title = "Fan level (index into the active control set; 0 is the fastest)";
    levels.axis = "level";
    levels.steps = true;
    ChartSpec utilization;
    utilization.title = "Utilization";
    utilization.axis = "%";
    utilization.unit = "%";
    utilization.range = Json::array({0, 100});
    // A single pass hands each remaining column to its chart by quantity. A new quantity needs a
    // case here, or it falls to the default and is not plotted.
    for (const Column& column : samples.columns) {
        const std::string owner = column.owner();
        switch (column.quantity) {
        case Quantity::NodeTemperature:
            nodes.series.push_back(Json{{"label", owner}, {"values", Values(column)}});
            break;
        case Quantity::PowerLimit:
            // The index tells several limits of one owner apart; without it their labels would be
            // the same.
            power.series.push_back(
                Json{{"label", owner + " power limit " + std::to_string(column.index)}, {"values", Values(column)}});
            break;
        case Quantity::Power:
            power.series.push_back(Json{{"label", owner + " power"}, {"values", Values(column)}});
            break;
        case Quantity::PerformanceIndex:
            performance.series.push_back(Json{{"label", owner}, {"values", Values(column)}});
            break;
        case Quantity::LogicalProcessors:
            processors.series.push_back(Json{{"label", owner}, {"values", Values(column)}});
            break;
        case Quantity::FanSpeed:
            fans.series.push_back(Json{{"label", owner}, {"values", Values(column)}});
            break;
        case Quantity::FanLevel:
            levels.series.push_back(Json{{"label", owner}, {"values", Values(column)}});
            break;
        case Quantity::Utilization:
            utilization.series.push_back(Json{{"label", owner}, {"values", Values(column)}});
            break;
        // Temperature columns end here too, as they were plotted above.
        default:
            break;
        }
    }
    // Counts and indexes from 0 to one above the highest seen, so that a series that never moves
    // still shows where it stands.
    for (ChartSpec* chart : {&performance, &processors, &levels}) {
        int64_t highest = 0;
        for (const Json& series : chart->series) {
            for (const Json& value : series["values"]) {
                // Missing samples are null and are passed over. If 3 is the highest value the
                // range is 0 to 4; if there are only zeros it is 0 to 1.
                if (value.is_number_integer()) {
                    highest = std::max(highest, value.get<int64_t>());
                }
            }
        }
        chart->range = Json::array({0, highest + 1});
    }
    // The order of this list is the order of the plots on the page, after the temperatures of the
    // participants.
    for (ChartSpec* chart : {&nodes, &power, &performance, &processors, &fans, &levels, &utilization}) {
        if (!chart->series.empty()) {
            charts.push_back(std::move(*chart));
        }
    }
    return charts;
}

// Gives "P[1]" for participant P with domain 1, just "P" when the line has no integer domain, and
// "?" when it names no participant.
std::string DomainText(const Json& line) {
    std::string text = line.value("participant", "?");
    if (line.contains("domain") && line["domain"].is_number_integer()) {
        text += "[" + std::to_string(line["domain"].get<int64_t>()) + "]";
    }
    return text;
}

// What the manager did and what it was told, in trace order: the participants' reports, the
// controls it set, the thresholds it armed, the named events it signalled, errors.
Json Events(const std::vector<Json>& lines) {
    Json events = Json::array();
    for (const Json& line : lines) {
        // The test for an object comes first because value() throws on other kinds of JSON. An
        // entry without an integer time could not be placed on the time axis.
        if (!line.is_object() || !line.contains("t") || !line["t"].is_number_integer()) {
            continue;
        }
        const std::string kind = line.value("kind", "");
        std::string category;
        std::string text;
        if (kind == "notify") {
            category = "report";
            text = line.value("participant", "?") + " reports " + line.value("event", std::string("?"));
        } else if (kind == "call") {
            const std::string routine = line.value("routine", "");
            // Tested before the general "Set" prefix, which this routine also has and which would
            // file it as a control.
            if (routine == "SetTemperatureThresholds") {
                category = "thresholds";
            } else if (routine.rfind("Set", 0) == 0) {
                category = "control";
            } else {
                continue;
            }
            text = DomainText(line) + " " + routine + " " + (line.contains("args") ? line["args"].dump() : "");
        } else if (kind == "event") {
            category = "signal";
            text = "signalled " + line.value("name", "");
        } else if (kind == "error") {
            category = "signal";
            text = "error: " + line.value("message", "");
        } else {
            continue;
        }
        // A line without a status counts as successful, so only a status that is present and
        // different is added to the text, in brackets.
        const std::string status = line.value("status", "STATUS_SUCCESS");
        if (status != "STATUS_SUCCESS") {
            text += " (" + status + ")";
        }
        // The category goes out as "kind", in place of the trace's own kind. Errors share "signal"
        // with the named events.
        events.push_back(Json{{"t", line["t"]}, {"kind", category}, {"text", text}});
    }
    return events;
}

// Builds the tables as finished HTML, so names and texts taken from the trace are escaped here. A
// dash stands for a value that does not exist, which is not the same as a duration of zero.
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
                // The number is a level or a percentage depending on byLevel, so a fan's line
                // reads like "level 0: ..., level 1: ..." or "40 %: ...".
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

std::string ReportHtml(const std::vector<Json>& lines, const ReportOptions& options) {
    const SampleTable samples = ReadSamples(lines);
    // Trip points given by the caller take the place of those in the trace; the two are not
    // merged.
    const std::vector<ParticipantTrips> trips = options.trips.empty() ? ReadTripPoints(lines) : options.trips;
    const Summary summary = Summarize(samples, trips);

    Json charts = Json::array();
    for (const ChartSpec& chart : Charts(samples, trips)) {
        charts.push_back(chart.json());
    }
    Json times = Json::array();
    for (uint64_t t : samples.times) {
        times.push_back(t);
    }
    const Json events = Events(lines);
    const Json report{{"times", times}, {"charts", charts}, {"events", events}};

    std::ostringstream html;
    html << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" << Escape(options.title)
         << "</title>\n<style>\n"
         << Inline(assets::UplotStyle(), "style") << "\n" << Inline(assets::ReportStyle(), "style") << "</style>\n</head>\n<body>\n";
    html << "<h1>" << Escape(options.title) << "</h1>\n";
    if (!options.description.empty()) {
        html << "<p class=\"lead\">" << Escape(options.description) << "</p>\n";
    }
    // Without samples the page is still written, with the events the trace has.
    if (samples.times.empty()) {
        html << "<p>The trace has no samples: only a scenario with a <code>run</code> step samples the platform.</p>\n";
    } else {
        html << "<p class=\"lead\">" << samples.times.size() << " samples from " << DurationText(summary.startMs)
             << " to " << DurationText(summary.endMs) << " of platform time; " << events.size()
             << " events of the manager.</p>\n";
    }
    html << SummaryHtml(summary);
    html << "<div class=\"marks\">Marks along the top of each plot: "
            "<span><i style=\"background:#ff7f0e\"></i>a participant reports (a threshold crossed)</span>"
            "<span><i style=\"background:#1f77b4\"></i>the manager sets a control</span>"
            "<span><i style=\"background:#9aa4b2\"></i>the manager arms thresholds</span>"
            "<span><i style=\"background:#d62728\"></i>a named event signalled (dashed, full height)</span></div>\n";
    html << "<div id=\"charts\"></div>\n";
    html << "<details><summary>Events of the manager (" << events.size() << ")</summary><table id=\"events\"></table></details>\n";
    // The license goes inside a script comment directly before the library it belongs to, so the
    // page carries both together.
    html << "<script>\n/*\n" << Inline(assets::UplotLicense(), "script") << "*/\n"
         << Inline(assets::UplotScript(), "script") << "\n</script>\n";
    // Scripts run in page order. The data must be assigned before the report's own script starts,
    // and the elements with the ids "charts" and "events" must stand above both so that they exist
    // by then.
    html << "<script>\nwindow.PLYRA_REPORT = " << ScriptJson(report) << ";\n</script>\n";
    html << "<script>\n" << Inline(assets::ReportScript(), "script") << "</script>\n</body>\n</html>\n";
    return html.str();
}

std::string SamplesCsv(const std::vector<Json>& lines) {
    const SampleTable samples = ReadSamples(lines);
    std::string csv = "time (ms)";
    for (const Column& column : samples.columns) {
        csv += "," + column.header();
    }
    csv += '\n';
    // Each column holds one value per sample time, so the row number is a valid index into every
    // column.
    for (size_t row = 0; row < samples.times.size(); ++row) {
        csv += std::to_string(samples.times[row]);
        for (const Column& column : samples.columns) {
            csv += ',';
            // A missing value leaves its cell empty but keeps the comma. The row "500,,3" is time
            // 500, no value in the first column and 3 in the second.
            if (const auto& v = column.values[row]) {
                // Temperatures are written in degrees Celsius, the other quantities as the raw
                // integers of the trace.
                const bool celsius = column.quantity == Quantity::Temperature || column.quantity == Quantity::NodeTemperature;
                csv += celsius ? CelsiusText(*v) : std::to_string(*v);
            }
        }
        csv += '\n';
    }
    return csv;
}

std::vector<Json> ReadTrace(std::istream& in) {
    std::vector<Json> lines;
    size_t number = 0;
    for (std::string text; std::getline(in, text);) {
        ++number;
        // The carriage return is in the set so that an empty line of a file with CRLF endings
        // counts as blank too.
        if (text.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        try {
            lines.push_back(Json::parse(text));
        } catch (const Json::parse_error&) {
            // Rethrown as the type that RunReport catches, with the line number in place of the
            // parser's message.
            throw std::runtime_error("trace line " + std::to_string(number) + " is not JSON");
        }
    }
    return lines;
}

bool WriteFile(const std::string& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the test, because buffered text may reach the disk only now, and a full disk
    // would otherwise go unnoticed.
    out.close();
    return static_cast<bool>(out);
}

int RunReport(const std::string& traceFile, const std::string& htmlFile, const std::string& csvFile,
              std::ostream& diagnostics) {
    std::ifstream in(traceFile, std::ios::binary);
    if (!in) {
        diagnostics << "plyra: cannot read \"" << traceFile << "\"\n";
        return 2;
    }
    std::string html;
    std::string csv;
    try {
        const std::vector<Json> lines = ReadTrace(in);
        // The trips are left empty, so ReportHtml takes them from the trace.
        ReportOptions options;
        options.description = "From the trace " + traceFile + ".";
        html = ReportHtml(lines, options);
        if (!csvFile.empty()) {
            csv = SamplesCsv(lines);
        }
    } catch (const std::runtime_error& error) {
        diagnostics << "plyra: " << traceFile << ": " << error.what() << '\n';
        return 2;
    }
    // The HTML is written first, so it stays in place if the CSV then fails, and the status is 2
    // all the same.
    if (!WriteFile(htmlFile, html)) {
        diagnostics << "plyra: cannot write \"" << htmlFile << "\"\n";
        return 2;
    }
    if (!csvFile.empty() && !WriteFile(csvFile, csv)) {
        diagnostics << "plyra: cannot write \"" << csvFile << "\"\n";
        return 2;
    }
    return 0;
}

}  // namespace plyra::tools
