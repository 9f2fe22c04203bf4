// Findings: each kind on a small scenario, in tables of cases that differ only in their data; the
// finding lines and the summary's findings; --fail-on-findings.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tools/runner/runner.h"
#include "tools/scenario/scenario.h"

namespace plyra::tools {
namespace {

// Each scenario here is JSON text with placeholders: Fill puts a case's values in, RunText loads
// and runs the result, and ExpectFindings compares the findings of the summary line with those the
// case lists. A parameterised suite owns one such text and a table of cases, so a new case is
// normally just another row of data. Where a test appends default values, they must come after the
// case's own, because the first value given for a name wins. The plain tests near the end look at
// what the tables leave out: the thermal model's temperatures, the recorded peak, the order of the
// trace lines and the exit status.
constexpr const char* kCritical = "{97C68AE7-15FA-499C-B8C9-5DA81D606E0A}";
constexpr const char* kPassive = "{42A441D6-AE6A-462B-A84B-4A8CE79027D3}";
constexpr const char* kConfigTdp = "{E145970A-E4C1-4D73-900E-C9C5A69DD067}";
constexpr const char* kCooling = "{16CAF1B7-DD38-40ED-B1C1-1B8A1913D531}";

// The text with each "@NAME" replaced by its value.
std::string Fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
    // Pairs are applied in order, and the first pair for a name uses up its occurrences, so a
    // later pair with the same name finds nothing to replace. That is how the tests append
    // defaults that a case can override. Matching is by plain substring: a template that held both
    // "@T" and "@TRTR" would have the longer name damaged by the shorter one, so no placeholder of
    // a template may be the start of another.
    for (const auto& [name, value] : values) {
        // The search resumes after the inserted value, so a value that contains its own name is
        // not expanded again and the loop ends.
        for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
            text.replace(at, name.size(), value);
        }
    }
    return text;
}

// The outcome of one run: the trace as parsed lines, the last of them again as the summary, and
// the runner's own result with its exit code and counts.
struct Ran {
    std::vector<Json> lines;
    Json summary;
    RunResult result;
};

// Loads, runs and collects in one go. The leak check sits here so that the plain tests that call
// this directly get it too, and being an EXPECT it lets the lines still be gathered after a
// failure.
Ran RunText(const std::string& text) {
    const Scenario scenario = LoadScenario(text);
    Trace trace;
    Ran ran;
    ran.result = RunScenario(scenario, trace);
    EXPECT_FALSE(ran.result.leaked()) << "the runner's release ends with the Machine's leak check";
    ran.lines = trace.lines();
    // The summary is taken by position, as the last line of the trace, and not by its kind;
    // ExpectFindings checks the kind before it relies on it. A run without lines leaves a null
    // Json.
    ran.summary = ran.lines.empty() ? Json() : ran.lines.back();
    return ran;
}

// "kind participant" of each finding of the summary, in order.
std::vector<std::string> Found(const Json& summary) {
    std::vector<std::string> found;
    // A run without findings has no "findings" key at all, so the default empty array turns that
    // into an empty result.
    for (const Json& finding : summary.value("findings", Json::array())) {
        // Findings about the whole system or the firmware carry no participant and appear as the
        // bare kind, such as "policy_not_loaded", with no trailing space; expected lists must be
        // written the same way.
        found.push_back(finding["finding"].get<std::string>() +
                        (finding.contains("participant") ? " " + finding["participant"].get<std::string>() : ""));
    }
    return found;
}

// One row of a table. The order of the members matters because the cases are brace-initialised,
// and text comes last with a default so that a row can leave it out. Only the first finding's text
// is compared, so a row that expects several findings pins the wording of the first alone.
struct FindingCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> data;  // the template's values
    std::vector<std::string> expected;                      // Found()
    const char* text = "";                                  // in the first finding's text
};

// GoogleTest accepts only letters, digits and underscores in a parameter's name, and wants names
// unique within a suite. Other characters become underscores, so two descriptions that differ only
// in punctuation would collide.
std::string CaseName(const ::testing::TestParamInfo<FindingCase>& info) {
    std::string name;
    for (const char* p = info.param.what; *p != 0; ++p) {
        // The cast is needed because isalnum is undefined for a negative char, which a byte
        // outside ASCII can be.
        name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
    }
    return name;
}

