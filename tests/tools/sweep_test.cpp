// plyra sweep's pieces: paths into a scenario, the points of a sweep file, the outcome taken from a
// trace, the Pareto front and the texts written for a spreadsheet and a shell.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "tools/sweep/command.h"
#include "tools/sweep/json_path.h"
#include "tools/sweep/outcome.h"
#include "tools/sweep/page.h"
#include "tools/sweep/results.h"
#include "tools/sweep/sweep_file.h"

namespace plyra::tools::sweep {
namespace {

// The tests lean on its details: exactly three steps (position 3 is the first past the end), the
// id skin, _PSV as the near match for a misspelt key, PowerStepSize 5 and the temperature 3000.
// Change one and the expectations below have to follow.
const char* kBase = R"({
  "firmware": {"SDBG": 1},
  "registry": {"{42A441D6-AE6A-462B-A84B-4A8CE79027D3}": {"PowerStepSize": 5}},
  "participants": [{"id": "skin", "type": 6, "specific_info": {"_PSV": 3152},
                    "domains": [{"type": 6, "capabilities": ["temperature"], "temperature": 3000}]}],
  "steps": [{"boot": {}}, {"arrive": "skin"}, {"release": {}}]
})";

// A base scenario in a temporary folder, for sweep files that name it.
struct BaseScenario {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
    // string literal.
    BaseScenario() {
        char pattern[] = "/tmp/plyra-sweep-test-XXXXXX";
        folder = mkdtemp(pattern);
        // The unnamed stream is closed at the end of this statement, so the file is complete
        // before any parse reads it.
        std::ofstream(folder + "/base.json") << kBase;
    }
    // The file goes first, as a folder can be removed only when it is empty.
    ~BaseScenario() {
        std::remove((folder + "/base.json").c_str());
        std::remove(folder.c_str());
    }
    // Joins the pieces into one JSON object. The text in more comes right after the parameter
    // array, so it must bring its own leading comma, as in , "points": 2. The folder is passed
    // along because the scenario is named by a relative path.
    SweepFile parse(const std::string& parameters, const std::string& more = "") const {
        return ParseSweep(R"({"scenario": "base.json", "parameters": )" + parameters + more + "}", "test.json", folder);
    }
    std::string folder;
};

// One sweep file that has to be refused, with parameters and more as BaseScenario::parse takes
// them.
struct RefusedCase {
    const char* name;
    const char* parameters;
    const char* more;
    const char* message;  // a part of the error
};

class SweepFileRefuses : public ::testing::TestWithParam<RefusedCase> {};

