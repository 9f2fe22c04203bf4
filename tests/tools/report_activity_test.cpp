// What the report tells of the manager's work: each policy's marks in words (why, against which
// trip point, and the control's change in its units), the spans where a policy was engaged, the
// summary line's highest temperatures and trip points, and the demo's first throttling.
#include "tools/report/activity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tools/demo/demo.h"
#include "tools/report/report.h"
#include "tools/report/summary.h"
#include "tools/runner/narration.h"
#include "tools/runner/runner.h"

namespace plyra::tools {
namespace {

// A report of a trace's text, with every event row it told.
struct Told {
    // The row callback is set before the text is read, so that a row told during the reading is
    // not missed. It captures this, so a Told has to stay where it was built: in a copied or moved
    // one the callback would still push into the first object's rows.
    explicit Told(const std::string& text) {
        report.activity().onRow([this](const EventRow& row) { rows.push_back(row); });
        std::istringstream in(text);
        ReadTrace(in, report);
        // This comes after the last line because a mark's words can hang on what follows it: a
        // call at 1400 ms is told with a temperature interpolated towards the sample at 2000 ms,
        // and a policy still engaged at the end needs the trace's last time to close its span.
        report.activity().finish();
    }
    // The text of the last row of a lane.
    std::string last(const std::string& lane) const {
        // Searched from the back because many cases set a control at 0 ms just to give the later
        // mark a value to change from. That earlier row is in the same lane, and a forward search
        // would return it instead of the mark under test. A lane without rows yields an empty
        // text, which no case here expects.
        for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
            if (row->lane == lane) {
                return row->text;
            }
        }
        return "";
    }
    Report report;
    std::vector<EventRow> rows;
};

// Builds the "cause" member alone, without a comma before it or the line's closing brace; Call
// adds both. The policy is written as "Passive Policy" while the expected lanes and texts say
// "Passive", so the tests rely on the report dropping that ending. With an empty event the "event"
// key is left out altogether, not written as an empty string.
std::string Cause(const std::string& policy, const std::string& item = "WITParticipantNotification",
                  const std::string& event = "TempThresholdCrossed") {
    std::string cause = R"("cause":{"item":")" + item + "\"";
    if (!event.empty()) {
        cause += R"(,"event":")" + event + "\"";
    }
    return cause + R"(,"policy":{"slot":2,"name":")" + policy + R"( Policy","entry":"Notification"}})";
}

// Writes one whole trace line, newline included, so that calls can be joined with +. Args and
// cause are pasted in as raw JSON and must be valid already. A negative domain stands for a call
// to the participant as a whole and is written as null, because the trace reader refuses -1 as a
// domain.
std::string Call(uint64_t t, const std::string& participant, int domain, const std::string& routine,
                 const std::string& args, const std::string& cause, const std::string& status = "STATUS_SUCCESS") {
    return "{\"t\":" + std::to_string(t) + R"(,"kind":"call","participant":")" + participant + R"(","domain":)" +
           (domain < 0 ? std::string("null") : std::to_string(domain)) + R"(,"routine":")" + routine + R"(","args":)" +
           args + R"(,"status":")" + status + "\"," + cause + "}\n";
}

// The skin's temperature is in tenths of a kelvin: 3151 - 2732 = 419, told as 41.9 °C. The extra
// text lands inside the "domains" array right after the skin's entry, so it must begin with a
// comma.
std::string Sample(uint64_t t, int skin, const std::string& more = "") {
    return "{\"t\":" + std::to_string(t) + R"(,"kind":"sample","domains":[{"participant":"skin","domain":0,"temperature":)" +
           std::to_string(skin) + "}" + more + "]}\n";
}