// Checks one case from end to end. Findings leave the exit code at 0 here because these runs do
// not ask to fail on them; FailOnFindings covers that option.
void ExpectFindings(const std::string& text, const FindingCase& c) {
    const Ran ran = RunText(text);
    EXPECT_EQ(ran.result.exitCode(), 0) << "a finding is no error";
    EXPECT_FALSE(ran.result.leaked());
    // Stops the case here if the last line is something else, since the checks below would then be
    // reading the wrong line.
    ASSERT_EQ(ran.summary["kind"], "summary");
    // The comparison covers order as well as content, so a row must list its findings in the order
    // the summary has them.
    EXPECT_EQ(Found(ran.summary), c.expected) << ran.summary.dump();
    // The runner's own count is separate from the summary's list, and the two have to agree.
    EXPECT_EQ(ran.result.findings, c.expected.size());
    EXPECT_EQ(ran.summary.contains("findings"), !c.expected.empty()) << "only when there is one";
    // An empty text means that the row does not care about the wording; a row that expects no
    // finding has no first entry to look into.
    if (*c.text != 0 && !c.expected.empty()) {
        EXPECT_NE(ran.summary["findings"][0]["text"].get<std::string>().find(c.text), std::string::npos)
            << ran.summary["findings"][0].dump();
    }
}

// ---- _CRT and _HOT: a skin sensor under the Critical policy, open loop ------------------------
// The skin is set to @T at 0 ms; the driver reports it only after @A ms, when the policy answers.

constexpr const char* kCriticalScenario = R"({
    "firmware": {"IDSP": [{"guid": "@CRIT"}], "_OSC": {"osc": "grant"}},
    "participants": [{"id": "skin", "specific_info": {"_HOT": 3632, "_CRT": 3732},
                      "domains": [{"capabilities": ["temperature", "thresholds"], "temperature": 3032, "thresholds": []}]}],
    "steps": [{"boot": {}}, {"arrive": "skin"}, {"ioctl": {"code": "@SERVICE"}},
              {"set": {"participant": "skin", "domain": 0, "temperature": @T}}, {"advance": @A},
              {"notify": {"participant": "skin", "event": "TempThresholdCrossed"}}, {"release": {}}]})";

class CriticalFindings : public ::testing::TestWithParam<FindingCase> {};

// Temperatures are tenths of a kelvin, with 2732 standing for 0 °C: _HOT 3632 is (3632 - 2732) /
// 10 = 90.0 °C and _CRT 3732 is 100.0 °C. The notify step comes after the advance, so @A decides
// whether the policy's answer falls inside the window.
TEST_P(CriticalFindings, ATripPointWaitsOneWindowForItsEvent) {
    ExpectFindings(Fill(kCriticalScenario, GetParam().data), GetParam());
}

// The window is inclusive: an answer at 1000 ms is in time, one at 1001 ms is late. A skin at 3732
// passes both trip points, hence two findings with _CRT first; 3650 (91.8 °C) lies between them
// and concerns _HOT alone; 3631 is one tenth below _HOT and stays quiet even after 5000 ms. In the
// row without the Critical policy, the text checked belongs to policy_not_loaded, which comes
// first.
INSTANTIATE_TEST_SUITE_P(
    Cases, CriticalFindings,
    ::testing::Values(
        FindingCase{"shutdown_within_the_window",
                    {{"@CRIT", kCritical}, {"@SERVICE", "0x222040"}, {"@T", "3732"}, {"@A", "1000"}},
                    {}},
        FindingCase{"shutdown_after_the_window",
                    {{"@CRIT", kCritical}, {"@SERVICE", "0x222040"}, {"@T", "3732"}, {"@A", "1001"}},
                    {"crt_without_shutdown skin", "hot_without_hibernate skin"},
                    "skin reached 100.0 °C (3732), at or above its _CRT 100.0 °C (3732), at 0 ms, and no shutdown was "
                    "signalled within 1000 ms"},
        FindingCase{"hibernate_within_the_window",
                    {{"@CRIT", kCritical}, {"@SERVICE", "0x222040"}, {"@T", "3650"}, {"@A", "1000"}},
                    {}},
        FindingCase{"hibernate_after_the_window",
                    {{"@CRIT", kCritical}, {"@SERVICE", "0x222040"}, {"@T", "3650"}, {"@A", "1001"}},
                    {"hot_without_hibernate skin"},
                    "while the critical service ran, and neither hibernate nor shutdown was signalled within 1000 ms"},
        FindingCase{"below_hot", {{"@CRIT", kCritical}, {"@SERVICE", "0x222040"}, {"@T", "3631"}, {"@A", "5000"}}, {}},
        // The service told the manager it stopped: _HOT asks for nothing, _CRT still does.
        FindingCase{"hot_without_the_service",
                    {{"@CRIT", kCritical}, {"@SERVICE", "0x222044"}, {"@T", "3650"}, {"@A", "5000"}},
                    {}},
        FindingCase{"crt_without_the_service",
                    {{"@CRIT", kCritical}, {"@SERVICE", "0x222044"}, {"@T", "3732"}, {"@A", "5000"}},
                    {"crt_without_shutdown skin"}},
        // Without the Critical policy nothing answers, and the run says why it is missing.
        FindingCase{"crt_without_the_critical_policy",
                    {{"@CRIT", kPassive}, {"@SERVICE", "0x222040"}, {"@T", "3732"}, {"@A", "5000"}},
                    {"policy_not_loaded", "crt_without_shutdown skin"},
                    "Passive Policy did not load: the firmware has no ETRM"}),
    CaseName);