// Only parse is called, so the mistake has to be found while the sweep file is read. An exception
// of a type other than SweepError is not caught here and fails the test.
TEST_P(SweepFileRefuses, BeforeAnythingRuns) {
    const RefusedCase& c = GetParam();
    BaseScenario base;
    try {
        base.parse(c.parameters, c.more);
        // FAIL returns from the test, and the destructor of base still clears the folder away.
        FAIL() << "accepted";
    } catch (const SweepError& error) {
        EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
}

// Each case breaks one rule, and its name becomes part of the test's name, so names must be unique
// and made of letters, digits and underscores. In too_many_points the ranges include both ends:
// 1000 values times 1001 make 1001000 points, just over the limit of 1000000. In
// random_past_64_bits the upper bound is 2^64 - 1, while the largest one taken is 2^63 - 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, SweepFileRefuses,
    ::testing::Values(
        RefusedCase{"misspelt_key", R"([{"path": "$.participants[skin].specific_info._PSX", "values": [1]}])", "",
                    R"($.participants[skin].specific_info has no key "_PSX" (did you mean "_PSV"?))"},
        RefusedCase{"unknown_id", R"([{"path": "$.participants[skn].type", "values": [1]}])", "",
                    R"(no element with the id "skn" (did you mean "skin"?))"},
        RefusedCase{"position_past_the_end", R"([{"path": "$.steps[3]", "values": [1]}])", "",
                    "$.steps has 3 elements, so no position 3"},
        RefusedCase{"key_of_a_number", R"([{"path": "$.firmware.SDBG.x", "values": [1]}])", "", "is no object"},
        RefusedCase{"unclosed_bracket", R"([{"path": "$.steps[1", "values": [1]}])", "", "needs its"},
        RefusedCase{"varied_twice", R"([{"path": "$.firmware.SDBG", "values": [1]}, {"path": "$.firmware.SDBG", "values": [0]}])",
                    "", "varied twice"},
        RefusedCase{"random_without_points", R"([{"path": "$.firmware.SDBG", "random": {"from": 0, "to": 1}}])", "",
                    "needs \"points\""},
        RefusedCase{"two_kinds", R"([{"path": "$.firmware.SDBG", "values": [1], "range": {"from": 0, "to": 1, "step": 1}}])",
                    "", "one of"},
        RefusedCase{"step_zero", R"([{"path": "$.firmware.SDBG", "range": {"from": 0, "to": 1, "step": 0}}])", "",
                    "must be above 0"},
        RefusedCase{"too_many_points",
                    R"([{"path": "$.firmware.SDBG", "range": {"from": 0, "to": 999, "step": 1}},
                        {"path": "$.participants[skin].type", "range": {"from": 0, "to": 1000, "step": 1}}])",
                    "", "more than 1000000 points"},
        RefusedCase{"random_past_64_bits", R"([{"path": "$.firmware.SDBG", "random": {"from": 0, "to": 18446744073709551615}}])",
                    R"(, "points": 2)", "at most 9223372036854775807"},
        RefusedCase{"unknown_sweep_key", R"([{"path": "$.firmware.SDBG", "values": [1]}])", R"(, "seeds": 1)",
                    R"(unknown key "seeds" (did you mean "seed"?))"}),
    [](const ::testing::TestParamInfo<RefusedCase>& param) { return std::string(param.param.name); });

// Two values times three steps of the range make six points. Point i takes value i / 3 of the
// first parameter and i % 3 of the second, so point 5 is SDBG 1 with _PSV 3120.
TEST(SweepFile, PointsAreTheProductWithTheLastParameterFastest) {
    BaseScenario base;
    const SweepFile sweep = base.parse(R"([{"path": "$.firmware.SDBG", "values": [0, 1]},
        {"path": "$.participants[skin].specific_info._PSV", "range": {"from": 3100, "to": 3120, "step": 10}}])");
    ASSERT_EQ(sweep.pointCount(), 6u);
    std::vector<std::pair<int, int>> seen;
    for (uint64_t i = 0; i < 6; ++i) {
        const std::vector<Json> values = sweep.point(i);
        seen.emplace_back(values[0].get<int>(), values[1].get<int>());
    }
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 3100}, {0, 3110}, {0, 3120}, {1, 3100}, {1, 3110}, {1, 3120}}));
    // Parsed back from the text that scenarioOf gives, to check that the values landed at their
    // paths and the rest of the base was kept.
    const Json point = Json::parse(sweep.scenarioOf(sweep.point(5)));
    EXPECT_EQ(point["participants"][0]["specific_info"]["_PSV"], 3120);
    EXPECT_EQ(point["firmware"]["SDBG"], 1);
    EXPECT_EQ(point["registry"]["{42A441D6-AE6A-462B-A84B-4A8CE79027D3}"]["PowerStepSize"], 5) << "left as it was";
}

// The sum comes out as 0.30000000000000004, so comparing it strictly with the upper end would drop
// the third point.
TEST(SweepFile, ARangeOfFractionsEndsAtItsLastValue) {
    BaseScenario base;
    const SweepFile sweep = base.parse(R"([{"path": "$.firmware.SDBG", "range": {"from": 0.1, "to": 0.3, "step": 0.1}}])");
    EXPECT_EQ(sweep.pointCount(), 3u) << "0.1 + 2 x 0.1 rounds a hair past 0.3";
}

