/*
 * Carries a sweep from its options to an exit status. RunSweep checks the options and paths, loads
 * the sweep file, opens the results and hands the runner two callbacks: one gives out the points
 * still missing, the other turns each end into a row. Those callbacks share the queue of issued
 * points and the map of ended ones, through which rows reach the file in point order whatever
 * order the points end in. Once the results are finished, the axes, the CSV and the page are made
 * from the file, and the front's points are run again if their traces are wanted.
 */
#include "tools/sweep/sweep.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <deque>
#include <map>

#include "tools/report/report.h"
#include "tools/runner/terminal_text.h"
#include "tools/sweep/page.h"
#include "tools/sweep/point_runner.h"
#include "tools/sweep/results.h"
#include "tools/sweep/sweep_file.h"

namespace plyra::tools::sweep {

namespace {

using Clock = std::chrono::steady_clock;

// Exit statuses beside 0, when every point is ok, and 1, when the sweep is complete but has failed
// points.
constexpr int kSweepWrong = 2;
constexpr int kNotWritten = 3;

// NAME of NAME.json (or NAME.sweep.json), in the current folder.
std::string Stem(const std::string& file) {
    // Both suffixes are tried in this order, so "runs/load.sweep.json" loses its folder, then
    // ".json", then ".sweep", and gives "load".
    std::string name = file.substr(file.rfind('/') == std::string::npos ? 0 : file.rfind('/') + 1);
    for (const char* suffix : {".json", ".sweep"}) {
        const std::string s(suffix);
        if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
            name.resize(name.size() - s.size());
        }
    }
    return name.empty() ? "sweep" : name;
}

// Compares device and inode, so two spellings of a path or a link still match. A file that does
// not exist matches nothing, which lets new outputs through.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

std::string ThisProgram() {
    char path[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the length it returns. If the
    // link cannot be read, the bare name is used instead.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return "plyra";
    }
    return std::string(path, static_cast<size_t>(n));
}

// Rounds to the nearest second before splitting, so 59.6 gives "1:00" and not "0:60"; 3725 gives
// "1:02:05".
std::string Duration(double seconds) {
    const auto s = static_cast<uint64_t>(seconds + 0.5);
    char text[32];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                      static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                      static_cast<unsigned long long>(s % 60));
    }
    return text;
}

// Runs the front's points again on this machine, their traces kept in the folder, and writes the
// report of each beside its trace. Runs are deterministic: each trace is the one its row came from.
bool KeepFrontTraces(const SweepOptions& options, RunnerOptions runner, const SweepFile& sweep,
                     const std::vector<uint64_t>& front, std::ostream& diagnostics) {
    // runner is a copy, so neither this folder nor the program set below changes the caller's
    // options.
    runner.traces = options.frontTraces;
    // For a cluster without a named program, RunSweep set plain "plyra", meant for the tasks
    // there. These runs are local, so they use the running program itself.
    if (!options.scheduler.empty() && options.plyra.empty()) {
        runner.plyra = ThisProgram();
    }
    size_t next = 0;
    bool ok = true;
    const std::string failure = RunLocally(
        runner,
        [&]() -> std::optional<PointTask> {
            if (next >= front.size()) {
                return std::nullopt;
            }
            const uint64_t point = front[next++];
            return PointTask{point, sweep.scenarioOf(sweep.point(point))};
        },
        [&](const PointEnd& end) {
            const std::string trace = options.frontTraces + "/point-" + std::to_string(end.point) + ".jsonl";
            // The report is made from the trace and is tried only after the point exited with 0.
            // One failure does not stop the others: the remaining points still get their traces,
            // and the result is false at the end.
            if (!end.exitStatus || *end.exitStatus != 0 ||
                RunReport(trace, options.frontTraces + "/point-" + std::to_string(end.point) + ".html", "", diagnostics) != 0) {
                diagnostics << "plyra: sweep: the trace and report of point " << end.point << " could not be kept in "
                            << TerminalText(options.frontTraces) << '\n';
                ok = false;
            }
        });
    if (!failure.empty()) {
        diagnostics << "plyra: sweep: the front's traces: " << TerminalText(failure) << '\n';
        return false;
    }
    return ok;
}

}  // namespace