// ---- _PSV: a skin heated by the processor through _TRT, nothing throttling it ------------------
// The skin is set to @T at 0 ms and the run lets @A ms pass; the processor's power limit in force
// is @LIMIT of at most 28000 mW. _TRT samples the skin every 2.0 s.

constexpr const char* kPassiveScenario = R"({
    "firmware": {"IDSP": [{"guid": "@CRIT"}], "_OSC": {"osc": "grant"},
                 "ETRM": [["\\_SB.PRC0", "1234_00AB", 0, "0x00110080"], ["\\_SB.SEN1", "VXL0003", 6, "1"]],
                 "_TRT": [["\\_SB.PRC0", "\\_SB.SEN1", 10, 20, 0, 0, 0, 0]]},
    "participants": [
        {"id": "cpu", "identity": {"pci": {"vendor": "0x1234", "device": "0x00AB", "class": ["0x11", "0x80"]}},
         "domains": [{"capabilities": ["power"], "power_caps": [[0, 5000, 28000, 0, 0]], "power_status": [[0, @LIMIT, -1]]},
                     {"capabilities": ["performance", "core"], "logical_processors": 8, "perf_caps": [0, 1],
                      "perf_set": [{"value": 0, "mhz": 2400}, {"value": 1, "mhz": 800}], "perf_status": @PERF,
                      "core_caps": [8, 1], "core_status": [@CORES, 0]}]},
        {"id": "skin", "identity": {"acpi": {"hid": "VXL0003", "uid": 1}}, "specific_info": {"_PSV": 3152},
         "domains": [{"capabilities": ["temperature", "thresholds"], "temperature": 3032, "thresholds": []}]}],
    "steps": [{"boot": {}}, {"arrive": "cpu"}, {"arrive": "skin"},
              {"set": {"participant": "skin", "domain": 0, "temperature": @T}}, {"advance": @A}, {"release": {}}]})";

class PassiveFindings : public ::testing::TestWithParam<FindingCase> {};

TEST_P(PassiveFindings, ATargetAtPsvWantsOneOfItsSourcesThrottledWithinTwoPeriods) {
    // Copied because the parameter is const. The case's values stay in front of the defaults
    // appended next, so a row that sets "@PERF" or "@CORES" overrides them.
    std::vector<std::pair<std::string, std::string>> data = GetParam().data;
    // The defaults describe a processor that runs freely: performance state 0 (2400 MHz) and all 8
    // cores. @LIMIT, @T and @A have no default, so each row has to give them.
    data.insert(data.end(), {{"@CRIT", kCritical}, {"@PERF", "0"}, {"@CORES", "8"}});
    ExpectFindings(Fill(kPassiveScenario, data), GetParam());
}