// In a random sweep "points" sets the count, and a parameter with listed values has one of them
// picked for each point instead of multiplying the total: 200 points, not 400.
TEST(SweepFile, RandomPointsAreDrawnWithinTheirBoundsTheSameEachTime) {
    BaseScenario base;
    const std::string parameters = R"([{"path": "$.firmware.SDBG", "random": {"from": 3, "to": 5}},
        {"path": "$.participants[skin].type", "values": [7, 8]}])";
    const SweepFile sweep = base.parse(parameters, R"(, "points": 200, "seed": 9)");
    const SweepFile again = base.parse(parameters, R"(, "points": 200, "seed": 9)");
    const SweepFile other = base.parse(parameters, R"(, "points": 200, "seed": 10)");
    ASSERT_EQ(sweep.pointCount(), 200u);
    std::set<int> drawn;
    std::set<int> listed;
    bool differs = false;
    for (uint64_t i = 0; i < 200; ++i) {
        const std::vector<Json> values = sweep.point(i);
        EXPECT_EQ(values, again.point(i));
        // Gathered over all the points, since only 3 x 2 = 6 combinations exist and two seeds will
        // often agree on a single point.
        differs = differs || values != other.point(i);
        drawn.insert(values[0].get<int>());
        listed.insert(values[1].get<int>());
    }
    // The seed is fixed, so whether 200 draws reach all three values does not vary from run to
    // run.
    EXPECT_EQ(drawn, (std::set<int>{3, 4, 5})) << "both bounds are drawn";
    EXPECT_EQ(listed, (std::set<int>{7, 8}));
    EXPECT_TRUE(differs) << "the seed is used";
}

TEST(SweepFile, TheHashFollowsTheBaseScenario) {
    BaseScenario base;
    const std::string parameters = R"([{"path": "$.firmware.SDBG", "values": [0, 1]}])";
    const std::string before = base.parse(parameters).hash;
    // Opening the file again truncates it, and the new text differs by a comment alone. No value
    // changes, so the hash must depend on the text of the base scenario and not just on its parsed
    // content.
    std::ofstream(base.folder + "/base.json") << kBase << "\n// changed\n";
    EXPECT_NE(base.parse(parameters).hash, before);
}

// A key with braces and hyphens is written quoted in brackets, while a bare number in brackets is
// a position counted from 0. A malformed path throws as it is parsed; one that is well formed but
// finds nothing is told by a null pointer and the text in problem.
TEST(JsonPath, QuotedKeysAndIdsAndPositions) {
    // Has to outlive value, which points into it.
    Json document = Json::parse(kBase);
    std::string problem;
    const Json* value =
        Resolve(document, ParseJsonPath(R"($.registry["{42A441D6-AE6A-462B-A84B-4A8CE79027D3}"].PowerStepSize)"), &problem);
    ASSERT_NE(value, nullptr) << problem;
    EXPECT_EQ(*value, 5);
    value = Resolve(document, ParseJsonPath("$.participants[0].domains[0].temperature"), &problem);
    ASSERT_NE(value, nullptr) << problem;
    EXPECT_EQ(*value, 3000);
    // Refused in turn for naming nothing below the root, for lacking the dot after the $, and for
    // a position with too many digits.
    EXPECT_THROW(ParseJsonPath("$"), std::invalid_argument);
    EXPECT_THROW(ParseJsonPath("$firmware"), std::invalid_argument);
    EXPECT_THROW(ParseJsonPath("$.steps[1234567890123]"), std::invalid_argument);
}

Json Line(const std::string& text) { return Json::parse(text); }

