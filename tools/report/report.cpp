/*
 * Turns one trace, or two to compare, into an HTML page and, for a single trace, CSV files of its
 * samples and events. RunReport checks the options, reads each trace line by line into its own
 * Report and then writes the outputs. A sample line feeds the summary, the plotted points, the
 * package power sums and the test for equal readings; other lines feed the provenance or the trip
 * points and the activity. Once a trace is read, its columns become ChartPlan values, which name
 * columns without holding samples, and the writers print them as the object the page's script
 * reads.
 */
#include "tools/report/report.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "include/plyra/units.h"
#include "tools/report/assets.h"
#include "tools/report/comparison.h"
#include "tools/report/csv.h"
#include "tools/report/page_text.h"
#include "tools/report/trace_reader.h"
#include "tools/runner/terminal_text.h"

namespace plyra::tools {

namespace {

// Wraps the text as a JSON string value and leaves its printing to PageJson, as is done for the
// spans, so that titles, labels and lane names are not pasted raw between quotes into the script.
std::string JsonText(const std::string& text) { return PageJson(Json(text)); }

// A plotted series: a column's values (of the samples, or of the package power), or a trip point
// drawn as a constant.
struct SeriesPlan {
    std::string label;
    // Empty for a trip point. The writers of sample plots take that emptiness as the sign to print
    // constant and trip in place of values, so a series with values must have its column set, even
    // when that is column 0.
    std::optional<size_t> column;
    // In the raw unit of the chart's values, not in degrees, since the chart's offset and divide
    // are given once for the whole plot.
    uint32_t constant = 0;
    std::string trip;
    bool package = false;  // column is a position in the package power's points
    bool steps = false;    // drawn as steps (a control), though the chart's other series are not
    // Of two runs compared: the run (the second's drawn dashed), the label without the run's name
    // (the second's series take the colour of the first's of the same base), and values that have
    // gaps at the other run's times (drawn across them).
    int run = 0;
    // Empty in the report of one trace, and WriteSeriesStart then leaves out both the run and the
    // base. In a comparison it is the label before the run's name is added.
    std::string base = {};
    bool gaps = false;
};

// The settings of one plot and its series. Values are printed as the raw integers of the trace;
// offset, divide and decimals go to the page beside them, so no rounding happens here. Without a
// range the key is left out of the settings.
struct ChartPlan {
    std::string title;
    std::string axis;
    std::string unit;
    int64_t offset = 0;
    int64_t divide = 1;
    int decimals = 0;
    bool steps = false;
    std::optional<std::pair<int64_t, int64_t>> range;
    std::vector<SeriesPlan> series;
};

// Raw temperatures are tenths of a kelvin, hence kKelvinZero as the offset and 10 as the divisor:
// a raw value 453 above kKelvinZero stands for 45.3 °C. WriteCallCharts recognizes a temperature
// plot by the unit set here, so the two spellings must stay equal.
ChartPlan TemperatureChart(std::string title) {
    ChartPlan chart;
    chart.title = std::move(title);
    chart.axis = "°C";
    chart.unit = "°C";
    chart.offset = kKelvinZero;
    chart.divide = 10;
    chart.decimals = 1;
    return chart;
}

// Raw power is in milliwatts: 15,000 stands for 15.0 W.
ChartPlan WattsChart(std::string title) {
    ChartPlan chart;
    chart.title = std::move(title);
    chart.axis = "W";
    chart.unit = "W";
    chart.divide = 1000;
    chart.decimals = 1;
    return chart;
}

// Appends a participant's trip points as series without a column. A participant without an entry
// in trips adds nothing, and its plot simply has no constant lines.
void AddTrips(ChartPlan& chart, const std::string& participant, const std::vector<ParticipantTrips>& trips) {
    for (const ParticipantTrips& t : trips) {
        if (t.participant != participant) {
            continue;
        }
        for (const TripPoint& trip : t.trips) {
            chart.series.push_back({trip.name + " " + CelsiusText(trip.value) + " °C", std::nullopt, trip.value, trip.name});
        }
    }
}

// Counts and indexes from 0 to one above the highest seen, so that a series that never moves
// still shows where it stands.
void CountRange(ChartPlan& chart, int64_t highest) {
    // Adding one to the largest int64_t would overflow, so that value is used as it is. A highest
    // of 3 gives the range 0 to 4, and a highest of 0 still gives 0 to 1, which is not an empty
    // axis.
    chart.range = {0, highest < std::numeric_limits<int64_t>::max() ? highest + 1 : highest};
}

// The plots of the samples: temperatures per participant against its trip points (domains that
// read one sensor drawn once), the network's nodes, per participant its package power against its
// power limits, performance states and their frequencies, logical processors, fans, utilization;
// a plot without series is left out.
std::vector<ChartPlan> Charts(const std::vector<Column>& columns, const std::vector<ParticipantTrips>& trips,
                              const std::vector<std::string>& packageOwners,
                              const std::function<bool(size_t, size_t)>& apart) {
    // Builds the plans in the order the page shows them: temperatures per participant, nodes,
    // power per participant, then the plots shared by all participants. Within a kind,
    // participants come in the order in which their first column of that kind appears.
    std::vector<ChartPlan> charts;
    std::vector<std::string> sensed;
    std::vector<std::string> powered;
    for (const Column& column : columns) {
        // For any quantity but a temperature this refers to powered, even for a fan or a processor
        // count; the condition below is what keeps those out. A participant that has power limits
        // but no measured power is listed too, and its plot then holds the limits alone.
        std::vector<std::string>& list = column.quantity == Quantity::Temperature ? sensed : powered;
        if ((column.quantity == Quantity::Temperature || column.quantity == Quantity::Power ||
             column.quantity == Quantity::PowerLimit) &&
            std::find(list.begin(), list.end(), column.participant) == list.end()) {
            list.push_back(column.participant);
        }
    }
    for (const std::string& participant : sensed) {
        ChartPlan chart = TemperatureChart("Temperatures of " + participant + " against its trip points");
        // Domains whose readings never differed are one series, named after all of them.
        std::vector<std::pair<size_t, std::string>> groups;
        for (size_t c = 0; c < columns.size(); ++c) {
            if (columns[c].quantity != Quantity::Temperature || columns[c].participant != participant) {
                continue;
            }
            // A column is compared with the first column of each group and not with the rest. That
            // is enough because equality carries over: if columns 2 and 4 always read the same,
            // and 2 and 7 do, then so do 4 and 7. Columns that were not compared count as apart
            // and start groups of their own.
            auto same = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return !apart(g.first, c); });
            if (same != groups.end()) {
                same->second += ", " + columns[c].owner();
            } else {
                groups.emplace_back(c, columns[c].owner());
            }
        }
        for (const auto& [column, label] : groups) {
            chart.series.push_back({label, column, 0, ""});
        }
        AddTrips(chart, participant, trips);
        charts.push_back(std::move(chart));
    }