// The _TRT entry's 20 means 2.0 s, so two periods are 2 x 2000 = 4000 ms: exactly 4000 is still
// accepted and 4001 is reported. _PSV itself counts as reached, while 3151, one tenth below, is
// quiet for a whole minute. The last three rows hold the skin at 3300 (56.8 °C) for 60 s, which
// would be reported if nothing were throttled, and each changes one thing by the smallest step:
// 27999 of 28000 mW, state 1 instead of 0, or 7 of 8 cores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PassiveFindings,
    ::testing::Values(
        FindingCase{"two_periods", {{"@LIMIT", "28000"}, {"@T", "3152"}, {"@A", "4000"}}, {}},
        FindingCase{
            "longer_than_two_periods",
            {{"@LIMIT", "28000"}, {"@T", "3152"}, {"@A", "4001"}},
            {"psv_without_throttling skin"},
            "skin has been at or above its _PSV 42.0 °C (3152) since 0 ms (42.0 °C (3152) now), longer than two "
            "of its _TRT sampling periods (2 x 2000 ms), and none of its sources (cpu) is throttled"},
        FindingCase{"below_psv", {{"@LIMIT", "28000"}, {"@T", "3151"}, {"@A", "60000"}}, {}},
        FindingCase{"power_limited", {{"@LIMIT", "27999"}, {"@T", "3300"}, {"@A", "60000"}}, {}},
        FindingCase{"slower_state", {{"@LIMIT", "28000"}, {"@PERF", "1"}, {"@T", "3300"}, {"@A", "60000"}}, {}},
        FindingCase{"fewer_processors", {{"@LIMIT", "28000"}, {"@CORES", "7"}, {"@T", "3300"}, {"@A", "60000"}}, {}}),
    CaseName);

// ---- policies that did not load --------------------------------------------------------------

constexpr const char* kLoadScenario = R"({
    "machine": {"safe_mode": @SAFE, "cpu": {"brand": "@BRAND"}, "power_setting_routines": @ROUTINES},
    "firmware": {"IDSP": [{"guid": "@GUID"}], "_OSC": {"osc": "@OSC"}, "TRTR": @TRTR, @ETRM "SDBG": 0},
    "steps": [{"boot": {}}, {"release": {}}]})";

class LoadFindings : public ::testing::TestWithParam<FindingCase> {};

// The scenario only boots and releases, so whatever is found comes from loading the policies and
// not from temperatures.
TEST_P(LoadFindings, APolicyThatDidNotLoadIsNamedWithWhatWasMissing) {
    std::vector<std::pair<std::string, std::string>> data = GetParam().data;
    // Together the defaults make a system on which the Passive policy loads, and a row then spoils
    // one condition. The @ETRM value carries its own key and trailing comma, so an empty value
    // removes the entry and still leaves valid JSON; the "SDBG" entry after it keeps the object
    // from ending in a comma. The "@" inside the brand is followed by a space and therefore
    // matches no placeholder.
    data.insert(data.end(), {{"@SAFE", "false"},
                             {"@BRAND", "Vexlo(R) Processor Model 42 @ 2.40GHz"},
                             {"@GUID", kPassive},
                             {"@OSC", "grant"},
                             {"@TRTR", "0"},
                             {"@ROUTINES", "true"},
                             {"@ETRM", R"("ETRM": [["\\_SB.SEN1", "VXL0003", 6, "1"]],)"}});
    ExpectFindings(Fill(kLoadScenario, data), GetParam());
}

// The first two rows are the quiet ones: everything loads, or the firmware's list names only the
// Critical policy, in which case the absence of the others is no finding. The rows for ConfigTDP
// and Cooling must change @GUID as well as the condition, since their condition concerns a policy
// that the default list does not name. Safe mode gives a single finding for the system, not one
// for each policy.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadFindings,
    ::testing::Values(
        FindingCase{"loaded", {}, {}}, FindingCase{"left_out_by_the_list", {{"@GUID", kCritical}}, {}},
        FindingCase{
            "no_etrm",
            {{"@ETRM", ""}},
            {"policy_not_loaded"},
            "Passive Policy did not load: the firmware has no ETRM (Create failed: STATUS_OBJECT_NAME_NOT_FOUND)"},
        FindingCase{"etrm_unreadable",
                    {{"@ETRM", R"("ETRM": [1, 2],)"}},
                    {"policy_not_loaded"},
                    "the firmware's ETRM holds what it cannot read"},
        FindingCase{"trt_revision", {{"@TRTR", "2"}}, {"policy_not_loaded"}, "TRTR is 2"},
        FindingCase{"osc_denied",
                    {{"@OSC", "deny"}},
                    {"policy_not_loaded"},
                    "the firmware's _OSC did not grant its capabilities"},
        FindingCase{"processor_not_supported",
                    {{"@GUID", kConfigTdp}, {"@BRAND", "Vexlo(R) Processor Model 99 @ 2.40GHz"}},
                    {"policy_not_loaded"},
                    "ConfigTDP Policy did not load: it runs only on a supported processor, and the brand \"Vexlo(R) "
                    "Processor Model 99 @ 2.40GHz\""},
        FindingCase{"no_power_setting_routines",
                    {{"@GUID", kCooling}, {"@ROUTINES", "false"}},
                    {"policy_not_loaded"},
                    "Cooling Policy did not load: it registers for power settings, and the system offers no "
                    "power-setting routines"},
        FindingCase{"safe_mode",
                    {{"@SAFE", "true"}},
                    {"policy_not_loaded"},
                    "no policy loaded: the system booted in safe mode"}),
    CaseName);