// Feeds a short trace line by line. A sample holds until the next one, so those at 0, 2000, 4000
// and 7000 ms stand for 2000, 2000 and 3000 ms. The trip points arrive only with the summary at
// the end, so the time spent at each temperature has to be kept until then.
TEST(Outcome, TimeAtOrAboveEachTripPointAndTheDeepestThrottling) {
    OutcomeAccumulator outcome;
    outcome.line(Line(R"({"t":0,"kind":"sample","domains":[{"participant":"skin","domain":0,"temperature":3100},
        {"participant":"cpu","domain":1,"performance_index":0,"mhz":2400,"logical_processors":8}]})"));
    outcome.line(Line(R"({"t":2000,"kind":"sample","domains":[{"participant":"skin","domain":0,"temperature":3152},
        {"participant":"cpu","domain":0,"temperature":3300,"power_limits":[[0,20000],[1,45000]]},
        {"participant":"cpu","domain":1,"performance_index":3,"mhz":1200,"logical_processors":4}]})"));
    outcome.line(Line(R"({"t":4000,"kind":"sample","domains":[{"participant":"skin","domain":0,"temperature":3160},
        {"participant":"cpu","domain":0,"temperature":3250,"power_limits":[[0,24000]]},
        {"participant":"cpu","domain":1,"performance_index":1,"mhz":2000,"logical_processors":8}]})"));
    outcome.line(Line(R"({"t":7000,"kind":"sample","domains":[{"participant":"skin","domain":0,"temperature":3000}]})"));
    outcome.line(Line(R"({"t":7000,"kind":"finding","finding":"passive_unthrottled"})"));
    // _AC is a list, and its usable entry comes out as _AC0 with 3000 ms; the entries -1 and
    // 4294967295 give no trip point.
    outcome.line(Line(R"({"t":9000,"kind":"summary","events":[{"name":"hibernate","count":1}],
        "participants":[{"participant":"skin","highest":3160,"trip_points":{"_PSV":3152,"_AC":[3160,-1,4294967295]}},
                        {"participant":"cpu","highest":3300,"trip_points":{}}],
        "energy":100,"work_asked":300,"work_delivered":200})"));
    const Json result = outcome.outcome();
    EXPECT_EQ(result["participants"]["skin"],
              Line(R"({"peak":3160,"above":{"_PSV":5000,"_AC0":3000}})"))
        << "at 3152 from 2 s to 4 s, at 3160 from 4 s to 7 s; the last sample counts no time";
    // For cpu/1 the sample with the highest performance index, 3, is kept together with its own
    // clock and processor count. For cpu/0 the lowest limit counts: 20000, not the later 24000 or
    // the 45000 beside it.
    EXPECT_EQ(result["deepest"], Line(R"({"cpu/1":{"performance_index":3,"mhz":1200,"logical_processors":4},
        "cpu/0":{"power_limit":20000}})"));
    EXPECT_EQ(result["findings"], Line(R"({"passive_unthrottled":1})"));
    EXPECT_EQ(result["events"], Line(R"({"hibernate":1})"));
    // Work delivered over work asked, 200 / 300, rounded to four places.
    EXPECT_EQ(result["delivered"], 0.6667);
    EXPECT_EQ(result["energy"], 100);
}

// No summary follows the error, so there is no work to compare and delivered is left out instead
// of being reported as 0.
TEST(Outcome, AnErrorLineIsKept) {
    OutcomeAccumulator outcome;
    outcome.line(Line(R"({"t":0,"kind":"error","message":"$.steps[0]: unknown step","path":"$.steps[0]"})"));
    EXPECT_EQ(outcome.outcome()["error"], "$.steps[0]: unknown step");
    EXPECT_FALSE(outcome.outcome().contains("delivered"));
}

// Point i is (xs[i], ys[i]), so both lists need the same length. The two flags tell whether a
// higher value is the better one on that axis, and front holds the indexes of the points kept, in
// ascending order.
struct FrontCase {
    const char* name;
    std::vector<double> xs;
    std::vector<double> ys;
    bool xHigh;
    bool yHigh;
    std::vector<size_t> front;
};

class Pareto : public ::testing::TestWithParam<FrontCase> {};