    ChartPlan nodes = TemperatureChart("Thermal network nodes");
    std::vector<ChartPlan> power;
    for (const std::string& participant : powered) {
        ChartPlan chart = WattsChart("Power of " + participant + " against its power limits");
        // The position found here doubles as the column number in the package power's points,
        // because packagePower numbers its cells by the same list. Sorting or filtering
        // packageOwners would draw one participant's sum under another's name.
        const auto package = std::find(packageOwners.begin(), packageOwners.end(), participant);
        const auto domains = std::count_if(columns.begin(), columns.end(), [&](const Column& column) {
            return column.quantity == Quantity::Power && column.participant == participant;
        });
        // With a single power domain the sum would be the same line as the domain itself, so it is
        // drawn from two domains on. The last value, true, sends WriteChart to the package's
        // points and not to the samples' points.
        if (package != packageOwners.end() && domains > 1) {
            chart.series.push_back({participant + " package power (its domains' sum)",
                                    static_cast<size_t>(package - packageOwners.begin()), 0, "", true});
        }
        for (size_t c = 0; c < columns.size(); ++c) {
            const Column& column = columns[c];
            if (column.participant != participant) {
                continue;
            }
            if (column.quantity == Quantity::PowerLimit) {
                // A limit holds until it is set again, so it is drawn as steps although the
                // measured power in the same plot is not.
                SeriesPlan limit{column.owner() + " power limit " + std::to_string(column.index), c, 0, ""};
                limit.steps = true;
                chart.series.push_back(limit);
            } else if (column.quantity == Quantity::Power) {
                chart.series.push_back({column.owner() + " power", c, 0, ""});
            }
        }
        power.push_back(std::move(chart));
    }
    ChartPlan performance;
    performance.title = "Performance state (index into the performance control set; higher is slower)";
    performance.axis = "index";
    performance.steps = true;
    ChartPlan frequency;
    frequency.title = "Frequency of the performance state in force";
    frequency.axis = "MHz";
    frequency.unit = "MHz";
    frequency.steps = true;
    ChartPlan processors;
    processors.title = "Logical processors online";
    processors.axis = "processors";
    processors.steps = true;
    ChartPlan fans;
    fans.title = "Fan speed";
    fans.axis = "%";
    fans.unit = "%";
    fans.steps = true;
    fans.range = {0, 100};
    ChartPlan levels;
    levels.title = "Fan level (the control value of the active control set in force)";
    levels.axis = "level";
    levels.steps = true;
    ChartPlan utilization;
    utilization.title = "Utilization";
    utilization.axis = "%";
    utilization.unit = "%";
    utilization.range = {0, 100};
    for (size_t c = 0; c < columns.size(); ++c) {
        const Column& column = columns[c];
        const std::string owner = column.owner();
        switch (column.quantity) {
        case Quantity::NodeTemperature: nodes.series.push_back({owner, c, 0, ""}); break;
        case Quantity::PerformanceIndex: performance.series.push_back({owner, c, 0, ""}); break;
        case Quantity::Frequency: frequency.series.push_back({owner, c, 0, ""}); break;
        case Quantity::LogicalProcessors: processors.series.push_back({owner, c, 0, ""}); break;
        case Quantity::FanSpeed: fans.series.push_back({owner, c, 0, ""}); break;
        case Quantity::FanLevel: levels.series.push_back({owner, c, 0, ""}); break;
        case Quantity::Utilization: utilization.series.push_back({owner, c, 0, ""}); break;
        // Temperatures, power and power limits already have their plots from the loops above.
        default: break;
        }
    }
    // These three are counts or indexes, whose axis depends on what was seen. Their series all
    // come from the switch above, which sets the column, so it can be read without a test. A plot
    // without series gets the range 0 to 1 here and is dropped below.
    for (ChartPlan* chart : {&performance, &processors, &levels}) {
        int64_t highest = 0;
        for (const SeriesPlan& series : chart->series) {
            highest = std::max(highest, columns[*series.column].highest);
        }
        CountRange(*chart, highest);
    }
    if (!nodes.series.empty()) {
        charts.push_back(std::move(nodes));
    }
    for (ChartPlan& chart : power) {
        charts.push_back(std::move(chart));
    }
    for (ChartPlan* chart : {&performance, &frequency, &processors, &fans, &levels, &utilization}) {
        if (!chart->series.empty()) {
            charts.push_back(std::move(*chart));
        }
    }
    return charts;
}

// Opens the chart's object and leaves it open: the caller adds the series, and for the plots of
// calls the times, and then closes it.
void WriteSettings(std::ostream& out, const ChartPlan& chart) {
    out << "{\"title\":" << JsonText(chart.title) << ",\"axis\":" << JsonText(chart.axis)
        << ",\"unit\":" << JsonText(chart.unit) << ",\"offset\":" << chart.offset << ",\"divide\":" << chart.divide
        << ",\"decimals\":" << chart.decimals << ",\"steps\":" << (chart.steps ? "true" : "false");
    if (chart.range) {
        out << ",\"range\":[" << chart.range->first << ',' << chart.range->second << ']';
    }
}

// Opens a series' object without closing it; either WriteValues or the caller's constant branch
// ends it. The number s serves only to leave out the comma before the first series, so a caller
// that skips a series must not count it.
void WriteSeriesStart(std::ostream& out, const SeriesPlan& series, size_t s) {
    out << (s == 0 ? "" : ",") << "{\"label\":" << JsonText(series.label);
    if (series.steps) {
        out << ",\"steps\":true";
    }
    if (!series.base.empty()) {
        out << ",\"run\":" << series.run << ",\"base\":" << JsonText(series.base);
    }
    if (series.gaps) {
        out << ",\"gaps\":true";
    }
}

// Ends the series' object as well as its values. With first 3 and the values 5, none, 7 it prints
// a start of 3 and the list 5, null, 7; the points before the start need no nulls, which keeps a
// column that appears late short.
void WriteValues(std::ostream& out, size_t first, const std::vector<std::optional<int64_t>>& values) {
    if (first != 0) {
        out << ",\"start\":" << first;
    }
    std::string text = ",\"values\":[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i != 0) {
            text += ',';
        }
        text += values[i] ? std::to_string(*values[i]) : "null";
    }
    text += "]}";
    out << text;
}

// A chart as the page's script reads it: its settings, then each series with its values from its
// first point to its last ("start": the first's position among the points, when not 0).
void WriteChart(std::ostream& out, const ChartPlan& chart, const PlotPoints& points, const PlotPoints& package,
                const std::vector<size_t>& runPoints) {
    WriteSettings(out, chart);
    out << ",\"series\":[";
    std::vector<std::optional<int64_t>> values;
    for (size_t s = 0; s < chart.series.size(); ++s) {
        const SeriesPlan& series = chart.series[s];
        WriteSeriesStart(out, series, s);
        // A trip point has no points to fetch, so its object is closed here and not by
        // WriteValues.
        if (!series.column) {
            out << ",\"constant\":" << series.constant << ",\"trip\":" << JsonText(series.trip) << '}';
            continue;
        }
        // One runPoints serves both the samples' and the package's points. This holds because
        // Report::add gives both an entry for each sample, so their runs begin and end at the same
        // samples.
        size_t first = 0;
        (series.package ? package : points).series(*series.column, runPoints, first, values);
        WriteValues(out, first, values);
    }
    out << "]}";
}