// ---- trip points: their order and their unit -------------------------------------------------

constexpr const char* kTripScenario = R"({
    "participants": [{"id": "skin", "specific_info": {@INFO},
                      "domains": [{"capabilities": ["temperature"], "temperature": @T}]}],
    "steps": [{"set": {"participant": "skin", "specific_info": {@LATER}}}]})";

class TripPointFindings : public ::testing::TestWithParam<FindingCase> {};

// There is no boot step: the trip points are judged from the scenario's data and again after its
// one set step.
TEST_P(TripPointFindings, OutOfOrderOrInDegreesCelsius) {
    std::vector<std::pair<std::string, std::string>> data = GetParam().data;
    // The set step is part of the template, so it needs something to set even when a row is not
    // about it. "_NTT": 1 serves for that, since it adds no finding, as the rows that expect none
    // show. The default temperature 3032 is 30.0 °C.
    data.insert(data.end(), {{"@T", "3032"}, {"@LATER", R"("_NTT": 1)"}});
    ExpectFindings(Fill(kTripScenario, data), GetParam());
}

// The order wanted is _PSV <= _HOT <= _CRT and _AC0 >= _AC1 and so on. Equal neighbours pass, and
// a -1 is skipped, so _AC2 is compared with _AC0 across the gap. Values too low for tenths of a
// kelvin are read as Celsius: 40 becomes 40 x 10 + 2732 = 3132, and 950 becomes 950 + 2732 = 3682.
// An _AC0 of 60 gives two findings, because _AC1 at 3082 is then also above it. For a domain's
// temperature, 1732 (-100.0 °C) is the lowest value tested that still passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, TripPointFindings,
    ::testing::Values(
        FindingCase{
            "in_order", {{"@INFO", R"("_PSV": 3152, "_HOT": 3232, "_CRT": 3282, "_AC": [3182, 3182, 3082, -1])"}}, {}},
        FindingCase{"psv_above_hot",
                    {{"@INFO", R"("_PSV": 3233, "_HOT": 3232, "_CRT": 3282)"}},
                    {"trip_points_out_of_order skin"},
                    "skin's trip points are out of order: _PSV 50.1 °C (3233) is above _HOT 50.0 °C (3232)"},
        FindingCase{"hot_above_crt",
                    {{"@INFO", R"("_PSV": 3152, "_HOT": 3283, "_CRT": 3282)"}},
                    {"trip_points_out_of_order skin"},
                    "_HOT 55.1 °C (3283) is above _CRT 55.0 °C (3282)"},
        FindingCase{"psv_above_crt_without_hot",
                    {{"@INFO", R"("_PSV": 3283, "_CRT": 3282)"}},
                    {"trip_points_out_of_order skin"},
                    "_PSV 55.1 °C (3283) is above _CRT"},
        FindingCase{"active_trip_points_rising",
                    {{"@INFO", R"("_AC0": 3182, "_AC1": 3183)"}},
                    {"trip_points_out_of_order skin"},
                    "_AC1 45.1 °C (3183) is above _AC0 45.0 °C (3182)"},
        FindingCase{"active_trip_points_rising_past_a_gap",
                    {{"@INFO", R"("_AC": [3182, -1, 3183])"}},
                    {"trip_points_out_of_order skin"},
                    "_AC2 45.1 °C (3183) is above _AC0"},
        FindingCase{"degrees_celsius",
                    {{"@INFO", R"("_PSV": 40)"}},
                    {"celsius_as_tenths_kelvin skin"},
                    "skin's _PSV is 40, which reads as 40 °C: in tenths of a kelvin that is 3132"},
        FindingCase{"tenths_of_a_degree_celsius",
                    {{"@INFO", R"("_CRT": 950)"}},
                    {"celsius_as_tenths_kelvin skin"},
                    "skin's _CRT is 950, which reads as 95.0 °C in tenths of a degree Celsius: in tenths of a kelvin "
                    "that is 3682"},
        FindingCase{"an_active_trip_point_in_celsius",
                    {{"@INFO", R"("_AC": [60, 3082])"}},
                    {"celsius_as_tenths_kelvin skin", "trip_points_out_of_order skin"},
                    "skin's _AC0 is 60"},
        FindingCase{"zero_degrees_celsius", {{"@INFO", R"("_PSV": 2732)"}}, {}},
        // A reading may be below 0 °C (a cold start); it is taken for degrees only below -100 °C.
        FindingCase{"a_domain_temperature_below_zero", {{"@INFO", R"("_PSV": 3152)"}, {"@T", "2632"}}, {}},
        FindingCase{"a_domain_temperature_at_minus_100", {{"@INFO", R"("_PSV": 3152)"}, {"@T", "1732"}}, {}},
        FindingCase{"a_domain_temperature_in_celsius",
                    {{"@INFO", R"("_PSV": 3152)"}, {"@T", "30"}},
                    {"celsius_as_tenths_kelvin skin"},
                    "skin's domain 0 temperature is 30"},
        // A set step that puts them out of order is found then, once.
        FindingCase{"set_out_of_order_later",
                    {{"@INFO", R"("_HOT": 3232)"}, {"@LATER", R"("_PSV": 3300)"}},
                    {"trip_points_out_of_order skin"},
                    "_PSV 56.8 °C (3300) is above _HOT"}),
    CaseName);

