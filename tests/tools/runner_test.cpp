// The runner's verdict on a driver that leaves pool memory behind at release.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "os/pool.h"
#include "tools/runner/narration.h"
#include "tools/runner/runner.h"
#include "driver/device_context.h"
#include "tools/scenario/scenario.h"

namespace {

using plyra::tools::LoadScenario;
using plyra::tools::LoadScenarioFile;
using plyra::tools::OpenScenarioFile;
using plyra::tools::RunOptions;
using plyra::tools::RunScenario;
using plyra::tools::Trace;

// Boots and releases with one allocation planted in between, and expects both the verdict (leaked,
// exit code 1) and the trace line that names it. ACleanReleaseReportsNoLeak below runs the same
// two steps without the hook, so together they show that the hook's block alone makes the
// difference.
TEST(Runner, ALeakAtReleaseIsReportedAndFailsTheRun) {
    auto scenario = LoadScenario(R"({"steps": [{"boot": {}}, {"release": {}}]})");
    Trace trace;
    RunOptions options;
    // The returned pointer is dropped, so nothing can free the 24 bytes before the release is
    // judged.
    options.beforeRelease = [](os::Machine&) { ExAllocatePoolWithTag(NonPagedPool, 24, PoolTag("leak")); };
    auto result = RunScenario(scenario, trace, options);
    EXPECT_TRUE(result.leaked());
    EXPECT_EQ(result.exitCode(), 1);
    // The match is on exact text, with the closing bracket right after the one entry: a second
    // leaked tag, another order of keys or added spaces would fail it.
    EXPECT_NE(trace.text().find(R"("kind":"leaks","allocations":[{"tag":"leak","count":1,"bytes":24}])"),
              std::string::npos)
        << trace.text();
}

// A fault in the middle of a step whose line waits for the status it returns: the lines before
// it, that step's line as it stands and the error line are all written before the process ends.
TEST(RunnerDeathTest, AFaultInsideAStepThatReturnsAStatusStillEndsTheTraceWithTheError) {
    // Fixed before EXPECT_EXIT, so that the forked child, which writes the file, and the parent,
    // which reads it afterwards, have the same process id in the name.
    const std::string path = ::testing::TempDir() + "plyra_fault_" + std::to_string(::getpid()) + ".jsonl";
    // The block runs in a child process and must end it with exit code 1 and the message on
    // stderr; if RunScenario returned instead, the expectation would fail. The child's memory is
    // lost with it, which is why the trace goes to a file. Exiting does not destroy the block's
    // locals either, so out is not closed by its destructor, and whatever the parent finds had
    // been flushed before the exit.
    EXPECT_EXIT(
        {
            auto scenario = LoadScenario(R"({"steps": [{"boot": {}}, {"advance": 1000}, {"release": {}}]})");
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            Trace trace(Trace::JsonLines(out));
            RunOptions options;
            options.beforeRelease = [](os::Machine& machine) { machine.fault("planted by the test"); };
            RunScenario(scenario, trace, options);
        },
        ::testing::ExitedWithCode(1), "planted by the test");
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // Removed before the assertions, since a failing ASSERT_GE returns from the test at once and
    // would leave the file behind.
    std::remove(path.c_str());
    // Guards the lookups below: with fewer than three lines the unsigned size() - 3 would wrap
    // round to a huge index.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(lines.back().find(R"("kind":"error","message":"machine fault: planted by the test")"), std::string::npos)
        << lines.back();
    // The brace straight after the kind is the point of this match: the release step, in which the
    // hook raised the fault, gets its line written with no further fields. The line before it
    // belongs to the advance step, which had finished.
    EXPECT_NE(lines[lines.size() - 2].find(R"("kind":"step"})"), std::string::npos) << lines[lines.size() - 2];
    EXPECT_NE(lines[lines.size() - 3].find(R"("step":"advance")"), std::string::npos) << lines[lines.size() - 3];
}

TEST(Runner, ACleanReleaseReportsNoLeak) {
    auto scenario = LoadScenario(R"({"steps": [{"boot": {}}, {"release": {}}]})");
    Trace trace;
    auto result = RunScenario(scenario, trace);
    EXPECT_FALSE(result.leaked());
    EXPECT_EQ(result.exitCode(), 0);
}
}  // namespace

