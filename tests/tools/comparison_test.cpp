// Two runs compared: the numbers of the table of what changed, from two small traces; and the
// events CSV, parsed as RFC 4180 with the columns docs/report.md lists.
#include "tools/report/comparison.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>

#include "tools/report/report.h"

namespace plyra::tools {
namespace {

// A skin with _PSV 50.0 °C and _HOT 60.0 °C, a processor's power limit and a fan by levels: a
// sample a second at these skin temperatures, limits and levels.
std::string Trace(const std::vector<int>& skin, const std::vector<int>& limits, const std::vector<int>& levels,
                  bool finding) {
    // Temperatures are in tenths of a kelvin, with 2732 standing for 0 °C: 3232 is (3232 - 2732) /
    // 10 = 50.0 °C. Both trip points come at t 0, ahead of the samples they are held against.
    std::string text =
        R"({"t":0,"kind":"format","version":1,"scenario":"sha256:00","plyra":"0.4.0"})" "\n"
        R"({"t":0,"kind":"call","participant":"skin","domain":null,"routine":"GetSpecificInfo","args":{"name":"_PSV","value":3232},"status":"STATUS_SUCCESS"})" "\n"
        R"({"t":0,"kind":"call","participant":"skin","domain":null,"routine":"GetSpecificInfo","args":{"name":"_HOT","value":3332},"status":"STATUS_SUCCESS"})" "\n";
    // The loop counts by skin, so limits and levels must hold at least as many values. Sample i is
    // at i * 1000 ms: four values give 0, 1000, 2000 and 3000, which make three seconds, as no
    // sample follows the last.
    for (size_t i = 0; i < skin.size(); ++i) {
        text += R"({"t":)" + std::to_string(i * 1000) + R"(,"kind":"sample","domains":[{"participant":"skin","domain":0,"temperature":)" +
                std::to_string(skin[i]) + R"(},{"participant":"cpu","domain":0,"power_limits":[[0,)" + std::to_string(limits[i]) +
                R"(]]},{"participant":"fan","domain":0,"fan_level":)" + std::to_string(levels[i]) + R"(,"fan_speed":0}]})" "\n";
    }
    if (finding) {
        // The raw string keeps the backslashes as JSON escapes, so the parsed text holds real
        // quotes and commas. The CSV test needs both, to see a cell quoted and its quotes doubled.
        text += R"({"t":1000,"kind":"finding","finding":"psv_without_throttling","participant":"skin","text":"no throttling, \"quoted\", and a comma"})" "\n";
    }
    return text;
}

struct ReadRun {
    explicit ReadRun(const std::string& text) {
        std::istringstream in(text);
        ReadTrace(in, report);
    }
    Report report;
};

// Returns the first row with this subject and label, or null. The pointer goes into the caller's
// vector, so it is good only while that vector lives unchanged.
const ComparedRow* Row(const std::vector<ComparedRow>& rows, const std::string& subject, const std::string& what) {
    for (const ComparedRow& row : rows) {
        if (row.subject == subject && row.what == what) {
            return &row;
        }
    }
    return nullptr;
}

