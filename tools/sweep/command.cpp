/*
 * Defines the sweep's command line and starts the sweep from what was parsed. AddSweepOptions ties
 * the options to the fields of one SweepOptions, the parser fills them, and RunSweepCommand then
 * settles what parsing leaves open, the number of jobs and the progress line, before it hands over
 * to RunSweep and returns its status. The calls have to come in that order, and the SweepOptions
 * given to AddSweepOptions must outlive the parse.
 */
#include "tools/sweep/command.h"

#include <sched.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <thread>

namespace plyra::tools::sweep {

// Adds a fifth, rounded up by the + 4 before the division: 8 processors give 10 jobs, 10 give 12,
// and 1 gives 2. The result is held between 1 and kMaxSweepJobs.
uint32_t DefaultSweepJobs() {
    // The processors this process may run on (a taskset or a container's share), else all.
    cpu_set_t set;
    // The set starts uninitialised, so it is cleared before the system fills it in.
    CPU_ZERO(&set);
    // A failed call counts as 0 processors, which leads to the fallback below. It can fail on a
    // machine with more processors than a cpu_set_t has room for.
    uint32_t processors = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<uint32_t>(CPU_COUNT(&set)) : 0;
    if (processors == 0) {
        // hardware_concurrency may return 0 when the number is not known; at least one processor
        // is assumed then.
        processors = std::max(std::thread::hardware_concurrency(), 1u);
    }
    // A point leaves its processor idle while it starts (the program loaded, its scenario read) and
    // while its outcome goes back: a fifth more points than processors keeps every processor busy.
    return std::clamp(processors + (processors + 4) / 5, 1u, kMaxSweepJobs);
}

// The parser keeps references to these fields and writes to them later, during the parse, so
// options must not be a temporary or move in between.
void AddSweepOptions(CLI::App& command, SweepOptions& options) {
    command.add_option("SWEEP", options.file, "the sweep file (JSON, comments allowed; docs/sweep.md)")->required();
    // 0 stands for "not given". RunSweepCommand replaces it, so leaving out -j and passing -j 0
    // come to the same.
    options.jobs = 0;
    command.add_option("-j,--jobs", options.jobs,
                       "points at a time on this machine, 1 to " + std::to_string(kMaxSweepJobs) +
                           " (default, or 0: the processors this process may use and a fifth more, rounded up)");
    command.add_option("--timeout", options.timeoutSeconds,
                       "seconds after which a point counts as hung and is ended, at least 1 (default 600)");
    command.add_option("--results", options.results,
                       "the results file (JSON Lines), also the file a stopped sweep goes on from (default "
                       "NAME-results.jsonl, NAME from the sweep file's name)");
    command.add_option("--csv", options.csv, "the results as CSV (default NAME-results.csv)");
    command.add_option("--page", options.page, "the HTML page (default NAME-results.html)");
    command.add_option("--x", options.x,
                       "the page's x axis: an outcome key, with :low or :high for the better end (default: the sweep "
                       "file's plot, else the first participant's peak, low)");
    command.add_option("--y", options.y, "the page's y axis (default: the sweep file's plot, else delivered:high)");
    command.add_option("--dask", options.scheduler,
                       "run the points on the Dask cluster of this scheduler (tcp://HOST:PORT); its workers need "
                       "plyra on their path");
    command.add_option("--python", options.python,
                       "the Python with Dask distributed that runs the Dask runner (default /usr/bin/python3, where "
                       "Debian's python3-distributed installs)");
    command.add_option("--plyra", options.plyra,
                       "the program each point runs as PLYRA run - --outcome (default: this plyra; on Dask, plyra on "
                       "the workers' path)");
    command.add_option("--traces", options.traces, "keep every point's trace in this folder as point-N.jsonl (local runs)");
    command.add_option("--front-traces", options.frontTraces,
                       "at the end, run the Pareto front's points again on this machine and keep their traces and "
                       "reports in this folder (point-N.jsonl, point-N.html)");
    command.add_flag("--restart", options.restart,
                     "a results file of another sweep (its sweep file or base scenario changed) is started afresh "
                     "instead of refused");
    // The callback runs only when --point is on the command line, so options.point is left
    // untouched otherwise. It captures options by reference and needs it alive as the other
    // options do.
    command.add_option_function<uint64_t>(
        "--point", [&options](uint64_t point) { options.point = point; },
        "print point N's scenario (to reproduce it with plyra run) and run nothing");
    // Shown with the help. The exit statuses listed are those RunSweep returns, which
    // RunSweepCommand passes on unchanged, so a change there has to be made in this text too.
    command.footer(
        "Example:\n"
        "  plyra sweep examples/sweep/psv_step.json -j 8\n"
        "  plyra sweep examples/sweep/psv_step.json --dask tcp://10.0.0.5:8786\n"
        "  plyra sweep examples/sweep/psv_step.json --point 3 > point-3.json && plyra run point-3.json --text\n"
        "Each point is the base scenario with the point's values set at their paths, run as plyra run - --outcome\n"
        "in a process of its own (on Dask, a task on a worker): a crash, a non-zero exit or a hang is that point's\n"
        "result. The results file gets a row per point in point order as they end; the CSV and the page are\n"
        "written at the end. Run again with the same results file, the sweep skips the points it has; a results\n"
        "file of a changed sweep file or base scenario is refused (--restart starts it afresh).\n"
        "Exit status 0 every point ended ok; 1 some points failed; 2 the sweep file or an option is wrong (a\n"
        "path the base scenario does not have is named, before anything runs), or points could not be run (the\n"
        "Dask runner, the system: run again to resume); 3 a result could not be written.");
}

// Takes its own copy of the options, so filling in the defaults does not alter the caller's.
int RunSweepCommand(SweepOptions options, std::ostream& out, std::ostream& diagnostics) {
    if (options.jobs == 0) {
        options.jobs = DefaultSweepJobs();
    }
    // An ostream has no descriptor to ask, so the question is put to standard error itself;
    // diagnostics is expected to be the stream that writes there. Any earlier value of progress is
    // replaced.
    options.progress = isatty(STDERR_FILENO) != 0;
    return RunSweep(options, out, diagnostics);
}

}  // namespace plyra::tools::sweep