// The plots of a trace without samples, from what its calls set: per participant the thresholds
// armed and the temperatures the policies reported against its trip points, the power limits, the
// performance states, the logical processors, the fans and the TDP levels. Each plot has its own
// times: every change of its series, the trace's first and last; a value holds until the next.
void WriteCallCharts(std::ostream& out, const std::vector<CallSeries>& all, const std::vector<ParticipantTrips>& trips,
                     uint64_t firstTime, uint64_t lastTime, bool& any, const std::string& suffix, int run) {
    // A plot under construction. The series are pointers into the caller's list, which has to
    // outlive the writing; the chart's own series stay empty until the trip points are added.
    struct Plot {
        ChartPlan chart;
        std::vector<const CallSeries*> series;
    };
    std::vector<Plot> plots;
    // Maps a key to a position in plots. The key is the full title where a plot depends on the
    // participant and for the power limits, and a single letter for the others, whose title is
    // made in the lambda. It is not printed.
    std::map<std::string, size_t> byTitle;
    // Finds the plot of a key or makes it, calling make only for a new key. The returned reference
    // points into a vector that a later call may grow, so it is used at once to add the series and
    // is not kept.
    auto plotFor = [&](const std::string& title, const std::function<ChartPlan()>& make) -> Plot& {
        auto [at, inserted] = byTitle.emplace(title, plots.size());
        if (inserted) {
            plots.push_back({make(), {}});
        }
        return plots[at->second];
    };
    auto counts = [](std::string title, std::string axis) {
        ChartPlan chart;
        chart.title = std::move(title);
        chart.axis = std::move(axis);
        chart.steps = true;
        return chart;
    };
    for (const CallSeries& series : all) {
        switch (series.quantity) {
        case CallQuantity::LowerThreshold:
        case CallQuantity::UpperThreshold:
        case CallQuantity::ReportedTemperature: {
            // Both thresholds and the reported temperatures of one participant share this title,
            // and so one plot. The other quantities below share a plot among all participants, and
            // the owner in the label tells their series apart.
            const std::string title = "Temperatures of " + series.participant + " as the manager saw them";
            plotFor(title, [&] { return TemperatureChart(title); }).series.push_back(&series);
            break;
        }
        case CallQuantity::PowerLimit:
            plotFor("Power limits set", [] {
                ChartPlan chart = WattsChart("Power limits set");
                chart.steps = true;
                return chart;
            }).series.push_back(&series);
            break;
        case CallQuantity::PerformanceState:
            plotFor("p", [&] { return counts("Performance state set (the value of the control set)", "state"); })
                .series.push_back(&series);
            break;
        case CallQuantity::LogicalProcessors:
            plotFor("c", [&] { return counts("Logical processors set online", "processors"); }).series.push_back(&series);
            break;
        case CallQuantity::FanControl:
            plotFor("f", [&] { return counts("Fan control set (speed in percent, or the level's value)", "value"); })
                .series.push_back(&series);
            break;
        case CallQuantity::TdpLevel:
            plotFor("t", [&] { return counts("Configurable TDP level set", "level"); }).series.push_back(&series);
            break;
        }
    }
    for (Plot& plot : plots) {
        // Starting with the trace's first and last time makes each plot span the whole trace, even
        // if its series change once. With a trace from 0 to 9000 and changes at 2000 and 5000, the
        // times are 0, 2000, 5000 and 9000.
        std::vector<uint64_t> times{firstTime, lastTime};
        for (const CallSeries* series : plot.series) {
            for (const auto& change : series->changes) {
                times.push_back(change.first);
            }
        }
        std::sort(times.begin(), times.end());
        // Two series that change at the same moment, or a change at the trace's first or last
        // time, would give a time twice; the sort before this brings such duplicates together so
        // that unique can drop them.
        times.erase(std::unique(times.begin(), times.end()), times.end());
        const bool temperatures = plot.chart.unit == "°C";
        if (temperatures) {
            // Any series of the plot will do, since a temperature plot belongs to one participant
            // by its title. There is always a first one, because a plot is created in the same
            // statement that adds a series to it.
            const std::string participant = plot.series.front()->participant;
            AddTrips(plot.chart, participant, trips);
        }
        // The flag belongs to the caller and is shared by everything that writes into the same
        // list of charts. In a comparison the plots before this one may come from
        // WriteOverlayCharts or from the other run, so the position in this loop cannot decide the
        // comma.
        out << (any ? "," : "");
        any = true;
        plot.chart.title += suffix;  // of two runs compared, each run's plots of its calls are its own
        WriteSettings(out, plot.chart);
        out << ",\"times\":[";
        for (size_t i = 0; i < times.size(); ++i) {
            out << (i == 0 ? "" : ",") << times[i];
        }
        out << "],\"series\":[";
        size_t s = 0;
        for (const CallSeries* series : plot.series) {
            SeriesPlan planned;
            const bool reported = series->quantity == CallQuantity::ReportedTemperature;
            planned.label = series->quantity == CallQuantity::LowerThreshold   ? series->owner() + " lower threshold armed"
                         : series->quantity == CallQuantity::UpperThreshold ? series->owner() + " upper threshold armed"
                         : reported ? series->participant + " temperature reported (_DTI, _TPT)"
                         : series->quantity == CallQuantity::PowerLimit
                             ? series->owner() + " power limit " + std::to_string(series->index)
                             : series->owner();
            // An armed threshold, a limit or a state stays in force until the next change and is
            // drawn as steps. A reported temperature is a reading of one moment, and it is marked
            // below to be drawn as points.
            planned.steps = !reported;
            // The suffix is empty for a single trace. In a comparison the base must be taken
            // before the suffix is added, since it is the name both runs have in common.
            if (!suffix.empty()) {
                planned.run = run;
                planned.base = planned.label;
                planned.label += suffix;
            }
            WriteSeriesStart(out, planned, s++);
            if (reported) {
                out << ",\"points\":true";
            }
            // Each time's value: the last change at or before it (a reported temperature only at
            // its own time).
            std::vector<std::optional<int64_t>> values(times.size());
            // This position moves only forward through the changes, which therefore must be in
            // order of time. With changes A at 2000 and B at 5000, the times 0, 2000, 5000 and
            // 9000 get none, A, B, B; a reported temperature gets none, A, B, none. Of several
            // changes at the same time, the last one counts.
            size_t next = 0;
            std::optional<int64_t> current;
            for (size_t i = 0; i < times.size(); ++i) {
                bool changed = false;
                while (next < series->changes.size() && series->changes[next].first <= times[i]) {
                    current = series->changes[next].second;
                    changed = true;
                    ++next;
                }
                values[i] = reported && !changed ? std::nullopt : current;
            }
            // Cuts the empty values off both ends, since WriteValues can say where a series
            // starts. The reported temperature of none, A, B, none becomes a start of 1 with A and
            // B. Gaps between two values stay as nulls.
            size_t first = 0;
            while (first < values.size() && !values[first]) {
                ++first;
            }
            size_t end = values.size();
            // The test against first stops this loop for a series without any value: both ends
            // then meet at the size and the list written is empty, with a start of 0.
            while (end > first && !values[end - 1]) {
                --end;
            }
            WriteValues(out, first == values.size() ? 0 : first,
                        std::vector<std::optional<int64_t>>(values.begin() + static_cast<std::ptrdiff_t>(first),
                                                            values.begin() + static_cast<std::ptrdiff_t>(end)));
        }
        // For a temperature plot these are the trip points added above; for the other plots the
        // list is empty. The count s goes on from the call series, so the comma before the first
        // trip point is right.
        for (const SeriesPlan& trip : plot.chart.series) {
            WriteSeriesStart(out, trip, s++);
            out << ",\"constant\":" << trip.constant << ",\"trip\":" << JsonText(trip.trip) << '}';
        }
        out << "]}";
    }
}

// Builds the tables for people to read. Texts that come from the trace pass through HtmlText, and
// a cell with nothing to tell shows a dash, so that an empty cell is not mistaken for a failure to
// draw the page.
std::string SummaryHtml(const Summary& summary) {
    std::ostringstream out;
    out << "<table class=\"summary\"><tr><th>participant</th><th>peak</th><th>trip points</th><th>time at or above "
           "_PSV</th><th>deepest throttling</th></tr>\n";
    for (const ParticipantSummary& s : summary.participants) {
        const std::string trips = TripPointsText(s.trips, " °C");
        const std::string throttling = ThrottlingText(s);
        out << "<tr><td>" << HtmlText(s.participant) << "</td><td>" << HtmlText(PeakText(s)) << "</td><td>"
            << HtmlText(trips.empty() ? "-" : trips) << "</td><td>"
            << (s.abovePassive ? DurationText(*s.abovePassive) : "-") << "</td><td>" << HtmlText(throttling)
            << "</td></tr>\n";
    }
    out << "</table>\n";
    if (!summary.fans.empty()) {
        out << "<table class=\"summary\"><tr><th>fan</th><th>time at each level or speed</th></tr>\n";
        for (const FanSummary& fan : summary.fans) {
            std::string line;
            for (const auto& [value, ms] : fan.timeAt) {
                // The stored number is either a level or a speed, and byLevel decides how it
                // reads: 2 becomes \"level 2\" and 40 becomes \"40 %\", each followed by the time
                // spent there.
                line += (line.empty() ? "" : ", ") +
                        (fan.byLevel ? "level " + std::to_string(value) : std::to_string(value) + " %") + ": " +
                        DurationText(ms);
            }
            out << "<tr><td>" << HtmlText(fan.fan) << "</td><td>" << HtmlText(line.empty() ? "-" : line)
                << "</td></tr>\n";
        }
        out << "</table>\n";
    }
    return out.str();
}