// In tenths of a kelvin: _PSV 3152 is 42.0 °C, _HOT 3232 is 50.0 °C, and _AC0 to _AC2 are 45.0,
// 39.0 and 35.0 °C; 4294967295 marks an active trip point that is absent. A raw literal keeps \n
// as two characters, so the line ends stand in ordinary literals between the raw ones.
const std::string kTrips =
    R"({"t":0,"kind":"call","participant":"skin","domain":null,"routine":"GetSpecificInfo","args":{"name":"_PSV","value":3152},"status":"STATUS_SUCCESS"})"
    "\n"
    R"({"t":0,"kind":"call","participant":"skin","domain":null,"routine":"GetSpecificInfo","args":{"name":"_HOT","value":3232},"status":"STATUS_SUCCESS"})"
    "\n"
    R"({"t":0,"kind":"call","participant":"skin","domain":null,"routine":"GetSpecificInfo","args":{"name":"_AC","values":[3182,3122,3082,4294967295,4294967295,4294967295,4294967295,4294967295,4294967295,4294967295]},"status":"STATUS_SUCCESS"})"
    "\n";
// Lies between the samples at 1000 and 2000 ms, so the temperature at the report has to be
// interpolated. It also lets a cause name its participant: with this line before the call the text
// says "skin reported", without it "a participant reported".
const std::string kCrossed =
    R"({"t":1400,"kind":"notify","participant":"skin","event":"TempThresholdCrossed","data":0,"status":"STATUS_SUCCESS"})"
    "\n";
// The processor and the fan as the samples show them: MHz by performance state, a fan by speed.
const std::string kDomains =
    R"(,{"participant":"cpu","domain":1,"performance_index":0,"mhz":2400},{"participant":"fan","domain":0,"fan_speed":0})";
// The second performance state's 2000 MHz appears first in this later sample, after the mark at
// 1500 ms that is told as "2400 -> 2000 MHz". A mark therefore has to take its units from samples
// that come after it as well.
const std::string kDomainsLater =
    R"(,{"participant":"cpu","domain":1,"performance_index":1,"mhz":2000},{"participant":"fan","domain":0,"fan_speed":40})";

