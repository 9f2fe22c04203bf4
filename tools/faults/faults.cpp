/*
 * Makes a clean run of a scenario, then one run per allocation with that allocation failing, and
 * compares each with the clean one. RunFaults drives both stages through Pool, which forks a child
 * for each run. Child runs the scenario and writes a short text into a pipe; once the child has
 * ended, Collect turns that text and the exit status into an Outcome. The clean Pool must be
 * finished before the second one starts, because reap waits for any child of the process.
 */
#include "tools/faults/faults.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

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
    std::string leakReport;
    std::string problem;  // why it did not finish
};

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
[[noreturn]] void Child(const Scenario& scenario, std::optional<uint64_t> failAt, int fd, unsigned timeout) {
    // SIGALRM ends the process by default, and Collect reads that signal as a hang. A timeout of 0
    // sets no alarm at all.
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
        // The newline is hashed too, so that the lines "ab", "c" and the lines "a", "bc" do not
        // feed the same bytes.
        hash = Fnv1a("\n", Fnv1a(line, hash));
        return true;
    }));
    RunOptions options;
    options.failAllocation = failAt;
    // Sent at once, since a run that ends at the fault never gets to the report below.
    options.onFault = [fd](const std::string& message) { WriteAll(fd, "fault " + message + "\n"); };
    RunResult result = RunScenario(scenario, trace, options);
    std::ostringstream report;
    // Collect reads these fields in the same order, so the two change together. The parent reads
    // only after the child has ended, so a text larger than the pipe's buffer would block the
    // child here; hence the cut of the leak report.
    report << "done " << result.allocations << ' ' << result.injectedFailures << ' ' << hash << ' '
           << (result.failAllocationLost ? 1 : 0) << '\n'
           << result.leakReport.substr(0, 4000);
    WriteAll(fd, report.str());
    close(fd);
    _exit(0);
}

Outcome Collect(const std::string& text, int waitStatus) {
    Outcome outcome;
    std::istringstream in(text);
    std::string word;
    in >> word;
    // A run that reported but then ended by a signal or with another status still counts as
    // unfinished.
    if (word == "done" && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0) {
        outcome.finished = true;
        in >> outcome.allocations >> outcome.injected >> outcome.traceHash >> outcome.injectionLost;
        // Drops the newline after the flag, so that the leak report starts at its own first
        // character and keeps its inner newlines.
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

// Runs are made a few at a time, each in a child process; results come back by allocation number.
class Pool {
public:
    Pool(const Scenario& scenario, const FaultsOptions& options) : scenario_(scenario), options_(options) {}

    void start(uint64_t key, std::optional<uint64_t> failAt) {
        // A limit of 0 counts as 1; otherwise this loop would never end.
        while (running_.size() >= std::max(1u, options_.jobs)) {
            reap();
        }
        int fds[2];
        if (pipe(fds) != 0) {
            results_[key].problem = "pipe failed";
            return;
        }
        // Empties the stdio buffers before the fork, so that the child does not inherit a copy of
        // unwritten output.
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            Child(scenario_, failAt, fds[1], options_.timeoutSeconds);
        }
        // Closed before the next fork, so that no later child inherits it: a write end left open
        // elsewhere would keep ReadAll waiting.
        close(fds[1]);
        if (pid < 0) {
            close(fds[0]);
            results_[key].problem = "fork failed";
            return;
        }
        running_[pid] = {key, fds[0]};
    }

    void finish() {
        while (!running_.empty()) {
            reap();
        }
    }

    std::map<uint64_t, Outcome>& results() { return results_; }

private:
    // May return without a result, after an interruption or for a child that is not in running_,
    // so the callers loop on running_ itself.
    void reap() {
        int status = 0;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR) {
                return;
            }
            // No child left to wait for: nothing more will report.
            for (auto& [child, run] : running_) {
                close(run.second);
                results_[run.first].problem = "lost";
            }
            running_.clear();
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

    const Scenario& scenario_;
    const FaultsOptions& options_;
    // Child process to its run's key and the read end of its pipe, which reap closes.
    std::map<pid_t, std::pair<uint64_t, int>> running_;
    // Ordered by key, so the sweep prints by allocation number whatever order the runs end in.
    std::map<uint64_t, Outcome> results_;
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

FaultsSummary RunFaults(const Scenario& scenario, const FaultsOptions& options, std::ostream& out) {
    FaultsSummary summary;
    Pool clean(scenario, options);
    clean.start(0, std::nullopt);
    clean.finish();
    const Outcome reference = clean.results()[0];
    if (!reference.finished) {
        out << "clean run: " << reference.problem << '\n';
        summary.crashes = 1;
    } else if (!reference.leakReport.empty()) {
        out << "clean run: leak: " << OneLine(reference.leakReport) << '\n';
        summary.leaks = 1;
    }
    summary.allocations = reference.allocations;

    uint64_t runs = reference.allocations;
    // With 120 allocations, a maxRuns of 50 makes runs 1 to 50, while 0 or 500 makes 120.
    if (options.maxRuns != 0 && options.maxRuns < runs) {
        runs = options.maxRuns;
    }
    Pool sweep(scenario, options);
    for (uint64_t k = 1; reference.finished && k <= runs; ++k) {
        sweep.start(k, k);
    }
    sweep.finish();
    for (const auto& [k, outcome] : sweep.results()) {
        ++summary.runs;
        if (!outcome.finished) {
            ++summary.crashes;
            out << "allocation " << k << " failed: " << outcome.problem << '\n';
            continue;
        }
        // A run that ended before its k-th allocation is neither lost nor covered, for instance k
        // = 7 with 5 allocations made.
        if (outcome.injectionLost) {
            ++summary.lost;
        } else if (outcome.allocations >= k) {
            ++summary.covered;  // the run reached its k-th allocation with the failure armed
        }
        // A differing trace is counted but does not make the sweep fail: ok() does not look at it.
        summary.differing += outcome.traceHash != reference.traceHash ? 1 : 0;
        if (!outcome.leakReport.empty()) {
            ++summary.leaks;
            out << "allocation " << k << " failed: leak at release: " << OneLine(outcome.leakReport) << '\n';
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
        << summary.leaks << " leaks, " << summary.crashes << " crashes";
    if (summary.lost != 0) {
        out << ", " << summary.lost << " runs limited by the scenario";
    }
    out << '\n';
    return summary;
}

}  // namespace plyra::tools