// The findings first: each with a link that moves every plot's cursor to its time.
std::string FindingsHtml(const std::vector<FindingMark>& findings) {
    std::ostringstream out;
    out << "<section id=\"findings\" data-count=\"" << findings.size() << "\">\n";
    if (findings.empty()) {
        out << "<p class=\"clean\">Findings: none in this trace (no trip point reached went unanswered, every listed "
               "policy loaded, the trip points and the firmware's tables are consistent, as far as the trace "
               "tells).</p>\n";
    } else {
        out << "<h2>Findings (" << findings.size() << ")</h2>\n<ul>\n";
        for (const FindingMark& finding : findings) {
            // The time is written twice as a plain number, in the link's target and in data-t,
            // because the text shown is formatted by DurationText and could not be read back as a
            // number.
            out << "<li><a class=\"at\" href=\"#t" << finding.t << "\" data-t=\"" << finding.t << "\">"
                << DurationText(finding.t) << "</a> <b>" << HtmlText(finding.finding) << "</b> "
                << HtmlText(finding.text) << "</li>\n";
        }
        out << "</ul>\n";
    }
    out << "</section>\n";
    return out.str();
}

// Where the trace came from: its format, the digest of its scenario and the program that ran it.
std::string ProvenanceHtml(const Report::Provenance& provenance) {
    // The version is always told. With neither a scenario nor a program known, the sentence says
    // that the trace has no format line; with one of the two known, only that part is added.
    std::string out = "<p class=\"provenance\" id=\"provenance\">Trace format " + std::to_string(provenance.format);
    if (provenance.scenario.empty() && provenance.plyra.empty()) {
        return out + " (the trace has no format line: it names neither its scenario nor the program that wrote "
                     "it).</p>\n";
    }
    if (!provenance.scenario.empty()) {
        out += ", of the scenario <code>" + HtmlText(provenance.scenario) + "</code>";
    }
    if (!provenance.plyra.empty()) {
        out += ", written by plyra " + HtmlText(provenance.plyra);
    }
    return out + ".</p>\n";
}

// The page's colours for the lanes and the marks (report.js draws with the same).
constexpr const char* kLegend =
    "<div class=\"marks\">In the lanes: <span><i class=\"span\"></i>the policy engaged (hover for what it "
    "held)</span><span><i style=\"background:#1f77b4\"></i>a control set</span><span><i "
    "style=\"background:#9aa4b2\"></i>thresholds armed, information told</span><span><i "
    "style=\"background:#ff7f0e\"></i>a participant reports</span><span><i style=\"background:#d62728\"></i>a named "
    "event signalled (also dashed across every plot), a finding</span></div>\n";

}  // namespace

// Without csv no CsvRows are made: add then skips them, and writeCsv throws. The choice has to be
// made here, before the first line is read, because the samples are not kept in full anywhere else
// in the report.
Report::Report(bool csv)
    : csv_(csv ? std::make_unique<CsvRows>() : nullptr), activity_(trips_, csv) {}

// Defaulted here, where CsvRows is a complete type, as the unique_ptr that owns the rows needs it
// to be when it deletes them.
Report::~Report() = default;

// Adds up one sample's power per participant and stores the sums as columns of a second set of
// points, numbered in the order the participants were first seen.
void Report::packagePower(uint64_t time, const std::vector<SampleCell>& cells) {
    const std::vector<Column>& columns = samples_.columns();
    packageCells_.clear();
    // Ordered by the participant's position on purpose: PlotPoints::add expects its cells sorted
    // by column, and the loop that fills packageCells_ takes them straight from this map.
    std::map<size_t, int64_t> sums;
    for (const SampleCell& cell : cells) {
        const Column& column = columns[cell.column];
        if (column.quantity != Quantity::Power) {
            continue;
        }
        // A participant keeps the number it gets at its first power reading for the rest of the
        // trace. With CPU seen first and GPU second, CPU is column 0 of the package points and GPU
        // column 1, also in a later sample that reads GPU alone.
        const auto [owner, added] = packageOwner_.emplace(column.participant, packageOwners_.size());
        if (added) {
            packageOwners_.push_back(column.participant);
        }
        int64_t& sum = sums[owner->second];
        // Saturated, for any values a trace holds.
        if (__builtin_add_overflow(sum, cell.value, &sum)) {
            // An addition can overflow only when both numbers have the same sign, so the sign of
            // the value just added tells which limit was passed. The built-in leaves the wrapped
            // result in sum, which this replaces.
            sum = cell.value > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
        }
    }
    for (const auto& [owner, sum] : sums) {
        packageCells_.push_back({owner, sum});
    }
    // Called even when the sample had no power reading and the cells are empty. Leaving such a
    // sample out would shift the package's points against the samples' points, and the two share
    // their times and runs when they are drawn.
    packagePoints_.add(time, packageCells_);
}

// Notes which temperature columns of a participant have ever read differently. Charts later asks
// for the result through apart, to draw domains that read alike as one series.
void Report::sameReadings(const std::vector<SampleCell>& cells) {
    const std::vector<Column>& columns = samples_.columns();
    // This sample's temperatures, per participant.
    std::map<std::string, std::map<size_t, int64_t>> readings;
    for (const SampleCell& cell : cells) {
        const Column& column = columns[cell.column];
        if (column.quantity != Quantity::Temperature) {
            continue;
        }
        // True the first time a column is seen, so a column enters the list once. The row stored
        // is the count of samples before this one, since add raises the count after this call;
        // columns that begin in the same sample therefore get the same row.
        if (firstRow_.emplace(cell.column, sampleRows_).second) {
            std::vector<size_t>& compared = temperatureColumns_[column.participant];
            // The comparison below takes every pair of the list at every sample, so its cost grows
            // with the square of the list's length. The limit keeps a participant with very many
            // domains from slowing down the reading.
            if (compared.size() < kComparedDomains) {
                compared.push_back(cell.column);
            }
        }
        readings[column.participant][cell.column] = cell.value;
    }
    // Two columns read apart when they came first in different samples, or one sample gave them
    // different values (or gave one and not the other). A participant this sample does not name
    // keeps its columns as they were; of each participant only the first kComparedDomains
    // temperature columns are compared, the others are drawn each on its own.
    for (const auto& [participant, values] : readings) {
        const std::vector<size_t>& compared = temperatureColumns_[participant];
        for (size_t i = 0; i < compared.size(); ++i) {
            for (size_t j = i + 1; j < compared.size(); ++j) {
                const size_t a = compared[i];
                const size_t b = compared[j];
                const auto va = values.find(a);
                const auto vb = values.find(b);
                // Three cases make a pair differ. Columns 2 and 5 that both read 3000 stay
                // together; a sample with 3010 and 3000 parts them, and so does one with a value
                // for column 2 alone. If neither has a value, nothing is learned. The rows are
                // found for every compared column, since it was listed when its row was stored.
                const bool differ = firstRow_.at(a) != firstRow_.at(b) || (va == values.end()) != (vb == values.end()) ||
                                    (va != values.end() && va->second != vb->second);
                if (differ) {
                    // Stored with the smaller column first, as apart looks it up. A pair is not
                    // removed again: one differing sample is enough to draw the two separately for
                    // the whole trace.
                    apart_.emplace(std::min(a, b), std::max(a, b));
                }
            }
        }
    }
}