// Each mark in words: the policy, why (the temperature where the plot shows it at the mark's time
// against the trip point the policy answers to, else the cause), and the change in its units.
TEST(ReportActivity, MarksTellThePolicyWhyAndTheChangeInItsUnits) {
    struct Case {
        const char* name;
        std::string lines;  // after the trip points and a sample at 1000 ms of skin at 41.9 °C
        int skinAt2000;     // the next sample's
        std::string lane;
        std::string text;
    };
    // Gives the power limit a value to change from, so the next call reads "28 -> 27 W" instead of
    // "set to 27 W". It is stamped 0 ms but joined after the sample at 1000 ms; the reader holds
    // samples alone to rising times, so a call may be stamped earlier than the line before it.
    const std::string full = Call(0, "cpu", 0, "SetPowerControl", R"({"entries":[[0,28000,4294967295]]})", Cause("Passive"));
    // The temperature at a mark lies on the line between the two samples. With 3151 and 3153, a
    // mark at 1400 ms gets 3151 + 0.4 * 2 = 3151.8, rounded to 3152, which is 42.0 °C and reaches
    // _PSV. With 3151 twice it stays at 41.9 °C, below. For the fan, 3151 + 0.4 * 12 = 3155.8
    // gives 42.4 °C, which lies between _AC1 (39.0) and _AC0 (45.0), so _AC1 is the one named.
    const Case cases[] = {
        {"interpolated between the samples to the trip point", full + kCrossed +
             Call(1400, "cpu", 0, "SetPowerControl", R"({"entries":[[0,27000,4294967295]]})", Cause("Passive")),
         3153, "Passive", "Passive: skin 42.0 °C at or above _PSV 42.0 °C: cpu[0] power limit 0 28 -> 27 W"},
        {"below the trip point", full + kCrossed +
             Call(1400, "cpu", 0, "SetPowerControl", R"({"entries":[[0,27500,4294967295]]})", Cause("Passive")),
         3151, "Passive", "Passive: skin 41.9 °C below _PSV 42.0 °C: cpu[0] power limit 0 28 -> 27.5 W"},
        {"no limit", full + Call(1400, "cpu", 0, "SetPowerControl", R"({"entries":[[0,4294967295,4294967295]]})", Cause("Passive")),
         3153, "Passive", "Passive: skin 42.0 °C at or above _PSV 42.0 °C: cpu[0] power limit 0 28 W -> none"},
        {"a performance state in MHz", Call(0, "cpu", 1, "SetPerformanceControl", R"({"value":0})", Cause("Passive")) +
             Call(1500, "cpu", 1, "SetPerformanceControl", R"({"value":1})", Cause("Passive", "WITPolicyNotification", "")),
         3161, "Passive", "Passive: skin 42.4 °C at or above _PSV 42.0 °C: cpu[1] performance state 0 -> 1 (2400 -> 2000 MHz)"},
        {"logical processors", Call(1500, "cpu", 1, "SetCoreControl", R"({"active":4,"mode":1})", Cause("Passive")),
         3161, "Passive", "Passive: skin 42.4 °C at or above _PSV 42.0 °C: cpu[1] logical processors online set to 4 (mode 1)"},
        {"a fan by speed against the active trip point reached", kCrossed +
             Call(1400, "fan", 0, "SetActiveControl", R"({"value":40})", Cause("Active")),
         3163, "Active", "Active: skin 42.4 °C at or above _AC1 39.0 °C: fan[0] speed set to 40 %"},
        {"a call refused", Call(1500, "fan", 0, "SetActiveControl", R"({"value":70})", Cause("Active"), "STATUS_UNSUCCESSFUL"),
         3161, "Active", "Active: skin 42.4 °C at or above _AC1 39.0 °C: fan[0] speed set to 70 % (STATUS_UNSUCCESSFUL)"},
        {"thresholds in degrees Celsius, with the cause", kCrossed +
             Call(1400, "skin", 0, "SetTemperatureThresholds", R"({"entries":[[0,4294967295],[1,3232]]})", Cause("Critical")),
         3161, "Critical", "Critical: skin reported TempThresholdCrossed (Notification): skin[0] thresholds armed: lower none, upper 50.0 °C"},
        {"a temperature told to a participant", Call(1500, "skin", -1, "SetSpecificInfo", R"({"name":"_DTI","value":3151})", Cause("Passive")),
         3161, "Passive", "Passive: a participant reported TempThresholdCrossed (Notification): told skin its temperature 41.9 °C (_DTI)"},
        {"the hibernate signalled", R"({"t":1500,"kind":"event","name":"\\BaseNamedObjects\\VexloPlyraPolicyCriticalSystemHibernate"})" "\n",
         3313, "Critical", "Critical: skin 50.0 °C at or above _HOT 50.0 °C: hibernate signalled (\\BaseNamedObjects\\VexloPlyraPolicyCriticalSystemHibernate)"},
        {"a participant's report with its temperature", kCrossed, 3161, "Participants", "skin reports TempThresholdCrossed (42.3 °C)"},
    };
    for (const Case& c : cases) {
        // The case's lines go between the two samples, so a mark at 1400 or 1500 ms has a sample
        // on both sides. For the hibernate at 1500 ms, 3151 and 3313 meet halfway at 3232, exactly
        // _HOT, which counts as reached.
        const Told told(kTrips + Sample(1000, 3151, kDomains) + c.lines + Sample(2000, c.skinAt2000, kDomainsLater));
        EXPECT_EQ(told.last(c.lane), c.text) << c.name;
    }
    // Without a temperature to tell, the cause is told.
    const Told bare(Call(5, "cpu", 0, "SetPowerControl", R"({"entries":[[0,9000,4294967295]]})",
                         Cause("Passive", "WITIoctlNotification", "")));
    // Nothing here gives a temperature or an earlier limit, so two fallbacks show at once: the
    // cause's item is put into words where the comparison would stand, and the limit reads "set to
    // 9 W" in place of a change.
    EXPECT_EQ(bare.last("Passive"), "Passive: a device I/O control request (Notification): cpu[0] power limit 0 set to 9 W");
}

