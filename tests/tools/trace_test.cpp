// The trace streams: a line goes to the sink as soon as it and every line before it are complete,
// and is forgotten unless the trace keeps its lines, so a run's memory stays flat in its length.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tools/runner/runner.h"
#include "tools/runner/trace.h"
#include "tools/runner/trace_fields.h"
#include "tools/scenario/scenario.h"

namespace {

using plyra::tools::Json;
using plyra::tools::Trace;

// Drives a Trace by hand and through short runs, and checks when lines reach the sink and how many
// stay held. A line given to add is complete at once, while reserve takes a place that blocks the
// lines behind it until fill supplies its content. The sink answers true to go on; after a false
// the trace counts as failed and the sink is not called again.
TEST(TraceTest, LinesAreWrittenInOrderAndForgotten) {
    std::vector<std::string> written;
    Trace trace([&written](const Json& line) {
        written.push_back(line["kind"].get<std::string>());
        return true;
    });
    for (int i = 0; i < 1000; ++i) {
        trace.add("event", Json{{"name", "E"}});
    }
    EXPECT_EQ(written.size(), 1000u);
    EXPECT_EQ(trace.held(), 0u) << "written lines are not kept";

    const size_t step = trace.reserve("step");
    trace.add("call", Json{{"routine", "GetTemperature"}});
    trace.add("event", Json{{"name", "E"}});
    EXPECT_EQ(written.size(), 1000u) << "lines after a reserved line wait for it";
    EXPECT_EQ(trace.held(), 3u);
    trace.fill(step, Json{{"index", 0}});
    EXPECT_EQ(trace.held(), 0u);
    ASSERT_EQ(written.size(), 1003u);
    EXPECT_EQ((std::vector<std::string>(written.end() - 3, written.end())),
              (std::vector<std::string>{"step", "call", "event"}));
}

TEST(TraceTest, AKeptTraceHoldsEveryLine) {
    std::ostringstream out;
    Trace trace(Trace::JsonLines(out), true);
    trace.add("event", Json{{"name", "\xff"}});  // not UTF-8: replaced, not an exception
    trace.add("event", Json{{"name", "F"}});
    EXPECT_EQ(trace.lines().size(), 2u);
    // The kept text must match what the sink wrote byte for byte, the replaced character included.
    EXPECT_EQ(trace.text(), out.str());
}

TEST(TraceTest, AFailedSinkIsReportedAndWritesNothingMore) {
    int calls = 0;
    // The first call returns true (1 < 2) and the second false (2 < 2). A third call would raise
    // the counter to 3, which the last check rules out.
    Trace trace([&calls](const Json&) { return ++calls < 2; });
    trace.add("event", Json{});
    EXPECT_FALSE(trace.failed());
    trace.add("event", Json{});
    EXPECT_TRUE(trace.failed());
    trace.add("event", Json{});
    EXPECT_EQ(calls, 2);
}

TEST(TraceTest, ARunWhoseTraceCannotBeWrittenStopsAfterTheStepInProgress) {
    auto scenario = plyra::tools::LoadScenario(R"({"steps": [{"boot": {}}, {"advance": 10}, {"advance": 10},
                                                             {"release": {}}]})");
    size_t lines = 0;
    // Two lines are accepted and the third is refused, which falls before the run's end.
    Trace trace([&lines](const Json&) { return ++lines < 3; });
    auto result = plyra::tools::RunScenario(scenario, trace);
    EXPECT_TRUE(result.traceFailed);
    EXPECT_FALSE(result.leaked()) << "the driver is still taken down and checked";
    // The count includes the refused line.
    EXPECT_LT(lines, 6u);
}

}  // namespace