void Report::add(const Json& line, size_t number) {
    uint64_t time = 0;
    // True for a line that is a sample; its time and cells are then filled in and passed to
    // everything that accumulates samples. The cells are a member reused from line to line, so
    // whatever needs them later has to take what it needs during these calls.
    if (samples_.read(line, number, time, cells_)) {
        summary_.add(samples_.columns(), time, cells_);
        points_.add(time, cells_);
        packagePower(time, cells_);
        sameReadings(cells_);
        ++sampleRows_;
        if (csv_) {
            csv_->add(time, cells_);
        }
        activity_.sample(time, samples_.columns(), cells_);
        return;
    }
    if (line["kind"] == "format") {
        provenance_.format = line["version"].get<uint64_t>();
        // A missing scenario or program becomes an empty text, which ProvenanceHtml reads as not
        // named.
        provenance_.scenario = line.value("scenario", std::string());
        provenance_.plyra = line.value("plyra", std::string());
        return;
    }
    // The trip points are read before the activity handles the same line, as activity_ was built
    // with trips_.
    trips_.read(line);
    activity_.add(line);
}

// Joins two sources: the summary of the samples, and the highest temperatures the activity
// collected from the other lines. It is worked out anew at each call, so it is meant to be taken
// after the whole trace is read.
Summary Report::summary() const {
    Summary summary = summary_.summary(samples_.columns(), trips());
    const auto& highest = activity_.highest();
    for (ParticipantSummary& s : summary.participants) {
        if (const auto found = highest.find(s.participant); found != highest.end()) {
            s.highest = found->second;
        }
    }
    // The participants the samples do not show, as the summary line tells them.
    for (const auto& entry : highest) {
        const std::string& participant = entry.first;
        const int64_t value = entry.second;
        if (std::none_of(summary.participants.begin(), summary.participants.end(),
                         [&](const ParticipantSummary& s) { return s.participant == participant; })) {
            ParticipantSummary s;
            s.participant = participant;
            s.highest = value;
            // Such a participant has no sample columns, but its trip points may still be known
            // from the trace. If they are not, the name set after this loop keeps the entry from
            // having trips without a participant.
            for (const ParticipantTrips& t : trips()) {
                if (t.participant == participant) {
                    s.trips = t;
                }
            }
            s.trips.participant = participant;
            summary.participants.push_back(std::move(s));
        }
    }
    return summary;
}

// Answers true whenever the two were not compared: when a's participant has no temperature column,
// when b belongs to another participant, or when one of them lies beyond the first
// kComparedDomains. Being drawn separately is the fallback, so a merged series always rests on an
// actual comparison.
bool Report::apart(size_t a, size_t b) const {
    const auto found = temperatureColumns_.find(samples_.columns()[a].participant);
    if (found == temperatureColumns_.end()) {
        return true;
    }
    const auto in = [&](size_t c) { return std::find(found->second.begin(), found->second.end(), c) != found->second.end(); };
    return !in(a) || !in(b) || apart_.count({std::min(a, b), std::max(a, b)}) != 0;
}