// A policy is engaged while it holds a control below the least it set it to, a fan above the
// lowest; Critical from its signal until the platform wakes.
TEST(ReportActivity, SpansWhileAPolicyHoldsAControlBelowItsLeast) {
    // Limits are in milliwatts. The policy is a parameter because a span belongs to the policy
    // that made the call, not to the control.
    const auto power = [](uint64_t t, int mw, const std::string& policy = "Passive") {
        return Call(t, "cpu", 0, "SetPowerControl", "{\"entries\":[[0," + std::to_string(mw) + ",4294967295]]}", Cause(policy));
    };
    // A performance state counts the other way round from a power limit: a higher index is a
    // slower state, so a policy holds this control back when the value is above the lowest it set.
    const auto perf = [](uint64_t t, int value) {
        return Call(t, "cpu", 1, "SetPerformanceControl", "{\"value\":" + std::to_string(value) + "}", Cause("Passive"));
    };
    const auto cores = [](uint64_t t, int active, const std::string& policy) {
        return Call(t, "cpu", 1, "SetCoreControl", "{\"active\":" + std::to_string(active) + ",\"mode\":0}", Cause(policy));
    };
    const auto fan = [](uint64_t t, int value) {
        return Call(t, "fan", 0, "SetActiveControl", "{\"value\":" + std::to_string(value) + "}", Cause("Active"));
    };
    // A line at 100 ms that touches no control. It fixes the trace's last time, which is where a
    // span still open has to end.
    const std::string end = R"({"t":100,"kind":"leaks","allocations":[],"other":[]})" "\n";
    struct Case {
        const char* name;
        std::string lines;
        std::vector<std::tuple<std::string, uint64_t, uint64_t>> spans;
    };
    // The calls at 0 ms set the baseline: 28000 mW is the most the policy allowed, so 27000 at 10
    // ms opens a span and 28000 at 30 ms closes it. With two controls the policy stays engaged
    // until both are back: the power limit returns at 30, the performance state at 40, giving one
    // span from 10 to 40. A takeover by another policy at 20 ends the first one's span, and a span
    // of no length is dropped.
    const Case cases[] = {
        {"stepped down and back", power(0, 28000) + power(10, 27000) + power(20, 26000) + power(30, 28000) + end,
         {{"Passive", 10, 30}}},
        {"two controls held one after the other", power(0, 28000) + perf(0, 0) + power(10, 20000) + perf(20, 2) +
             power(30, 28000) + perf(40, 0) + end,
         {{"Passive", 10, 40}}},
        {"held to the end", power(0, 28000) + power(10, 5000) + end, {{"Passive", 10, 100}}},
        {"a fan above 0", fan(0, 0) + fan(10, 40) + fan(20, 70) + fan(30, 0) + fan(50, 40) + end,
         {{"Active", 10, 30}, {"Active", 50, 100}}},
        {"a control another policy takes over", cores(0, 8, "LPM") + cores(0, 8, "Passive") + cores(10, 4, "Passive") +
             cores(20, 8, "LPM") + end,
         {{"Passive", 10, 20}}},
        {"throttled and released at once", power(0, 28000) + power(10, 20000) + power(10, 28000) + end, {}},
        {"the hibernate until the platform wakes",
         R"({"t":10,"kind":"event","name":"\\BaseNamedObjects\\VexloPlyraPolicyCriticalSystemHibernate"})" "\n"
         R"({"t":20,"kind":"platform","state":"on","step":"wake"})" "\n"
         R"({"t":30,"kind":"event","name":"\\BaseNamedObjects\\VexloPlyraPolicyCriticalSystemShutdown"})" "\n" + end,
         {{"Critical", 10, 20}, {"Critical", 30, 100}}},
    };
    for (const Case& c : cases) {
        const Told told(c.lines);
        // Copied into tuples because these compare and print in gtest as they are. The comparison
        // includes the order of the spans and their number, so a span too many fails as well.
        std::vector<std::tuple<std::string, uint64_t, uint64_t>> spans;
        for (const Span& span : told.report.activity().spans()) {
            spans.emplace_back(span.lane, span.from, span.to);
        }
        EXPECT_EQ(spans, c.spans) << c.name;
    }
    // The span's text gives the furthest value of each control, not the last change before some
    // moment: power goes 28, 20, then 15 W and is told as 15 W. The times are rounded to tenths of
    // a second, so 10 ms reads 0.0 s and the end at 100 ms reads 0.1 s.
    const Told deepest(power(0, 28000) + perf(0, 0) + power(10, 20000) + perf(20, 2) + power(25, 15000) + end);
    ASSERT_EQ(deepest.report.activity().spans().size(), 1u);
    EXPECT_EQ(deepest.report.activity().spans()[0].text,
              "Passive throttled cpu[0] power limit 0 down to 15 W, cpu[1] performance state up to 2, from 0.0 s to 0.1 s");
}

