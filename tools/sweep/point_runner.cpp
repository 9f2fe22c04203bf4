/*
 * Runs a sweep's points in other processes, either as local children or through one Python runner
 * that passes them to Dask. Both ways pull tasks from next until it has none, and hand each end to
 * done as it comes, which need not be in the order of the points. Each is a single loop around
 * poll() on non-blocking pipes, so next and done are called on the caller's thread. The string
 * returned is empty on success, else it says what stopped the sweep.
 */
#include "tools/sweep/point_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <vector>

#include "tools/scenario/node.h"
#include "tools/sweep/sweep_assets.h"

namespace plyra::tools::sweep {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so it has to be called before any other call, such as close(), can change it.
std::string SystemError(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

// Keeps the first `limit` bytes (the outcome line) or the last ones (the end of a message).
void AppendFirst(std::string& kept, const char* bytes, size_t size, size_t limit) {
    // Bytes past the limit are dropped but were still read, so a child that writes a lot is not
    // stuck on a full pipe. With a limit of 10 and 8 kept, 5 new bytes add 2.
    if (kept.size() < limit) {
        kept.append(bytes, std::min(size, limit - kept.size()));
    }
}
void AppendLast(std::string& kept, const char* bytes, size_t size, size_t limit) {
    kept.append(bytes, size);
    if (kept.size() > limit) {
        kept.erase(0, kept.size() - limit);
    }
}

// Reads what the descriptor has; false at its end (or an error).
bool Drain(int fd, std::string& kept, bool first, size_t limit) {
    // The descriptor must be non-blocking: the loop reads until nothing is left, and a blocking
    // read would then stop the whole sweep on one child.
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            (first ? AppendFirst : AppendLast)(kept, buffer, static_cast<size_t>(n), limit);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A read of 0 is the end and gives false. Finding nothing for now gives true, since more
        // may come.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// A local child that is running. out and err are the read ends of its pipes, each -1 once closed,
// and both at -1 is the sign that the child can be waited for.
struct Child {
    pid_t pid = -1;
    uint64_t point = 0;
    int out = -1;
    int err = -1;
    Clock::time_point deadline;
    PointEnd end;
};

// Setting -1 makes a second call harmless. The system reuses descriptor numbers, so closing an old
// one again could close another child's pipe.
void CloseFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// A scenario as a file without a name, to be a child's standard input.
int ScenarioInput(const std::string& scenario) {
    // The whole scenario is stored before the child starts, so the loop never has to feed a local
    // child's input.
    const int fd = memfd_create("plyra-sweep-point", MFD_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    size_t at = 0;
    while (at < scenario.size()) {
        const ssize_t n = write(fd, scenario.data() + at, scenario.size() - at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            close(fd);
            return -1;
        }
        at += static_cast<size_t>(n);
    }
    // The child's descriptor shares this offset. Without the rewind it would start at the end and
    // read nothing.
    if (lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Starts the child with the descriptors as its standard input, output and error, in a process
// group of its own (a hang is ended with everything it started).
pid_t Spawn(const std::vector<std::string>& arguments, int in, int out, int err) {
    // The pointers lead into the strings of arguments, which must stay unchanged until execvp. The
    // list is built before the fork, so the child has no memory to allocate for it.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The group's id becomes the child's pid, which is what lets the callers kill -pid to
        // reach everything it started.
        setpgid(0, 0);
        // A sweep that is stopped (Ctrl-C, a kill) takes its points with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // An ignored signal stays ignored across exec, and RunOnDask ignores SIGPIPE, so the
        // default is put back for the new program.
        signal(SIGPIPE, SIG_DFL);
        // The copies made by dup2 stay open across exec, while the originals are marked
        // close-on-exec and go away.
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execvp(argv[0], argv.data());
        // Reached only when execvp failed. The message goes to the child's standard error, so it
        // arrives with the point's errors.
        const std::string message = "plyra sweep: cannot run " + arguments[0] + ": " + std::strerror(errno) + "\n";
        (void)!write(STDERR_FILENO, message.data(), message.size());
        // _exit skips the exit handlers and the buffered output copied from the parent, which exit
        // would run and write a second time.
        _exit(127);
    }
    return pid;
}

// With O_CLOEXEC no later child inherits a write end. One that did would keep a sibling's pipe
// open, and its end would not show until both were gone.
bool MakePipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0; }

void NonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A hung child was killed by the sweep itself, so its signal says nothing about the point and is
// not recorded.
void EndChild(Child& child, int status) {
    if (child.end.hung) {
        return;
    }
    if (WIFEXITED(status)) {
        child.end.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        child.end.signal = WTERMSIG(status);
    }
}

}  // namespace

// Each round fills the free places, waits for output or the nearest deadline, then drains, ends
// and collects children. It needs options.jobs of at least 1 to move on.
std::string RunLocally(const RunnerOptions& options, const NextPoint& next, const PointDone& done) {
    std::list<Child> running;
    bool more = true;
    std::string failure;
    // For a failure of the sweep itself: the children are killed and collected, and done is not
    // called for them.
    auto stopAll = [&] {
        for (Child& child : running) {
            kill(-child.pid, SIGKILL);
            waitpid(child.pid, nullptr, 0);
            CloseFd(child.out);
            CloseFd(child.err);
        }
        running.clear();
    };
    while (more || !running.empty()) {
        // A task is asked for only when a place is free, so no more than options.jobs scenarios
        // are taken at a time.
        while (more && failure.empty() && running.size() < options.jobs) {
            std::optional<PointTask> task = next();
            if (!task) {
                more = false;
                break;
            }
            const int in = ScenarioInput(task->scenario);
            int out[2] = {-1, -1};
            int err[2] = {-1, -1};
            if (in < 0 || !MakePipe(out) || !MakePipe(err)) {
                // The message is made before the descriptors are closed, while errno still belongs
                // to the call that failed. The -1 values show which ones were never opened.
                failure = SystemError(in < 0 ? "memfd_create" : "pipe");
                for (int fd : {in, out[0], out[1], err[0], err[1]}) {
                    if (fd >= 0) {
                        close(fd);
                    }
                }
                break;
            }
            std::vector<std::string> arguments{options.plyra, "run", "-", "--outcome"};
            if (!options.traces.empty()) {
                arguments.push_back("-o");
                arguments.push_back(options.traces + "/point-" + std::to_string(task->point) + ".jsonl");
            }
            Child child;
            child.point = task->point;
            child.end.point = task->point;
            child.pid = Spawn(arguments, in, out[1], err[1]);
            // The three calls to close below may change errno, so the one from fork is saved for
            // the message.
            const int forkError = errno;
            close(in);
            // The parent must give up its copies of the write ends, or the pipes would not reach
            // their end when the child exits.
            close(out[1]);
            close(err[1]);
            if (child.pid < 0) {
                close(out[0]);
                close(err[0]);
                errno = forkError;
                failure = SystemError("fork");
                break;
            }
            child.out = out[0];
            child.err = err[0];
            NonBlocking(child.out);
            NonBlocking(child.err);
            child.deadline = Clock::now() + std::chrono::seconds(options.timeoutSeconds);
            running.push_back(std::move(child));
        }
        if (!failure.empty()) {
            stopAll();
            return failure;
        }
        // Happens when next had no task left and no child runs. The loop's condition then ends it.
        if (running.empty()) {
            continue;
        }
        std::vector<pollfd> fds;
        Clock::time_point soonest = Clock::time_point::max();
        for (const Child& child : running) {
            for (int fd : {child.out, child.err}) {
                if (fd >= 0) {
                    fds.push_back(pollfd{fd, POLLIN, 0});
                }
            }
            // A hung child's deadline has passed. Counting it would make the timeout 0 and spin
            // the loop until its pipes close.
            if (!child.end.hung) {
                soonest = std::min(soonest, child.deadline);
            }
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(soonest - Clock::now()).count();
        // The cast to milliseconds rounds down, so one is added to avoid waking just before the
        // deadline: 2.7 ms left becomes 2, then 3. The wait is at most a second.
        const int timeout = soonest == Clock::time_point::max() ? 1000 : static_cast<int>(std::clamp<int64_t>(wait + 1, 0, 1000));
        if (!fds.empty() && poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            failure = SystemError("poll");
            stopAll();
            return failure;
        }
        const Clock::time_point now = Clock::now();
        for (auto child = running.begin(); child != running.end();) {
            // Each open pipe is tried, whatever poll reported, since reading an empty one returns
            // at once.
            if (child->out >= 0 && !Drain(child->out, child->end.output, true, kMaxOutputBytes)) {
                CloseFd(child->out);
            }
            if (child->err >= 0 && !Drain(child->err, child->end.errors, false, kMaxErrorBytes)) {
                CloseFd(child->err);
            }
            if (!child->end.hung && now >= child->deadline) {
                // The child stays in the list after the kill. Its pipes then reach their end, and
                // it is collected below like the others, with the output it had written.
                child->end.hung = true;
                kill(-child->pid, SIGKILL);
            }
            if (child->out < 0 && child->err < 0) {
                int status = 0;
                // Collects the child so that no zombie is left. A signal that interrupts the wait
                // just starts it again.
                while (waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
                }
                EndChild(*child, status);
                done(std::move(child->end));
                child = running.erase(child);
            } else {
                ++child;
            }
        }
    }
    return failure;
}

namespace {

// A Dask result carries the process's bytes as code points 0 to 255; back to bytes.
std::string Bytes(const Json& text) {
    std::string bytes;
    if (!text.is_string()) {
        return bytes;
    }
    const std::string& utf8 = text.get_ref<const std::string&>();
    // Code points 128 to 255 take two bytes in UTF-8, five low bits of the second-highest part
    // aside: C3 A9 gives 3 shifted by 6, or C0, joined with 29, which is E9. Bytes that start no
    // such pair are skipped.
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            bytes.push_back(static_cast<char>(c));
        } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
            bytes.push_back(static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F)));
            ++i;
        }
    }
    return bytes;
}

}  // namespace