namespace {

// A run the page draws: one, or two compared (their label then names each series, lane and
// event; the second's series are dashed).
struct PageRun {
    // Not owned: the caller keeps the report alive while the page is written. It is not const
    // because WritePage finishes the report's activity.
    Report* report;
    std::string label;
};

std::vector<ChartPlan> SampleCharts(const Report& report) {
    return Charts(report.columns(), report.trips(), report.packageOwners(),
                  [&](size_t a, size_t b) { return report.apart(a, b); });
}

// Two runs' sample plots on the same axes: the times of both; each series of a run holds its values
// at its own times and nothing at the other's (drawn across them). The plots with the same title
// are one; a plot only one run has is drawn with its series alone.
void WriteOverlayCharts(std::ostream& out, const std::vector<PageRun>& runs, const std::vector<uint64_t>& times,
                        bool& any, std::vector<std::string>& onlyIn) {
    // One run's plans together with the runs and times of its points, fetched once and used for
    // each series. The pointer refers to an element of the runs passed in, and its distance from
    // the first element later gives the run's number.
    struct Drawn {
        const PageRun* run;
        std::vector<ChartPlan> charts;
        std::vector<size_t> runPoints;
        std::vector<uint64_t> times;
    };
    std::vector<Drawn> drawn;
    std::vector<std::string> titles;
    for (const PageRun& run : runs) {
        // A run without samples has no plots here; WritePage draws what its calls set instead,
        // after the shared plots.
        if (run.report->samples() == 0) {
            continue;
        }
        drawn.push_back({&run, SampleCharts(*run.report), run.report->points().runPoints(), run.report->points().times()});
        for (const ChartPlan& chart : drawn.back().charts) {
            // Titles are kept in the order first met: those of the first run, then those that only
            // the second has. The title is the key that joins the runs' plots, so it must not
            // contain anything that varies between runs of the same platform.
            if (std::find(titles.begin(), titles.end(), chart.title) == titles.end()) {
                titles.push_back(chart.title);
            }
        }
    }
    std::vector<std::optional<int64_t>> values;
    std::vector<std::optional<int64_t>> merged;
    for (const std::string& title : titles) {
        const ChartPlan* settings = nullptr;
        std::vector<std::pair<const Drawn*, const ChartPlan*>> parts;
        for (const Drawn& d : drawn) {
            for (const ChartPlan& chart : d.charts) {
                if (chart.title == title) {
                    parts.emplace_back(&d, &chart);
                    // The first run that has the plot gives its title, axis, units and decimals;
                    // the range alone is taken from both below.
                    settings = settings ? settings : &chart;
                }
            }
        }
        // Also the case when the other run has no samples at all, so every sample plot is then
        // named as belonging to one run.
        if (parts.size() == 1 && runs.size() == 2) {
            onlyIn.push_back(title + " (only " + parts.front().first->run->label + ")");
        }
        ChartPlan chart = *settings;
        for (const auto& [d, part] : parts) {
            if (part->range && chart.range) {
                // The range must hold both runs on one axis: 0 to 4 in one and 0 to 7 in the other
                // gives 0 to 7. If either has no range, the settings' own is left as it is.
                chart.range = std::pair{std::min(chart.range->first, part->range->first),
                                        std::max(chart.range->second, part->range->second)};
            }
        }
        out << (any ? "," : "");
        any = true;
        WriteSettings(out, chart);
        out << ",\"series\":[";
        size_t s = 0;
        std::vector<std::pair<std::string, uint32_t>> tripsDrawn;
        for (const auto& [d, part] : parts) {
            // The run's position in runs, 0 or 1. It works as a pointer difference because d->run
            // points into that same vector and not at a copy.
            const int run = static_cast<int>(d->run - runs.data());
            for (const SeriesPlan& series : part->series) {
                SeriesPlan labelled = series;
                labelled.run = run;
                labelled.base = series.label;
                if (!series.column) {
                    // A trip point both runs have at the same value is drawn once.
                    if (std::find(tripsDrawn.begin(), tripsDrawn.end(), std::pair{series.trip, series.constant}) !=
                        tripsDrawn.end()) {
                        continue;
                    }
                    // Remembered by name and raw value. If both runs have a trip of the same name
                    // at the same value, the second is skipped without raising s; at another value
                    // it is drawn as well, with its run's name in the label.
                    tripsDrawn.emplace_back(series.trip, series.constant);
                    if (run != 0) {
                        labelled.label += " · " + d->run->label;
                    }
                    WriteSeriesStart(out, labelled, s++);
                    out << ",\"constant\":" << series.constant << ",\"trip\":" << JsonText(series.trip) << '}';
                    continue;
                }
                labelled.label += " · " + d->run->label;
                labelled.gaps = true;
                WriteSeriesStart(out, labelled, s++);
                size_t first = 0;
                (series.package ? d->run->report->packagePoints() : d->run->report->points())
                    .series(*series.column, d->runPoints, first, values);
                // Spreads the run's points over the times of both runs. With this run at 0, 100
                // and 200 and the other at 50 and 100, the common times are 0, 50, 100 and 200, so
                // the values land at positions 0, 2 and 3, and position 1 stays empty.
                merged.assign(times.size(), std::nullopt);
                std::optional<size_t> from;
                size_t to = 0;
                for (size_t i = 0; i < values.size() && first + i < d->times.size(); ++i) {
                    if (!values[i]) {
                        continue;
                    }
                    // The search always lands on the exact time, because WritePage made the common
                    // times from these same points. Times that were not sorted, or that lacked
                    // some of the run's own, would put values at the wrong place. If two points
                    // have the same time, the later value stays.
                    const auto at = std::lower_bound(times.begin(), times.end(), d->times[first + i]);
                    const auto index = static_cast<size_t>(at - times.begin());
                    merged[index] = values[i];
                    from = from ? std::min(*from, index) : index;
                    to = std::max(to, index + 1);
                }
                // The positions from and to enclose the values found, with to one past the last. A
                // column without any value leaves both at 0 and writes an empty list.
                const size_t start = from.value_or(0);
                WriteValues(out, start,
                            std::vector<std::optional<int64_t>>(merged.begin() + static_cast<std::ptrdiff_t>(start),
                                                                merged.begin() + static_cast<std::ptrdiff_t>(from ? to : 0)));
            }
        }
        out << "]}";
    }
}

// Writes the page from top to bottom: the lead and the findings or the comparison, the places the
// script fills, and then the data and the scripts. It returns false if the rows of events could
// not be copied or the stream failed.
bool WritePage(std::ostream& html, const std::vector<PageRun>& runs) {
    const bool comparing = runs.size() == 2;
    for (const PageRun& run : runs) {
        // Done for every run before anything is asked of an activity, so that the times, lanes,
        // spans and findings below are read from a finished one.
        run.report->activity().finish();
    }
    Report& first = *runs.front().report;
    html << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Plyra report</title>\n<style>\n"
         << InlineInElement(assets::UplotStyle(), "style") << "\n" << InlineInElement(assets::ReportStyle(), "style") << "</style>\n</head>\n<body>\n";
    html << "<h1>Plyra report" << (comparing ? ": two runs compared" : "") << "</h1>\n";
    uint64_t start = first.activity().firstTime();
    uint64_t end = first.activity().lastTime();
    std::vector<std::string> lanes;
    for (const PageRun& run : runs) {
        Report& report = *run.report;
        const Activity& activity = report.activity();
        // The page has one time axis, so in a comparison it runs from the earlier start to the
        // later end of the two.
        start = std::min(start, activity.firstTime());
        end = std::max(end, activity.lastTime());
        const Summary summary = report.summary();
        std::string policies;
        for (const std::string& lane : activity.lanes()) {
            // These four lanes are the report's own and not policies, so the sentence about
            // policies leaves them out, while the list of lanes keeps them.
            if (lane != "Participants" && lane != "Platform" && lane != "Findings" && lane != "Manager") {
                policies += (policies.empty() ? "" : ", ") + lane;
            }
            // The spans below build their lane's name from the same parts. The two must stay
            // alike, or a span would name a lane that is not in the list.
            lanes.push_back(comparing ? lane + " · " + run.label : lane);
        }
        html << "<p class=\"lead\">";
        if (comparing) {
            html << "<b>" << (&run == &runs.front() ? "A" : "B") << ": " << HtmlText(run.label) << "</b>"
                 << (&run == &runs.front() ? " (solid lines)" : " (dashed lines)") << ". ";
        }
        if (report.samples() == 0) {
            html << "The trace has no samples (only a scenario's <code>run</code> step samples the platform): the plots "
                    "show what its calls set, from " << DurationText(activity.firstTime()) << " to "
                 << DurationText(activity.lastTime()) << ". ";
        } else {
            html << report.samples() << " samples from " << DurationText(summary.startMs) << " to "
                 << DurationText(summary.endMs) << " of platform time. ";
        }
        html << activity.rows() << " events of the manager"
             << (policies.empty() ? std::string(".") : "; the policies: " + HtmlText(policies) + ".") << "</p>\n";
        html << ProvenanceHtml(report.provenance());
        // Above 1 the points are no longer the samples themselves, and the reader is told so,
        // since a time in a plot may then be a run's edge and not the moment of the peak.
        if (report.points().samplesPerRun() > 1) {
            html << "<p class=\"lead\">The plots draw the samples in runs of " << report.points().samplesPerRun()
                 << ", each run as two points at the times of its first and its last sample: every series' lowest and "
                    "highest value in the run, in the order they came (" << report.points().times().size()
                 << " points per series). The summary and the CSV take every sample.</p>\n";
        }
    }
    if (comparing) {
        Report& second = *runs.back().report;
        // Two traces that both lack a scenario compare as equal and get no sentence here; if one
        // alone lacks it, the text says that the scenarios are not both named.
        if (first.provenance().scenario != second.provenance().scenario) {
            html << "<p class=\"lead\">The two traces are of "
                 << (first.provenance().scenario.empty() || second.provenance().scenario.empty()
                         ? "scenarios that are not both named (a trace without a format line)"
                         : "different scenario files")
                 << ".</p>\n";
        }
        const std::vector<ComparedRow> rows =
            CompareRuns(first.summary(), second.summary(), first.activity().findings(), second.activity().findings());
        html << ComparisonHtml(rows, runs.front().label, runs.back().label, first.activity().findings(),
                               second.activity().findings());
    } else {
        html << FindingsHtml(first.activity().findings());
        html << SummaryHtml(first.summary());
    }
    html << "<div id=\"zoom\" class=\"zoom\">Drag across any plot to zoom every plot; <button type=\"button\" "
            "id=\"reset\" disabled>Show the whole run</button> <span id=\"shown\"></span></div>\n";
    html << "<h2>What each policy did</h2>\n" << kLegend << "<div id=\"lanes\"></div>\n";
    // Of two runs, the plots only one has are named before them (their series are those of one run).
    std::ostringstream charts;
    std::vector<std::string> onlyIn;
    // The common time axis of the sample plots: the union of both runs in a comparison, a single
    // trace's own times otherwise. It stays empty when no run has samples, as the plots of calls
    // carry their own times.
    std::vector<uint64_t> times;
    if (comparing) {
        for (const PageRun& run : runs) {
            if (run.report->samples() != 0) {
                const std::vector<uint64_t> own = run.report->points().times();
                times.insert(times.end(), own.begin(), own.end());
            }
        }
        // WriteOverlayCharts looks up each point's time by binary search, so the union has to be
        // sorted, and a time both runs have must appear once for their values to share a position.
        std::sort(times.begin(), times.end());
        times.erase(std::unique(times.begin(), times.end()), times.end());
        bool any = false;
        WriteOverlayCharts(charts, runs, times, any, onlyIn);
        for (const PageRun& run : runs) {
            if (run.report->samples() == 0) {
                WriteCallCharts(charts, run.report->activity().callSeries(), run.report->trips(),
                                run.report->activity().firstTime(), run.report->activity().lastTime(), any,
                                " · " + run.label, static_cast<int>(&run - runs.data()));
            }
        }
    } else if (first.samples() > 0) {
        times = first.points().times();
        const std::vector<size_t> runPoints = first.points().runPoints();
        const std::vector<ChartPlan> plans = SampleCharts(first);
        for (size_t c = 0; c < plans.size(); ++c) {
            charts << (c == 0 ? "" : ",");
            // The run points are worked out once and passed to all the plots, since they are the
            // same for every series of the trace.
            WriteChart(charts, plans[c], first.points(), first.packagePoints(), runPoints);
        }
    } else {
        bool any = false;
        WriteCallCharts(charts, first.activity().callSeries(), first.trips(), first.activity().firstTime(),
                        first.activity().lastTime(), any, "", 0);
    }
    if (!onlyIn.empty()) {
        std::string list;
        for (const std::string& title : onlyIn) {
            list += (list.empty() ? "" : "; ") + title;
        }
        html << "<p class=\"lead\" id=\"not-shared\">Plots of one run only: " << HtmlText(list) << ".</p>\n";
    }
    html << "<div id=\"charts\"></div>\n";
    size_t events = 0;
    for (const PageRun& run : runs) {
        events += run.report->activity().rows();
    }
    html << "<h2>Events of the manager (" << events << ")</h2>\n"
            "<div class=\"filters\"><label>policy <select id=\"filter-lane\"></select></label> <label>participant "
            "<select id=\"filter-participant\"></select></label> <label>routine <select id=\"filter-routine\">"
            "</select></label> <span id=\"filter-count\"></span></div>\n"
            "<div class=\"events\"><table id=\"events\"><thead><tr><th>time</th><th>policy</th><th>participant</th>"
            "<th>routine</th><th>what</th></tr></thead><tbody></tbody></table></div>\n";
    html << "<script>\n/*\n" << InlineInElement(assets::UplotLicense(), "script") << "*/\n"
         << InlineInElement(assets::UplotScript(), "script") << "\n</script>\n";

    // The data is set before the report's own script, which is put last: scripts in a page run in
    // their order, so both the plotting library and this object exist by then. The object is
    // streamed piece by piece, with commas written by hand, and is not built in memory as one
    // value.
    html << "<script>\nwindow.PLYRA_REPORT = {\"start\":" << start << ",\"end\":" << end << ",\"times\":[";
    for (size_t i = 0; i < times.size(); ++i) {
        html << (i == 0 ? "" : ",") << times[i];
    }
    html << "],\"charts\":[" << charts.str();
    html << "],\"lanes\":[";
    for (size_t l = 0; l < lanes.size(); ++l) {
        html << (l == 0 ? "" : ",") << JsonText(lanes[l]);
    }
    html << "],\"spans\":[";
    bool anySpan = false;
    for (const PageRun& run : runs) {
        for (const Span& span : run.report->activity().spans()) {
            html << (anySpan ? "," : "")
                 << PageJson(Json{{"lane", comparing ? span.lane + " · " + run.label : span.lane},
                                  {"from", span.from},
                                  {"to", span.to},
                                  {"text", span.text}});
            anySpan = true;
        }
    }
    // A comparison leaves the common list of events empty and gives each run its own list with its
    // label. A single trace has the common list and no runs at all.
    if (comparing) {
        html << "],\"events\":[],\"runs\":[";
        for (const PageRun& run : runs) {
            html << (&run == &runs.front() ? "" : ",") << "{\"label\":" << JsonText(run.label) << ",\"events\":[";
            // The rows are copied straight into the page. When that fails the page is given up
            // half written, and the false reaches RunReport through WriteOutput.
            if (!run.report->activity().copyRows(html)) {
                return false;
            }
            html << "]}";
        }
        html << "]};\n</script>\n";
    } else {
        html << "],\"events\":[";
        if (!first.activity().copyRows(html)) {
            return false;
        }
        html << "]};\n</script>\n";
    }
    html << "<script>\n" << InlineInElement(assets::ReportScript(), "script") << "</script>\n</body>\n</html>\n";
    // A stream that failed once stays failed, so this one test at the end covers the writes before
    // it.
    return static_cast<bool>(html);
}

}  // namespace