TEST_P(Pareto, KeepsThePointsNoOtherBeats) {
    const FrontCase& c = GetParam();
    EXPECT_EQ(ParetoFront(c.xs, c.ys, c.xHigh, c.yHigh), c.front);
}

// A point falls out when another is at least as good on both axes and better on one. In
// low_x_high_y, point 3 (3150, 0.7) loses to point 1 (3150, 0.9), and so does point 4, which has
// the same 0.9 at a higher peak. In one_point_beats_all, (3, 2) beats (2, 1), yet (1, 9) stays for
// its y.
INSTANTIATE_TEST_SUITE_P(
    Cases, Pareto,
    ::testing::Values(
        // Peak (low is better) against work delivered (high is better).
        FrontCase{"low_x_high_y", {3100, 3150, 3120, 3150, 3200}, {0.5, 0.9, 0.8, 0.7, 0.9}, false, true, {0, 1, 2}},
        FrontCase{"both_low", {1, 2, 3, 2}, {3, 2, 1, 3}, false, false, {0, 1, 2}},
        FrontCase{"equal_points_are_both_kept", {1, 1, 2}, {1, 1, 0}, false, false, {0, 1, 2}},
        FrontCase{"one_point_beats_all", {1, 2, 3}, {9, 1, 2}, true, true, {0, 2}}),
    [](const ::testing::TestParamInfo<FrontCase>& param) { return std::string(param.param.name); });

// A CSV field is quoted for a comma, a quote, a line break or a leading space, and quotes inside
// it are doubled. A shell word goes into single quotes, where $( ) has no meaning; a single quote
// within it closes the string, adds an escaped quote and opens the string again.
TEST(SweepTexts, CsvFieldsAndShellWordsAreQuotedWhereNeeded) {
    EXPECT_EQ(CsvField("3152"), "3152");
    EXPECT_EQ(CsvField("a,b"), "\"a,b\"");
    EXPECT_EQ(CsvField("say \"hi\"\n"), "\"say \"\"hi\"\"\n\"");
    EXPECT_EQ(CsvField(" x"), "\" x\"");
    EXPECT_EQ(ShellWord("examples/sweep/psv_step.json"), "examples/sweep/psv_step.json");
    EXPECT_EQ(ShellWord("my sweep's.json"), "'my sweep'\\''s.json'");
    EXPECT_EQ(ShellWord("$(rm -rf ~)"), "'$(rm -rf ~)'");
}

// Without -j the sweep runs a fifth more points than the processors it may use (a point leaves its
// processor idle while it starts), counting those of its affinity, not the machine's.
TEST(SweepJobs, TheDefaultIsTheProcessorsItMayUseAndAFifthMore) {
    // Kept for the whole test, both to choose processors from and to put the affinity back.
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    const auto count = static_cast<uint32_t>(CPU_COUNT(&all));
    // Adding 4 before dividing rounds the fifth up: 1 processor gives 2 jobs, 5 give 6, and 6 give
    // 6 + 2 = 8.
    EXPECT_EQ(DefaultSweepJobs(), count + (count + 4) / 5);
    struct Case {
        uint32_t processors;
        uint32_t jobs;
    };
    for (const Case c : {Case{1, 2}, Case{2, 3}, Case{5, 6}, Case{6, 8}}) {
        // A machine with fewer processors skips the larger cases, as affinity cannot be narrowed
        // to more than there are.
        if (c.processors > count) {
            continue;
        }
        cpu_set_t some;
        CPU_ZERO(&some);
        // Takes the first processors out of the allowed set, whose numbers need not start at 0 or
        // be contiguous.
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < static_cast<int>(c.processors); ++cpu) {
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &some);
                ++taken;
            }
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
        // EXPECT and not ASSERT, so that a wrong count still goes on to restore the affinity for
        // the next case and for later tests in this process.
        EXPECT_EQ(DefaultSweepJobs(), c.jobs) << c.processors << " processors";
        ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    }
}

}  // namespace
}  // namespace plyra::tools::sweep
