// plyra: runs the manager on a simulated machine. One binary, with subcommands:
//   run      a scenario file, writing its trace (JSON Lines)
//   check    a scenario against the trace lines it must (and must not) produce
//   faults   the low-resources sweep of a scenario
//   demo     the built-in laptop in closed loop: a summary, the report and the samples
//   report   the HTML report (and the CSV of samples) of a trace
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
#include "tools/runner/narration.h"
#include "tools/report/report.h"
#include "tools/report/temporary_file.h"
#include "tools/runner/runner.h"
#include "tools/runner/terminal_text.h"
#include "tools/scenario/suggest.h"

namespace {

using namespace plyra::tools;

// Exit status when the trace could not be written (a full disk, a closed pipe).
constexpr int kTraceNotWritten = 3;

// The same file, by device and inode: writing the output would destroy the input.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    return a != "-" && b != "-" && stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The trace goes to -o FILE, or to standard output (no -o, or "-o -").
struct TraceTarget {
    std::ofstream file;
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
        name = "\"" + path + "\"";
        file.open(path, std::ios::binary | std::ios::trunc);
        stream = &file;
        if (!file) {
            std::cerr << "plyra: cannot write " << name << ": " << std::strerror(errno) << '\n';
            return false;
        }
        return true;
    }

    bool toFile() const { return stream != &std::cout; }
};

// The trace's sink failed: says so, and the run's status gives way to it.
int TraceNotWritten(const TraceTarget& target) {
    std::cerr << "plyra: cannot write the trace to " << target.name << ": "
              << (errno != 0 ? std::strerror(errno) : "write failed") << '\n';
    return kTraceNotWritten;
}

int Run(const std::string& scenario, const std::string& output, uint64_t failAllocation, bool text, bool failOnFindings) {
    TraceTarget target;
    if (!target.open(output, {scenario})) {
        return 2;
    }
    Narration narration(*target.stream);
    Trace trace(text ? Trace::LineSink([&narration](const Json& line) { return narration.tell(line); })
                     : Trace::JsonLines(*target.stream));
    RunOptions options;
    if (failAllocation != 0) {
        options.failAllocation = failAllocation;
    }
    options.failOnFindings = failOnFindings;
    const int exitCode = RunScenarioFile(scenario, trace, std::cerr, target.toFile(), options);
    if (trace.failed()) {
        return TraceNotWritten(target);
    }
    return exitCode;
}

// A failed check shows where the trace first differs: the expected line not met there with the one
// before it, and the trace lines around it (a trace may hold hundreds of thousands; -o writes it
// whole).
constexpr size_t kLinesBeforeTheDifference = 5;
constexpr size_t kLinesFromTheDifference = 10;

void PrintAroundTheFirstDifference(const TraceCheck& checking, TemporaryFile& kept, const std::string& output) {
    const auto difference = checking.firstDifference();
    if (!difference) {
        return;
    }
    if (difference->expectedLine) {
        const size_t e = *difference->expectedLine;
        std::cout << "--- expected line" << (e == 0 ? " " : "s ") << (e == 0 ? "" : std::to_string(e) + " and ")
                  << e + 1 << " of " << checking.expectedCount() << '\n';
        for (size_t i = e == 0 ? 0 : e - 1; i <= e; ++i) {
            std::cout << TerminalText(checking.expected(i).dump()) << '\n';
        }
    }
    const size_t total = checking.lines();
    const size_t at = std::min(difference->traceLine, total);
    const size_t first = at > kLinesBeforeTheDifference ? at - kLinesBeforeTheDifference : 0;
    const size_t end = std::min(total, at + kLinesFromTheDifference);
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
    kept.rewind();
    std::string line;
    for (size_t i = 0; i < end && kept.readLine(line); ++i) {
        if (i >= first) {
            std::cout << TerminalText(line) << '\n';
        }
    }
}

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
    try {
        kept.emplace();
    } catch (const std::runtime_error& error) {
        std::cerr << "plyra: " << TerminalText(error.what()) << '\n';
        return kTraceNotWritten;
    }
    TraceCheck checking(expectations);
    std::ostream* copy = output.empty() ? nullptr : target.stream;
    Trace trace(Trace::LineSink::Text(
        [&](std::string_view line) {
            kept->write(line);
            kept->write("\n");
            if (copy != nullptr) {
                copy->write(line.data(), static_cast<std::streamsize>(line.size()));
                copy->put('\n');
            }
            checking.line(Json::parse(line));
            return !kept->failed() && (copy == nullptr || static_cast<bool>(*copy));
        },
        [&] { return copy == nullptr || static_cast<bool>(copy->flush()); }));
    const int exitCode = RunScenarioFile(scenario, trace, std::cerr, false, {});
    trace.flush();
    if (kept->failed()) {
        std::cerr << "plyra: cannot keep the trace in a temporary file: " << kept->why() << '\n';
        return kTraceNotWritten;
    }
    if (trace.failed()) {
        return TraceNotWritten(target);
    }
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

