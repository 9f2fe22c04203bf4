// plyra: runs the manager on a simulated machine. One binary, with subcommands:
//   run      a scenario file, writing its trace (JSON Lines)
//   check    a scenario against the trace lines it must (and must not) produce
//   faults   the low-resources sweep of a scenario
//   demo     the built-in laptop in closed loop: a summary, the report and the samples
//   report   the HTML report (and the CSVs of samples and events) of a trace, or of two compared
//   fit      a scenario's thermal network fitted to measured temperatures and power
//   sweep    many closed-loop runs of a scenario with values varied, their results and page
#include <CLI/CLI.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>

#include "tools/check/check.h"
#include "tools/demo/demo.h"
#include "tools/faults/faults.h"
#include "tools/fit/fit.h"
#include "tools/runner/narration.h"
#include "tools/report/report.h"
#include "tools/report/temporary_file.h"
#include "tools/runner/runner.h"
#include "tools/runner/terminal_text.h"
#include "tools/scenario/suggest.h"
#include "tools/sweep/outcome.h"
#include "tools/sweep/command.h"

namespace {

using namespace plyra::tools;

// Exit status when the trace could not be written (a full disk, a closed pipe).
constexpr int kTraceNotWritten = 3;

// The same file, by device and inode: writing the output would destroy the input.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    // stat follows symbolic links, so a link to the input counts as the input. A path that stat
    // cannot find, such as an output not yet created, is no match, and "-" names a stream and not
    // a file.
    return a != "-" && b != "-" && stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The trace goes to -o FILE, or to standard output (no -o, or "-o -").
struct TraceTarget {
    std::ofstream file;
    // Points at std::cout or at this object's own file. The object must therefore stay in place
    // and outlive the sinks that were given the pointer.
    std::ostream* stream = &std::cout;
    std::string name = "standard output";

    // Refuses an output that is one of the inputs (before truncating it) or cannot be opened.
    bool open(const std::string& path, std::initializer_list<std::string> inputs) {
        if (path.empty() || path == "-") {
            return true;
        }
        for (const std::string& input : inputs) {
            if (SameFile(path, input)) {
                std::cerr << "plyra: the output \"" << path << "\" is the input \"" << input
                          << "\": choose another file for the trace\n";
                return false;
            }
        }
        // Set before the open, so that the message below and a later TraceNotWritten both name the
        // file.
        name = "\"" + path + "\"";
        file.open(path, std::ios::binary | std::ios::trunc);
        stream = &file;
        if (!file) {
            std::cerr << "plyra: cannot write " << name << ": " << std::strerror(errno) << '\n';
            return false;
        }
        return true;
    }

