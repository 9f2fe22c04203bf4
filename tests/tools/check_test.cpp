// plyra check compares a trace with its expectations line by line as the run writes it: the same
// verdicts as a look through the whole trace, with the absent lines indexed.
#include "tools/check/check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace plyra::tools {
namespace {

std::vector<Json> Lines(const std::vector<const char*>& texts) {
    std::vector<Json> lines;
    for (const char* text : texts) {
        lines.push_back(Json::parse(text));
    }
    return lines;
}

const std::vector<Json> kTrace = Lines({
    R"({"t":0,"kind":"step","index":0})",
    R"({"t":0,"kind":"call","participant":"skin","routine":"GetTemperature"})",
    R"({"t":5,"kind":"event","name":"E"})",
    R"({"t":5,"kind":"step","index":1})",
});

TEST(TraceCheck, ExpectedLinesInOrderAfterTheLastMatch) {
    struct Case {
        const char* name;
        const char* expectations;
        std::vector<std::string> failures;
    };
    const Case cases[] = {
        {"all in order", R"({"lines": [{"kind": "step"}, {"kind": "event"}, {"index": 1}]})", {}},
        {"a line not in the trace: the next is looked for from the start again", R"({"lines": [{"kind": "missing"}, {"kind": "call"}]})",
         {R"(expected line 1 not found in the trace: {"kind":"missing"})"}},
        {"a line not found after the previous match: the next one right after that match",
         R"({"lines": [{"kind": "step"}, {"kind": "missing"}, {"kind": "call", "$next": true}, {"kind": "step", "$next": false}]})",
         {R"(expected line 2 not found after trace line 1: {"kind":"missing"})"}},
        {"$next not met: the next is looked for from that line",
         R"({"lines": [{"kind": "step"}, {"kind": "event", "$next": true}, {"kind": "call", "$next": true}, {"kind": "missing", "$next": true}]})",
         {R"(expected line 2 not found as trace line 2 (right after the previous match): {"kind":"event"})",
          R"(expected line 4 not found as trace line 3 (right after the previous match): {"kind":"missing"})"}},
        {"$next after the last line", R"({"lines": [{"index": 1}, {"kind": "step", "$next": true}]})",
         {R"(expected line 2 not found as trace line 5 (right after the previous match): {"kind":"step"})"}},
        {"out of order", R"({"lines": [{"kind": "event"}, {"kind": "call"}]})",
         {R"(expected line 2 not found after trace line 3: {"kind":"call"})"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckTrace(LoadExpectations(c.expectations), 0, kTrace), c.failures) << c.name;
    }
}

// Each absent line is compared with the lines that share the member it is indexed by, or with every
// line when it has no string or whole number: the verdicts are those of comparing every pair.
// A failed check shows the trace around where it first differs: the line after the previous match
// for an expected line not met (with that expected line), an absent line's match, or the end for
// an exit status; the earliest of them in the trace.
TEST(TraceCheck, TheFirstDifferenceIsWhereTheTraceFirstFailsAnExpectation) {
    struct Case {
        const char* name;
        const char* expectations;
        int exit;
        size_t traceLine;
        std::optional<size_t> expectedLine;
    };
    const Case cases[] = {
        {"not in the trace", R"({"lines": [{"kind": "missing"}]})", 0, 0, 0},
        {"not after the previous match", R"({"lines": [{"kind": "call"}, {"kind": "missing"}]})", 0, 2, 1},
        {"not right after it", R"({"lines": [{"kind": "step"}, {"kind": "event", "$next": true}]})", 0, 1, 1},
        {"an absent line before an expected one not met",
         R"({"lines": [{"kind": "event"}, {"kind": "missing"}], "absent": [{"kind": "call"}]})", 0, 1, std::nullopt},
        {"an exit status", R"({"exit": 1, "lines": [{"kind": "step"}]})", 0, 4, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceCheck check(LoadExpectations(c.expectations));
        for (const Json& line : kTrace) {
            check.line(line);
        }
        const auto failures = check.finish(c.exit, [&](size_t from, const std::function<bool(const Json&)>& visit) {
            for (size_t i = from; i < kTrace.size() && visit(kTrace[i]); ++i) {
            }
        });
        ASSERT_FALSE(failures.empty());
        const auto difference = check.firstDifference();
        ASSERT_TRUE(difference.has_value());
        EXPECT_EQ(difference->traceLine, c.traceLine);
        EXPECT_EQ(difference->expectedLine, c.expectedLine);
    }
    TraceCheck met(LoadExpectations(R"({"lines": [{"kind": "step"}]})"));
    met.line(kTrace[0]);
    EXPECT_TRUE(met.finish(0, [](size_t, const std::function<bool(const Json&)>&) {}).empty());
    EXPECT_FALSE(met.firstDifference().has_value());
}

// -1 in an expectations file is 0xFFFFFFFF, as in scenarios, in lines and in absent lines (whose
// index looks it up as the trace writes it); -1.0 expects a trace's own -1.
TEST(TraceCheck, MinusOneExpectsNone) {
    const std::vector<Json> trace = Lines({
        R"({"t":0,"kind":"call","args":{"entries":[[0,4294967295],[1,3632]]}})",
        R"({"t":0,"kind":"wmi","Aux0":-1,"Temperature":4294967295})",
    });
    struct Case {
        const char* expectations;
        size_t failures;
    };
    const Case cases[] = {
        {R"({"lines": [{"kind": "call", "args": {"entries": [[0, -1], [1, 3632]]}}]})", 0},
        {R"({"absent": [{"Temperature": -1}]})", 1},
        {R"({"lines": [{"kind": "wmi", "Aux0": -1.0}]})", 0},
        {R"({"lines": [{"kind": "wmi", "Aux0": -1}]})", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectations);
        EXPECT_EQ(CheckTrace(LoadExpectations(c.expectations), 0, trace).size(), c.failures);
    }
}

TEST(TraceCheck, AbsentLinesAreFoundThroughTheirIndex) {
    std::string absent = R"({"exit": 1, "absent": [)";
    for (int i = 0; i < 2000; ++i) {
        absent += R"({"kind": "call", "routine": "R)" + std::to_string(i) + R"("}, )";
    }
    absent += R"({"kind": "call", "routine": "GetTemperature"}, {"t": 5}, {"index": 1, "kind": "step"},
                  {"participant": {}}, {"name": "E", "t": 5.0}, {"kind": "step", "nothing": true}]})";
    const std::vector<Json> lines = [] {
        std::vector<Json> trace = kTrace;
        trace.push_back(Json::parse(R"({"t":7.0,"kind":"fraction","participant":{}})"));
        return trace;
    }();
    const auto failures = CheckTrace(LoadExpectations(absent), 0, lines);
    ASSERT_EQ(failures.size(), 6u);
    EXPECT_EQ(failures[0], "exit status 0, expected 1");
    EXPECT_EQ(failures[1].substr(0, 63), R"(trace line 2 matches an absent line {"kind":"call","routine":"G)");
    EXPECT_EQ(failures[2].substr(0, 49), R"(trace line 3 matches an absent line {"t":5}: {"t")") << "the first line it matches";
    EXPECT_EQ(failures[3].substr(0, 39), "trace line 4 matches an absent line {\"i");
    EXPECT_EQ(failures[4].substr(0, 53), R"(trace line 5 matches an absent line {"participant":{})");
    EXPECT_EQ(failures[5].substr(0, 36), "trace line 3 matches an absent line ") << "5.0 is 5";

    const auto fraction = CheckTrace(LoadExpectations(R"({"absent": [{"t": 7}]})"), 0, lines);
    ASSERT_EQ(fraction.size(), 1u) << "a line's 7.0 is an absent line's 7";
    EXPECT_EQ(fraction[0].substr(0, 12), "trace line 5");
}

TEST(TraceCheck, LinesAreAskedForAgainOnlyFromAfterThePreviousMatch) {
    TraceCheck check(LoadExpectations(R"({"lines": [{"kind": "step"}, {"kind": "missing"}, {"kind": "event"}]})"));
    for (const Json& line : kTrace) {
        check.line(line);
    }
    std::vector<size_t> asked;
    const auto failures = check.finish(0, [&](size_t from, const std::function<bool(const Json&)>& visit) {
        asked.push_back(from);
        for (size_t i = from; i < kTrace.size() && visit(kTrace[i]); ++i) {
        }
    });
    EXPECT_EQ(asked, std::vector<size_t>{1});
    EXPECT_EQ(failures, std::vector<std::string>{R"(expected line 2 not found after trace line 1: {"kind":"missing"})"});
}

}  // namespace
}  // namespace plyra::tools