// The summary line tells the trip points no policy read (a _TRT source's _PSV) and the highest
// temperature at every model step: the report takes both, and a value a call answered stays.
TEST(ReportActivity, TheSummaryLineGivesTripPointsNoCallAnsweredAndTheHighest) {
    // The summary line contradicts the call on purpose: it gives the skin a _PSV of 3300 where the
    // call answered 3152, and the call's value must win. The charger is in no sample and is known
    // from the summary line alone, while the fan has neither a highest temperature nor trip
    // points.
    const std::string trace =
        R"({"t":0,"kind":"call","participant":"skin","domain":null,"routine":"GetSpecificInfo","args":{"name":"_PSV","value":3152},"status":"STATUS_SUCCESS"})"
        "\n" +
        Sample(0, 3100, R"(,{"participant":"cpu","domain":0,"temperature":3700})") +
        Sample(1000, 3160, R"(,{"participant":"cpu","domain":0,"temperature":3690})") +
        Sample(2000, 3100, R"(,{"participant":"cpu","domain":0,"temperature":3600})") +
        R"({"t":2000,"kind":"summary","events":[],"participants":[{"participant":"cpu","highest":3705,"trip_points":{"_PSV":3682}},{"participant":"skin","highest":3160,"trip_points":{"_PSV":3300,"_AC":[3182,4294967295]}},{"participant":"fan","highest":null,"trip_points":{}},{"participant":"charger","highest":3172,"trip_points":{"_CRT":3432}}],"calls":[],"left":{"allocations":[],"other":[]}})"
        "\n";
    const Told told(trace);
    const Summary summary = told.report.summary();
    // Skin, cpu and charger. The fan gets no entry, since a null highest and empty trip points
    // leave nothing to tell.
    ASSERT_EQ(summary.participants.size(), 3u);
    struct Case {
        std::string participant;
        std::string trips;
        std::optional<uint64_t> abovePassive;
        std::string peak;
    };
    // A sample counts until the next one. The skin is above 3152 at 1000 ms alone, so 1000 ms; the
    // cpu is above 3682 at 0 and 1000 ms, so 2000 ms. The cpu's sampled peak 3700 is 96.8 °C, and
    // the summary line's 3705 adds 97.3 °C between samples. The skin's highest equals its peak, so
    // nothing is added. The charger has no sampled peak, hence no time and no span above _PSV.
    const Case cases[] = {
        {"skin", "_PSV 42.0 _AC0 45.0", 1000, "42.8 °C at 1.0 s"},
        {"cpu", "_PSV 95.0", 2000, "96.8 °C at 0.0 s; 97.3 °C between samples"},
        {"charger", "_CRT 70.0", std::nullopt, "44.0 °C (the run's highest)"},
    };
    for (size_t i = 0; i < 3; ++i) {
        const ParticipantSummary& s = summary.participants[i];
        EXPECT_EQ(s.participant, cases[i].participant);
        EXPECT_EQ(TripPointsText(s.trips, ""), cases[i].trips) << s.participant;
        EXPECT_EQ(s.abovePassive, cases[i].abovePassive) << s.participant;
        EXPECT_EQ(PeakText(s), cases[i].peak) << s.participant;
    }
}

