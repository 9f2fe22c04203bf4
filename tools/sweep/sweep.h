// plyra sweep: runs a sweep file's points (sweep_file.h), each a closed-loop run of its own, on
// this machine's processors or on a Dask cluster, and writes their results (results.h) and the
// page (page.h). A sweep that was stopped goes on from its results file.
#pragma once

#include <optional>
#include <ostream>
#include <string>

namespace plyra::tools::sweep {

// Points at a time on this machine, at most.
inline constexpr unsigned kMaxSweepJobs = 256;

struct SweepOptions {
    std::string file;
    unsigned jobs = 1;               // points at a time on this machine, 1 to kMaxSweepJobs
    unsigned timeoutSeconds = 600;   // a point running longer has hung; at least 1
    std::string results;             // default: NAME-results.jsonl, NAME from the sweep file's name
    std::string csv;                 // default: NAME-results.csv
    std::string page;                // default: NAME-results.html
    std::string x;                   // the page's axes (outcome[:low|high]); default from the sweep file
    std::string y;
    std::string scheduler;           // a Dask scheduler's address: run the points there
    std::string python = "/usr/bin/python3";  // the Python whose Dask runs the Dask runner
    std::string plyra;               // the program each point runs; default this one (locally), plyra (on Dask)
    std::string traces;              // keep every point's trace in this folder (local runs only)
    // Run the Pareto front's points again here at the end, keeping their traces and reports in this
    // folder (point-N.jsonl, point-N.html).
    std::string frontTraces;
    bool restart = false;            // a results file of another sweep is started afresh
    std::optional<uint64_t> point;   // print this point's scenario and run nothing
    bool progress = false;           // a progress line on the diagnostics stream
};

// The exit status: 0 every point ran and ended "ok"; 1 some points failed (a non-zero exit, a
// crash, a hang); 2 the sweep file or an option is wrong, or points could not be run (the Dask
// runner, the system); 3 a result could not be written.
int RunSweep(const SweepOptions& options, std::ostream& out, std::ostream& diagnostics);

}  // namespace plyra::tools::sweep