// The ambient of 25 is the one value in degrees; the participant and the node are at 3032, so a
// second finding would mean that a proper value was misjudged. With no steps, the check has to
// come from the loaded scenario itself.
TEST(Findings, TheThermalModelsTemperaturesAreLookedAtToo) {
    const Ran ran = RunText(R"({
        "participants": [{"id": "skin", "domains": [{"capabilities": ["temperature"], "temperature": 3032}]}],
        "thermal": {"ambient": 25, "nodes": [{"id": "skin", "capacity": 10, "to_ambient": 1, "temperature": 3032}],
                    "sensors": [{"participant": "skin", "node": "skin"}]},
        "steps": []})");
    // The ambient belongs to no participant, so the kind stands alone.
    EXPECT_EQ(Found(ran.summary), (std::vector<std::string>{"celsius_as_tenths_kelvin"}));
    // The whole text is compared here, not a part of it: 25 x 10 + 2732 = 2982.
    EXPECT_EQ(ran.summary["findings"][0]["text"],
              "the thermal model's ambient is 25, which reads as 25 °C: in tenths of a kelvin that is 2982 "
              "(temperatures are tenths of a kelvin)");
}

// ---- _TRT and _ART paths ETRM does not name ---------------------------------------------------

constexpr const char* kPathScenario = R"({
    "firmware": {@ETRM "_TRT": [["\\_SB.PRC0", "@TARGET", 10, 20, 0, 0, 0, 0]],
                 "_ART": [0, ["@FAN", "\\_SB.SEN1", 100, 100, -1, -1, -1, -1, -1, -1, -1, -1, -1]]},
    "steps": []})";

class PathFindings : public ::testing::TestWithParam<FindingCase> {};

// The scenario has no steps, so the tables are compared as they were loaded.
TEST_P(PathFindings, EveryPathOfTheTablesIsOneEtrmNames) {
    std::vector<std::pair<std::string, std::string>> data = GetParam().data;
    // The backslashes are doubled once more in the ordinary literals than in the raw one:
    // "\\\\_SB.SEN1" is \\_SB.SEN1 in the JSON text and \_SB.SEN1 once parsed. As in LoadFindings,
    // the @ETRM value brings its own comma so that it can be left empty.
    data.insert(data.end(), {{"@ETRM", R"("ETRM": [["\\_SB.PRC0", "1234_00AB", 0, "0x00110080"],
                                                   ["\\_SB.SEN1", "VXL0003", 6, "1"], ["\\_SB.FAN0", "VXL0004", 6, "1"]],)"},
                             {"@TARGET", "\\\\_SB.SEN1"},
                             {"@FAN", "\\\\_SB.FAN0"}});
    ExpectFindings(Fill(kPathScenario, data), GetParam());
}

