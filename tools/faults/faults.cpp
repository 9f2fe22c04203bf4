#include "tools/faults/faults.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "tools/runner/runner.h"

namespace plyra::tools {

namespace {

// What one run reports to the sweep through its pipe.
struct Outcome {
    bool finished = false;  // the run reported back
    uint64_t allocations = 0;
    uint64_t injected = 0;
    uint64_t traceHash = 0;
    bool injectionLost = false;  // the scenario's own pool step took the place of the run's failure
    std::array<uint64_t, os::kInjectableRoutineCount> routineCalls{};
    std::string leakReport;
    std::string problem;  // why it did not finish
};

// What a run fails: nothing (the clean run), one pool allocation, or one call of a routine.
struct RunFailure {
    std::optional<uint64_t> allocation;
    std::optional<RoutineCallFailure> routineCall;
};

// Runs are told apart by a key: 0 the clean run, k the run failing allocation k, and for a routine
// run the routine's position and the call, above kRoutineRunKey.
constexpr uint64_t kRoutineRunKey = 1ull << 62;
constexpr unsigned kRoutineKeyShift = 40;
uint64_t RoutineRunKey(os::InjectableRoutine routine, uint64_t call) {
    return kRoutineRunKey | (static_cast<uint64_t>(routine) << kRoutineKeyShift) | call;
}
os::InjectableRoutine RoutineOfKey(uint64_t key) {
    return static_cast<os::InjectableRoutine>((key & ~kRoutineRunKey) >> kRoutineKeyShift);
}
uint64_t CallOfKey(uint64_t key) { return key & ((1ull << kRoutineKeyShift) - 1); }

constexpr uint64_t kFnvOffset = 1469598103934665603ull;

// FNV-1a over the text, continuing from hash.
uint64_t Fnv1a(std::string_view text, uint64_t hash = kFnvOffset) {
    for (unsigned char c : text) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    return hash;
}

// A write may take only part of the text, so the loop goes on from what was accepted. An error
// other than an interruption ends it silently, and the parent judges the run by what arrived.
void WriteAll(int fd, const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        at += static_cast<size_t>(n);
    }
}

// End of file comes only when no process holds the write end any more. A read error is treated the
// same way and returns what came before it.
std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return text;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

// In the child: run, report, leave without running the parent's exit handlers.
[[noreturn]] void Child(const Scenario& scenario, const RunFailure& failure, int fd, unsigned timeout) {
    // The timeout ends the run even when plyra was started with SIGALRM ignored or blocked.
    signal(SIGALRM, SIG_DFL);
    sigset_t alarmOnly;
    sigemptyset(&alarmOnly);
    sigaddset(&alarmOnly, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarmOnly, nullptr);
    alarm(timeout);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
        close(devnull);
    }
    // The trace is hashed line by line as it is written, never kept.
    uint64_t hash = kFnvOffset;
    Trace trace(Trace::LineSink::Text([&hash](std::string_view line) {
        hash = Fnv1a("\n", Fnv1a(line, hash));
        return true;
    }));
    RunOptions options;
    options.failAllocation = failure.allocation;
    options.failRoutineCall = failure.routineCall;
    options.onFault = [fd](const std::string& message) { WriteAll(fd, "fault " + message + "\n"); };
    RunResult result = RunScenario(scenario, trace, options);
    std::ostringstream report;
    report << "done " << result.allocations << ' ' << result.injectedFailures << ' ' << hash << ' '
           << (result.failAllocationLost ? 1 : 0);
    for (uint64_t calls : result.routineCalls) {
        report << ' ' << calls;
    }
    report << '\n' << result.leakReport.substr(0, 4000);
    WriteAll(fd, report.str());
    close(fd);
    _exit(0);
}

Outcome Collect(const std::string& text, int waitStatus) {
    Outcome outcome;
    std::istringstream in(text);
    std::string word;
    in >> word;
    if (word == "done" && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0) {
        outcome.finished = true;
        in >> outcome.allocations >> outcome.injected >> outcome.traceHash >> outcome.injectionLost;
        for (uint64_t& calls : outcome.routineCalls) {
            in >> calls;
        }
        in.get();
        std::getline(in, outcome.leakReport, '\0');
        return outcome;
    }
    if (word == "fault") {
        std::getline(in, outcome.problem);
        outcome.problem = "machine fault:" + outcome.problem;
    } else if (WIFSIGNALED(waitStatus)) {
        outcome.problem = WTERMSIG(waitStatus) == SIGALRM ? "hung (timeout)"
                                                          : std::string("ended by signal ") + strsignal(WTERMSIG(waitStatus));
    } else {
        outcome.problem = "exited with status " + std::to_string(WEXITSTATUS(waitStatus)) + " without reporting";
    }
    return outcome;
}

