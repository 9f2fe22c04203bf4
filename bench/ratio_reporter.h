// The console output of the benchmarks (in colour only on a terminal), and after the runs one line
// per pair: the measured thing's time over the bare two-thread handoff's, measured in the same run.
// The ratio lines come last, so that a script can read them.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace plyra::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Each pair: a label, the benchmark measured and the bare handoff it is set against.
    struct Pair {
        std::string label;
        std::string measured;
        std::string bare;
        std::string measuredName;  // how the ratio line calls the measured thing
    };

    explicit RatioReporter(std::vector<Pair> pairs)
        : benchmark::ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular), pairs_(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                times_[run.run_name.function_name] = run.GetAdjustedRealTime();
                units_[run.run_name.function_name] = benchmark::GetTimeUnitString(run.time_unit);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Summarize() const {
        for (const Pair& pair : pairs_) {
            auto m = times_.find(pair.measured);
            auto b = times_.find(pair.bare);
            if (m == times_.end() || b == times_.end() || b->second <= 0) {
                continue;
            }
            std::printf("%s: %s %.1f %s, bare handoff %.1f %s, ratio %.2fx\n", pair.label.c_str(),
                        pair.measuredName.c_str(), m->second, units_.at(pair.measured).c_str(), b->second,
                        units_.at(pair.bare).c_str(), m->second / b->second);
        }
        std::fflush(stdout);
    }

private:
    std::vector<Pair> pairs_;
    std::map<std::string, double> times_;
    std::map<std::string, std::string> units_;
};

}  // namespace plyra::bench