// The mended highest in closed loop: sampled every minute, the demo's laptop peaks between its
// samples; the report and the trace in words both tell the summary line's highest.
TEST(ReportActivity, AClosedLoopsHighestBetweenSamplesIsToldByTheReportAndTheText) {
    std::string text(assets::DemoScenario());
    const std::string sampled = "\"sample\": 2000";
    // Stops the test here if the scenario's text no longer spells the setting this way; otherwise
    // replace() would be called with npos and throw std::out_of_range.
    ASSERT_NE(text.find(sampled), std::string::npos);
    text.replace(text.find(sampled), sampled.size(), "\"sample\": 60000");
    const Scenario scenario = LoadScenario(text);
    Report report(false);
    std::ostringstream words;
    Narration narration(words);
    size_t lines = 0;
    Json summaryLine;
    // One run feeds both outputs line by line, so the report and the words are compared over the
    // same events. The summary line is copied out because the reference is only relied on during
    // the callback.
    Trace trace([&](const Json& line) {
        report.add(line, ++lines);
        if (line.value("kind", "") == "summary") {
            summaryLine = line;
        }
        return narration.tell(line);
    });
    RunScenario(scenario, trace);
    trace.flush();
    ASSERT_TRUE(summaryLine.is_object());
    const Summary summary = report.summary();
    bool between = false;
    for (const Json& entry : summaryLine["participants"]) {
        if (entry["highest"].is_null()) {
            continue;
        }
        // The summary line has the highest over the model steps, the report's peak the highest
        // over the samples. Samples are a subset of what the run went through, so the highest can
        // equal the peak but not be below it.
        const int64_t highest = entry["highest"].get<int64_t>();
        const std::string id = entry["participant"].get<std::string>();
        for (const ParticipantSummary& s : summary.participants) {
            if (s.participant == id) {
                EXPECT_EQ(s.highest, highest) << id;
                ASSERT_TRUE(s.peak) << id;
                EXPECT_GE(highest, *s.peak) << id;
                between = between || highest > *s.peak;
                // The addition is expected only when the two differ; with equal values PeakText
                // gives the sampled peak alone.
                if (highest > *s.peak) {
                    EXPECT_NE(PeakText(s).find("; " + CelsiusText(highest) + " °C between samples"), std::string::npos)
                        << PeakText(s);
                }
            }
        }
        EXPECT_NE(words.str().find("  " + id + ": highest temperature " + KelvinTenthsText(highest)), std::string::npos)
            << id;
    }
    // Guards the test itself: if no participant peaked between samples, the check of PeakText
    // above would never have run and the test would pass without showing anything.
    EXPECT_TRUE(between) << "sampled once a minute, some participant peaks between samples";
}

// The demo's report is the one plyra report writes of its trace, and its first throttling reads
// as an engineer would say it.
TEST(ReportActivity, TheDemosFirstPassiveMarkNamesThePolicyTheTemperatureAgainstPsvAndTheChange) {
    // The process id keeps test processes that run at the same time from writing each other's
    // files.
    const std::string base = ::testing::TempDir() + "plyra_activity_" + std::to_string(::getpid());
    DemoOptions options;
    options.traceFile = base + ".jsonl";
    options.reportFile = base + ".html";
    options.csvFile = base + ".csv";
    std::ostringstream out;
    std::ostringstream diagnostics;
    ASSERT_EQ(RunDemo(out, diagnostics, options), 0) << diagnostics.str();
    EXPECT_NE(out.str().find("under a burst of work from 1 min 00.0 s to 26 min 05.0 s."), std::string::npos) << out.str();

    std::ifstream in(options.traceFile, std::ios::binary);
    std::stringstream trace;
    trace << in.rdbuf();
    const Told told(trace.str());
    const auto& spans = told.report.activity().spans();
    const auto passive = std::find_if(spans.begin(), spans.end(), [](const Span& s) { return s.lane == "Passive"; });
    ASSERT_NE(passive, spans.end());
    // The lane also holds the policy's earlier calls, such as the one that set the 28 W the first
    // throttling starts from. Skipping rows before the span's start finds the call that opened it,
    // and the time check below confirms that the span begins exactly at that mark.
    const auto first = std::find_if(told.rows.begin(), told.rows.end(), [&](const EventRow& row) {
        return row.lane == "Passive" && row.kind == "control" && row.t >= passive->from;
    });
    ASSERT_NE(first, told.rows.end());
    EXPECT_EQ(first->t, passive->from);
    EXPECT_EQ(first->text, "Passive: skin 42.0 °C at or above _PSV 42.0 °C: cpu[0] power limit 0 28 -> 27 W");

    // byte for byte the report of its trace
    EXPECT_EQ(RunReport(options.traceFile, base + ".2.html", base + ".2.csv", diagnostics), 0) << diagnostics.str();
    for (const char* kind : {".html", ".csv"}) {
        std::ifstream a(base + kind, std::ios::binary);
        std::ifstream b(base + ".2" + kind, std::ios::binary);
        std::stringstream left;
        std::stringstream right;
        left << a.rdbuf();
        right << b.rdbuf();
        EXPECT_FALSE(left.str().empty());
        // Compared with EXPECT_TRUE so that a difference names the kind of file and does not print
        // two whole pages.
        EXPECT_TRUE(left.str() == right.str()) << kind;
        std::remove((base + ".2" + kind).c_str());
        std::remove((base + kind).c_str());
    }
    std::remove(options.traceFile.c_str());
}