namespace {

// The loaded line's built_in entry of a policy, by name.
plyra::tools::Json BuiltIn(const std::vector<plyra::tools::Json>& lines, const std::string& name) {
    // The entry is returned as a copy, taken from the first loaded line that has the name.
    for (const auto& line : lines) {
        if (line["kind"] == "loaded") {
            for (const auto& entry : line["built_in"]) {
                if (entry["name"] == name) {
                    return entry;
                }
            }
        }
    }
    // Indexing the returned null gives null again, so a null slot alone does not prove that the
    // policy was listed. The tests therefore also check its reason, which a missing entry could
    // not match.
    return nullptr;
}

TEST(Runner, TheLoadedLineTellsWhyEachBuiltInPolicyIsOut) {
    // The firmware lists three policies, and the registry sets LoadPolicy to 0 for the second,
    // Active Policy. That leaves Critical Policy with slot 0 and Cooling Policy, third in the
    // list, with slot 1. LPM Policy is not listed, which gives the other reason for being kept
    // out.
    auto scenario = LoadScenario(R"({
        "firmware": {"SDBG": 1, "IDSP": [{"guid": "{97C68AE7-15FA-499C-B8C9-5DA81D606E0A}"},
                                         {"guid": "{3A95C389-E4B8-4629-A526-C52C88626BAE}"},
                                         {"guid": "{16CAF1B7-DD38-40ED-B1C1-1B8A1913D531}"}],
                     "_OSC": {"osc": "grant"}},
        "registry": {"{3A95C389-E4B8-4629-A526-C52C88626BAE}": {"LoadPolicy": 0}},
        "steps": [{"boot": {}}, {"release": {}}]})");
    Trace trace;
    RunScenario(scenario, trace);
    const auto lines = trace.lines();
    EXPECT_EQ(BuiltIn(lines, "Critical Policy")["slot"], 0);
    // A loaded policy has no reason at all, rather than an empty one.
    EXPECT_FALSE(BuiltIn(lines, "Critical Policy").contains("why"));
    EXPECT_EQ(BuiltIn(lines, "Active Policy")["slot"], nullptr);
    EXPECT_EQ(BuiltIn(lines, "Active Policy")["why"], "LoadPolicy is 0");
    EXPECT_EQ(BuiltIn(lines, "Cooling Policy")["slot"], 1) << "the slots skip the policies kept out";
    EXPECT_EQ(BuiltIn(lines, "LPM Policy")["why"], "not in the firmware's list");
    EXPECT_EQ(BuiltIn(lines, "LPM Policy")["status"], "STATUS_UNSUCCESSFUL");
    size_t listed = 0;
    // The table ends with a null pointer. Counting it here instead of writing a number down keeps
    // the test right when a policy is added to the factory.
    for (const auto* routine = PlyraPolicyFactory(); *routine != nullptr; ++routine) {
        ++listed;
    }
    // Starts at zero so that a trace without a loaded line fails the comparison too.
    size_t entries = 0;
    for (const auto& line : lines) {
        if (line["kind"] == "loaded") {
            entries = line["built_in"].size();
        }
    }
    EXPECT_EQ(entries, listed) << "every policy of the factory table";
}

// The failing is switched on before boot, where the policies are created, and cleared before
// release so that it does not reach into the teardown. The scenario gives no firmware list, so the
// reason reported has to be the allocation and not the list.
TEST(Runner, APolicyThatCouldNotBeBuiltIsNamedWithItsStatus) {
    // Every policy object is a " POL" allocation: with each of them failing no policy loads.
    auto scenario = LoadScenario(R"({"steps": [{"pool": {"fail_tag": " POL"}}, {"boot": {}}, {"pool": {"clear": true}},
                                               {"release": {}}]})");
    Trace trace;
    RunScenario(scenario, trace);
    const auto critical = BuiltIn(trace.lines(), "Critical Policy");
    EXPECT_EQ(critical["slot"], nullptr);
    EXPECT_EQ(critical["why"], "its policy object could not be allocated: STATUS_INSUFFICIENT_RESOURCES");
    EXPECT_EQ(critical["status"], "STATUS_INSUFFICIENT_RESOURCES");
}
}  // namespace