// What the system call failed with (its errno), in words; for a limit of the process, which one.
std::string SystemError(const char* call, int error) {
    std::string text = std::string(call) + ": " + std::strerror(error);
    if (error == EMFILE) {
        text += " (the limit of open files, ulimit -n: lower -j or raise the limit)";
    } else if (error == EAGAIN && std::string_view(call) == "fork") {
        text += " (the limit of processes, ulimit -u: lower -j or raise the limit)";
    }
    return text;
}

// How a run is named in the lines of the sweep.
std::string RunLabel(uint64_t key) {
    if (key >= kRoutineRunKey) {
        return "routine " + std::string(os::injectableRoutine(RoutineOfKey(key)).name) + " call " +
               std::to_string(CallOfKey(key));
    }
    return "allocation " + std::to_string(key);
}

std::string RunName(uint64_t key) { return key == 0 ? "the clean run" : "the run failing " + RunLabel(key); }

// Runs are made a few at a time, each in a child process; results come back by allocation number.
// When a run cannot be made or waited for, the pool stops: it ends the runs still going and
// error() says what failed.
class Pool {
public:
    Pool(const Scenario& scenario, const FaultsOptions& options) : scenario_(scenario), options_(options) {}
    ~Pool() { stop(); }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Starts the run of this key once fewer than jobs are running; false when the pool has stopped.
    bool start(uint64_t key, const RunFailure& failure) {
        while (error_.empty() && running_.size() >= options_.jobs) {
            reap();
        }
        if (!error_.empty()) {
            return false;
        }
        int fds[2];
        if (pipe(fds) != 0) {
            const int error = errno;
            fail("cannot make " + RunName(key) + ": " + SystemError("pipe", error));
            return false;
        }
        std::fflush(nullptr);
        const pid_t pid = fork();
        const int error = errno;
        if (pid == 0) {
            // The run holds only its own end of its pipe.
            close(fds[0]);
            for (const auto& [other, run] : running_) {
                close(run.second);
            }
            Child(scenario_, failure, fds[1], options_.timeoutSeconds);
        }
        close(fds[1]);
        if (pid < 0) {
            fail("cannot make " + RunName(key) + ": " + SystemError("fork", error));
            close(fds[0]);
            return false;
        }
        running_[pid] = {key, fds[0]};
        return true;
    }

    // Waits for every run started; false when the pool has stopped.
    bool finish() {
        while (error_.empty() && !running_.empty()) {
            reap();
        }
        return error_.empty();
    }

    const std::string& error() const { return error_; }
    std::map<uint64_t, Outcome>& results() { return results_; }

private:
    void reap() {
        int status = 0;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) {
            const int error = errno;
            if (error != EINTR) {
                fail("cannot wait for the runs: " + SystemError("waitpid", error));
            }
            return;
        }
        auto found = running_.find(pid);
        if (found == running_.end()) {
            return;
        }
        auto [key, fd] = found->second;
        running_.erase(found);
        std::string text = ReadAll(fd);
        close(fd);
        results_[key] = Collect(text, status);
    }

    void fail(std::string error) {
        if (error_.empty()) {
            error_ = std::move(error);
        }
        stop();
    }

    // Ends the runs still going and collects their processes.
    void stop() {
        for (auto& [pid, run] : running_) {
            kill(pid, SIGKILL);
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            close(run.second);
        }
        running_.clear();
    }

    const Scenario& scenario_;
    const FaultsOptions& options_;
    std::map<pid_t, std::pair<uint64_t, int>> running_;
    std::map<uint64_t, Outcome> results_;
    std::string error_;
};

// The files a run may open itself besides its pipe: /dev/null for its output, and what the C
// library and a sanitizer read (the process's memory map).
constexpr rlim_t kRunOwnFiles = 8;