// Text the demo tells of its scenario is the scenario's: when its workloads ask for more than
// their lightest demand.
TEST(ReportActivity, TheDemosBurstIsTakenFromTheScenario) {
    // The steps are pasted after a boot step and its comma, so a case passes bare step objects
    // separated by commas, without the array's brackets.
    const auto scenario = [](const std::string& steps) {
        return LoadScenario(R"({"participants": [{"id": "cpu", "domains": [{"type": 0, "capabilities": ["temperature"], "temperature": 3000}]}],
            "thermal": {"nodes": [{"id": "die", "capacity": 10, "to_ambient": 1}], "heat": [{"participant": "cpu", "node": "die"}],
                        "sensors": [{"participant": "cpu", "node": "die"}]},
            "steps": [{"boot": {}}, )" + steps + "]}");
    };
    struct Case {
        std::string steps;
        std::string text;
    };
    // A burst lasts while the demand is above the lightest one. In the second case the ramp starts
    // at 30 s and the high load ends at 30 + 5 + 60 = 95 s, told as 1 min 35.0 s. In the third,
    // advance and run take 10 + 20 = 30 s before the workload and its light segment one more, so
    // the burst starts at 31 s; its last segment has no length, so no end is told.
    const Case cases[] = {
        {R"({"workload": {"participant": "cpu", "segments": [{"demand": 2000}]}})", "under a steady load"},
        {R"({"workload": {"participant": "cpu", "segments": [{"for": 30000, "demand": 2000}, {"for": 5000, "demand": [2000, 9000]}, {"for": 60000, "demand": 9000}, {"demand": 2000}]}})",
         "under a burst of work from 30.0 s to 1 min 35.0 s"},
        {R"({"advance": 10000}, {"run": {"for": 20000}}, {"workload": {"participant": "cpu", "segments": [{"for": 1000, "demand": 1000}, {"demand": 5000}]}})",
         "under a burst of work from 31.0 s on"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BurstText(scenario(c.steps)), c.text) << c.steps;
    }
}

