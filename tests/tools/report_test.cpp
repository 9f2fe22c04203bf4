/*
 * Feeds short JSON traces through ReadTrace into a Report and checks what is made of them:
 * columns, trip points, the summary, the CSV, the HTML page and the thinned plot points. Many
 * tests start from the shared trace kTrace and append lines to it, so its times and line numbers
 * matter: it opens with an empty line, which counts, and an appended line is number 10.
 * Temperatures are tenths of a kelvin, told in degrees Celsius after taking off 2732. The last
 * tests run RunReport on real files and check its exit statuses, its messages and that the trace
 * stays untouched.
 */
#include "tools/report/report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tools/report/csv.h"
#include "tools/report/plot_points.h"
#include "tools/report/samples.h"
#include "tools/report/summary.h"
#include "tools/report/trace_reader.h"

namespace plyra::tools {
namespace {

// A report of a trace's text.
struct Read {
    // A TraceError from ReadTrace leaves the constructor, so a Read exists only for a trace that
    // could be read; ReadError relies on that. A last line that was cut short is no error: its
    // number is kept, and 0 means the trace was whole.
    explicit Read(const std::string& text) {
        std::istringstream in(text);
        cutShort = ReadTrace(in, report);
    }
    std::string html() {
        std::ostringstream out;
        EXPECT_TRUE(report.writeHtml(out));
        return out.str();
    }
    std::string csv() {
        std::ostringstream out;
        EXPECT_TRUE(report.writeCsv(out));
        return out.str();
    }
    Report report;
    size_t cutShort = 0;
};

// What reading the trace throws, or "" when it reads.
std::string ReadError(const std::string& text) {
    // Building the Read is the whole test: the object is dropped at once and only the message
    // matters. Other exception types are not caught, so they fail the calling test.
    try {
        Read read(text);
    } catch (const TraceError& error) {
        return error.what();
    }
    return "";
}

// The page's data: the script element that sets window.PLYRA_REPORT, up to its end.
std::string PageData(const std::string& html) {
    const size_t from = html.find("window.PLYRA_REPORT = ");
    // If the start is not found, from is npos and this search finds nothing either, so both
    // failures end in the empty text below. The piece stops before the closing tag, so a < found
    // in it can only come from the data.
    const size_t to = html.find("</script>", from);
    return from == std::string::npos || to == std::string::npos ? "" : html.substr(from, to - from);
}

// Three samples a second apart: the skin at 49.0, 51.0, 52.0 °C (a _PSV of 50.0 °C), the
// processor's power limit lowered in the second, a fan by levels.
const char* const kTrace = R"(
{"t":0,"kind":"call","participant":"skin","domain":null,"routine":"GetSpecificInfo","args":{"name":"_PSV","value":3232},"status":"STATUS_SUCCESS"}
{"t":0,"kind":"call","participant":"skin","domain":null,"routine":"GetSpecificInfo","args":{"name":"_AC","values":[3332,3282,4294967295,4294967295,4294967295,4294967295,4294967295,4294967295,4294967295,4294967295,0]},"status":"STATUS_SUCCESS"}
{"t":0,"kind":"call","participant":"skin","domain":null,"routine":"GetSpecificInfo","args":{"name":"_HOT","value":3582},"status":"STATUS_NOT_FOUND"}
{"t":0,"kind":"sample","nodes":{"skin":3222},"domains":[{"participant":"skin","domain":0,"temperature":3222},{"participant":"cpu","domain":0,"power_limits":[[0,28000]],"power":20000},{"participant":"fan","domain":0,"fan_level":3,"fan_speed":0}]}
{"t":1000,"kind":"notify","participant":"skin","event":"TempThresholdCrossed","data":0,"status":"STATUS_SUCCESS"}
{"t":1000,"kind":"sample","nodes":{"skin":3242},"domains":[{"participant":"skin","domain":0,"temperature":3242},{"participant":"cpu","domain":0,"power_limits":[[0,15000]],"power":15000},{"participant":"fan","domain":0,"fan_level":1,"fan_speed":67}]}

{"t":2000,"kind":"sample","nodes":{"skin":3252},"domains":[{"participant":"skin","domain":0,"temperature":3252},{"participant":"cpu","domain":0,"power_limits":[[0,15000]],"power":15000},{"participant":"fan","domain":0,"fan_level":1,"fan_speed":67}]}
)";

TEST(ReportSamples, OneColumnPerQuantityInTheOrderFirstSeen) {
    Read read(kTrace);
    std::vector<std::string> headers;
    for (const Column& column : read.report.columns()) {
        headers.push_back(column.header());
    }
    // Nodes come before domains, and domains in the order of the sample. Within a domain the order
    // is the report's own: the cpu's sample lists power_limits before power, yet the power column
    // comes first.
    EXPECT_EQ(headers, (std::vector<std::string>{"node skin (degC)", "skin[0] temperature (degC)", "cpu[0] power (mW)",
                                                 "cpu[0] power limit 0 (mW)", "fan[0] fan level", "fan[0] fan speed (%)"}));
    // The calls and the notification between the samples add no points; the times are those of the
    // samples.
    EXPECT_EQ(read.report.points().times(), (std::vector<uint64_t>{0, 1000, 2000}));
}

TEST(ReportSamples, TripPointsAreTheSuccessfulAnswersWithoutAbsentValues) {
    Read read(kTrace);
    const auto trips = read.report.trips();
    ASSERT_EQ(trips.size(), 1u);
    EXPECT_EQ(trips[0].participant, "skin");
    std::vector<std::string> names;
    for (const TripPoint& trip : trips[0].trips) {
        names.push_back(trip.name + "=" + std::to_string(trip.value));
    }
    // _HOT was answered with STATUS_NOT_FOUND and is not taken, though the line carries a value.
    // Of _AC, the entries of 4294967295 are absent, and the eleventh value, 0, is no trip point
    // since _AC0 to _AC9 are the first ten. The rest stands from the lowest temperature to the
    // highest, which puts _AC1 (3282) before _AC0 (3332).
    EXPECT_EQ(names, (std::vector<std::string>{"_PSV=3232", "_AC1=3282", "_AC0=3332"}));
}

TEST(ReportSummary, PeakTimeAbovePassiveDeepestThrottlingAndFanLevels) {
    Read read(kTrace);
    const Summary summary = read.report.summary();
    // Skin and cpu; the fan has neither a temperature nor a power limit and is told under fans.
    ASSERT_EQ(summary.participants.size(), 2u);
    const ParticipantSummary& skin = summary.participants[0];
    EXPECT_EQ(skin.participant, "skin");
    EXPECT_EQ(skin.peak, 3252);
    EXPECT_EQ(skin.peakAt, 2000u);
    EXPECT_EQ(skin.abovePassive, 1000u);  // the second sample stands for the second second
    const ParticipantSummary& cpu = summary.participants[1];
    ASSERT_EQ(cpu.powerLimits.size(), 1u);
    EXPECT_EQ(cpu.powerLimits[0].lowest, 15000);
    EXPECT_EQ(cpu.powerLimits[0].first, 28000);
    EXPECT_EQ(ThrottlingText(cpu), "power limit 0 15.0 W (of 28.0 W)");
    // The cpu has no _PSV, so the time above it is absent, not 0, which would claim that it stayed
    // below.
    EXPECT_FALSE(cpu.abovePassive.has_value());
    ASSERT_EQ(summary.fans.size(), 1u);
    EXPECT_TRUE(summary.fans[0].byLevel);
    // Ordered by level, not by time: level 3 holds from 0 to 1000 ms and level 1 from 1000 to
    // 2000. The samples also carry a fan_speed, but the level is what the fan is summed up by.
    EXPECT_EQ(summary.fans[0].timeAt, (std::vector<std::pair<int64_t, uint64_t>>{{1, 1000}, {3, 1000}}));
    std::ostringstream text;
    PrintSummary(summary, text);
    EXPECT_NE(text.str().find("skin        52.0 °C at 2.0 s"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("level 1 1.0 s, level 3 1.0 s"), std::string::npos) << text.str();
}

// A peak told with its highest between samples is longer than the column: the columns after it
// move right on every line, so that each still starts under its heading.
TEST(ReportSummary, ColumnsStayUnderTheirHeadingsWhateverACellsLength) {
    // Built by hand without a trace, to set the lengths of the cells directly. The first
    // participant has a long peak cell, the second a long name, so two different columns have to
    // widen.
    Summary summary;
    summary.participants.resize(2);
    summary.participants[0].participant = "skin";
    summary.participants[0].peak = 3152;
    summary.participants[0].peakAt = 1588000;
    summary.participants[0].highest = 3155;
    summary.participants[0].trips.trips = {{"_PSV", 3152}};
    summary.participants[0].abovePassive = 522000;
    summary.participants[1].participant = "a_participant_named_at_length";
    summary.participants[1].peak = 3000;
    std::ostringstream text;
    PrintSummary(summary, text);
    std::istringstream lines(text.str());
    std::string line;
    std::getline(lines, line);  // the heading of the table
    std::vector<std::string> rows;
    while (std::getline(lines, line)) {
        rows.push_back(line);
    }
    // The headings and one line for each of the two participants; with no fans nothing follows
    // them.
    ASSERT_EQ(rows.size(), 3u) << text.str();
    EXPECT_NE(rows[1].find("; 42.3 °C between samples"), std::string::npos) << text.str();
    // Columns, not bytes: "°" is two bytes.
    auto column = [](const std::string& row, const std::string& piece) {
        const size_t at = row.find(piece);
        size_t columns = 0;
        for (size_t i = 0; i < at && at != std::string::npos; ++i) {
            // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so "°"
            // counts as one column. Compared by bytes, a row with a degree sign before the piece
            // would seem shifted against the heading, which has none.
            columns += (static_cast<unsigned char>(row[i]) & 0xC0) != 0x80 ? 1 : 0;
        }
        return at == std::string::npos ? std::string::npos : columns;
    };
    EXPECT_EQ(column(rows[1], "_PSV"), column(rows[0], "trip points")) << text.str();
    // 522000 ms is 522 s, or 8 min 42 s.
    EXPECT_EQ(column(rows[1], "8 min 42.0 s"), column(rows[0], "above _PSV")) << text.str();
    EXPECT_EQ(column(rows[2], "26.8 °C"), column(rows[0], "peak")) << text.str();
}

TEST(ReportSummary, APassiveTripPointToldAfterTheSamplesCountsForThemAll) {
    std::string trace = kTrace;
    trace += R"({"t":3000,"kind":"call","participant":"skin","domain":null,"routine":"GetSpecificInfo","args":{"name":"_PSV","value":3222},"status":"STATUS_SUCCESS"})";
    trace += "\n";
    Read read(trace);
    // With _PSV at 3222 the first sample, exactly 3222, now counts as well: reaching the trip
    // point is enough. The samples at 0 and 1000 ms each stand for 1000 ms, which makes 2000; the
    // one at 2000 ms is the last and adds none. The time can therefore not be settled while the
    // samples are being read.
    EXPECT_EQ(read.report.summary().participants[0].abovePassive, 2000u) << "the last value each name had";
}

TEST(ReportSummary, TheLastSampleStandsForNoTime) {
    std::string trace = kTrace;
    trace += R"({"t":3000,"kind":"sample","domains":[{"participant":"fan","domain":0,"fan_level":2,"fan_speed":80}]})";
    trace += "\n";
    Read read(trace);
    // Level 1 now runs from 1000 to 3000 ms, since the sample at 2000 ms has a successor. Level 2
    // is seen in the last sample alone and is listed with 0 ms instead of being left out.
    EXPECT_EQ(read.report.summary().fans[0].timeAt,
              (std::vector<std::pair<int64_t, uint64_t>>{{1, 2000}, {2, 0}, {3, 1000}}));
}

TEST(ReportCsv, Rfc4180TemperaturesInCelsiusAndEmptyCellsForWhatASampleLacks) {
    std::string trace = kTrace;
    // This sample names the node and no domains, so the six other cells must stay empty yet keep
    // their commas, or later columns would shift. Its 2700 is -3.2 °C, a value below zero.
    trace += R"({"t":3000,"kind":"sample","nodes":{"skin":2700},"domains":[]})";
    trace += "\n";
    Read read(trace);
    EXPECT_EQ(read.csv(),
              "time (ms),node skin (degC),skin[0] temperature (degC),cpu[0] power (mW),cpu[0] power limit 0 (mW),"
              "fan[0] fan level,fan[0] fan speed (%)\r\n"
              "0,49.0,49.0,20000,28000,3,0\r\n"
              "1000,51.0,51.0,15000,15000,1,67\r\n"
              "2000,52.0,52.0,15000,15000,1,67\r\n"
              "3000,-3.2,,,,,\r\n");
}

// Two rules work together here. A text that starts with =, +, - or @ gets an apostrophe in front,
// so that a spreadsheet shows it as text; a text with a comma, a quote or a line break is put in
// quotes, with inner quotes doubled. When both apply, the apostrophe goes inside the quotes, as
// with =a,b. An = further in, as in a=b, starts no formula and changes nothing.
TEST(ReportCsv, TextCellsAreQuotedAndNeverAFormula) {
    struct Case {
        const char* text;
        const char* cell;
    };
    const Case cases[] = {
        {"cpu", "cpu"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"},
        {"+1", "'+1"},
        {"-1+1", "'-1+1"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"=a,b", "\"'=a,b\""},
        {"a=b", "a=b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CsvText(c.text), c.cell) << c.text;
    }
    // In a header, the columns stay where they are; numbers (a negative temperature) stay numbers.
    Read read(R"({"t":0,"kind":"sample","nodes":{"a,b":2700,"=1+1":3000},"domains":[{"participant":"-x","domain":0,"power":-5}]})"
              "\n");
    // The header is judged as it is written: "node =1+1" begins with "node" and needs no
    // apostrophe, while "-x[0] power" begins with a minus and gets one. The value -5 is a number
    // and stays bare.
    EXPECT_EQ(read.csv(), "time (ms),\"node a,b (degC)\",node =1+1 (degC),'-x[0] power (mW)\r\n0,-3.2,26.8,-5\r\n");
}

// The page of a trace whose names would end the data's script element, or keep it from ending.
TEST(ReportHtml, SelfContainedDeterministicAndSafeFromTheTracesText) {
    // An HTML parser ends a script at its closing tag in whatever case it is written, and an
    // opening comment followed by a script tag makes it pass over the real closing tag. The four
    // names cover both effects, once through an event and once through a node that becomes a
    // series label.
    for (const char* name : {"</script><script>alert(1)</script>", "<!--<script>", "</SCRIPT >", "<!--"}) {
        std::string trace = kTrace;
        trace += Json{{"t", 2000}, {"kind", "event"}, {"name", name}}.dump() + "\n";
        trace += Json{{"t", 2000}, {"kind", "sample"}, {"nodes", {{name, 3000}}}}.dump() + "\n";
        Read read(trace);
        const std::string html = read.html();
        const std::string data = PageData(html);
        ASSERT_FALSE(data.empty()) << name;
        EXPECT_EQ(data.find('<'), std::string::npos) << name << ": " << data;
        // Needed beside the check for <. A closing tag left as it is in a name would end
        // PageData's piece just before it, and the shortened piece would hold no < at all. Finding
        // the escaped form shows that the name got through.
        EXPECT_NE(data.find("\\u003c"), std::string::npos) << name;
        // A second reading of the same text must give the same page byte for byte, so nothing like
        // the current time or a memory address may enter it.
        EXPECT_EQ(html, Read(trace).html());
        EXPECT_EQ(html.find("http://"), std::string::npos);
        EXPECT_EQ(html.find("src="), std::string::npos) << "nothing loaded from elsewhere";
        EXPECT_NE(html.find("var uPlot"), std::string::npos);
        EXPECT_NE(html.find("Temperatures of skin"), std::string::npos);
    }
    // The findings are in the page's markup: their texts escaped for HTML.
    std::string trace = kTrace;
    // The finding's name and its text both hold characters that matter in markup: the quote, the
    // angle brackets and the ampersand all have to be replaced, in both places.
    trace += Json{{"t", 1000}, {"kind", "finding"}, {"finding", "x\"><b"}, {"text", "</li><script>alert(1)</script>&"}}.dump() + "\n";
    const std::string html = Read(trace).html();
    EXPECT_NE(html.find("<b>x&quot;&gt;&lt;b</b> &lt;/li&gt;&lt;script&gt;alert(1)&lt;/script&gt;&amp;</li>"), std::string::npos);
    EXPECT_EQ(html.find("<script>alert"), std::string::npos);
}

// Every line names what is wrong with it and where; a last line cut short ends the trace.
TEST(ReportTrace, ABadLineIsAnErrorNamingItsNumberAndKey) {
    // A good first line, so that the number 2 in the messages is the bad line's and not a
    // constant. Nearly all the bad lines end with a newline, because broken JSON at the very end
    // without one counts as cut short and is no error.
    const std::string first = "{\"t\":0,\"kind\":\"step\"}\n";
    // The brackets are balanced, so this is valid JSON and is refused for its depth alone: 100
    // nested arrays inside two objects, against a limit of 64.
    const std::string deep = "{\"t\":0,\"kind\":\"call\",\"routine\":\"SetX\",\"args\":{\"a\":" + std::string(100, '[') +
                             std::string(100, ']') + "}}\n";
    struct Case {
        std::string line;
        std::string error;
    };
    // The messages give the path down to the wrong value, with positions counted from 0. A number
    // is shown as it is, while a string, array or object is named by its type, so a long value
    // does not fill the message. 18446744073709551615 is refused for a power because it does not
    // fit a signed 64-bit integer, and 1e400 already fails in the parser because it is beyond a
    // double. In the last case a good line follows the broken one, so the broken one is not a cut
    // end.
    const Case cases[] = {
        {"{oops\n", "trace line 2 is not JSON"},
        {"{\"t\":1e400,\"kind\":\"step\"}\n", "trace line 2 is not JSON"},
        {"[1]\n", "trace line 2 is an array, not an object"},
        {"{\"kind\":\"step\"}\n", "trace line 2 has no \"t\""},
        {"{\"t\":-5,\"kind\":\"step\"}\n", "trace line 2: \"t\" is -5, not a whole number of milliseconds"},
        {"{\"t\":0}\n", "trace line 2 has no \"kind\""},
        {"{\"t\":0,\"kind\":5}\n", "trace line 2: \"kind\" is 5, not a string"},
        {"{\"t\":0,\"kind\":\"notify\",\"participant\":5}\n", "trace line 2: \"participant\" is 5, not a string"},
        {"{\"t\":0,\"kind\":\"notify\",\"participant\":\"a\",\"event\":[]}\n", "trace line 2: \"event\" is an array, not a string"},
        {"{\"t\":0,\"kind\":\"notify\",\"status\":null}\n", "trace line 2: \"status\" is null, not a string"},
        {"{\"t\":0,\"kind\":\"event\",\"name\":{}}\n", "trace line 2: \"name\" is an object, not a string"},
        {"{\"t\":0,\"kind\":\"call\",\"routine\":true}\n", "trace line 2: \"routine\" is true, not a string"},
        {"{\"t\":0,\"kind\":\"error\",\"message\":1}\n", "trace line 2: \"message\" is 1, not a string"},
        {"{\"t\":0,\"kind\":\"call\",\"routine\":\"SetX\",\"args\":7}\n", "trace line 2: \"args\" is 7, not an object"},
        {"{\"t\":0,\"kind\":\"call\",\"domain\":-1}\n", "trace line 2: \"domain\" is -1, not a domain's position or null"},
        {"{\"t\":0,\"kind\":\"call\",\"routine\":\"GetSpecificInfo\",\"args\":{\"name\":3}}\n",
         "trace line 2: \"args\".\"name\" is 3, not a string"},
        {"{\"t\":0,\"kind\":\"call\",\"routine\":\"GetSpecificInfo\",\"args\":{\"values\":[1,\"x\"]}}\n",
         "trace line 2: \"args\".\"values\"[1] is a string, not a whole number"},
        {deep, "trace line 2 nests arrays and objects deeper than 64"},
        {"{\"t\":0,\"kind\":\"sample\",\"nodes\":[]}\n", "trace line 2: \"nodes\" is an array, not an object"},
        {"{\"t\":0,\"kind\":\"sample\",\"nodes\":{\"die\":\"hot\"}}\n", "trace line 2: node \"die\" is a string, not a whole number"},
        {"{\"t\":0,\"kind\":\"sample\",\"domains\":[{\"domain\":0}]}\n",
         "trace line 2: \"domains\"[0] has no \"participant\" string"},
        {"{\"t\":0,\"kind\":\"sample\",\"domains\":[{\"participant\":\"cpu\",\"power_limits\":[[0]]}]}\n",
         "trace line 2: \"domains\"[0].\"power_limits\"[0] is not [index, limit]"},
        {"{\"t\":0,\"kind\":\"sample\",\"domains\":[{\"participant\":\"cpu\",\"power\":18446744073709551615}]}\n",
         "trace line 2: \"domains\"[0].\"power\" is 18446744073709551615, not a whole number"},
        {"{\"t\":0,\"kind\":\"call\",\"routine\":\"SetPowerControl\",\"args\":{\"entries\":[[0,\"x\"]]}}\n",
         "trace line 2: \"args\".\"entries\"[0][1] is a string, not a whole number"},
        {"{\"t\":0,\"kind\":\"call\",\"routine\":\"SetPowerControl\",\"args\":{\"entries\":[7]}}\n",
         "trace line 2: \"args\".\"entries\"[0] is 7, not an array"},
        {"{\"t\":0,\"kind\":\"call\",\"routine\":\"SetActiveControl\",\"args\":{\"value\":1.5}}\n",
         "trace line 2: \"args\".\"value\" is 1.5, not a whole number"},
        {"{\"t\":0,\"kind\":\"call\",\"routine\":\"SetCoreControl\",\"args\":{\"active\":\"4\"}}\n",
         "trace line 2: \"args\".\"active\" is a string, not a whole number"},
        {"{\"t\":0,\"kind\":\"call\",\"cause\":[]}\n", "trace line 2: \"cause\" is an array, not an object"},
        {"{\"t\":0,\"kind\":\"call\",\"cause\":{\"item\":3}}\n", "trace line 2: \"cause\".\"item\" is 3, not a string or null"},
        {"{\"t\":0,\"kind\":\"call\",\"cause\":{\"item\":null,\"policy\":{\"name\":false}}}\n",
         "trace line 2: \"cause\".\"policy\".\"name\" is false, not a string"},
        {"{\"t\":0,\"kind\":\"loaded\",\"policies\":[{\"name\":1}]}\n", "trace line 2: \"policies\"[0].\"name\" is 1, not a string"},
        {"{\"t\":0,\"kind\":\"finding\",\"text\":[]}\n", "trace line 2: \"text\" is an array, not a string"},
        {"{\"t\":0,\"kind\":\"platform\",\"state\":0}\n", "trace line 2: \"state\" is 0, not a string"},
        {"{\"t\":0,\"kind\":\"summary\",\"participants\":{}}\n", "trace line 2: \"participants\" is an object, not an array"},
        {"{\"t\":0,\"kind\":\"summary\",\"participants\":[{\"participant\":\"a\",\"highest\":\"hot\"}]}\n",
         "trace line 2: \"participants\"[0].\"highest\" is a string, not a whole number or null"},
        {"{\"t\":0,\"kind\":\"summary\",\"participants\":[{\"trip_points\":{\"_AC\":[1,null]}}]}\n",
         "trace line 2: \"participants\"[0].\"trip_points\".\"_AC\"[1] is null, not a whole number"},
        {"{\"t\":0,\"kind\":\"summary\",\"findings\":[{\"t\":-1}]}\n",
         "trace line 2: \"findings\"[0].\"t\" is -1, not a whole number of milliseconds"},
        {std::string(kMaxTraceLineBytes + 1, ' ') + "\n", "trace line 2 is longer than 16 MiB"},
        {"{oops\n{\"t\":1,\"kind\":\"step\"}", "trace line 2 is not JSON"},
    };
    for (const Case& c : cases) {
        // The line is shortened in the failure message, since one case is more than 16 MiB long.
        EXPECT_EQ(ReadError(first + c.line), c.error) << c.line.substr(0, 200);
    }
    // Lines a reader once tripped over, read as they are.
    for (const char* line : {R"({"t":0,"kind":"call","routine":"GetSpecificInfo","status":"STATUS_SUCCESS","args":{"name":"_PSV","value":3000}})",
                             R"({"t":0,"kind":"call","routine":"SetPowerControl","domain":null,"args":{}})"}) {
        EXPECT_EQ(ReadError(first + line + "\n"), "") << line;
    }
}

// The largest and smallest numbers a trace can hold go through every output without overflow
// (the sanitizer build would stop at it).
TEST(ReportTrace, ExtremeValuesAreWrittenWithoutOverflow) {
    // The conversion to Celsius takes 2732 off, which would pass the lower end of int64_t:
    // -9223372036854775808 - 2732 is -9223372036854778540, printed with its decimal as
    // -922337203685477854.0. The second time is the largest uint64_t, so rounding a duration by
    // adding half a unit first would wrap round to almost nothing.
    Read read(R"({"t":0,"kind":"sample","nodes":{"x":-9223372036854775808},"domains":[{"participant":"cpu","temperature":9223372036854775807,"performance_index":9223372036854775807,"power_limits":[[4294967295,-9223372036854775808]]}]})"
              "\n"
              R"({"t":18446744073709551615,"kind":"sample","domains":[{"participant":"cpu","temperature":-9223372036854775808}]})"
              "\n");
    const std::string csv = read.csv();
    EXPECT_NE(csv.find("0,-922337203685477854.0,922337203685477307.5,"), std::string::npos) << csv;
    EXPECT_NE(read.html().find("\"range\":[0,9223372036854775807]"), std::string::npos);
    std::ostringstream text;
    PrintSummary(read.report.summary(), text);
    EXPECT_NE(text.str().find("Participants over 5124095576030 h 25 min 51.6 s"), std::string::npos) << text.str();
}

TEST(ReportTrace, ALastLineCutShortEndsTheTrace) {
    const std::string whole = "{\"t\":0,\"kind\":\"sample\",\"nodes\":{\"die\":3000}}\n";
    Read cut(whole + "{\"t\":1000,\"kind\":\"sam");
    // The number of the broken line is reported and the sample before it is kept.
    EXPECT_EQ(cut.cutShort, 2u);
    EXPECT_EQ(cut.report.points().samples(), 1u);
    Read complete(whole + "{\"t\":1000,\"kind\":\"sample\",\"nodes\":{\"die\":3000}}");
    EXPECT_EQ(complete.cutShort, 0u) << "a last line without its newline that is whole is read";
    EXPECT_EQ(complete.report.points().samples(), 2u);
}

TEST(ReportTrace, SampleTimesThatGoBackwardsAreRefused) {
    EXPECT_EQ(ReadError("{\"t\":1000,\"kind\":\"sample\"}\n{\"t\":5,\"kind\":\"step\"}\n{\"t\":999,\"kind\":\"sample\"}\n"),
              "trace line 3: the sample's \"t\" 999 is before the previous sample's 1000");
    EXPECT_EQ(ReadError("{\"t\":1000,\"kind\":\"sample\"}\n{\"t\":1000,\"kind\":\"sample\"}\n"), "");
    EXPECT_EQ(DurationText(UINT64_MAX), "5124095576030 h 25 min 51.6 s") << "rounded without wrapping";
}

// 1,000 samples naming 50 new nodes each: the page holds each node's one value, not a row of
// 1,000 for each of the 50,000 nodes.
TEST(ReportHtml, APageGrowsWithTheValuesNotWithRowsTimesColumns) {
    std::string trace;
    for (int row = 0; row < 1000; ++row) {
        // Names are never repeated between samples, so a column has a single value in a single
        // row. A full table would have 1,000 * 50,000 = 50 million cells for 50,000 values.
        Json nodes = Json::object();
        for (int n = 0; n < 50; ++n) {
            nodes["n" + std::to_string(row * 50 + n)] = 3000;
        }
        trace += Json{{"t", row * 1000}, {"kind", "sample"}, {"nodes", nodes}}.dump() + "\n";
    }
    Read read(trace);
    EXPECT_EQ(read.report.columns().size(), 50000u);
    const std::string data = PageData(read.html());
    EXPECT_LT(data.size(), 4u << 20) << "before: a page of 251 MB";
    // The last node appears in the sample with index 999. Its series gives that start and one
    // value, without blanks before it.
    EXPECT_NE(data.find(R"({"label":"n49999","start":999,"values":[3000]})"), std::string::npos);
}

// Thinning: runs of samples drawn as their lowest and highest values, in the order they came.
TEST(ReportPlotPoints, ALongTraceIsDrawnInRunsKeepingEveryExtreme) {
    PlotPoints points(8);
    // 0, 10, 20, ... with a spike of 1000 at sample 13 and a dip of -1000 at sample 6.
    for (int64_t i = 0; i < 20; ++i) {
        // The spike and the dip lie inside their runs, neither first nor last, so a thinning that
        // merely kept a run's ends or picked samples at a fixed step would lose them.
        const int64_t value = i == 13 ? 1000 : i == 6 ? -1000 : i * 10;
        points.add(static_cast<uint64_t>(i) * 100, {{0, value}});
    }
    // Up to 8 points: every sample up to the 8th, runs of 4 (two points each) up to the 16th, then
    // runs of 8.
    EXPECT_EQ(points.samplesPerRun(), 8u);
    // Three runs: samples 0 to 7, 8 to 15 and 16 to 19. A run gives two points, placed at the
    // times of its first and last sample, so the last and shorter run ends at 1900.
    EXPECT_EQ(points.times(), (std::vector<uint64_t>{0, 700, 800, 1500, 1600, 1900}));
    size_t first = 0;
    std::vector<std::optional<int64_t>> values;
    points.series(0, points.runPoints(), first, values);
    EXPECT_EQ(first, 0u);
    // In the first run the dip (sample 6) comes before the highest value, 70 (sample 7), so the
    // low point is drawn first. In the second run the lowest, 80, is at sample 8 and the spike at
    // 13. Always drawing low before high would give the same here; what the order must follow is
    // the samples.
    EXPECT_EQ(values, (std::vector<std::optional<int64_t>>{-1000, 70, 80, 1000, 160, 190}));

    PlotPoints late(8);
    for (uint64_t i = 0; i < 20; ++i) {
        // Column 1 has values in samples 9 and 10 alone, both in the run from 8 to 15, and column
        // 0 has none.
        late.add(i, i >= 9 && i < 11 ? std::vector<SampleCell>{{1, 5}} : std::vector<SampleCell>{});
    }
    late.series(1, late.runPoints(), first, values);
    // The second run's points are number 2 and 3, so first skips the two points of the run before.
    // The run after it has no value and is not padded: two values come back, lowest and highest,
    // both 5. The out parameters are reused from the first series and have to be overwritten.
    EXPECT_EQ(first, 2u) << "the column starts in the second run";
    EXPECT_EQ(values, (std::vector<std::optional<int64_t>>{5, 5}));
}

TEST(ReportHtml, AVeryLongTraceIsThinnedAndSaysHow) {
    std::string trace;
    // Just over the limit, so thinning has to set in.
    const int samples = static_cast<int>(kMaxPlotPoints) + 1000;
    for (int i = 0; i < samples; ++i) {
        // One hot sample in the middle of an otherwise flat trace. Were it lost in thinning, the
        // plot would show a level line while the summary tells a peak.
        const int temperature = i == samples / 2 ? 3900 : 3000;
        trace += "{\"t\":" + std::to_string(i * 100) + ",\"kind\":\"sample\",\"domains\":[{\"participant\":\"cpu\",\"temperature\":" +
                 std::to_string(temperature) + "}]}\n";
    }
    Read read(trace);
    const std::string html = read.html();
    EXPECT_NE(html.find("The plots draw the samples in runs of 4"), std::string::npos);
    EXPECT_NE(html.find(std::to_string(samples) + " samples from"), std::string::npos);
    EXPECT_LE(read.report.points().times().size(), kMaxPlotPoints);
    EXPECT_NE(PageData(html).find(",3900,"), std::string::npos) << "the peak is drawn";
    EXPECT_EQ(read.report.summary().participants[0].peak, 3900) << "the summary takes every sample";
}

// plyra report's files: refused when one is another, exit status 3 when one cannot be written.
class RunReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = ::testing::TempDir() + "plyra_report_" + std::to_string(::getpid());
        // The suffixes here and in TearDown go together: a test that writes under another ending
        // has to remove that file itself.
        trace_ = base_ + ".jsonl";
        // The stream is a temporary, closed at the end of this statement, so the trace is fully on
        // disk before a test reads it.
        std::ofstream(trace_) << kTrace;
    }
    void TearDown() override {
        for (const char* suffix : {".jsonl", ".html", ".csv"}) {
            std::remove((base_ + suffix).c_str());
        }
    }
    std::string contents(const std::string& file) const {
        std::ifstream in(file, std::ios::binary);
        // The empty braces make a default iterator, which marks the end of the stream, so the
        // whole file is read as it is, without translating line ends.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string base_;
    std::string trace_;
};

TEST_F(RunReportTest, AnOutputThatIsTheTraceOrTheOtherOutputIsRefused) {
    struct Case {
        std::string html;
        std::string csv;
        const char* error;
    };
    const std::string html = base_ + ".html";
    // The same file as html by another spelling, with "./" put in after the folder. Comparing the
    // two paths as text would take them for different files.
    const std::string dotted = ::testing::TempDir() + "./" + html.substr(::testing::TempDir().size());
    const Case cases[] = {
        {trace_, "", "is the trace"},
        {html, trace_, "is the trace"},
        {html, html, "is the HTML report"},
        {html, dotted, "is the HTML report"},
    };
    for (const Case& c : cases) {
        std::ostringstream diagnostics;
        EXPECT_EQ(RunReport(trace_, c.html, c.csv, diagnostics), 2) << c.html << " " << c.csv;
        EXPECT_NE(diagnostics.str().find(c.error), std::string::npos) << diagnostics.str();
        // The refusal has to come before an output is opened, because opening the trace for
        // writing would already empty it.
        EXPECT_EQ(contents(trace_), kTrace) << "the trace is left as it was";
    }
    std::ostringstream diagnostics;
    // With three different files the same call succeeds, so the refusals above come from the
    // clashing paths and not from the trace.
    EXPECT_EQ(RunReport(trace_, html, base_ + ".csv", diagnostics), 0) << diagnostics.str();
}

TEST_F(RunReportTest, ExitStatusesOfTheTraceAndTheOutputs) {
    std::ostringstream diagnostics;
    // On Linux this device can be opened, and writes to it fail for lack of space. Small outputs
    // may sit in a buffer until the stream is flushed, so success can only be judged after that.
    // The call below does the same to the CSV, where the HTML can be written.
    EXPECT_EQ(RunReport(trace_, "/dev/full", "", diagnostics), kOutputNotWritten);
    EXPECT_NE(diagnostics.str().find("cannot write \"/dev/full\": No space left on device"), std::string::npos)
        << diagnostics.str();
    EXPECT_EQ(RunReport(trace_, base_ + ".html", "/dev/full", diagnostics), kOutputNotWritten);
    EXPECT_EQ(RunReport(::testing::TempDir(), base_ + ".html", "", diagnostics), 2) << "a folder";
    EXPECT_EQ(RunReport(base_ + ".missing", base_ + ".html", "", diagnostics), 2);

    // The control characters are written as JSON escapes, so the line is valid and the node's name
    // holds a real escape and bell after parsing. Printed raw, such a sequence could act on the
    // terminal, here by setting its title; the message must show \x1B and \x07 instead.
    std::ofstream(trace_, std::ios::app) << "{\"t\":3000,\"kind\":\"sample\",\"nodes\":{\"\\u001b]0;owned\\u0007\":\"x\"}}\n";
    // Cleared because the stream still holds the messages of the runs before, and the search must
    // see this run's alone.
    diagnostics.str("");
    EXPECT_EQ(RunReport(trace_, base_ + ".html", "", diagnostics), 2);
    EXPECT_NE(diagnostics.str().find(": trace line 10: node \"\\x1B]0;owned\\x07\" is a string, not a whole number"),
              std::string::npos)
        << "the id is shown escaped: " << diagnostics.str();

    // Rewrites the trace from the start, dropping the bad line appended above, and leaves the new
    // last line without its end. The report is still written and the status is 0: a cut end, as a
    // stopped run leaves it, earns a warning and not a failure.
    std::ofstream(trace_, std::ios::trunc) << kTrace << "{\"t\":3000,\"kind\":\"sam";
    diagnostics.str("");
    EXPECT_EQ(RunReport(trace_, base_ + ".html", "", diagnostics), 0);
    EXPECT_NE(diagnostics.str().find("warning: " + trace_ + ": trace line 10 is cut short"), std::string::npos)
        << diagnostics.str();
}

}  // namespace
}  // namespace plyra::tools