// The limit of open files, when it is low enough to matter (a limit above 65,536 leaves room for
// any -j).
std::optional<rlim_t> OpenFilesLimit() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1u << 16)) {
        return std::nullopt;
    }
    return limit.rlim_cur;
}

// The files open in this process now, below the limit.
rlim_t OpenFiles(rlim_t limit) {
    rlim_t open = 0;
    for (rlim_t fd = 0; fd < limit; ++fd) {
        open += fcntl(static_cast<int>(fd), F_GETFD) != -1 ? 1 : 0;
    }
    return open;
}

// What the limit of open files leaves for the runs: the sweep holds a pipe per run, and the pipe of
// the newest run is made while the others are held; a run holds its end of its pipe and what it
// opens itself.
struct FileRoom {
    rlim_t limit = 0;
    rlim_t reserved = 0;  // the files open now, the newest pipe's second end and a run's own files
    rlim_t needed(rlim_t jobs) const { return reserved + jobs; }
    rlim_t jobs() const { return limit > reserved ? limit - reserved : 0; }
};

std::optional<FileRoom> RoomForJobs() {
    const auto limit = OpenFilesLimit();
    if (!limit) {
        return std::nullopt;
    }
    return FileRoom{*limit, OpenFiles(*limit) + 1 + kRunOwnFiles};
}

// What is wrong with the options or the process's limits for this sweep; empty when nothing is.
std::string Refusal(const FaultsOptions& options) {
    if (options.jobs < 1 || options.jobs > kMaxFaultsJobs) {
        return "-j (--jobs) is 1 to " + std::to_string(kMaxFaultsJobs) + " runs at a time, not " +
               std::to_string(options.jobs);
    }
    if (options.timeoutSeconds == 0) {
        return "--timeout is at least 1 second, not 0 (a hung run would hold the sweep for ever)";
    }
    if (const auto room = RoomForJobs(); room && room->jobs() < options.jobs) {
        return "-j " + std::to_string(options.jobs) + " needs " + std::to_string(room->needed(options.jobs)) +
               " open files, and the limit of open files (ulimit -n) is " + std::to_string(room->limit) + ": " +
               (room->jobs() > 0 ? "use -j " + std::to_string(room->jobs()) + " or fewer, or raise the limit"
                                 : "raise the limit");
    }
    return {};
}

// While the sweep runs, its child processes are waited for whatever the caller did with SIGCHLD
// (ignored, the system would collect them itself and leave nothing to wait for).
class ChildSignalDefault {
public:
    ChildSignalDefault() {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(SIGCHLD, &action, &saved_);
    }
    ~ChildSignalDefault() { sigaction(SIGCHLD, &saved_, nullptr); }
    ChildSignalDefault(const ChildSignalDefault&) = delete;
    ChildSignalDefault& operator=(const ChildSignalDefault&) = delete;

private:
    struct sigaction saved_ {};
};

std::string OneLine(const std::string& report) {
    std::string line;
    std::istringstream in(report);
    for (std::string part; std::getline(in, part);) {
        line += (line.empty() ? "" : "; ") + part;
    }
    return line;
}

}  // namespace

std::optional<unsigned> FaultsJobsRoom() {
    const auto room = RoomForJobs();
    if (!room) {
        return std::nullopt;
    }
    return static_cast<unsigned>(std::min<rlim_t>(room->jobs(), kMaxFaultsJobs));
}

unsigned DefaultFaultsJobs() {
    unsigned jobs = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxFaultsJobs);
    if (const auto room = FaultsJobsRoom()) {
        jobs = std::clamp(*room, 1u, jobs);
    }
    return jobs;
}