    // Compares the stream and not the path, so "-o -" counts as standard output just as no -o
    // does.
    bool toFile() const { return stream != &std::cout; }
};

// The trace's sink failed: says so, and the run's status gives way to it.
int TraceNotWritten(const TraceTarget& target) {
    // A stream can fail without leaving an error number, so a general text is printed when errno
    // is 0.
    std::cerr << "plyra: cannot write the trace to " << target.name << ": "
              << (errno != 0 ? std::strerror(errno) : "write failed") << '\n';
    return kTraceNotWritten;
}

// The kinds of trace line the outcome of a run is taken from; the others are not parsed.
bool OutcomeLine(std::string_view line) {
    // A plain text search is enough to sort the lines before the costlier JSON parse. It takes the
    // first "kind" key in the line and expects no space between the colon and the value.
    const size_t at = line.find("\"kind\":\"");
    if (at == std::string_view::npos) {
        return false;
    }
    // The 8 characters skipped are the key with its quotes, the colon and the value's opening
    // quote, so kind begins with the value itself.
    const std::string_view kind = line.substr(at + 8);
    // The names keep their closing quote, so that a longer kind beginning with the same word does
    // not match.
    for (std::string_view name : {"sample\"", "finding\"", "summary\"", "error\""}) {
        if (kind.substr(0, name.size()) == name) {
            return true;
        }
    }
    return false;
}

// With --outcome the trace goes only to -o (when given), and the run's outcome to standard output.
Trace::LineSink OutcomeSink(sweep::OutcomeAccumulator& outcome, TraceTarget& target) {
    // Null when the trace has no file of its own, as standard output is kept for the outcome. The
    // two callbacks hold this pointer and a reference to the accumulator, so target and outcome
    // must outlive the trace.
    std::ostream* copy = target.toFile() ? target.stream : nullptr;
    return Trace::LineSink::Text(
        [&outcome, copy](std::string_view line) {
            // The file gets the line whatever its kind; the filter below applies to the
            // accumulator alone.
            if (copy != nullptr) {
                copy->write(line.data(), static_cast<std::streamsize>(line.size()));
                copy->put('\n');
            }
            if (OutcomeLine(line)) {
                outcome.line(Json::parse(line));
            }
            // Reports whether the copy's stream is still good. Without a copy there is no write
            // that could fail.
            return copy == nullptr || static_cast<bool>(*copy);
        },
        [copy] { return copy == nullptr || static_cast<bool>(copy->flush()); });
}

// Runs one scenario and returns the process's exit status. An output that is refused gives 2
// before anything runs. A trace or an outcome that cannot be written gives 3, whatever the run
// itself returned; otherwise the run's own status is passed on.
int Run(const std::string& scenario, const std::string& output, uint64_t failAllocation, bool text, bool failOnFindings,
        bool outcomeOnly) {
    TraceTarget target;
    if (!target.open(output, {scenario})) {
        return 2;
    }
    // Declared before the trace, like target and outcome, because the trace's sink refers to them:
    // locals are destroyed in reverse order, so they are still there when the trace goes.
    Narration narration(*target.stream);
    sweep::OutcomeAccumulator outcome;
    // The outcome is tested first, then the text; the command line does not let --outcome and
    // --text be given together.
    Trace trace(outcomeOnly ? OutcomeSink(outcome, target)
                : text      ? Trace::LineSink([&narration](const Json& line) { return narration.tell(line); })
                            : Trace::JsonLines(*target.stream));
    RunOptions options;
    // 0 is the value when the option is not given, so RunOptions keeps its own default then.
    if (failAllocation != 0) {
        options.failAllocation = failAllocation;
    }
    options.failOnFindings = failOnFindings;
    // The fourth argument is true when standard output does not carry the trace: it goes to a
    // file, or just the outcome is printed.
    const int exitCode = RunScenarioFile(scenario, trace, std::cerr, target.toFile() || outcomeOnly, options);
    // Flushed before asking for failure, because a full disk may show only when buffered bytes are
    // written out.
    trace.flush();
    if (trace.failed()) {
        return TraceNotWritten(target);
    }
    if (outcomeOnly) {
        // The replace handler puts a replacement character where a string holds invalid UTF-8; the
        // default handler would throw here. The indent of -1 keeps the object on one line.
        std::cout << outcome.outcome().dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
        // The flush above comes first, so that a closed pipe shows in the stream's state and not
        // after a status of 0 has been returned.
        if (!std::cout) {
            std::cerr << "plyra: cannot write the outcome to standard output: " << std::strerror(errno) << '\n';
            return kTraceNotWritten;
        }
    }
    return exitCode;
}

// A failed check shows where the trace first differs: the expected line not met there with the one
// before it, and the trace lines around it (a trace may hold hundreds of thousands; -o writes it
// whole).
constexpr size_t kLinesBeforeTheDifference = 5;
constexpr size_t kLinesFromTheDifference = 10;

// Takes the position of the difference from the check and reads the lines themselves back from the
// temporary file. Positions are counted from 0 inside and printed from 1. Prints nothing when the
// check has no difference to show.
void PrintAroundTheFirstDifference(const TraceCheck& checking, TemporaryFile& kept, const std::string& output) {
    const auto difference = checking.firstDifference();
    if (!difference) {
        return;
    }
    // A difference may come without an expected line; just the trace part is printed then.
    if (difference->expectedLine) {
        const size_t e = *difference->expectedLine;
        std::cout << "--- expected line" << (e == 0 ? " " : "s ") << (e == 0 ? "" : std::to_string(e) + " and ")
                  << e + 1 << " of " << checking.expectedCount() << '\n';
        for (size_t i = e == 0 ? 0 : e - 1; i <= e; ++i) {
            std::cout << TerminalText(checking.expected(i).dump()) << '\n';
        }
    }
    const size_t total = checking.lines();
    // Limited to the number of lines, so that a difference past the end becomes the place just
    // after the last line. The heading below tells the two cases apart by at < total.
    const size_t at = std::min(difference->traceLine, total);
    // The numbers are unsigned, so near the start the subtraction would wrap; the excerpt then
    // begins at the first line.
    const size_t first = at > kLinesBeforeTheDifference ? at - kLinesBeforeTheDifference : 0;
    const size_t end = std::min(total, at + kLinesFromTheDifference);
    // Holds just for an empty trace: with one line or more, first is below end wherever the
    // difference lies.
    if (first >= end) {
        std::cout << "--- the trace has no lines\n";
        return;
    }
    std::cout << "--- trace lines " << first + 1 << " to " << end << " of " << total;
    if (at < total) {
        std::cout << ", the first difference at line " << at + 1;
    } else {
        std::cout << ", the first difference after its last line";
    }
    std::cout << (output.empty() ? " (-o FILE writes the whole trace)" : " (the whole trace is in " + TerminalText(output) + ")")
              << '\n';
    // The lines differ in length, so there is no jumping to the first one wanted: reading starts
    // at the beginning, and the lines before it are read and dropped.
    kept.rewind();
    std::string line;
    for (size_t i = 0; i < end && kept.readLine(line); ++i) {
        if (i >= first) {
            std::cout << TerminalText(line) << '\n';
        }
    }
}

// Runs a scenario with its trace checked line by line, and returns 0 when the expectations hold, 1
// when they do not, 2 for a wrong expectations file or a refused output and 3 when a file cannot
// be written. The expectations are loaded first, so that a wrong file ends the command before the
// output is truncated or the scenario runs.
int Check(const std::string& scenario, const std::string& expectFile, const std::string& output) {
    Expectations expectations;
    try {
        expectations = LoadExpectationsFile(expectFile);
    } catch (const ScenarioError& error) {
        std::cerr << "plyra: " << TerminalText(expectFile) << ": " << TerminalText(error.what()) << '\n';
        return 2;
    }
    TraceTarget target;
    if (!target.open(output, {scenario, expectFile})) {
        return 2;
    }
    // Each line is checked as the run writes it and kept only in a temporary file, from which the
    // check reads again the lines it must look through once more and the trace is printed when the
    // check fails; -o also writes it.
    std::optional<TemporaryFile> kept;
    // The constructor can throw, and the file must live past this block; the optional allows both.
    try {
        kept.emplace();
    } catch (const std::runtime_error& error) {
        std::cerr << "plyra: " << TerminalText(error.what()) << '\n';
        return kTraceNotWritten;
    }
    TraceCheck checking(expectations);
    // Null without -o, so that standard output carries the check's result alone. With "-o -" the
    // target's stream is standard output, and the trace is written there too.
    std::ostream* copy = output.empty() ? nullptr : target.stream;
    Trace trace(Trace::LineSink::Text(
        [&](std::string_view line) {
            // Each line given to the check is one line in this file, in the same order, so a line
            // index from the check finds the same line when the file is read again.
            kept->write(line);
            kept->write("\n");
            if (copy != nullptr) {
                copy->write(line.data(), static_cast<std::streamsize>(line.size()));
                copy->put('\n');
            }
            checking.line(Json::parse(line));
            // False once the temporary file or the copy has failed: without the kept lines a
            // failed check could not be explained.
            return !kept->failed() && (copy == nullptr || static_cast<bool>(*copy));
        },
        [&] { return copy == nullptr || static_cast<bool>(copy->flush()); }));
    // The run's status is not returned from here. It goes to checking.finish, and the failures
    // found there decide what this command returns.
    const int exitCode = RunScenarioFile(scenario, trace, std::cerr, false, {});
    trace.flush();
    // Asked before trace.failed(), because a failed temporary file makes the sink report failure
    // too, and the message would then blame the trace's target.
    if (kept->failed()) {
        std::cerr << "plyra: cannot keep the trace in a temporary file: " << kept->why() << '\n';
        return kTraceNotWritten;
    }
    if (trace.failed()) {
        return TraceNotWritten(target);
    }
    // The callback lets the check walk the kept trace again. A call starts from the top, counts up
    // to the index asked for and hands over parsed lines until visit returns false. Lines before
    // that index are not parsed, since && stops at the first test.
    const auto failures = checking.finish(exitCode, [&](size_t from, const std::function<bool(const Json&)>& visit) {
        kept->rewind();
        std::string line;
        for (size_t i = 0; kept->readLine(line); ++i) {
            if (i >= from && !visit(Json::parse(line))) {
                break;
            }
        }
    });
    for (const std::string& failure : failures) {
        std::cout << TerminalText(scenario) << ": " << TerminalText(failure) << '\n';
    }
    if (!failures.empty()) {
        PrintAroundTheFirstDifference(checking, *kept, output);
        return 1;
    }
    std::cout << TerminalText(scenario) << ": " << expectations.lines.size() << " expected lines found in "
              << checking.lines() << " trace lines\n";
    return 0;
}

// A scenario that cannot be loaded gives 2 before any run starts. After the sweep its own error is
// looked at first, and summary.ok() decides between 0 and 1 only without one.
int Faults(const std::string& file, const FaultsOptions& options) {
    Scenario scenario;
    try {
        scenario = LoadScenarioFile(file);
    } catch (const ScenarioError& error) {
        std::cerr << "plyra: " << file << ": " << error.what() << '\n';
        return 2;
    }
    const FaultsSummary summary = RunFaults(scenario, options, std::cout);
    if (!summary.error.empty()) {
        // The sweep itself failed: nothing it found so far says anything of the driver.
        std::cerr << "plyra: faults: " << summary.error << '\n';
        return 2;
    }
    return summary.ok() ? 0 : 1;
}

}  // namespace