int RunSweep(const SweepOptions& options, std::ostream& out, std::ostream& diagnostics) {
    const std::string shown = TerminalText(options.file);
    if (options.jobs == 0 || options.jobs > kMaxSweepJobs) {
        diagnostics << "plyra: sweep: -j takes 1 to " << kMaxSweepJobs << " points at a time\n";
        return kSweepWrong;
    }
    if (options.timeoutSeconds == 0) {
        diagnostics << "plyra: sweep: --timeout takes at least 1 second\n";
        return kSweepWrong;
    }
    if (!options.traces.empty() && !options.scheduler.empty()) {
        diagnostics << "plyra: sweep: --traces keeps traces of local runs only; on a cluster, reproduce a point "
                       "with --point N\n";
        return kSweepWrong;
    }
    // An empty name means that no traces were asked for. The folders must already exist, and
    // finding that out here spares a long sweep that could not keep its traces.
    for (const std::string& folder : {options.traces, options.frontTraces}) {
        struct stat info {};
        if (!folder.empty() && (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))) {
            diagnostics << "plyra: sweep: \"" << TerminalText(folder) << "\" is no folder to keep traces in\n";
            return kSweepWrong;
        }
    }
    SweepFile sweep;
    try {
        // The first point's scenario is built and discarded, so that a SweepError from building it
        // is reported now, before the results file is touched.
        sweep = LoadSweepFile(options.file);
        (void)sweep.scenarioOf(sweep.point(0));
    } catch (const SweepError& error) {
        diagnostics << "plyra: sweep: " << shown << ": " << TerminalText(error.what()) << '\n';
        return kSweepWrong;
    }
    const uint64_t count = sweep.pointCount();
    // Printing one point's scenario ends here, before any output file is opened. Nothing else goes
    // to out, so the text can be used directly as a scenario.
    if (options.point) {
        if (*options.point >= count) {
            diagnostics << "plyra: sweep: " << shown << " has points 0 to " << count - 1 << ", no point "
                        << *options.point << '\n';
            return kSweepWrong;
        }
        out << sweep.scenarioOf(sweep.point(*options.point)) << std::flush;
        return out ? 0 : kNotWritten;
    }
    const std::string stem = Stem(options.file);
    const std::string resultsPath = options.results.empty() ? stem + "-results.jsonl" : options.results;
    const std::string csvPath = options.csv.empty() ? stem + "-results.csv" : options.csv;
    const std::string pagePath = options.page.empty() ? stem + "-results.html" : options.page;
    // Has to come before the results are opened: ResultsFile may cut an existing file, and
    // WriteCsv empties its target, which would destroy an input given as an output.
    for (const std::string& output : {resultsPath, csvPath, pagePath}) {
        for (const std::string& input : {options.file, sweep.scenarioFile}) {
            if (SameFile(output, input)) {
                diagnostics << "plyra: sweep: the output \"" << TerminalText(output) << "\" is the input \""
                            << TerminalText(input) << "\": choose another file\n";
                return kSweepWrong;
            }
        }
    }
    if (resultsPath == csvPath || resultsPath == pagePath || csvPath == pagePath) {
        diagnostics << "plyra: sweep: the results, the CSV and the page need three different files\n";
        return kSweepWrong;
    }
    // Optional so that it can be constructed inside the try and still be used after it.
    std::optional<ResultsFile> results;
    try {
        results.emplace(resultsPath, sweep, options.restart);
    } catch (const SweepError& error) {
        diagnostics << "plyra: sweep: " << TerminalText(error.what()) << '\n';
        return kSweepWrong;
    }
    if (results->restarted()) {
        diagnostics << "plyra: sweep: " << TerminalText(resultsPath)
                    << " held the results of another sweep: started afresh (--restart)\n";
    }
    RunnerOptions runner;
    runner.jobs = options.jobs;
    runner.timeoutSeconds = options.timeoutSeconds;
    // A program named in the options wins. Otherwise a local sweep runs this same executable,
    // while a cluster gets the bare name, as this machine's path need not exist there.
    runner.plyra = !options.plyra.empty() ? options.plyra : options.scheduler.empty() ? ThisProgram() : "plyra";
    runner.traces = options.traces;
    runner.scheduler = options.scheduler;
    runner.python = options.python;

    // Points go out in order; their rows are written in order as the points before them end.
    uint64_t nextPoint = 0;
    // Points handed out whose turn to be written has not come yet, lowest first. If 0, 1 and 2 are
    // out and 2 ends first, its row waits in ended; when 0 ends, row 0 is written; when 1 ends,
    // rows 1 and 2 follow.
    std::deque<uint64_t> issued;
    std::map<uint64_t, std::optional<Json>> ended;  // by point; none: its task was lost
    uint64_t toRun = 0;
    for (uint64_t i = 0; i < count; ++i) {
        // Points the file already has are left out, so the progress and the time left are about
        // this run's work alone.
        toRun += results->has(i) ? 0 : 1;
    }
    uint64_t done = 0;
    uint64_t failed = 0;
    uint64_t lost = 0;
    bool writeFailed = false;
    std::string firstLost;
    const Clock::time_point start = Clock::now();
    Clock::time_point lastProgress{};
    auto progress = [&](bool last) {
        if (!options.progress) {
            return;
        }
        const Clock::time_point now = Clock::now();
        // Redraws at most every 200 ms; the last call skips this limit, because it has to clear
        // the line.
        if (!last && now - lastProgress < std::chrono::milliseconds(200)) {
            return;
        }
        lastProgress = now;
        const double elapsed = std::chrono::duration<double>(now - start).count();
        // Returns to the start of the line and erases it, so a shorter text leaves nothing of a
        // longer one behind.
        diagnostics << "\r\033[Ksweep: " << done + lost << " of " << toRun << " points";
        if (results->resumed() != 0) {
            diagnostics << " (" << results->resumed() << " done before)";
        }
        diagnostics << ", " << failed << " failed";
        if (lost != 0) {
            diagnostics << ", " << lost << " lost";
        }
        // Average time per ended point times the points left: 10 of 40 ended after 60 seconds
        // gives 60 / 10 * 30 = 180, shown as 3:00. At least one point must have ended, or this
        // would divide by zero.
        if (done + lost != 0 && done + lost < toRun) {
            diagnostics << ", about " << Duration(elapsed / static_cast<double>(done + lost) *
                                                  static_cast<double>(toRun - done - lost))
                        << " left";
        }
        diagnostics << (last ? "\r\033[K" : "") << std::flush;
    };
    // nextPoint only moves forward, so a point is given out at most once per run, and issued stays
    // in increasing order.
    const NextPoint next = [&]() -> std::optional<PointTask> {
        while (nextPoint < count && results->has(nextPoint)) {
            ++nextPoint;
        }
        // After a failed write no more points go out, since their rows could not be kept. Those
        // already running still end and pass through finished.
        if (nextPoint >= count || writeFailed) {
            return std::nullopt;
        }
        const uint64_t point = nextPoint++;
        issued.push_back(point);
        return PointTask{point, sweep.scenarioOf(sweep.point(point))};
    };
    const PointDone finished = [&](PointEnd end) {
        const uint64_t point = end.point;
        if (end.lost) {
            ++lost;
            if (firstLost.empty()) {
                firstLost = "point " + std::to_string(point) + ": " + *end.lost;
            }
            // An empty entry marks the point as ended without a row. Without it, the queue would
            // stay stuck at this point and hold back the rows behind it.
            ended[point] = std::nullopt;
        } else {
            Json row = MakeRow(sweep, point, sweep.point(point), end);
            ++done;
            failed += RowFailed(row) ? 1 : 0;
            ended[point] = std::move(row);
        }
        // Writes as far as the queue has ended without a gap and stops at the first point still
        // running. Entries leave the map even when nothing is written, so it holds just the points
        // that wait for an earlier one.
        while (!issued.empty() && ended.count(issued.front()) != 0) {
            auto entry = ended.find(issued.front());
            if (entry->second && !writeFailed && !results->append(*entry->second)) {
                writeFailed = true;
            }
            ended.erase(entry);
            issued.pop_front();
        }
        progress(false);
    };
    progress(false);
    const std::string failure = options.scheduler.empty() ? RunLocally(runner, next, finished)
                                                          : RunOnDask(runner, next, finished);
    // Clears the progress line before any message or the summary is printed.
    progress(true);
    // When the runner stopped early, the rows that ended after a point that did not still go in,
    // in order (a resumed sweep runs the points that are missing).
    for (uint64_t point : issued) {
        auto entry = ended.find(point);
        if (entry != ended.end() && entry->second && !writeFailed && !results->append(*entry->second)) {
            writeFailed = true;
        }
    }
    // finish() is called first, so it runs even after a failed append. It must come before the
    // steps below, which read the results by path and need the rows flushed and in order.
    if (!results->finish() || writeFailed) {
        diagnostics << "plyra: sweep: cannot write the results file " << TerminalText(resultsPath) << '\n';
        return kNotWritten;
    }
    std::string why;
    // The lambda lets axes be const although a failure is caught: the handlers fill why and return
    // default axes, and a non-empty why ends the sweep before those are used.
    const PageAxes axes = [&] {
        try {
            return ChooseAxes(sweep, resultsPath, options.x, options.y);
        } catch (const SweepError& error) {
            why = error.what();
            return PageAxes{};
        } catch (const Json::exception&) {
            why = "the results file " + resultsPath + " changed while the sweep read it";
            return PageAxes{};
        }
    }();
    if (!why.empty()) {
        diagnostics << "plyra: sweep: " << TerminalText(why) << '\n';
        return kSweepWrong;
    }
    bool written = false;
    std::vector<uint64_t> front;
    try {
        // A failed CSV skips the page, and why then tells of the first failure. The front passed
        // to WritePage is what KeepFrontTraces runs again.
        written = WriteCsv(resultsPath, sweep, csvPath, &why) &&
                  WritePage(resultsPath, sweep, axes, pagePath, &why, &front);
    } catch (const Json::exception&) {
        why = "the results file " + resultsPath + " changed while the sweep wrote its CSV and page";
    }
    if (!written) {
        diagnostics << "plyra: sweep: " << TerminalText(why) << '\n';
        return kNotWritten;
    }
    if (!options.frontTraces.empty() && !KeepFrontTraces(options, runner, sweep, front, diagnostics)) {
        return kNotWritten;
    }
    out << "sweep: " << count << " points";
    if (results->resumed() != 0) {
        out << " (" << results->resumed() << " from an earlier run)";
    }
    // Failures of earlier runs count too: 2 failed rows in the resumed file and 1 new one give "3
    // failed".
    out << ", " << done << " run, " << failed + results->resumedFailed() << " failed";
    if (lost != 0) {
        out << ", " << lost << " lost";
    }
    out << "; results " << TerminalText(resultsPath) << ", CSV " << TerminalText(csvPath) << ", page "
        << TerminalText(pagePath) << '\n' << std::flush;
    // Missing points outrank failed ones: an incomplete sweep ends with 2 even if some points also
    // failed. The CSV and the page are written by then, with the rows there are.
    if (!failure.empty() || lost != 0) {
        diagnostics << "plyra: sweep: "
                    << TerminalText(!failure.empty() ? failure : std::to_string(lost) +
                                                                     " points were lost on the cluster (" + firstLost + ")")
                    << "; run the sweep again to run the points it does not have\n";
        return kSweepWrong;
    }
    // A resumed sweep with nothing left to run still returns 1 if the file holds a failed row,
    // because points that have a row are not run again.
    return failed + results->resumedFailed() != 0 ? 1 : 0;
}

}  // namespace plyra::tools::sweep