namespace {

TEST(Runner, EveryCallNamesWhatItWasMadeFor) {
    // Reads are switched on in the trace because the last check looks for a call made by the WMI
    // query, which only reads.
    auto scenario = LoadScenario(R"({
        "trace": {"reads": true},
        "participants": [{"id": "skin", "specific_info": {"_HOT": 3632, "_CRT": 3732},
                          "domains": [{"capabilities": ["temperature", "thresholds"], "temperature": 3032, "thresholds": []}]}],
        "steps": [{"boot": {}}, {"arrive": "skin"}, {"wmi": "participant"}, {"release": {}}]})");
    Trace trace;
    RunScenario(scenario, trace);
    std::vector<plyra::tools::Json> arming;  // the causes of SetTemperatureThresholds, in order
    bool wmiRead = false;
    for (const auto& line : trace.lines()) {
        if (line["kind"] != "call") {
            continue;
        }
        // Stops here if a call has no cause, as the lines below index into it.
        ASSERT_TRUE(line.contains("cause")) << line.dump();
        if (line["routine"] == "SetTemperatureThresholds") {
            arming.push_back(line["cause"]);
        }
        // A call outside any work item is accepted from the wmi step alone; one made during boot,
        // arrive or release without an item fails here.
        if (line["cause"]["item"].is_null()) {
            EXPECT_EQ(line["cause"]["step"], "wmi");
            wmiRead = true;
        }
    }
    ASSERT_EQ(arming.size(), 2u) << "armed when created and again when available";
    EXPECT_EQ(arming[0]["item"], "WITParticipantNotification");
    EXPECT_EQ(arming[0]["event"], "ParticipantAvailabilityChanged");
    // Compared as a whole object, so an extra or missing field fails as well as a wrong value. The
    // second arming comes through another entry of the policy, Notification.
    EXPECT_EQ(arming[0]["policy"], (plyra::tools::Json{{"slot", 0}, {"name", "Critical Policy"}, {"entry", "ParticipantCreated"}}));
    EXPECT_EQ(arming[1]["policy"]["entry"], "Notification");
    EXPECT_TRUE(wmiRead) << "the WMI query reads the driver's text on the consumer's thread, outside any item";
}
}  // namespace

namespace {

TEST(Runner, TheRunEndsWithASummaryAndReadsInWords) {
    // The temperature goes 3032, 3650, 3100. The crossing is notified while it stands at 3650,
    // above _HOT (3632) but below _CRT (3732), and the later drop makes the highest differ from
    // the last. There is no release step, so the run has to tear the driver down by itself before
    // it sums up.
    auto scenario = LoadScenario(R"({
        "firmware": {"IDSP": [{"guid": "{97C68AE7-15FA-499C-B8C9-5DA81D606E0A}"}], "_OSC": {"osc": "grant"}},
        "participants": [{"id": "skin", "specific_info": {"_HOT": 3632, "_CRT": 3732},
                          "domains": [{"capabilities": ["temperature", "thresholds"], "temperature": 3032, "thresholds": []}]}],
        "steps": [{"boot": {}}, {"arrive": "skin"}, {"ioctl": {"code": "0x222040"}},
                  {"set": {"participant": "skin", "domain": 0, "temperature": 3650}},
                  {"notify": {"participant": "skin", "event": "TempThresholdCrossed"}},
                  {"set": {"participant": "skin", "domain": 0, "temperature": 3100}}]})");
    std::ostringstream text;
    plyra::tools::Narration narration(text);
    // The lambda keeps a reference to narration, which in turn writes to text, so both are
    // declared before the trace and outlive it.
    Trace trace([&narration](const plyra::tools::Json& line) { return narration.tell(line); }, true);
    RunScenario(scenario, trace);
    const auto lines = trace.lines();
    ASSERT_FALSE(lines.empty());
    const auto& summary = lines.back();
    ASSERT_EQ(summary["kind"], "summary") << "the last line, after the silent teardown";
    ASSERT_EQ(summary["events"].size(), 1u);
    EXPECT_EQ(summary["events"][0]["count"], 1);
    EXPECT_EQ(summary["participants"][0]["highest"], 3650) << "the highest, not the last";
    EXPECT_EQ(summary["participants"][0]["trip_points"], (plyra::tools::Json{{"_CRT", 3732}, {"_HOT", 3632}}));
    // Both lists must be present and empty; a missing key is not taken for nothing left.
    EXPECT_EQ(summary["left"], (plyra::tools::Json{{"allocations", plyra::tools::Json::array()},
                                                   {"other", plyra::tools::Json::array()}}));
    // In EveryCallNamesWhatItWasMadeFor the arrival alone arms the thresholds twice, so a count of
    // at least 3 means that the crossing armed them again.
    bool countsArming = false;
    for (const auto& call : summary["calls"]) {
        countsArming = countsArming || (call["routine"] == "SetTemperatureThresholds" && call["count"] >= 3);
    }
    EXPECT_TRUE(countsArming) << summary.dump();