TEST(Comparison, PeaksTimeAboveEachTripPointThrottlingFanLevelsAndFindings) {
    // A: 49.0, 51.0, 52.0, 61.0 °C; B: 49.0, 50.0, 49.0, 49.0 °C.
    ReadRun a(Trace({3222, 3242, 3252, 3342}, {28000, 15000, 12000, 12000}, {3, 1, 1, 0}, true));
    ReadRun b(Trace({3222, 3232, 3222, 3222}, {28000, 28000, 20000, 20000}, {3, 3, 2, 2}, false));
    const std::vector<ComparedRow> rows = CompareRuns(a.report.summary(), b.report.summary(), a.report.activity().findings(),
                                                      b.report.activity().findings());
    // The difference is B minus A, so a fall is negative: 3232 - 3342 = -110 for the peak. The
    // lowest of A's limits is 12000 and of B's 20000, hence 8000.
    struct Case {
        const char* subject;
        const char* what;
        std::optional<int64_t> a;
        std::optional<int64_t> b;
        std::optional<int64_t> difference;
    };
    // Each sample stands for the second until the next one; the last for none.
    const Case cases[] = {
        {"skin", "peak", 3342, 3232, -110},
        {"skin", "time at or above _PSV", 2000, 1000, -1000},  // A at 51.0 and 52.0 °C; B at 50.0 °C
        {"skin", "time at or above _HOT", 0, 0, 0},           // A's 61.0 °C is its last sample
        {"cpu", "lowest power limit 0", 12000, 20000, 8000},
        {"fan[0]", "time at level 0", 0, 0, 0},               // A's last sample: no time; B never
        {"fan[0]", "time at level 1", 2000, 0, -2000},        // a level B never ran at counts 0 in B
        {"fan[0]", "time at level 2", 0, 1000, 1000},
        {"fan[0]", "time at level 3", 1000, 2000, 1000},
        {"findings", "all", 1, 0, -1},
        {"findings", "psv_without_throttling", 1, 0, -1},
    };
    for (const Case& c : cases) {
        const ComparedRow* row = Row(rows, c.subject, c.what);
        // Fatal, since the next lines dereference the row; the checks after it let the remaining
        // cases run.
        ASSERT_NE(row, nullptr) << c.subject << " " << c.what;
        EXPECT_EQ(row->a, c.a) << c.subject << " " << c.what;
        EXPECT_EQ(row->b, c.b) << c.subject << " " << c.what;
        EXPECT_EQ(row->difference(), c.difference) << c.subject << " " << c.what;
    }
    // With true the value is written as a difference: a gain gets a plus sign and zero gets none.
    // A temperature difference is only divided by ten, so -110 is -11.0 °C, without the 2732 that
    // is taken off a temperature itself.
    EXPECT_EQ(ComparedText(ComparedUnit::Temperature, -110, true), "-11.0 °C");
    EXPECT_EQ(ComparedText(ComparedUnit::Duration, -1000, true), "-1.0 s");
    EXPECT_EQ(ComparedText(ComparedUnit::Milliwatts, 8500, true), "+8.5 W");
    // The largest 32-bit unsigned value, which a signed 32-bit number could not hold; the text
    // keeps it whole, down to the milliwatt.
    EXPECT_EQ(ComparedText(ComparedUnit::Milliwatts, 4294967295, true), "+4294967.295 W");
    EXPECT_EQ(ComparedText(ComparedUnit::Count, 0, true), "0");
    // INT64_MAX - INT64_MIN is 2^64 - 1, which does not fit int64_t, and signed overflow is
    // undefined, so the difference has to stop at the largest value.
    ComparedRow extreme{"x", "y", ComparedUnit::Count, INT64_MIN, INT64_MAX};
    EXPECT_EQ(extreme.difference(), INT64_MAX) << "saturated";
}

TEST(Comparison, ASubjectOnlyOneRunHasIsSaidSo) {
    ReadRun a(Trace({3222, 3242}, {28000, 15000}, {3, 1}, false));
    // B has a gpu and nothing else, so each run has a subject the other lacks. One sample is
    // enough for a peak.
    ReadRun b(R"({"t":0,"kind":"sample","domains":[{"participant":"gpu","domain":0,"temperature":3000}]})" "\n");
    const std::vector<ComparedRow> rows = CompareRuns(a.report.summary(), b.report.summary(), {}, {});
    const ComparedRow* skin = Row(rows, "skin", "peak");
    const ComparedRow* gpu = Row(rows, "gpu", "peak");
    ASSERT_TRUE(skin && gpu);
    EXPECT_TRUE(skin->inA && !skin->inB);
    EXPECT_TRUE(!gpu->inA && gpu->inB);
    EXPECT_EQ(gpu->b, 3000);
    const std::string html = ComparisonHtml(rows, "a<b", "b", {}, {});
    EXPECT_NE(html.find("<th>A: a&lt;b</th>"), std::string::npos) << "labels are escaped";
    // 3000 is (3000 - 2732) / 10 = 26.8 °C. With no value in A there is nothing to subtract from,
    // so the difference is a dash and not 26.8.
    EXPECT_NE(html.find("<td>gpu</td><td>peak</td><td>- (not in this run)</td><td>26.8 °C</td><td>-</td>"),
              std::string::npos)
        << html;
}