// The label stays empty, as labels are used only when two runs are compared.
bool Report::writeHtml(std::ostream& html) { return WritePage(html, {{this, ""}}); }

bool WriteComparisonHtml(std::ostream& out, Report& a, Report& b, const std::string& labelA, const std::string& labelB) {
    return WritePage(out, {{&a, labelA}, {&b, labelB}});
}

bool Report::writeCsv(std::ostream& out) {
    if (!csv_) {
        // A logic_error, because asking for rows that were not kept is a mistake in the calling
        // code. RunReport handles only runtime_error when it writes, and it makes the report with
        // CSV whenever it is going to call this.
        throw std::logic_error("the report keeps no CSV");
    }
    return csv_->write(out, samples_.columns());
}

bool Report::writeEventsCsv(std::ostream& out) { return activity_.copyCsv(out); }

// Returns the number of a last line that was cut short, or 0 if there was none. Any other trouble
// with the trace leaves this function as an exception, with the lines before it already added to
// the report.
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
    // When both files exist, device and inode decide, which also finds one file behind two names,
    // such as a symbolic or a hard link.
    if (::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0) {
        return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    }
    std::error_code error;
    const auto normal = [&](const std::string& path) {
        // An output often does not exist yet, so its path is compared in normal form:
        // \"out/../report.html\" equals \"report.html\" if both are taken from the current folder.
        // The weak form resolves the part of the path that exists, and errors go to the variable
        // instead of being thrown.
        return std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error).lexically_normal();
    };
    return normal(a) == normal(b);
}

bool WriteOutput(const std::string& file, const std::function<bool(std::ostream&)>& write) {
    // Cleared so that the caller can tell an error of this attempt from an old one: it adds a
    // reason to its message only if errno is set afterwards.
    errno = 0;
    if (file == "-") {
        const bool written = write(std::cout);
        // Flushed before the result is looked at, since text still in the buffer may fail to go
        // out even though the writer reported success.
        return static_cast<bool>(std::cout.flush()) && written;
    }
    // Opening empties an existing file at once, which is why RunReport compares the outputs with
    // the traces before it gets here.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) {
        return false;
    }
    const bool written = write(out);
    // Closed explicitly because the last buffered part is written then. A full disk may show only
    // at this point, and the destructor would not report it.
    out.close();
    return written && static_cast<bool>(out);
}

std::string OutputName(const std::string& file) {
    return file == "-" ? "standard output" : "\"" + TerminalText(file) + "\"";
}

// Puts the events beside the samples: \"out/run.csv\" gives \"out/run-events.csv\", and a name
// without an extension just gets the ending. Without a samples CSV, or with it on standard output,
// there is no name to start from and the result is empty, which means no events CSV.
std::string EventsCsvBeside(const std::string& csvFile) {
    if (csvFile.empty() || csvFile == "-") {
        return "";
    }
    const std::filesystem::path path(csvFile);
    const std::string stem = path.stem().string();
    const std::string extension = path.extension().string();
    return (path.parent_path() / (stem + "-events" + extension)).string();
}

