// Fuzz target: the readers of a trace. Each input is read as a trace, line by line as plyra report
// reads one, into a report whose page, CSV and summary are then written, and its lines are checked
// as plyra check checks a trace. Reading either stops with a TraceError naming a line of the input
// or reads every line; a report read so keeps its promises: the page's data holds no "<" (nothing
// in it can end its script element or keep it from ending), every CSV line has the header's number
// of cells, the summary's times are in order; and every trace meets the expectation of its own
// lines, in order, and not that one of its lines is absent.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_tables.h"
#include "tools/check/check.h"
#include "tools/report/report.h"
#include "tools/report/summary.h"
#include "tools/report/trace_reader.h"

namespace {

using plyra::tools::Json;

// The cells of each RFC 4180 record (CRLF line ends; a quoted cell may hold anything); false for a
// text that is not such CSV.
bool CsvCellCounts(const std::string& csv, std::vector<size_t>& counts) {
    size_t cells = 1;
    bool quoted = false;
    bool cellStart = true;
    for (size_t i = 0; i < csv.size(); ++i) {
        const char c = csv[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < csv.size() && csv[i + 1] == '"') {
                    ++i;
                } else {
                    quoted = false;
                }
            }
            continue;
        }
        if (c == '"') {
            if (!cellStart) {
                return false;
            }
            quoted = true;
        } else if (c == ',') {
            ++cells;
            cellStart = true;
            continue;
        } else if (c == '\r') {
            if (i + 1 >= csv.size() || csv[i + 1] != '\n') {
                return false;
            }
            ++i;
            counts.push_back(cells);
            cells = 1;
            cellStart = true;
            continue;
        } else if (c == '\n') {
            return false;
        }
        cellStart = false;
    }
    return !quoted && cellStart && cells == 1;
}

void CheckReport(plyra::tools::Report& report) {
    std::ostringstream html;
    FUZZ_CHECK(report.writeHtml(html));
    const std::string page = html.str();
    const size_t data = page.find("window.PLYRA_REPORT = ");
    FUZZ_CHECK(data != std::string::npos);
    const size_t end = page.find("</script>", data);
    FUZZ_CHECK(end != std::string::npos);
    FUZZ_CHECK(page.find('<', data) == end);

    std::ostringstream csv;
    FUZZ_CHECK(report.writeCsv(csv));
    std::vector<size_t> counts;
    FUZZ_CHECK(CsvCellCounts(csv.str(), counts));
    FUZZ_CHECK(counts.size() == report.points().samples() + 1);
    for (const size_t count : counts) {
        FUZZ_CHECK(count == report.columns().size() + 1);
    }

    const plyra::tools::Summary summary = report.summary();
    FUZZ_CHECK(summary.startMs <= summary.endMs);
    std::ostringstream text;
    plyra::tools::PrintSummary(summary, text);
    FUZZ_CHECK(report.points().times().size() <= plyra::tools::kMaxPlotPoints);
}

void CheckLines(const std::vector<Json>& lines) {
    plyra::tools::Expectations own;
    own.lines = lines;
    for (Json& line : own.lines) {
        line.erase("$next");
        FUZZ_CHECK(plyra::tools::Matches(line, line));
    }
    FUZZ_CHECK(plyra::tools::CheckTrace(own, 0, lines).empty());
    if (!lines.empty()) {
        plyra::tools::Expectations absent;
        absent.absent.push_back(lines.back());
        const auto failures = plyra::tools::CheckTrace(absent, 0, lines);
        FUZZ_CHECK(failures.size() == 1 && failures[0].rfind("trace line ", 0) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t newlines = 0;
    for (const char c : text) {
        newlines += c == '\n' ? 1 : 0;
    }
    plyra::tools::Report report;
    std::vector<Json> lines;
    std::istringstream in(text);
    plyra::tools::TraceReader reader(in);
    try {
        for (Json line; reader.next(line);) {
            report.add(line, reader.number());
            lines.push_back(line);
        }
    } catch (const plyra::tools::TraceError& error) {
        FUZZ_CHECK(std::string_view(error.what()).rfind("trace line " + std::to_string(error.line()), 0) == 0);
        FUZZ_CHECK(error.line() >= 1 && error.line() <= newlines + 1);
        return 0;
    }
    FUZZ_CHECK(reader.cutShort() == 0 || reader.cutShort() == newlines + 1);
    CheckReport(report);
    CheckLines(lines);
    return 0;
}