FaultsSummary RunFaults(const Scenario& scenario, const FaultsOptions& options, std::ostream& out) {
    FaultsSummary summary;
    summary.error = Refusal(options);
    if (!summary.error.empty()) {
        return summary;
    }
    ChildSignalDefault childSignal;
    Pool clean(scenario, options);
    if (!clean.start(0, RunFailure{}) || !clean.finish()) {
        summary.error = clean.error();
        return summary;
    }
    const Outcome reference = clean.results()[0];
    uint64_t runs = reference.finished ? reference.allocations : 0;
    if (options.maxRuns != 0 && options.maxRuns < runs) {
        runs = options.maxRuns;
    }
    Pool sweep(scenario, options);
    bool going = true;
    for (uint64_t k = 1; going && k <= runs; ++k) {
        going = sweep.start(k, RunFailure{k, std::nullopt});
    }
    if (options.routines && reference.finished) {
        for (const os::InjectableRoutineEntry& entry : os::kInjectableRoutines) {
            const uint64_t calls = reference.routineCalls[static_cast<size_t>(entry.routine)];
            summary.routineCalls += calls;
            for (uint64_t call = 1; going && call <= calls && call < (1ull << kRoutineKeyShift); ++call) {
                going = sweep.start(RoutineRunKey(entry.routine, call),
                                    RunFailure{std::nullopt, RoutineCallFailure{entry.routine, call, kRoutineFailureStatus}});
            }
        }
    }
    if (!going || !sweep.finish()) {
        summary.error = sweep.error();
        return summary;
    }

    if (!reference.finished) {
        out << "clean run: " << reference.problem << '\n';
        summary.crashes = 1;
    } else if (!reference.leakReport.empty()) {
        out << "clean run: leak: " << OneLine(reference.leakReport) << '\n';
        summary.leaks = 1;
    }
    summary.allocations = reference.allocations;
    uint64_t routineDiffering = 0;
    uint64_t routineLeaks = 0;
    uint64_t routineCrashes = 0;
    for (const auto& [k, outcome] : sweep.results()) {
        const bool routineRun = k >= kRoutineRunKey;
        ++(routineRun ? summary.routineRuns : summary.runs);
        if (!outcome.finished) {
            ++summary.crashes;
            routineCrashes += routineRun ? 1 : 0;
            out << RunLabel(k) << " failed: " << outcome.problem << '\n';
            continue;
        }
        if (routineRun) {
            // The run reached the call with the failure armed.
            summary.routinesCovered += outcome.routineCalls[static_cast<size_t>(RoutineOfKey(k))] >= CallOfKey(k) ? 1 : 0;
            routineDiffering += outcome.traceHash != reference.traceHash ? 1 : 0;
        } else {
            if (outcome.injectionLost) {
                ++summary.lost;
            } else if (outcome.allocations >= k) {
                ++summary.covered;  // the run reached its k-th allocation with the failure armed
            }
            summary.differing += outcome.traceHash != reference.traceHash ? 1 : 0;
        }
        if (!outcome.leakReport.empty()) {
            ++summary.leaks;
            routineLeaks += routineRun ? 1 : 0;
            out << RunLabel(k) << " failed: leak at release: " << OneLine(outcome.leakReport) << '\n';
        }
    }
    if (summary.lost != 0) {
        out << "faults: " << summary.lost << " runs lost their injected failure to the scenario's own pool step";
        for (size_t i = 0; i < scenario.steps.size(); ++i) {
            const auto* pool = std::get_if<step::Pool>(&scenario.steps[i].action);
            if (pool != nullptr && pool->failNth) {
                out << " ($.steps[" << i << "].pool.fail_nth)";
            }
        }
        out << ", which fails an allocation of its own in place of the sweep's: remove it to sweep every "
               "allocation\n";
    }
    out << "faults: " << summary.allocations << " allocations in the clean run, " << summary.runs << " runs, "
        << summary.covered << " allocations covered, " << summary.differing << " traces differ from the clean run, "
        << summary.leaks - routineLeaks << " leaks, " << summary.crashes - routineCrashes << " crashes";
    if (summary.lost != 0) {
        out << ", " << summary.lost << " runs limited by the scenario";
    }
    out << '\n';
    if (options.routines) {
        out << "faults: routines:";
        const char* separator = " ";
        for (const os::InjectableRoutineEntry& entry : os::kInjectableRoutines) {
            if (const uint64_t calls = reference.routineCalls[static_cast<size_t>(entry.routine)]; calls != 0) {
                out << separator << entry.name << ' ' << calls;
                separator = ", ";
            }
        }
        out << (summary.routineCalls == 0 ? " none" : "") << " (" << summary.routineCalls
            << " calls in the clean run), " << summary.routineRuns << " runs, " << summary.routinesCovered
            << " calls covered, " << routineDiffering << " traces differ from the clean run, " << routineLeaks
            << " leaks, " << routineCrashes << " crashes\n";
    }
    return summary;
}

}  // namespace plyra::tools
