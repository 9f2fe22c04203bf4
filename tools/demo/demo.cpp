/*
 * Runs the built-in demo scenario in virtual time and prints an account of it, with a trace file,
 * an HTML report and CSV files when the options name them. RunDemo settles the outputs first, then
 * runs the scenario with a trace whose sink hands a finished line to the file, the report and the
 * Account in turn, so the trace is never held whole. What is printed after the run comes from what
 * those two gathered on the way. The sink cannot throw, so it leaves a failure in a shared string
 * and returns false, and RunDemo looks at that string once the trace is flushed.
 */
#include "tools/demo/demo.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include "tools/report/report.h"
#include "tools/report/samples.h"
#include "tools/report/summary.h"
#include "tools/report/trace_reader.h"
#include "tools/runner/trace_format.h"
#include "tools/runner/runner.h"
#include "tools/runner/terminal_text.h"

namespace plyra::tools {

namespace {

// The policies the laptop's firmware lists, and what each does on it.
struct ListedPolicy {
    const char* name;
    const char* role;     // what it does here
    const char* without;  // what is missing without it
};
// The names are compared exactly with those in the trace's loaded line. A name spelled differently
// here would lose its role text and also be listed as not in this build.
constexpr ListedPolicy kListedPolicies[] = {
    {"Critical Policy", "asks the critical service to hibernate at _HOT and shut down at _CRT",
     "nothing asks for hibernation or a shutdown"},
    {"Active Policy", "runs the fan from the skin's active trip points through _ART", "nothing runs the fan"},
    {"Passive Policy", "throttles the processor when the skin or the charger reaches _PSV (through _TRT)",
     "nothing throttles the processor"},
    {"Cooling Policy", "tells every participant the cooling preference (_SCP) when the laptop goes on battery",
     "no participant hears the cooling preference"},
    {"ConfigTDP Policy", "chooses the processor's configurable TDP level", "the processor keeps its TDP level"},
    {"LPM Policy", "applies low-power-mode limits to the processor (this firmware keeps the mode Disabled)",
     "no low-power mode"},
};

// When the scenario's workloads run above their lightest demand: from the start of the first
// segment that asks for more to the end of the last one (none when no workload varies; to is none
// when that segment lasts for ever). Steps take time as the runner gives it: advance and run.
struct Burst {
    uint64_t from = 0;
    std::optional<uint64_t> to;
};
std::optional<Burst> BurstOf(const Scenario& scenario) {
    std::optional<Burst> burst;
    // Platform time in milliseconds at which the current step starts. A workload step adds nothing
    // to it, so segments are laid out from the moment the step is reached.
    uint64_t now = 0;
    for (const Step& step : scenario.steps) {
        if (const auto* advance = std::get_if<step::Advance>(&step.action)) {
            now += advance->milliseconds;
        } else if (const auto* run = std::get_if<step::Run>(&step.action)) {
            now += run->milliseconds;
        } else if (const auto* workload = std::get_if<step::Workload>(&step.action)) {
            // The lightest demand is taken for each workload step by itself. For segments of 60000
            // ms at 0.1, 120000 ms at 0.8 and an endless one at 0.1, it is 0.1, and the burst runs
            // from 60000 to 180000.
            double lightest = 0;
            bool first = true;
            for (const sim::WorkloadSegment& segment : workload->segments) {
                const double low = std::min(segment.demandFrom, segment.demandTo);
                lightest = first ? low : std::min(lightest, low);
                first = false;
            }
            uint64_t at = now;
            for (const sim::WorkloadSegment& segment : workload->segments) {
                // A segment without a length lasts for ever, which an empty end carries on into
                // the burst.
                const std::optional<uint64_t> end =
                    segment.milliseconds ? std::optional<uint64_t>(at + *segment.milliseconds) : std::nullopt;
                // The higher end of a ramp decides, so a ramp from 0.1 to 0.8 belongs to the burst
                // from its start, not from where it leaves 0.1.
                if (std::max(segment.demandFrom, segment.demandTo) > lightest) {
                    if (!burst) {
                        burst = Burst{at, end};
                    } else {
                        burst->from = std::min(burst->from, at);
                        // An open end stays open: once either side has none, a later segment with
                        // an end cannot close the burst again.
                        burst->to = !end || !burst->to ? std::nullopt : std::optional<uint64_t>(std::max(*burst->to, *end));
                    }
                }
                // Segments behind an endless one never start, and there is no time to place them
                // at.
                if (!end) {
                    break;
                }
                at = *end;
            }
        }
    }
    return burst;
}

}  // namespace

std::string BurstText(const Scenario& scenario) {
    const std::optional<Burst> burst = BurstOf(scenario);
    if (!burst) {
        return "under a steady load";
    }
    return "under a burst of work from " + DurationText(burst->from) +
           (burst->to ? " to " + DurationText(*burst->to) : std::string(" on"));
}

namespace {

// Adds up the run steps alone; the advance steps that BurstOf also counts are not in this total.
uint64_t RunLength(const Scenario& scenario) {
    uint64_t total = 0;
    for (const Step& step : scenario.steps) {
        if (const auto* run = std::get_if<step::Run>(&step.action)) {
            total += run->milliseconds;
        }
    }
    return total;
}

// "  platform time 3 min 20.0 s of 10 min 00.0 s  [########............]", redrawn in place.
void Progress(std::ostream& out, uint64_t done, uint64_t total) {
    constexpr int kWidth = 24;
    // With 200000 of 600000 ms done, 200000 * 24 / 600000 gives 8 marks and 16 dots. A total of 0
    // shows a full bar instead of dividing by zero. The time done must not exceed the total, or
    // the number of dots would turn negative and become huge as a size_t.
    const int filled = total == 0 ? kWidth : static_cast<int>(done * kWidth / total);
    // The carriage return goes back to the start of the line, and the blanks at the end cover what
    // a slightly longer text left there.
    out << "\r  platform time " << DurationText(done) << " of " << DurationText(total) << "  ["
        << std::string(static_cast<size_t>(filled), '#') << std::string(static_cast<size_t>(kWidth - filled), '.')
        << "]   " << std::flush;
}

// What the demo tells of its trace, gathered line by line as the run writes it: the policies that
// loaded, the controls the manager set (how often, when first and last), the reports it was given,
// the named events it signalled, and the policies' status texts.
class Account {
public:
    // Sorts a line by its kind. Loaded, wmi, finding and event lines go straight to their own
    // lists; successful Set calls and threshold notifications share the counting at the end; other
    // lines are dropped.
    void add(const Json& line) {
        const std::string kind = line.value("kind", "");
        const uint64_t t = line.value("t", uint64_t{0});
        // The first loaded line wins. A later one matches no branch below and is dropped, so
        // policies are not listed twice.
        if (kind == "loaded" && !loadedSeen_) {
            loadedSeen_ = true;
            for (const Json& policy : line["policies"]) {
                loaded_.emplace_back(policy["slot"].get<uint32_t>(), policy["name"].get<std::string>());
            }
            return;
        }
        if (kind == "wmi" && line.contains("PolicyName")) {
            statuses_.emplace_back(line["PolicyName"].get<std::string>(), line.value("PolicyStatus", ""));
            return;
        }
        if (kind == "finding") {
            findings_.push_back("  " + DurationText(t) + "  " + TerminalText(line.value("text", "")));
            return;
        }
        std::string what;
        // rfind with position 0 tests for the prefix without searching the rest of the name. A
        // call that did not succeed set nothing, so it is not counted.
        if (kind == "call" && line.value("routine", "").rfind("Set", 0) == 0 &&
            line.value("status", "") == "STATUS_SUCCESS") {
            // This text is both what is printed and the key of the count, so the same routine on
            // domains 0 and 1 of a participant gives two entries. The domain is left out when it
            // is not a number.
            what = "calls " + line.value("routine", "") + " on " + line.value("participant", "?") +
                   (line["domain"].is_number() ? "[" + std::to_string(line["domain"].get<int>()) + "]" : "");
        } else if (kind == "notify" && line.value("event", "") == "TempThresholdCrossed") {
            what = "hears " + line.value("participant", "?") + " report TempThresholdCrossed";
        } else if (kind == "event") {
            signals_.push_back("  " + DurationText(t) + "  signalled " + TerminalText(line.value("name", "")));
            return;
        } else {
            return;
        }
        // emplace leaves an existing entry alone, so the first time survives. Lines at 1000 and
        // 4000 ms with the same text end as 2 times, first 1000, last 4000.
        auto [it, inserted] = counts_.emplace(what, Count{0, t, t});
        if (inserted) {
            order_.push_back(what);
        }
        ++it->second.times;
        it->second.last = t;
    }

