// Runs the points of a sweep, each as `plyra run - --outcome` with the point's scenario on its
// standard input, and hands back how each ended. Locally, each point is a child process (a crash
// or a hang ends that point only); on a cluster, the Dask runner (dask_runner.py, compiled in)
// submits them to a scheduler and reports each task's end in the same terms.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace plyra::tools::sweep {

// How the process of one point ended, as the local runner and a Dask task both tell it.
struct PointEnd {
    uint64_t point = 0;
    std::optional<int> exitStatus;  // it exited with this status
    std::optional<int> signal;      // it was ended by this signal (and did not hang)
    bool hung = false;              // it outlived the timeout and was killed
    std::string output;             // its standard output (the outcome line), at most kMaxOutputBytes
    std::string errors;             // the end of its standard error, at most kMaxErrorBytes
    // The task failed for a reason outside plyra (a worker lost, a connection broken) on both of
    // its tries: the point has no result (a resumed sweep runs it again).
    std::optional<std::string> lost;
};

inline constexpr size_t kMaxOutputBytes = 1 << 20;
inline constexpr size_t kMaxErrorBytes = 4096;

struct RunnerOptions {
    unsigned jobs = 1;              // local: points at a time
    unsigned timeoutSeconds = 600;  // a point taking longer has hung
    std::string plyra;              // the program a point runs
    // Keep each point's trace in this folder (point-N.jsonl); empty: keep none.
    std::string traces;
    // On a cluster: the scheduler's address and the Python that runs the Dask runner.
    std::string scheduler;
    std::string python;
};

// The next point to run, with its scenario; none when every point has been handed out.
struct PointTask {
    uint64_t point;
    std::string scenario;
};
using NextPoint = std::function<std::optional<PointTask>()>;
// Told each point's end as it comes, in any order; returns false to stop handing out points.
using PointDone = std::function<void(PointEnd)>;

// Runs every point next() gives, jobs at a time, in child processes. Returns an empty text, or why
// the runner itself could not go on (a pipe or a process the system refused): the points not yet
// ended then have no result.
std::string RunLocally(const RunnerOptions& options, const NextPoint& next, const PointDone& done);

// The same through the Dask runner and the scheduler at options.scheduler.
std::string RunOnDask(const RunnerOptions& options, const NextPoint& next, const PointDone& done);

}  // namespace plyra::tools::sweep