int main(int argc, char** argv) {
    CLI::App app{"plyra: the Plyra thermal and power manager on a simulated machine, in virtual time."};
    app.require_subcommand(1);
    // The program's version; a trace does not carry it (the same scenario gives the same trace
    // whichever build ran it).
    app.set_version_flag("--version", std::string("plyra ") + PLYRA_VERSION);
    app.footer(
        "Examples:\n"
        "  plyra demo                                   the built-in laptop in closed loop, with a report\n"
        "  plyra run tests/scenarios/critical.json      a scenario's trace, one JSON object per line\n"
        "  plyra faults tests/scenarios/critical.json   fail each pool allocation in turn\n"
        "Scenario and trace format: docs/scenarios.md. Exit status: 0 ok, 1 the driver misbehaved\n"
        "(a leak at release, a crash), 2 the scenario or the command line is wrong, 3 the trace could not\n"
        "be written, 4 (plyra run --fail-on-findings) the run went through with findings.");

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
    uint64_t failAllocation = 0;
    run->add_option("--fail-allocation", failAllocation,
                    "fail the K-th pool allocation of the run (to replay a run of plyra faults)");
    bool failOnFindings = false;
    run->add_flag("--fail-on-findings", failOnFindings,
                  "exit with status 4 when the run went through but its summary has findings (for CI)");
    run->footer(
        "Example:\n"
        "  plyra run tests/scenarios/critical.json -o critical.jsonl\n"
        "  plyra run tests/scenarios/critical.json --text\n"
        "Each trace line has \"t\" (virtual ms since boot) and \"kind\" (step, loaded, call, notify, event,\n"
        "ioctl, wmi, acpi, leaks, sample, platform, finding, error, summary). A wrong scenario gives one\n"
        "\"error\" line naming the key's path and exit status 2 before anything runs (the file is parsed once:\n"
        "the run takes the steps that check read); a leak at release gives exit status 1; a trace that\n"
        "cannot be written, exit status 3.\n"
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

    std::string traceFile;
    std::string reportFile = "plyra-report.html";
    std::string csvFile;
    auto* report = app.add_subcommand("report", "Write the HTML report of a trace (and the CSV of its samples)");
    report->add_option("TRACE", traceFile, "the trace (JSON Lines, as plyra run writes it)")->required();
    report->add_option("-o,--output", reportFile, "the HTML file to write (default plyra-report.html)");
    report->add_option("--csv", csvFile, "also write the samples as CSV to this file");
    report->footer(
        "Example:\n"
        "  plyra run laptop.json -o laptop.jsonl && plyra report laptop.jsonl -o laptop.html --csv laptop.csv\n"
        "The report is one HTML file that needs no network: the findings first, the summary, a lane per\n"
        "policy with the spans where it was engaged and its every action in words on hover, plots of the\n"
        "temperatures against their trip points, the package power against its power limits, performance\n"
        "states and frequencies, logical processors and fans (one cursor and one zoom for all), and the\n"
        "manager's events in a table with filters. A trace without samples (no \"run\" step) is drawn from\n"
        "what its calls set. The trace is read a line at a time; past 40,000 samples the plots draw them in\n"
        "runs (docs/report.md).\n"
        "Exit status 2 when the trace cannot be read, a line of it is wrong (the message names the line and\n"
        "the key) or an output is the trace or the other output; 3 when an output cannot be written. A last\n"
        "line cut short without its newline (a run that was stopped) is left out, with a warning.");

    DemoOptions demoOptions;
    bool noReport = false;
    auto* demo = app.add_subcommand("demo", "Run the built-in laptop in closed loop and tell what the manager did");
    demo->add_option("-o,--output", demoOptions.traceFile, "also write the demo's trace to this file");
    demo->add_option("--report", demoOptions.reportFile, "the HTML report to write (default plyra-report.html)");
    demo->add_option("--csv", demoOptions.csvFile, "the CSV of the samples to write (default plyra-samples.csv)");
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
        "_AC0-_AC2, _HOT, _CRT, _TRT and _ART) on a thermal model, ten minutes of platform time under a burst\n"
        "of work: the policies the build loads keep it cool. Its scenario is sim/scenarios/laptop.json. The\n"
        "report and the CSV are those plyra report writes of the demo's trace.\n"
        "Exit status 2 when two outputs are the same file, 3 when an output (the trace, the report, the CSV\n"
        "or standard output) cannot be written.");

    // A misspelt subcommand is named with the nearest one, before CLI11's own message.
    if (argc > 1 && argv[1][0] != '-') {
        std::vector<std::string> names;
        for (const CLI::App* subcommand : app.get_subcommands([](CLI::App*) { return true; })) {
            names.push_back(subcommand->get_name());
        }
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
        const int code = app.exit(error);
        return code == 0 ? 0 : 2;
    }
    if (*run) {
        return Run(scenario, output, failAllocation, text, failOnFindings);
    }
    if (*check) {
        return Check(scenario, expectFile, output);
    }
    if (*faults) {
        if (faultsJobs->count() == 0) {
            faultsOptions.jobs = DefaultFaultsJobs();  // looks at the open files: only for a sweep
        }
        return Faults(scenario, faultsOptions);
    }
    if (*report) {
        return RunReport(traceFile, reportFile, csvFile, std::cerr);
    }
    demoOptions.report = !noReport;
    demoOptions.progress = isatty(fileno(stdout)) != 0;
    if (demoScenario) {
        std::cout << assets::DemoScenario() << std::flush;
        if (!std::cout) {
            std::cerr << "plyra: cannot write the demo's scenario to standard output: " << std::strerror(errno) << '\n';
            return kTraceNotWritten;
        }
        return 0;
    }
    return RunDemo(std::cout, std::cerr, demoOptions);
}