// Declares the subcommands with their options bound to local variables, lets CLI11 fill those in,
// then hands over to the function of the subcommand that was given. The variables are read after
// the parse, so defaults set before it hold for options not given.
int main(int argc, char** argv) {
    CLI::App app{"plyra: the Plyra thermal and power manager on a simulated machine, in virtual time."};
    // Exactly one subcommand must be given. The end of this function relies on it: what is left
    // after the other tests is taken to be demo.
    app.require_subcommand(1);
    // The program's version; a trace does not carry it (the same scenario gives the same trace
    // whichever build ran it).
    app.set_version_flag("--version", std::string("plyra ") + PLYRA_VERSION);
    app.footer(
        "Examples:\n"
        "  plyra demo                                   the built-in laptop in closed loop, with a report\n"
        "  plyra run tests/scenarios/critical.json      a scenario's trace, one JSON object per line\n"
        "  plyra faults tests/scenarios/critical.json   fail each pool allocation in turn\n"
        "  plyra sweep examples/sweep/psv_step.json     many closed-loop runs, their results and page\n"
        "Scenario and trace format: docs/scenarios.md. Exit status: 0 ok, 1 the driver misbehaved\n"
        "(a leak at release, a crash), 2 the scenario or the command line is wrong, 3 the trace could not\n"
        "be written, 4 (plyra run --fail-on-findings) the run went through with findings.");

    // run, check and faults all bind this variable, and run and check the next one. That works
    // because one call of the program has one subcommand.
    std::string scenario;
    std::string output;
    auto* run = app.add_subcommand("run", "Run a scenario and write its trace (JSON Lines)");
    run->add_option("SCENARIO", scenario, "the scenario file (JSON, comments allowed; - for standard input)")->required();
    run->add_option("-o,--output", output, "write the trace to this file instead of standard output (- for standard output)");
    bool text = false;
    run->add_flag("--text", text,
                  "tell the trace in words (temperatures in degrees Celsius beside the raw tenths of a kelvin, "
                  "a sample in degrees Celsius and watts, samples that tell the same as one line) instead of "
                  "JSON Lines");
    // 0 means no injected failure, so giving 0 has the same effect as leaving the option out.
    uint64_t failAllocation = 0;
    run->add_option("--fail-allocation", failAllocation,
                    "fail the K-th pool allocation of the run (to replay a run of plyra faults)");
    bool failOnFindings = false;
    run->add_flag("--fail-on-findings", failOnFindings,
                  "exit with status 4 when the run went through but its summary has findings (for CI)");
    bool outcomeOnly = false;
    run->add_flag("--outcome", outcomeOnly,
                  "print the run's outcome (peaks, time above each trip point, findings, events, deepest throttling, "
                  "energy, work delivered) as one JSON line instead of the trace; -o still writes the trace "
                  "(docs/sweep.md)")
        ->excludes("--text");
    run->footer(
        "Example:\n"
        "  plyra run tests/scenarios/critical.json -o critical.jsonl\n"
        "  plyra run tests/scenarios/critical.json --text\n"
        "Each trace line has \"t\" (virtual ms since boot) and \"kind\" (format, the first: the trace format,\n"
        "the scenario's SHA-256 and plyra's version; step, loaded, call, notify, event, ioctl, wmi, acpi,\n"
        "leaks, sample, platform, finding, error, summary). A wrong scenario gives one \"error\" line naming\n"
        "the key's path and exit status 2 before anything runs (the file is parsed once: the run takes the\n"
        "steps that check read); a leak at release gives exit status 1; a trace that cannot be written,\n"
        "exit status 3.\n"
        "Findings (a trip point reached with no shutdown or hibernate after it, a Passive target left\n"
        "unthrottled, a policy that did not load, trip points out of order or in the wrong unit, a table path\n"
        "ETRM does not name) are \"finding\" lines and the summary's \"findings\"; --text tells them first in\n"
        "its summary. They are no error: the exit status stays 0, or 4 with --fail-on-findings (an exit\n"
        "status 1, 2 or 3 comes first).");

    std::string expectFile;
    auto* check = app.add_subcommand("check", "Run a scenario and check its trace against expected lines");
    check->add_option("SCENARIO", scenario, "the scenario file")->required();
    check->add_option("EXPECT", expectFile, "the expectations file")->required();
    check->add_option("-o,--output", output, "also write the trace to this file");
    check->footer(
        "Example:\n"
        "  plyra check tests/scenarios/critical.json tests/scenarios/critical.expect.json\n"
        "The expectations file: {\"exit\": 0, \"lines\": [...], \"absent\": [...]}. Each object in \"lines\" must\n"
        "match a trace line, in order; an object matches when every key it has is in the line with a\n"
        "matching value. No object in \"absent\" may match any line. The trace is checked as the run writes\n"
        "it; when a check fails, the failures are printed, then the expected line not met with the one before\n"
        "it and the trace lines around the first difference (-o FILE writes the whole trace), exit status 1.");

    FaultsOptions faultsOptions;
    auto* faults = app.add_subcommand("faults", "The low-resources sweep: fail each pool allocation in turn");
    faults->add_option("SCENARIO", scenario, "the scenario file")->required();
    // The option is kept so that its count can tell, after the parse, whether -j was given; the
    // number alone would not show it.
    auto* faultsJobs = faults->add_option("-j,--jobs", faultsOptions.jobs,
                       "runs at a time, 1 to " + std::to_string(kMaxFaultsJobs) +
                           " (default: the processor count, within the limit of open files)");
    faults->add_option("--timeout", faultsOptions.timeoutSeconds,
                       "seconds after which a run counts as hung, at least 1 (default 60)");
    faults->add_option("--max-runs", faultsOptions.maxRuns, "fail only the first N allocations (0: all)");
    faults->add_flag("--routines", faultsOptions.routines,
                     "also fail, in turn, every call the clean run made of each kernel and framework routine that "
                     "takes injected failures, with STATUS_INSUFFICIENT_RESOURCES");
    faults->footer(
        "Example:\n"
        "  plyra faults tests/scenarios/critical.json -j 4\n"
        "A clean run counts the pool allocations; then, for each k, a fresh run fails the k-th one. Every\n"
        "run must finish without a crash and leave nothing behind at release. With --routines, the same for\n"
        "each call of each routine that can be made to fail (WdfIoTargetOpen, WdfWmiInstanceCreate, ...;\n"
        "the list is the fail_routine step's in docs/scenarios.md), on a line of its own. Exit status 1 on any leak\n"
        "or crash; 2 when the scenario or an option is wrong, or when the sweep itself cannot go on (a\n"
        "pipe, a process or a wait the system refuses, too low a limit of open files for -j), with a line\n"
        "saying what failed.");

    ReportOptions reportOptions;
    auto* report = app.add_subcommand("report", "Write the HTML report of a trace (and the CSVs of its samples and events), "
                                                "or of two traces compared");
    // The bound of two matters because an option bound to a vector would otherwise go on taking
    // values.
    report->add_option("TRACE", reportOptions.traces,
                       "the trace (JSON Lines, as plyra run writes it; - for standard input), or two traces to "
                       "compare")
        ->required()
        ->expected(1, 2);
    report->add_option("-o,--output", reportOptions.htmlFile,
                       "the HTML file to write (default plyra-report.html; - for standard output)");
    report->add_option("--csv", reportOptions.csvFile,
                       "also write the samples as CSV to this file (- for standard output), and the events beside "
                       "it: FILE's name with -events before its extension");
    report->add_option("--events-csv", reportOptions.eventsCsvFile,
                       "write the events CSV to this file instead (- for standard output)");
    report->add_option("--label", reportOptions.labels,
                       "the name of each trace in a comparison, in their order (default: the file names)");
    report->footer(
        "Example:\n"
        "  plyra run laptop.json -o laptop.jsonl && plyra report laptop.jsonl -o laptop.html --csv laptop.csv\n"
        "  plyra report before.jsonl after.jsonl -o compared.html\n"
        "  plyra run laptop.json | plyra report - -o laptop.html\n"
        "The report is one HTML file that needs no network: where the trace came from (its format line), the\n"
        "findings first, the summary, a lane per policy with the spans where it was engaged and its every\n"
        "action in words on hover, plots of the temperatures against their trip points, the package power\n"
        "against its power limits, performance states and frequencies, logical processors and fans (one cursor\n"
        "and one zoom for all), and the manager's events in a table with filters. A trace without samples (no\n"
        "\"run\" step) is drawn from what its calls set. The trace is read a line at a time; past 40,000\n"
        "samples the plots draw them in runs (docs/report.md). --csv laptop.csv writes laptop.csv (a line per\n"
        "sample) and laptop-events.csv (a line per event of the table).\n"
        "Two traces: both runs on the same axes (the second's series dashed, each named after its run), and a\n"
        "table of what changed (peaks, time at or above each trip point, deepest throttling, fan time at each\n"
        "level, findings: A, B and B - A); the CSVs are of one trace only.\n"
        "- is standard input for a trace and standard output for one output at most.\n"
        "Exit status 2 when a trace cannot be read, a line of it is wrong (the message names the line and the\n"
        "key), it is of a newer trace format than this build reads, an output is a trace or another output,\n"
        "or two outputs are standard output; 3 when an output cannot be written. A last line cut short\n"
        "without its newline (a run that was stopped) is left out, with a warning.");

    DemoOptions demoOptions;
    // The flag says the opposite of the field it sets, so it is held here and turned into
    // demoOptions.report after the parse.
    bool noReport = false;
    auto* demo = app.add_subcommand("demo", "Run the built-in laptop in closed loop and tell what the manager did");
    demo->add_option("-o,--output", demoOptions.traceFile,
                     "also write the demo's trace to this file (- for standard output: the demo's account then goes "
                     "to standard error)");
    demo->add_option("--report", demoOptions.reportFile, "the HTML report to write (default plyra-report.html; - for standard output)");
    demo->add_option("--csv", demoOptions.csvFile,
                     "the CSV of the samples to write (default plyra-samples.csv; - for standard output), the events "
                     "CSV beside it");
    demo->add_flag("--no-report", noReport, "write neither the report nor the CSV");
    bool demoScenario = false;
    demo->add_flag("--scenario", demoScenario,
                   "print the demo's scenario (a file to copy and change: plyra demo --scenario > laptop.json) "
                   "and run nothing");
    demo->footer(
        "Example:\n"
        "  plyra demo --report laptop.html\n"
        "  plyra demo --scenario > laptop.json && plyra run laptop.json --text\n"
        "A laptop (processor with package, CPU and graphics domains; skin and charger sensors; a fan; _PSV,\n"
        "_AC0-_AC2, _HOT, _CRT, _TRT and _ART) on a thermal model of a laptop's chassis under a long burst of\n"
        "work (the account says how long, from the scenario): the policies the build loads keep it cool. Its\n"
        "scenario is sim/scenarios/laptop.json. The report and the CSVs are those plyra report writes of the\n"
        "demo's trace (the events CSV beside the samples': plyra-samples-events.csv). - names standard output\n"
        "for one of -o, --report and --csv; the account of the run then goes to standard error\n"
        "(plyra demo -o - | plyra report - -o laptop.html).\n"
        "Exit status 2 when two outputs are the same file (or both standard output), 3 when an output (the\n"
        "trace, the report, the CSVs or standard output) cannot be written.");

    FitOptions fitOptions;
    // These three lists hold the pairs as typed. They are split after the parse, in the branch for
    // fit, so that a malformed pair gets a message of its own.
    std::vector<std::string> fitTemperatures;
    std::vector<std::string> fitPowers;
    std::vector<std::string> fitFans;
    auto* fit = app.add_subcommand("fit", "Fit a scenario's thermal network to measured temperatures and power");
    fit->add_option("MEASURED", fitOptions.measured, "the CSV (as plyra report --csv writes it, or a logger's; - for standard input)")
        ->required();
    fit->add_option("--scenario", fitOptions.scenario, "the scenario whose thermal section is fitted")->required();
    fit->add_option("-o,--output", fitOptions.output, "write the fitted section and the fit's account here instead of standard output");
    fit->add_option("--scenario-out", fitOptions.scenarioOutput, "also write the scenario with the fitted section to this file");
    fit->add_option("--time", fitOptions.columns.time, "a logger's CSV: the column of the time (ms)");
    fit->add_option("--temperature", fitTemperatures, "a logger's CSV: NODE=COLUMN, a node's temperature (degrees Celsius)");
    fit->add_option("--power", fitPowers, "a logger's CSV: NODE=COLUMN, the heat put into a node (mW)");
    fit->add_option("--iterations", fitOptions.iterations,
                    "the solver's iterations at most, 1 to " + std::to_string(kMaxFitIterations) + " (default " +
                        std::to_string(kDefaultFitIterations) + ")");
    fit->add_option("--fan-speed", fitFans, "a logger's CSV: FAN=COLUMN, a fan domain's speed (%), the fan named as in the report (fan[0])");
    fit->footer(
        "Example:\n"
        "  plyra run laptop.json -o laptop.jsonl && plyra report laptop.jsonl --csv laptop.csv\n"
        "  plyra fit laptop.csv --scenario laptop.json --scenario-out fitted.json\n"
        "  plyra fit log.csv --scenario laptop.json --time t_ms --temperature die=T_die --power die=P_cpu\n"
        "Fits every heat capacity, resistance to ambient, link resistance and (for a fan that ran) resistance at\n"
        "full speed by nonlinear least squares, and writes {\"thermal\": the fitted section, \"fit\": the residual\n"
        "RMS per node in K and each parameter's value and standard deviation} (docs/fit.md). Exit status 1 when\n"
        "the fit does not converge (nothing is written), 2 when the CSV's columns do not match the scenario's\n"
        "nodes (the message names them), the CSV is too short or holds a value that is no finite number, or\n"
        "the scenario or an option is wrong; 3 when an output cannot be written.");

    sweep::SweepOptions sweepOptions;
    auto* sweepCommand = app.add_subcommand("sweep", "Run a sweep file's points, each a closed-loop run, and compare them");
    // The subcommand's options are added by the sweep's own code and write into sweepOptions,
    // which must still exist when RunSweepCommand reads it.
    sweep::AddSweepOptions(*sweepCommand, sweepOptions);

    // A misspelt subcommand is named with the nearest one, before CLI11's own message.
    if (argc > 1 && argv[1][0] != '-') {
        std::vector<std::string> names;
        // The filter that accepts all of them is needed: without a filter get_subcommands returns
        // the parsed ones, and nothing has been parsed yet.
        for (const CLI::App* subcommand : app.get_subcommands([](CLI::App*) { return true; })) {
            names.push_back(subcommand->get_name());
        }
        // These views point into the strings of names, so names must not change while they are in
        // use.
        const std::vector<std::string_view> subcommands(names.begin(), names.end());
        if (std::find(subcommands.begin(), subcommands.end(), std::string_view(argv[1])) == subcommands.end()) {
            std::cerr << "plyra: unknown subcommand \"" << argv[1] << "\"" << DidYouMean(argv[1], subcommands)
                      << "; plyra --help lists them\n";
            return 2;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 also throws for --help and --version. exit() prints what belongs to the case and
        // returns 0 for those two; its various error codes all become 2, the status for a wrong
        // command line.
        const int code = app.exit(error);
        return code == 0 ? 0 : 2;
    }
    // A subcommand converts to true when it was on the command line, so one of these branches at
    // most is taken.
    if (*run) {
        return Run(scenario, output, failAllocation, text, failOnFindings, outcomeOnly);
    }
    if (*check) {
        return Check(scenario, expectFile, output);
    }
    if (*faults) {
        // A number given with -j is passed on as it is, and the default is worked out only without
        // one.
        if (faultsJobs->count() == 0) {
            faultsOptions.jobs = DefaultFaultsJobs();  // looks at the open files: only for a sweep
        }
        return Faults(scenario, faultsOptions);
    }
    if (*sweepCommand) {
        return sweep::RunSweepCommand(sweepOptions, std::cout, std::cerr);
    }
    if (*report) {
        return RunReport(reportOptions, std::cerr);
    }
    if (*fit) {
        // NODE=COLUMN pairs, split at the first "=".
        const std::pair<std::vector<std::string>*, std::vector<std::pair<std::string, std::string>>*> maps[] = {
            {&fitTemperatures, &fitOptions.columns.temperatures},
            {&fitPowers, &fitOptions.columns.powers},
            {&fitFans, &fitOptions.columns.fans}};
        // One loop serves the three options: given is the list of texts as typed, into the list of
        // names and columns that ReadMeasurements searches.
        for (const auto& [given, into] : maps) {
            for (const std::string& pair : *given) {
                const size_t equals = pair.find('=');
                // Both sides must hold something, so "=T" and "die=" are refused. Because the
                // first "=" splits, a column's header may contain one: "die=T=1" is the node die
                // and the column T=1.
                if (equals == std::string::npos || equals == 0 || equals + 1 == pair.size()) {
                    std::cerr << "plyra: fit: \"" << TerminalText(pair) << "\" is not NAME=COLUMN\n";
                    return 2;
                }
                into->emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
            }
        }
        // Without a time column ColumnMap::logger() is false, and ReadMeasurements would look for
        // the report's headers and pass over these names. Stopping here keeps the options from
        // being dropped in silence.
        if (fitOptions.columns.time.empty() && !(fitTemperatures.empty() && fitPowers.empty() && fitFans.empty())) {
            std::cerr << "plyra: fit: --temperature, --power and --fan-speed name a logger's columns: give --time too\n";
            return 2;
        }
        return RunFit(fitOptions, std::cerr);
    }
    // Reached for demo alone, since the branches for the other subcommands have returned.
    demoOptions.report = !noReport;
    // An output on standard output (the trace, the report or the CSV): the account goes to standard
    // error, so that standard output is that output alone.
    const bool traceOnStandardOutput =
        demoOptions.traceFile == "-" ||
        (demoOptions.report && (demoOptions.reportFile == "-" || demoOptions.csvFile == "-"));
    // Progress depends on whether the stream that gets the account is a terminal, so the same
    // condition picks the stream here and in the call of RunDemo. An account sent to a file or a
    // pipe goes without it.
    demoOptions.progress = isatty(fileno(traceOnStandardOutput ? stderr : stdout)) != 0;
    // Handled before RunDemo, so that with --scenario nothing is run and no report is written,
    // whatever other options were given.
    if (demoScenario) {
        std::cout << assets::DemoScenario() << std::flush;
        // Tested after the flush, so that a redirected copy cut short by a full disk gives 3 and
        // not 0.
        if (!std::cout) {
            std::cerr << "plyra: cannot write the demo's scenario to standard output: " << std::strerror(errno) << '\n';
            return kTraceNotWritten;
        }
        return 0;
    }
    return RunDemo(traceOnStandardOutput ? std::cerr : std::cout, std::cerr, demoOptions);
}