// One runner process serves all points. Tasks go to its standard input and results come back on
// its standard output, one JSON object per line, while its standard error is kept for the message
// on failure.
std::string RunOnDask(const RunnerOptions& options, const NextPoint& next, const PointDone& done) {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (!MakePipe(in) || !MakePipe(out) || !MakePipe(err)) {
        return SystemError("pipe");
    }
    // A runner that ended early closes its end of the tasks' pipe: the write then fails with EPIPE
    // (and the runner's status says why), instead of the signal ending the sweep.
    struct IgnorePipeSignal {
        // signal() returns the handler it replaces, and the destructor puts that back on every
        // return from the function.
        IgnorePipeSignal() { before = signal(SIGPIPE, SIG_IGN); }
        ~IgnorePipeSignal() { signal(SIGPIPE, before); }
        // A copy would restore the handler too, and too early.
        IgnorePipeSignal(const IgnorePipeSignal&) = delete;
        IgnorePipeSignal& operator=(const IgnorePipeSignal&) = delete;
        sighandler_t before;
    } ignorePipeSignal;
    const std::string script(assets::DaskRunner());
    const pid_t pid = Spawn({options.python, "-c", script, "--scheduler", options.scheduler, "--plyra", options.plyra,
                             "--timeout", std::to_string(options.timeoutSeconds)},
                            in[0], out[1], err[1]);
    // The runner now holds the only read end of the task pipe, which is what makes a write fail
    // once it has ended.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return SystemError("fork");
    }
    int toRunner = in[1];
    int fromRunner = out[0];
    int runnerErrors = err[0];
    // If writing could block, the sweep might wait for the runner to take tasks while the runner
    // waits for its results to be read, and neither would move.
    NonBlocking(toRunner);
    NonBlocking(fromRunner);
    NonBlocking(runnerErrors);
    std::string pending;  // task lines not yet written
    std::string received;
    std::string errors;
    bool more = true;
    uint64_t sent = 0;
    uint64_t reported = 0;
    std::string failure;
    // Runs until both outputs reach their end, and so past the last task sent, since results are
    // still to come.
    while (fromRunner >= 0 || runnerErrors >= 0) {
        // Tasks are written as the runner takes them: it reads a line only when it has room for
        // another task on the cluster.
        while (toRunner >= 0 && pending.size() < 65536 && more) {
            std::optional<PointTask> task = next();
            if (!task) {
                more = false;
                break;
            }
            // dump() escapes line breaks inside strings, so a scenario of many lines is still one
            // line here.
            pending += Json{{"point", task->point}, {"scenario", task->scenario}}.dump() + "\n";
            ++sent;
        }
        // Closing the pipe tells the runner that no task follows. It must wait until pending is
        // written out, or the last tasks would be lost.
        if (toRunner >= 0 && pending.empty() && !more) {
            CloseFd(toRunner);
        }
        std::vector<pollfd> fds;
        for (int fd : {fromRunner, runnerErrors}) {
            if (fd >= 0) {
                fds.push_back(pollfd{fd, POLLIN, 0});
            }
        }
        // A pipe with room is always ready for writing, so asking without anything to write would
        // make poll return at once, over and over.
        if (toRunner >= 0 && !pending.empty()) {
            fds.push_back(pollfd{toRunner, POLLOUT, 0});
        }
        if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) {
            failure = SystemError("poll");
            break;
        }
        if (toRunner >= 0 && !pending.empty()) {
            // The write may take part of the text. The rest stays in pending for the next round.
            const ssize_t n = write(toRunner, pending.data(), pending.size());
            if (n > 0) {
                pending.erase(0, static_cast<size_t>(n));
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                CloseFd(toRunner);  // the runner ended: its status and its message say why
                // The tasks dropped here are already counted in sent, so the check after the loop
                // finds fewer reported.
                pending.clear();
                more = false;
            }
        }
        if (runnerErrors >= 0 && !Drain(runnerErrors, errors, false, kMaxErrorBytes)) {
            CloseFd(runnerErrors);
        }
        if (fromRunner >= 0) {
            const bool open = Drain(fromRunner, received, true, SIZE_MAX);
            size_t newline;
            // A read can end in the middle of a line. The piece stays in received until the rest
            // arrives.
            while ((newline = received.find('\n')) != std::string::npos) {
                const std::string line = received.substr(0, newline);
                received.erase(0, newline + 1);
                Json result;
                try {
                    result = Json::parse(line);
                } catch (const Json::parse_error&) {
                    failure = "the Dask runner wrote a line that is no result: " + line.substr(0, 200);
                    // This leaves only the loop over lines. The test of failure below leaves the
                    // outer one.
                    break;
                }
                PointEnd end;
                end.point = result.value("point", uint64_t{0});
                if (result.contains("exit") && result["exit"].is_number_integer()) {
                    end.exitStatus = result["exit"].get<int>();
                }
                if (result.contains("signal") && result["signal"].is_number_integer()) {
                    end.signal = result["signal"].get<int>();
                }
                end.hung = result.value("hung", false);
                end.output = Bytes(result.value("output", Json("")));
                end.errors = Bytes(result.value("errors", Json("")));
                if (result.contains("lost") && result["lost"].is_string()) {
                    end.lost = result["lost"].get<std::string>();
                }
                ++reported;
                done(std::move(end));
            }
            if (!failure.empty()) {
                break;
            }
            // Closed only after the received lines are handled, so results that came with the end
            // of the pipe still reach done.
            if (!open) {
                CloseFd(fromRunner);
            }
        }
    }
    // The input is closed before the wait, so a runner still reading tasks sees their end and does
    // not keep the sweep waiting.
    CloseFd(toRunner);
    CloseFd(fromRunner);
    CloseFd(runnerErrors);
    if (!failure.empty()) {
        kill(pid, SIGTERM);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A status of 0 is not enough: each task sent must have come back as a result. A failure found
    // earlier keeps its own message, because the runner was then told to stop.
    if (failure.empty() && (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || reported != sent)) {
        // The last line the runner wrote on its standard error says why (it cannot reach the
        // scheduler, the Python has no Dask ...).
        while (!errors.empty() && (errors.back() == '\n' || errors.back() == '\r')) {
            errors.pop_back();
        }
        // With the line ends trimmed, the last break stands before the last line: "a\nb\n" becomes
        // "a\nb" and gives "b". Without a break the whole text is used.
        const size_t lastLine = errors.rfind('\n');
        failure = "the Dask runner (" + options.python + ") ended " +
                  (WIFEXITED(status) ? "with status " + std::to_string(WEXITSTATUS(status))
                                     : "by signal " + std::to_string(WTERMSIG(status))) +
                  " after " + std::to_string(reported) + " of " + std::to_string(sent) + " points" +
                  (errors.empty() ? std::string() : ": " + errors.substr(lastLine == std::string::npos ? 0 : lastLine + 1));
    }
    return failure;
}

}  // namespace plyra::tools::sweep