    // Goes over the two lists both ways: loaded policies in trace order, with a role where the
    // table has one, then the table's policies that did not load. A loaded policy the table lacks
    // is still shown, without a role.
    void policies(std::ostream& out) const {
        out << "\nPolicies loaded\n";
        for (const auto& [slot, name] : loaded_) {
            std::string role;
            for (const ListedPolicy& listed : kListedPolicies) {
                if (name == listed.name) {
                    role = std::string(": ") + listed.role;
                }
            }
            out << "  slot " << slot << "  " << TerminalText(name) << role << '\n';
        }
        for (const ListedPolicy& listed : kListedPolicies) {
            if (std::none_of(loaded_.begin(), loaded_.end(), [&](const auto& policy) { return policy.second == listed.name; })) {
                out << "  " << listed.name << " is not in this build: " << listed.without << '\n';
            }
        }
    }

    void actions(std::ostream& out) const {
        out << "\nWhat the manager did\n";
        if (order_.empty() && signals_.empty()) {
            out << "  nothing\n";
        }
        for (const std::string& what : order_) {
            // at() finds an entry for every text in the list, because add() puts a text there just
            // when it creates its count.
            const Count& c = counts_.at(what);
            char times[32];
            // The singular gets a blank in place of the "s", so the texts after it stay in one
            // column.
            std::snprintf(times, sizeof times, "%5zu time%s", c.times, c.times == 1 ? " " : "s");
            out << "  " << times << "  " << TerminalText(what) << "  (from " << DurationText(c.first) << " to "
                << DurationText(c.last) << ")\n";
        }
        for (const std::string& signal : signals_) {
            out << signal << '\n';
        }
    }