// The two tables hold four paths, a source and a target in each. Without ETRM all four are
// reported, and \_SB.SEN1 counts twice because both tables name it. The match runs in one
// direction: the entry \_SB.SEN1 covers \_SB.SEN1.TZ00 below it, but not its neighbour \_SB.SEN2.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathFindings,
    ::testing::Values(
        FindingCase{"all_named", {}, {}},
        // An entry's path names the longer paths that start with it.
        FindingCase{"named_by_a_shorter_path", {{"@TARGET", "\\\\_SB.SEN1.TZ00"}}, {}},
        FindingCase{"trt_target",
                    {{"@TARGET", "\\\\_SB.SEN2"}},
                    {"path_not_in_etrm"},
                    "_TRT names \\_SB.SEN2, a path that no ETRM entry names: the manager cannot tell which participant "
                    "it means"},
        FindingCase{"art_source", {{"@FAN", "\\\\_SB.FAN1"}}, {"path_not_in_etrm"}, "_ART names \\_SB.FAN1"},
        FindingCase{"no_etrm",
                    {{"@ETRM", ""}},
                    {"path_not_in_etrm", "path_not_in_etrm", "path_not_in_etrm", "path_not_in_etrm"},
                    "_TRT names \\_SB.PRC0, a path that no ETRM entry names (the firmware has no ETRM)"}),
    CaseName);

// ---- the summary's highest temperature ---------------------------------------------------------

// A run heats the die for a minute and lets it cool for another: the summary's highest is the
// peak the model reached during the run, not the temperature the run ended at.
TEST(Summary, TheHighestTemperatureIsNotedAtEveryModelStep) {
    // With 20 J/K and 1.0 K/W the die's time constant is 20 s, so each 60 s phase spans three of
    // them: long enough to come near the plateau, and then to lose about 95 % of the rise. This
    // puts the peak in the middle of the run, well away from its end.
    const Ran ran = RunText(R"({
        "participants": [{"id": "cpu", "domains": [{"capabilities": ["temperature"], "temperature": 2982},
                                                   {"capabilities": ["performance"]}]}],
        "thermal": {"nodes": [{"id": "die", "capacity": 20, "to_ambient": 1.0}],
                    "sensors": [{"participant": "cpu", "domain": 0, "node": "die"}],
                    "heat": [{"participant": "cpu", "domain": 1, "node": "die"}]},
        "steps": [{"workload": {"participant": "cpu", "domain": 1,
                                "segments": [{"for": 60000, "demand": 20000}, {"demand": 0}]}},
                  {"run": {"for": 120000, "sample": 100}}]})");
    // Both start at 0, so a trace without samples fails the first check below and cannot pass by
    // accident.
    uint32_t peak = 0;
    uint32_t last = 0;
    for (const Json& line : ran.lines) {
        if (line["kind"] == "sample") {
            last = line["nodes"]["die"].get<uint32_t>();
            peak = std::max(peak, last);
        }
    }
    // Requires a fall of more than 100 tenths, that is 10 K. Without that gap, a summary that
    // merely reported the final temperature could pass the next check.
    EXPECT_GT(peak, last + 100) << "the die cooled";
    // Exact equality works because the samples are 100 ms apart, as fine as the model's own steps,
    // so the peak is among them.
    EXPECT_EQ(ran.summary["participants"][0]["highest"], peak);
}

// ---- the finding lines and the exit status ----------------------------------------------------

