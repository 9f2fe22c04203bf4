/*
 * Checks the path from a trace, which is JSON text with one record a line, to what a report shows.
 * The lines are parsed first; from them come a table of samples and a list of trip points, and the
 * summary is worked out from those two together. The CSV and the HTML page are made straight from
 * the parsed lines. Most tests share one short trace, so a change to it shifts the expected
 * numbers in several of them. Temperatures in it are tenths of a kelvin: 3222 is 322.2 K, shown as
 * 49.0 °C.
 */
#include "tools/report/report.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tools/report/samples.h"
#include "tools/report/summary.h"

namespace plyra::tools {
namespace {

// Blank lines are skipped, which the shared trace relies on: it begins with one and has another in
// the middle. Parse errors pass through to the caller.
std::vector<Json> Trace(const std::string& text) {
    std::istringstream in(text);
    return ReadTrace(in);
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
    const SampleTable table = ReadSamples(Trace(kTrace));
    // Calls and notifications add no rows; the notification at 1000 shares its time with a sample,
    // and that time appears once.
    EXPECT_EQ(table.times, (std::vector<uint64_t>{0, 1000, 2000}));
    std::vector<std::string> headers;
    for (const Column& column : table.columns) {
        headers.push_back(column.header());
    }
    // Nodes come first, then the domains in the order the sample lists them. Within a domain the
    // written order does not count: the trace has the power limits before the power, but the power
    // column comes first.
    EXPECT_EQ(headers, (std::vector<std::string>{"node skin (degC)", "skin[0] temperature (degC)", "cpu[0] power (mW)",
                                                 "cpu[0] power limit 0 (mW)", "fan[0] fan level", "fan[0] fan speed (%)"}));
    // The last argument picks the limit by its index, the first number in [0, 28000]. The null
    // check must stop the test, as the next line follows the pointer.
    ASSERT_NE(table.find(Quantity::PowerLimit, "cpu", 0, 0), nullptr);
    EXPECT_EQ(table.find(Quantity::PowerLimit, "cpu", 0, 0)->values[1], 15000);
}

TEST(ReportSamples, TripPointsAreTheSuccessfulAnswersWithoutAbsentValues) {
    const auto trips = ReadTripPoints(Trace(kTrace));
    ASSERT_EQ(trips.size(), 1u);
    EXPECT_EQ(trips[0].participant, "skin");
    std::vector<std::string> names;
    for (const TripPoint& trip : trips[0].trips) {
        names.push_back(trip.name + "=" + std::to_string(trip.value));
    }
    // _HOT is missing because its call failed, even though the record holds a value. From _AC, the
    // entries of 4294967295 and the closing 0 are dropped, while the position in the list still
    // gives the names _AC0 and _AC1. The result runs from the lowest temperature to the highest.
    EXPECT_EQ(names, (std::vector<std::string>{"_PSV=3232", "_AC1=3282", "_AC0=3332"}));
}

TEST(ReportSummary, PeakTimeAbovePassiveDeepestThrottlingAndFanLevels) {
    const auto lines = Trace(kTrace);
    const Summary summary = Summarize(ReadSamples(lines), ReadTripPoints(lines));
    // The skin and the processor count as participants here; the fan is summed up separately in
    // fans.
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
    // Without a _PSV there is nothing to be above, so the value is absent and not zero.
    EXPECT_FALSE(cpu.abovePassive.has_value());
    ASSERT_EQ(summary.fans.size(), 1u);
    EXPECT_TRUE(summary.fans[0].byLevel);
    // A sample holds until the next one: level 3 from 0 to 1000 ms and level 1 from 1000 to 2000.
    // The last sample has no successor and adds no time. Levels are listed in ascending order.
    EXPECT_EQ(summary.fans[0].timeAt, (std::vector<std::pair<int64_t, uint64_t>>{{1, 1000}, {3, 1000}}));
    std::ostringstream text;
    PrintSummary(summary, text);
    EXPECT_NE(text.str().find("skin        52.0 °C at 2.0 s"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("level 1 1.0 s, level 3 1.0 s"), std::string::npos) << text.str();
}

TEST(ReportCsv, TemperaturesInCelsiusAndEmptyCellsForWhatASampleLacks) {
    std::string trace = kTrace;
    // The shared trace ends with a line break, so this record gets a line of its own. It has a
    // node but no domains, which leaves the five domain cells of its row empty.
    trace += R"({"t":3000,"kind":"sample","nodes":{"skin":2700},"domains":[]})";
    EXPECT_EQ(SamplesCsv(Trace(trace)),
              "time (ms),node skin (degC),skin[0] temperature (degC),cpu[0] power (mW),cpu[0] power limit 0 (mW),"
              "fan[0] fan level,fan[0] fan speed (%)\n"
              "0,49.0,49.0,20000,28000,3,0\n"
              "1000,51.0,51.0,15000,15000,1,67\n"
              "2000,52.0,52.0,15000,15000,1,67\n"
              "3000,-3.2,,,,,\n");
}

TEST(ReportHtml, SelfContainedDeterministicAndSafeFromTheTracesText) {
    std::string trace = kTrace;
    // An event name that would end the page's script block early if it were copied in unchanged.
    trace += R"({"t":2000,"kind":"event","name":"</script><script>alert(1)</script>"})";
    const auto lines = Trace(trace);
    const std::string html = ReportHtml(lines);
    // Equal output for equal input means that no clock or random value gets into the page.
    EXPECT_EQ(html, ReportHtml(lines));
    EXPECT_EQ(html.find("</script><script>alert"), std::string::npos) << "the closing tag is escaped";
    // The backslash before the slash does not change the string for JavaScript, but the HTML
    // parser no longer sees a closing tag.
    EXPECT_NE(html.find("<\\/script><script>alert"), std::string::npos);
    EXPECT_EQ(html.find("http://"), std::string::npos);
    EXPECT_EQ(html.find("src="), std::string::npos) << "nothing loaded from elsewhere";
    EXPECT_NE(html.find("var uPlot"), std::string::npos);
    EXPECT_NE(html.find("Temperatures of skin"), std::string::npos);
}

TEST(ReportTrace, ALineThatIsNotJsonIsNamed) {
    try {
        Trace("{\"t\":0,\"kind\":\"step\"}\n{oops\n");
        // Reached if no exception came; without it a reader that accepts the bad line would pass
        // the test.
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        // Lines are counted from 1, so the broken second line is named as 2.
        EXPECT_STREQ(error.what(), "trace line 2 is not JSON");
    }
    // This line is valid JSON, so parsing lets it through; the domain names no participant, and
    // reading the samples must refuse it.
    EXPECT_THROW(ReadSamples(Trace(R"({"t":0,"kind":"sample","domains":[{"domain":0}]})")), std::runtime_error);
}

}  // namespace
}  // namespace plyra::tools