    // What the run found: whether the platform stayed safe.
    void findings(std::ostream& out) const {
        // The findings are those the trace itself carries; nothing is judged here.
        if (findings_.empty()) {
            out << "\nFindings: none (no trip point reached went unanswered, every listed policy loaded, and the\n"
                   "  trip points and the firmware's tables are consistent)\n";
            return;
        }
        out << "\nFindings (" << findings_.size() << ")\n";
        for (const std::string& finding : findings_) {
            out << finding << '\n';
        }
    }

    void statusTexts(std::ostream& out) const {
        if (statuses_.empty()) {
            return;
        }
        out << "\nPolicy status texts at the end (WMI Vexlo_PLYRA_Policy)\n";
        for (const auto& [name, status] : statuses_) {
            out << "  " << TerminalText(name) << ":\n";
            // A status text may hold several lines ending in CR LF or LF. getline takes off the
            // LF, the code below the CR, and lines left empty are skipped.
            std::istringstream lines(status);
            for (std::string text; std::getline(lines, text);) {
                if (!text.empty() && text.back() == '\r') {
                    text.pop_back();
                }
                if (!text.empty()) {
                    out << "    " << TerminalText(text) << '\n';
                }
            }
        }
    }

private:
    // Times are the trace's own, in milliseconds of platform time.
    struct Count {
        size_t times = 0;
        uint64_t first = 0;
        uint64_t last = 0;
    };
    // A flag of its own, since a loaded line with no policies leaves the list empty and would
    // otherwise look as if none had come.
    bool loadedSeen_ = false;
    std::vector<std::pair<uint32_t, std::string>> loaded_;
    // Texts in the order they first appeared; the map beside it sorts by text and would lose that
    // order.
    std::vector<std::string> order_;
    std::map<std::string, Count> counts_;
    std::vector<std::string> signals_;
    std::vector<std::pair<std::string, std::string>> statuses_;
    std::vector<std::string> findings_;
};

}  // namespace

// Returns 2 when the outputs clash, before anything is opened or run, kOutputNotWritten when an
// output fails, and otherwise the run's own exit code.
int RunDemo(std::ostream& out, std::ostream& diagnostics, const DemoOptions& options) {
    // An output that is another one would be overwritten by it.
    std::vector<std::string> outputs;
    if (!options.traceFile.empty()) {
        outputs.push_back(options.traceFile);
    }
    // This name is derived from the CSV's, not given by the user, so it has to join the comparison
    // below: it could equal a file named for another output.
    const std::string eventsCsv = EventsCsvBeside(options.csvFile);
    if (options.report) {
        outputs.push_back(options.reportFile);
        outputs.push_back(options.csvFile);
        if (!eventsCsv.empty()) {
            outputs.push_back(eventsCsv);
        }
    }
    if (std::count(outputs.begin(), outputs.end(), "-") > 1) {
        diagnostics << "plyra: standard output (-) is named for two of the demo's outputs (the trace, the report, "
                       "the CSV): name a file for all but one\n";
        return 2;
    }
    for (size_t i = 0; i < outputs.size(); ++i) {
        for (size_t j = i + 1; j < outputs.size(); ++j) {
            // Compares each pair once. "-" is left out because it is no path and has been counted
            // above.
            if (outputs[i] != "-" && outputs[j] != "-" && SamePath(outputs[i], outputs[j])) {
                diagnostics << "plyra: \"" << TerminalText(outputs[i]) << "\" is named for two of the demo's outputs "
                               "(the trace, the report, the CSV): choose a file for each\n";
                return 2;
            }
        }
    }
    const std::string_view text = assets::DemoScenario();
    const Scenario scenario = LoadScenario(text);
    std::ofstream file;
    std::ostream* traceOut = nullptr;  // the trace's file, or standard output for "-"
    if (options.traceFile == "-") {
        traceOut = &std::cout;
    } else if (!options.traceFile.empty()) {
        // Cleared first, so that the message gives a cause only when this open set one, not an
        // error from earlier.
        errno = 0;
        // Binary mode keeps each line end a single LF on every platform.
        file.open(options.traceFile, std::ios::binary | std::ios::trunc);
        if (!file) {
            diagnostics << "plyra: cannot write \"" << TerminalText(options.traceFile) << "\""
                        << (errno != 0 ? ": " + std::string(std::strerror(errno)) : "") << '\n';
            return kOutputNotWritten;
        }
        traceOut = &file;
    }
    // The report is the one plyra report writes of the demo's trace, byte for byte.
    std::optional<Report> report;
    try {
        // Built even when no report files are wanted, because the summary printed after the run
        // comes from it. Doing it before the run makes a failure known before any time is spent.
        report.emplace(options.report);
    } catch (const std::runtime_error& error) {
        diagnostics << "plyra: " << TerminalText(error.what()) << '\n';
        return kOutputNotWritten;
    }

    const uint64_t total = RunLength(scenario);
    out << "Plyra demo: a laptop in closed loop, " << DurationText(total)
        << " of platform time in virtual time\n"
           "  a processor (package, CPU and graphics domains), skin and charger sensors and a fan on a\n"
           "  thermal model of the chassis, on battery, " << BurstText(scenario) << ".\n"
           "  No step sets a temperature: the model heats the platform from the controls the manager sets.\n\n";

    // Each line as it completes goes to the file (its text), the report and the account (the
    // document its fields built as the run wrote it: the trace is not read back); none is kept.
    Account account;
    // Counted up before the line is checked, so the first line is number 1 for the check and the
    // report.
    size_t lines = 0;
    std::string problem;  // a line the report could not take
    // The sink holds references to the locals above, so they must be declared before the trace and
    // thus outlive it.
    Trace trace(Trace::LineSink::TextAndDocument(
        [&](std::string_view line, const Json& document) {
            ++lines;
            if (traceOut != nullptr) {
                traceOut->write(line.data(), static_cast<std::streamsize>(line.size()));
                traceOut->put('\n');
                if (!*traceOut) {
                    return false;
                }
            }
            // This runs on whichever thread adds the line: nothing may escape it.
            try {
                // Comes first so that a line it throws for reaches neither the report nor the
                // account.
                CheckTraceLine(document, lines);
                report->add(document, lines);
                account.add(document);
            } catch (const std::exception& error) {
                problem = error.what();
                return false;
            }
            return true;
        },
        [&] { return traceOut == nullptr || static_cast<bool>(traceOut->flush()); }));
    RunOptions runOptions;
    if (options.progress) {
        runOptions.onSample = [&](uint64_t now) {
            // Redraws at whole multiples of 5000 ms of platform time, so a sample at 10000 draws
            // and one at 12500 does not.
            if (now % 5000 == 0) {
                Progress(out, now, total);
            }
        };
    }
    const auto started = std::chrono::steady_clock::now();
    StartTrace(trace, ScenarioDigest(text));
    const RunResult result = RunScenario(scenario, trace, runOptions);
    // Has to come before the tests of the problem and of failed(), so that a write error still
    // held back by buffering shows up in them.
    trace.flush();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (options.progress) {
        // The last redraw may have stopped short of the end, so the bar is completed here before
        // the line is closed.
        Progress(out, total, total);
        out << '\n';
    }
    // Looked at before failed(), since the sink returns false for both causes and this string
    // alone tells a refused line from a failed write.
    if (!problem.empty()) {
        diagnostics << "plyra: the report cannot take the demo's trace: " << TerminalText(problem) << '\n';
        return kOutputNotWritten;
    }
    if (trace.failed()) {
        diagnostics << "plyra: cannot write the trace to " << OutputName(options.traceFile)
                    << (errno != 0 ? ": " + std::string(std::strerror(errno)) : "") << '\n';
        return kOutputNotWritten;
    }
    char took[96];
    std::snprintf(took, sizeof took, "  ran %s of platform time in %.2f s of wall time\n", DurationText(total).c_str(), wall);
    out << took;

    account.policies(out);
    out << '\n';
    PrintSummary(report->summary(), out);
    account.actions(out);
    account.findings(out);
    account.statusTexts(out);

    int status = result.exitCode();
    out << '\n';
    // Writes one output and reports its failure in either form: a false return, explained by
    // errno, or an exception, explained by its own text.
    const auto written = [&](const std::string& name, const std::function<bool(std::ostream&)>& write) {
        std::string why;
        try {
            if (WriteOutput(name, write)) {
                return true;
            }
            why = errno != 0 ? std::strerror(errno) : "write failed";
        } catch (const std::runtime_error& error) {
            why = error.what();
        }
        diagnostics << "plyra: cannot write " << OutputName(name) << ": " << TerminalText(why) << '\n';
        return false;
    };
    if (options.report) {
        // The chain stops at the first output that fails, so one failure gives one message and the
        // later files are not attempted.
        if (!written(options.reportFile, [&](std::ostream& o) { return report->writeHtml(o); }) ||
            !written(options.csvFile, [&](std::ostream& o) { return report->writeCsv(o); }) ||
            (!eventsCsv.empty() && !written(eventsCsv, [&](std::ostream& o) { return report->writeEventsCsv(o); }))) {
            return kOutputNotWritten;
        }
        const auto shown = [](const std::string& name) { return name == "-" ? std::string("standard output") : name; };
        out << "Report: " << shown(options.reportFile) << " (one file; open it in a browser, it needs no network)\n"
            << "Samples: " << shown(options.csvFile) << (eventsCsv.empty() ? "" : ", events: " + eventsCsv) << '\n';
    }
    out << (result.leaked() ? "The driver left something behind at release:\n" + result.leakReport
                             : std::string("The driver unloaded and left nothing behind.\n"));
    out << "The trace has " << lines << " lines"
        << (options.traceFile.empty() ? " (plyra demo -o FILE writes them; plyra run writes any scenario's)."
                                      : ", written to " + (options.traceFile == "-" ? std::string("standard output")
                                                                                        : options.traceFile) + ".")
        << '\n';
    // Buffered text may fail to go out only now; without the flush the test below could miss it
    // and return the run's status for an account that was cut short.
    out.flush();
    if (!out) {
        diagnostics << "plyra: cannot write the demo's account to standard output"
                    << (errno != 0 ? ": " + std::string(std::strerror(errno)) : "") << '\n';
        return kOutputNotWritten;
    }
    return status;
}

}  // namespace plyra::tools