// The cells of each RFC 4180 record.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
    // One record with one empty cell to begin with, so back().back() is valid from the first
    // character on; each separator below opens the next cell before anything is added to it.
    std::vector<std::vector<std::string>> records(1, std::vector<std::string>(1));
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // Within quotes a doubled quote is one quote of the data, and its second half is
            // skipped; a lone quote ends the quoting. Commas and line ends in between are kept as
            // data.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                records.back().back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                records.back().back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            records.back().emplace_back();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            records.emplace_back(1);
        } else {
            records.back().back() += c;
        }
    }
    // Each unquoted CRLF opens a record, so a text that ends with one leaves an empty record
    // behind. A text without it would lose its last real record here.
    records.pop_back();  // after the last CRLF
    return records;
}

TEST(EventsCsv, ARowPerEventOfTheTableWithTheDocumentedColumns) {
    ReadRun run(Trace({3222, 3242}, {28000, 15000}, {3, 1}, true) +
            R"({"t":1500,"kind":"call","participant":"cpu","domain":0,"routine":"SetPowerControl","args":{"entries":[[0,9000]]},"status":"STATUS_SUCCESS"})"
            "\n");
    std::vector<EventRow> table;
    run.report.activity().onRow([&](const EventRow& row) { table.push_back(row); });
    std::ostringstream html;
    ASSERT_TRUE(run.report.writeHtml(html));  // the page's table: every row told
    std::ostringstream out;
    ASSERT_TRUE(run.report.writeEventsCsv(out));
    const auto records = ParseCsv(out.str());
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records[0], (std::vector<std::string>{"time (ms)", "time (s)", "policy", "participant", "routine", "kind",
                                                    "text", "args"}));
    EXPECT_EQ(records.size() - 1, run.report.events()) << "a row per event of the page's table";
    for (size_t r = 1; r < records.size(); ++r) {
        // Fatal, because the searches below index cells 4, 5 and 7 of the records.
        ASSERT_EQ(records[r].size(), 8u) << out.str();
        EXPECT_TRUE(Json::parse(records[r][7]).is_object()) << records[r][7];
    }
    const auto finding = std::find_if(records.begin(), records.end(), [](const auto& r) { return r[5] == "finding"; });
    ASSERT_NE(finding, records.end());
    // The first seven cells are compared as text; the eighth is JSON and is parsed first, so that
    // the order of members and the spacing do not matter.
    EXPECT_EQ((std::vector<std::string>(finding->begin(), finding->begin() + 7)),
              (std::vector<std::string>{"1000", "1.000", "Findings", "skin", "finding", "finding",
                                        "no throttling, \"quoted\", and a comma"}));
    EXPECT_EQ(Json::parse((*finding)[7])["finding"], "psv_without_throttling");
    const auto call = std::find_if(records.begin(), records.end(), [](const auto& r) { return r[4] == "SetPowerControl"; });
    ASSERT_NE(call, records.end());
    EXPECT_EQ((*call)[0], "1500");
    EXPECT_EQ((*call)[1], "1.500");
    EXPECT_EQ(Json::parse((*call)[7]), Json::parse(R"({"entries":[[0,9000]]})")) << "a call's own arguments";
}

}  // namespace
}  // namespace plyra::tools