namespace {

TEST(TraceTest, TheSamplesOfALongRunAreWrittenWhileItRuns) {
    auto scenario = plyra::tools::LoadScenario(R"({
        "participants": [{"id": "skin", "domains": [{"type": 6, "capabilities": ["temperature"], "temperature": 3032}]}],
        "thermal": {"ambient": 2982, "nodes": [{"id": "skin", "capacity": 120, "to_ambient": 3.0}],
                    "sensors": [{"participant": "skin", "node": "skin"}]},
        "steps": [{"boot": {}}, {"arrive": "skin"}, {"run": {"for": 60000, "sample": 1000}}, {"release": {}}]})");
    size_t samplesWritten = 0;
    Trace trace([&samplesWritten](const Json& line) {
        samplesWritten += line["kind"] == "sample" ? 1 : 0;
        return true;
    });
    size_t samplesTaken = 0;
    size_t behind = 0;  // the most samples taken and not yet written
    plyra::tools::RunOptions options;
    // The sample is counted before the comparison, so the difference is 0 only if its line reached
    // the sink before this callback. With the callback first it would be 1.
    options.onSample = [&](uint64_t) {
        ++samplesTaken;
        behind = std::max(behind, samplesTaken - samplesWritten);
    };
    plyra::tools::RunScenario(scenario, trace, options);
    // 60000 / 1000 gives 60 intervals, and both ends are sampled, which makes 61.
    EXPECT_EQ(samplesTaken, 61u);
    EXPECT_EQ(samplesWritten, samplesTaken);
    EXPECT_EQ(behind, 0u) << "each sample is written as it is taken, not when the run step ends";
    EXPECT_EQ(trace.held(), 0u);
}

}  // namespace

namespace plyra::tools::assets {
std::string_view DemoScenario();
}  // namespace plyra::tools::assets

namespace {

// The same document, down to the type of every value (an unsigned number is not a signed one).
bool SameDocument(const Json& a, const Json& b) {
    if (a.type() != b.type() || a.size() != b.size()) {
        return false;
    }
    if (a.is_object()) {
        auto i = a.begin();
        auto j = b.begin();
        for (; i != a.end(); ++i, ++j) {
            if (i.key() != j.key() || !SameDocument(*i, *j)) {
                return false;
            }
        }
        return true;
    }
    if (a.is_array()) {
        for (size_t k = 0; k < a.size(); ++k) {
            if (!SameDocument(a[k], b[k])) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A sink that takes documents is given, for every line, the document its text reads back as: the
// demo's laptop (every kind of line it writes), once more with a participant and a node whose
// names need escapes and are not ASCII, and with every call traced.
TEST(TraceTest, ADocumentSinkIsGivenWhatTheTextReadsBackAs) {
    const std::string demo(plyra::tools::assets::DemoScenario());
    const std::string scenarios[] = {
        demo,
        Replaced(demo, "\"skin\"", "\"sk\\\"in \\u00e9\""),
        Replaced(demo, "\"steps\": [", "\"trace\": {\"reads\": true, \"acpi\": true}, \"steps\": ["),
    };
    for (const std::string& text : scenarios) {
        const auto scenario = plyra::tools::LoadScenario(text);
        size_t lines = 0;
        size_t different = 0;
        std::string first;
        Trace trace(Trace::LineSink::TextAndDocument([&](std::string_view line, const Json& document) {
            ++lines;
            if (!SameDocument(document, Json::parse(line))) {
                if (different++ == 0) {
                    first = std::string(line) + "\n  given " + document.dump();
                }
            }
            return true;
        }));
        plyra::tools::RunScenario(scenario, trace);
        EXPECT_GT(lines, 1000u);
        EXPECT_EQ(different, 0u) << first;
    }
}

// Fields longer than their first room grow; cleared, or moved from, they hold no members and
// write the next ones as new fields do (no comma before the first).
TEST(TraceTest, FieldsClearedOrMovedFromStartAgain) {
    const std::string longName(300, 'x');
    plyra::tools::TraceFields fields;
    fields.key("a").value(longName).key("n").value(42u);
    EXPECT_EQ(fields.text(), "\"a\":\"" + longName + "\",\"n\":42");
    plyra::tools::TraceFields moved = std::move(fields);
    EXPECT_EQ(moved.text(), "\"a\":\"" + longName + "\",\"n\":42");
    EXPECT_TRUE(fields.empty());
    fields.key("b").value(1);
    EXPECT_EQ(fields.text(), "\"b\":1");
    moved.clear();
    EXPECT_TRUE(moved.empty());
    moved.key("c").beginArray().value(1).value(2).endArray();
    EXPECT_EQ(moved.text(), "\"c\":[1,2]");
    // Keys and names given quoted, of every length a short copy takes and past it, as key() and
    // value() write them.
    for (size_t length = 0; length <= 20; ++length) {
        const std::string name(length, static_cast<char>('a' + length));
        plyra::tools::TraceFields quoted;
        plyra::tools::TraceFields plain;
        quoted.quotedKey("\"" + name + "\"").quotedValue("\"" + name + "\"").quotedKey("\"n\"").value(length);
        plain.key(name).value(name).key("n").value(length);
        EXPECT_EQ(quoted.text(), plain.text()) << length;
    }
}

}  // namespace