    const std::string words = text.str();
    EXPECT_NE(words.find("not loaded  Active Policy: not in the firmware's list"), std::string::npos) << words;
    // Temperatures are in tenths of a kelvin and are told in Celsius with the raw number behind:
    // 3632 - 2732 = 900 tenths, or 90.0 °C. In the same way 3650 gives 91.8 and 3732 gives 100.0.
    EXPECT_NE(words.find("upper 90.0 °C (3632)"), std::string::npos);
    EXPECT_NE(words.find("Critical Policy (slot 0) in ParticipantCreated"), std::string::npos);
    EXPECT_NE(words.find("skin: highest temperature 91.8 °C (3650); trip points _CRT 100.0 °C (3732), _HOT 90.0 °C (3632)"),
              std::string::npos);
    EXPECT_NE(words.find("left allocated: nothing"), std::string::npos);
}
// A scenario file of many small steps (over a megabyte), read in many pieces.
class ScenarioFile : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = ::testing::TempDir() + "plyra_streamed_" + std::to_string(::getpid()) + ".json";
        std::string text = R"({"steps": [{"boot": {}})";
        // Each pass adds 21 bytes, so 60000 of them make about 1.26 million.
        for (int i = 0; i < kAdvances; ++i) {
            text += ",\n  {\"advance\": 1000}";
        }
        text += R"(, {"release": {}}]})";
        write(text);
    }
    void TearDown() override { std::remove(path_.c_str()); }
    // The stream is closed on return, so the whole text is in the file before a test opens it.
    void write(const std::string& text) const {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::string read() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static constexpr int kAdvances = 60000;
    std::string path_;
};

// Runs the same file through both ways of loading, steps streamed and file read whole, and asks
// for identical traces.
TEST_F(ScenarioFile, IsParsedOnceAndGivesTheTraceOfTheWholeText) {
    auto opened = OpenScenarioFile(path_);
    EXPECT_TRUE(opened.scenario.steps.empty());  // handed to the stream, which the run takes them from
    Trace streamed;
    const auto result = RunScenario(opened.scenario, *opened.steps, streamed);
    EXPECT_EQ(result.exitCode(), 0);

    Trace whole;
    RunScenario(LoadScenarioFile(path_), whole);
    EXPECT_EQ(streamed.text(), whole.text());
    // Two traces cut short at the same place would also be equal; the release line shows that the
    // run got to the last step.
    EXPECT_NE(streamed.text().find(R"("step":"release")"), std::string::npos);
}

// The file is rewritten between opening and running, and the trace must still match the one made
// from the old text.
TEST_F(ScenarioFile, ThatChangesOnceOpenedRunsAsItWasRead) {
    Trace before;
    RunScenario(LoadScenarioFile(path_), before);
    auto opened = OpenScenarioFile(path_);
    std::string text = read();
    // The last 1000 belongs to the final advance. Keeping the length leaves every offset and the
    // syntax intact, so a run that went back to the file would meet no error, only a different
    // duration, and the comparison of traces would show it.
    const size_t last = text.rfind("1000");
    text.replace(last, 4, "2000");  // the same length, near the end
    write(text);

    Trace trace;
    const auto result = RunScenario(opened.scenario, *opened.steps, trace);
    EXPECT_EQ(result.exitCode(), 0);
    EXPECT_EQ(trace.text(), before.text());
}

TEST_F(ScenarioFile, ThatTheFastReaderLeavesToTheLibraryIsReadWhole) {
    // read() has finished before write() truncates the file, because the argument is evaluated
    // first.
    write("\xEF\xBB\xBF" + read());  // a byte order mark
    auto opened = OpenScenarioFile(path_);
    Trace trace;
    EXPECT_EQ(RunScenario(opened.scenario, *opened.steps, trace).exitCode(), 0);
    EXPECT_NE(trace.text().find(R"("step":"release")"), std::string::npos);
}


}  // namespace