namespace {

// Reads one trace into a report: 0, or the exit status after telling why it could not.
int ReadInto(const std::string& traceFile, Report& report, std::ostream& diagnostics) {
    const std::string trace = traceFile == "-" ? "standard input" : TerminalText(traceFile);
    errno = 0;
    std::ifstream file;
    if (traceFile != "-") {
        struct stat status {};
        // Asked separately because opening a folder for reading can succeed on Linux and fail at
        // the first read, which would look like an empty or broken trace.
        const bool folder = ::stat(traceFile.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
        file.open(traceFile, std::ios::binary);
        if (!file || folder) {
            diagnostics << "plyra: cannot read \"" << trace << "\": "
                        << (folder ? "it is a folder" : errno != 0 ? std::strerror(errno) : "open failed") << '\n';
            return 2;
        }
    }
    std::istream& in = traceFile == "-" ? std::cin : file;
    try {
        // A last line that was cut short is worth a warning and no more: the status stays 0 and
        // the report is made from the lines before it.
        if (const size_t cut = ReadTrace(in, report)) {
            diagnostics << "plyra: warning: " << trace << ": trace line " << cut
                        << " is cut short (no newline and not JSON: the run was stopped while writing it); "
                           "the report ends with the line before it\n";
        }
    } catch (const TraceError& error) {
        diagnostics << "plyra: " << trace << ": " << TerminalText(error.what()) << '\n';
        // Status 2 tells that the trace itself is at fault, as for a file that cannot be opened. A
        // failing temporary file gets the status for output that could not be written, although
        // nothing has been written to an output yet.
        return 2;
    } catch (const std::runtime_error& error) {
        // A temporary file that could not be created or written.
        diagnostics << "plyra: " << TerminalText(error.what()) << '\n';
        return kOutputNotWritten;
    }
    return 0;
}

}  // namespace

// Works in three stages: check the options and the names, read every trace, write the outputs. A
// mistake in the options or a bad second trace therefore ends the run before any output file is
// opened and emptied.
int RunReport(const ReportOptions& options, std::ostream& diagnostics) {
    const std::vector<std::string>& traces = options.traces;
    if (traces.empty() || traces.size() > 2) {
        diagnostics << "plyra: report takes one trace, or two to compare; it was given " << traces.size() << '\n';
        return 2;
    }
    if (traces.size() == 1 && !options.labels.empty()) {
        diagnostics << "plyra: --label names the runs of two traces compared; this report is of one trace\n";
        return 2;
    }
    // Fewer labels than traces are accepted; the remaining runs are named after their files
    // further down.
    if (options.labels.size() > traces.size()) {
        diagnostics << "plyra: " << options.labels.size() << " labels for " << traces.size()
                    << (traces.size() == 1 ? " trace" : " traces") << ": --label names each trace, in their order\n";
        return 2;
    }
    const bool comparing = traces.size() == 2;
    if (comparing && (!options.csvFile.empty() || !options.eventsCsvFile.empty())) {
        diagnostics << "plyra: --csv and --events-csv take the samples and events of one trace: run plyra report "
                       "on each trace for its CSV\n";
        return 2;
    }
    if (comparing && traces[0] == "-" && traces[1] == "-") {
        diagnostics << "plyra: both traces are standard input (-): name a file for one of them\n";
        return 2;
    }
    // A name given for the events wins; otherwise it is derived from the samples CSV. It may also
    // be given without a samples CSV, and then the events alone are written beside the page.
    const std::string eventsCsv = !options.eventsCsvFile.empty() ? options.eventsCsvFile : EventsCsvBeside(options.csvFile);
    struct Output {
        std::string file;
        const char* what;
    };
    std::vector<Output> outputs{{options.htmlFile, "the HTML report"}};
    if (!options.csvFile.empty()) {
        outputs.push_back({options.csvFile, "the samples CSV"});
    }
    if (!eventsCsv.empty()) {
        outputs.push_back({eventsCsv, "the events CSV"});
    }
    // One output at most on standard output: two would be mixed in one stream.
    const auto onStandardOutput = std::count_if(outputs.begin(), outputs.end(), [](const Output& o) { return o.file == "-"; });
    if (onStandardOutput > 1) {
        std::string named;
        for (const Output& o : outputs) {
            if (o.file == "-") {
                named += (named.empty() ? "" : " and ") + std::string(o.what);
            }
        }
        diagnostics << "plyra: " << named << " cannot both go to standard output (-): name a file for all but one\n";
        return 2;
    }
    // An output that is a trace or another output would destroy what is still to be read or
    // written: refused before anything is opened.
    for (size_t o = 0; o < outputs.size(); ++o) {
        if (outputs[o].file == "-") {
            continue;
        }
        for (const std::string& trace : traces) {
            if (trace != "-" && SamePath(outputs[o].file, trace)) {
                diagnostics << "plyra: the output \"" << TerminalText(outputs[o].file) << "\" is the trace \""
                            << TerminalText(trace) << "\": choose another file\n";
                return 2;
            }
        }
        // Looking only at earlier outputs tests each pair once. The derived name is covered too:
        // with the samples in run.csv, an HTML file named run-events.csv is refused, because the
        // events would overwrite it.
        for (size_t other = 0; other < o; ++other) {
            if (outputs[other].file != "-" && SamePath(outputs[o].file, outputs[other].file)) {
                diagnostics << "plyra: the output \"" << TerminalText(outputs[o].file) << "\" is " << outputs[other].what
                            << " \"" << TerminalText(outputs[other].file) << "\": choose another file\n";
                return 2;
            }
        }
    }
    std::vector<std::unique_ptr<Report>> reports;
    for (const std::string& trace : traces) {
        try {
            // The rows for CSV are kept if either CSV is wanted, which cannot be the case in a
            // comparison. The constructor stands inside the try because it can throw too, before
            // any line is read.
            reports.push_back(std::make_unique<Report>(!options.csvFile.empty() || !eventsCsv.empty()));
        } catch (const std::runtime_error& error) {
            diagnostics << "plyra: " << TerminalText(error.what()) << '\n';
            return kOutputNotWritten;
        }
        if (const int status = ReadInto(trace, *reports.back(), diagnostics); status != 0) {
            return status;
        }
    }
    // Writes one output and prints the reason if that fails, so its callers have only the exit
    // status left to return. WriteOutput clears errno at its start, and a runtime_error from the
    // writer brings its own text instead.
    const auto written = [&](const std::string& file, const std::function<bool(std::ostream&)>& write) {
        try {
            if (WriteOutput(file, write)) {
                return true;
            }
            diagnostics << "plyra: cannot write " << OutputName(file)
                        << (errno != 0 ? ": " + std::string(std::strerror(errno)) : "") << '\n';
        } catch (const std::runtime_error& error) {
            diagnostics << "plyra: cannot write " << OutputName(file) << ": " << TerminalText(error.what()) << '\n';
        }
        return false;
    };
    if (comparing) {
        std::vector<std::string> labels = options.labels;
        for (size_t i = labels.size(); i < traces.size(); ++i) {
            labels.push_back(traces[i] == "-" ? "standard input" : std::filesystem::path(traces[i]).filename().string());
        }
        // Two traces in different folders often have the same file name: a/run.jsonl and
        // b/run.jsonl become \"run.jsonl (A)\" and \"run.jsonl (B)\". Lanes and series are told
        // apart by these labels, so equal ones would merge the two runs' names.
        if (labels[0] == labels[1]) {
            labels[0] += " (A)";
            labels[1] += " (B)";
        }
        return written(options.htmlFile,
                       [&](std::ostream& out) { return WriteComparisonHtml(out, *reports[0], *reports[1], labels[0], labels[1]); })
                   ? 0
                   : kOutputNotWritten;
    }
    Report& report = *reports.front();
    // The page comes first, then the samples, then the events. The first failure ends the run, and
    // the outputs finished before it stay in place.
    if (!written(options.htmlFile, [&](std::ostream& out) { return report.writeHtml(out); })) {
        return kOutputNotWritten;
    }
    if (!options.csvFile.empty() && !written(options.csvFile, [&](std::ostream& out) { return report.writeCsv(out); })) {
        return kOutputNotWritten;
    }
    if (!eventsCsv.empty() && !written(eventsCsv, [&](std::ostream& out) { return report.writeEventsCsv(out); })) {
        return kOutputNotWritten;
    }
    return 0;
}

// The form for one trace without labels. No name for the events is set, so a samples CSV that goes
// to a file brings an events CSV beside it.
int RunReport(const std::string& traceFile, const std::string& htmlFile, const std::string& csvFile,
              std::ostream& diagnostics) {
    ReportOptions options;
    options.traces = {traceFile};
    options.htmlFile = htmlFile;
    options.csvFile = csvFile;
    return RunReport(options, diagnostics);
}

}  // namespace plyra::tools