TEST(Findings, EachIsALineWhenFoundAndAnEntryOfTheSummary) {
    // The same data as the row shutdown_after_the_window, which gives two findings, _CRT's before
    // _HOT's.
    const Ran ran = RunText(
        Fill(kCriticalScenario, {{"@CRIT", kCritical}, {"@SERVICE", "0x222040"}, {"@T", "3732"}, {"@A", "1001"}}));
    std::vector<Json> lines;
    for (const Json& line : ran.lines) {
        if (line["kind"] == "finding") {
            lines.push_back(line);
        }
    }
    const Json& entries = ran.summary["findings"];
    // Has to be fatal, since the loop uses one index for both lists.
    ASSERT_EQ(lines.size(), entries.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        // Works on a copy without "kind", the one field that a trace line has and a summary entry
        // does not.
        Json line = lines[i];
        line.erase("kind");
        EXPECT_EQ(line, entries[i]) << "the line's fields, its time first";
        EXPECT_EQ(entries[i]["t"], 1001) << "found when the window closed";
        EXPECT_EQ(entries[i]["since"], 0) << "what it rests on began when the skin was set";
    }
    // Entry 0 is the _CRT finding; it carries the reading, the trip point under its own name and
    // the window in ms as numbers, not only in the text.
    EXPECT_EQ(entries[0]["temperature"], 3732);
    EXPECT_EQ(entries[0]["_CRT"], 3732);
    EXPECT_EQ(entries[0]["window"], 1000);
    // The finding line comes with the step that passed the window, before the report that was late.
    size_t advance = 0;
    // For these positions 0 means "not seen yet". If no finding or no event turns up, its position
    // stays 0 and one of the two comparisons below fails.
    size_t finding = 0;
    size_t shutdown = 0;
    for (size_t i = 0; i < ran.lines.size(); ++i) {
        const Json& line = ran.lines[i];
        // Keeps the last match, which is enough because the scenario has a single advance step.
        advance = line["kind"] == "step" && line["step"] == "advance" ? i : advance;
        // Keeps the first finding, unlike the lines around it, which keep the last match.
        finding = finding == 0 && line["kind"] == "finding" ? i : finding;
        // Takes the last event line of whatever sort; in this scenario the policy's answer follows
        // the notify step, which comes after the advance.
        shutdown = line["kind"] == "event" ? i : shutdown;
    }
    EXPECT_LT(advance, finding);
    EXPECT_LT(finding, shutdown);
}

// Goes through RunScenarioFile, where the exit status and the diagnostics are decided, so the
// scenario has to exist as a real file, unlike in the tests above.
class FailOnFindings : public ::testing::Test {
protected:
    void TearDown() override { std::remove(file_.c_str()); }
    // Rewrites the file on each call, so one test can run several scenarios in turn. The
    // diagnostics are handed back only to a caller that passes a string for them.
    int run(const std::string& text, bool failOnFindings, std::string* diagnostics = nullptr) {
        // The stream is a temporary that is destroyed at the end of this statement, which flushes
        // and closes the file before it is read below. A named stream would need an explicit close
        // here.
        std::ofstream(file_, std::ios::binary | std::ios::trunc) << text;
        Trace trace;
        std::ostringstream told;
        RunOptions options;
        options.failOnFindings = failOnFindings;
        const int status = RunScenarioFile(file_, trace, told, false, options);
        if (diagnostics != nullptr) {
            *diagnostics = told.str();
        }
        return status;
    }
    // The process id keeps test processes that run at the same time from overwriting or removing
    // each other's file.
    std::string file_ = ::testing::TempDir() + "findings_test_" + std::to_string(::getpid()) + ".json";
};

TEST_F(FailOnFindings, GivesItsOwnStatusOnlyWhenAsked) {
    // A _PSV of 40 gives exactly one finding, which the "1 finding" message below depends on.
    const std::string found =
        Fill(kTripScenario, {{"@INFO", R"("_PSV": 40)"}, {"@T", "3032"}, {"@LATER", R"("_NTT": 1)"}});
    // The same 40 °C written in tenths of a kelvin, 40 x 10 + 2732 = 3132, so the two scenarios
    // differ only in the unit.
    const std::string clean =
        Fill(kTripScenario, {{"@INFO", R"("_PSV": 3132)"}, {"@T", "3032"}, {"@LATER", R"("_NTT": 1)"}});
    std::string told;
    // The first two runs use the same scenario and differ only in the option: the finding alone
    // leaves the status at 0.
    EXPECT_EQ(run(found, false), 0);
    EXPECT_EQ(run(found, true, &told), kFindingsExitStatus);
    EXPECT_NE(told.find("1 finding (the summary line lists them)"), std::string::npos) << told;
    // Shows that the option by itself changes nothing when there is no finding.
    EXPECT_EQ(run(clean, true), 0);
    // A scenario that is wrong is that first.
    EXPECT_EQ(run(R"({"steps": [{"reboot": {}}]})", true), 2);
}

}  // namespace
}  // namespace plyra::tools