// A trace without samples (every step-driven scenario) is drawn from its calls: the thresholds
// armed and the temperatures the policies reported against the trip points, and each control set,
// each holding until the next; a plot's times are its changes and the trace's first and last.
TEST(ReportActivity, ATraceWithoutSamplesIsDrawnFromItsCalls) {
    // The line at 9000 ms sets nothing and gives the plots their last time. The limit at 7000 ms
    // is 4294967295, which means none, so there is a moment of change but no value to draw.
    const std::string trace =
        kTrips + Call(0, "skin", 0, "SetTemperatureThresholds", R"({"entries":[[0,4294967295],[1,3082]]})", Cause("Active")) +
        Call(0, "fan", 0, "SetActiveControl", R"({"value":0})", Cause("Active")) +
        Call(5000, "skin", -1, "SetSpecificInfo", R"({"name":"_DTI","value":3100})", Cause("Active")) +
        Call(5000, "skin", 0, "SetTemperatureThresholds", R"({"entries":[[0,3082],[1,3122]]})", Cause("Active")) +
        Call(5000, "fan", 0, "SetActiveControl", R"({"value":40})", Cause("Active")) +
        Call(7000, "cpu", 0, "SetPowerControl", R"({"entries":[[0,4294967295,0]]})", Cause("LPM")) +
        R"({"t":9000,"kind":"leaks","allocations":[],"other":[]})" "\n";
    Told told(trace);
    std::ostringstream out;
    ASSERT_TRUE(told.report.writeHtml(out));
    const std::string html = out.str();
    // The lower threshold is absent at 0 ms, so its series starts at index 1 and 3082 is held to
    // 9000. The reported temperature is a point, so its 3100 stands at 5000 ms alone and is not
    // carried on. The power series stays empty. The delimiter x is needed because the text
    // contains a closing parenthesis followed by a quote, which would end a plain raw literal.
    for (const char* chart : {
             R"x("title":"Temperatures of skin as the manager saw them","axis":"°C","unit":"°C","offset":2732,"divide":10,"decimals":1,"steps":false,"times":[0,5000,9000],"series":[{"label":"skin[0] lower threshold armed","steps":true,"start":1,"values":[3082,3082]},{"label":"skin[0] upper threshold armed","steps":true,"values":[3082,3122,3122]},{"label":"skin temperature reported (_DTI, _TPT)","points":true,"start":1,"values":[3100]},{"label":"_PSV 42.0 °C")x",
             R"x("title":"Fan control set (speed in percent, or the level's value)","axis":"value","unit":"","offset":0,"divide":1,"decimals":0,"steps":true,"times":[0,5000,9000],"series":[{"label":"fan[0]","steps":true,"values":[0,40,40]}]})x",
             R"x("title":"Power limits set","axis":"W","unit":"W","offset":0,"divide":1000,"decimals":1,"steps":true,"times":[0,7000,9000],"series":[{"label":"cpu[0] power limit 0","steps":true,"values":[]}]})x",
         }) {
        EXPECT_NE(html.find(chart), std::string::npos) << chart << "\n" << html.substr(html.find("\"charts\":"), 2000);
    }
    // The 36.8 °C comes from the reported 3100, the only temperature in this trace, and reaches
    // _AC2 at 35.0 but not _AC1 at 39.0 °C. No sample shows whether the fan goes by speed or by
    // level, so the value is told without a unit.
    EXPECT_EQ(told.last("Active"), "Active: skin 36.8 °C at or above _AC2 35.0 °C: fan[0] active control 0 -> 40");
}

// The trace in words tells a sample in degrees Celsius and watts, once; the samples after it that
// tell the same are one line, before the next line that differs.
TEST(ReportActivity, TheTraceInWordsTellsSamplesOnceInDegreesAndWatts) {
    const Json sample = Json::parse(
        R"({"t":0,"kind":"sample","nodes":{"die":3373},"domains":[{"participant":"cpu","domain":0,"temperature":3373,"power_limits":[[0,28000],[1,45000]]},{"participant":"cpu","domain":1,"temperature":3370,"power":21469,"performance_index":0,"mhz":2400,"logical_processors":8,"utilization":100},{"participant":"cpu","domain":2,"power":6531,"performance_index":1,"mhz":800},{"participant":"skin","domain":0,"temperature":2700},{"participant":"fan","domain":0,"fan_speed":70},{"participant":"fan2","domain":0,"fan_level":2}]})");
    // The 28.0 W before the limits equals 21469 + 6531 mW, the power of the cpu's other two
    // domains. Of the cpu's two temperatures 3373 is told and 3370 is not. Fields a domain lacks,
    // such as the load of cpu[2], are left out of the text, and 2700 shows a temperature below
    // zero.
    EXPECT_EQ(SampleText(sample),
              "cpu 64.1 °C, 28.0 W (limits 0: 28.0 W, 1: 45.0 W), cpu[1] state 0 2400 MHz 8 processors 100 % busy, "
              "cpu[2] state 1 800 MHz; skin -3.2 °C; fan[0] speed 70 %; fan2[0] level 2");
    std::ostringstream out;
    Narration narration(out);
    // Four samples that differ in their time alone, so the time must not count when samples are
    // compared.
    for (uint64_t t : {0, 500, 1000, 1500}) {
        Json line = sample;
        line["t"] = t;
        narration.tell(line);
    }
    narration.tell(Json{{"t", 1500}, {"kind", "step"}, {"index", 1}, {"step", "wmi"}});
    const std::string text = out.str();
    // Three lines: the first sample, the note of the three repeats, and the step. The repeats are
    // still pending when the step arrives, so the note has to be written before it, stamped with
    // the last repeat's time.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
    EXPECT_NE(text.find("      1500 ms    (3 more samples the same, to 1500 ms)\n      1500 ms  step 1: wmi"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("\"kind\""), std::string::npos) << "no sample as raw JSON";
}

}  // namespace
}  // namespace plyra::tools
