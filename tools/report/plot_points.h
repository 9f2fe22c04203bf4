// The samples as the report's page draws them. A page draws every sample up to kMaxPlotPoints of
// them; past that, it draws runs of consecutive samples, each run as two points at its first and
// its last sample's time: every series' lowest and highest value in the run, in the order they
// came. A run is 4 samples at first and doubles (8, 16, ...) whenever the runs would give more
// than kMaxPlotPoints points, so that a page holds between a half and all of kMaxPlotPoints
// points per series however long the trace, and no peak or trough is lost. Memory is the points
// kept, not the samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tools/report/samples.h"

namespace plyra::tools {

// An hour sampled every 100 ms (36,000 samples) is drawn whole.
inline constexpr size_t kMaxPlotPoints = 40000;

class PlotPoints {
public:
    explicit PlotPoints(size_t maxPoints = kMaxPlotPoints) : maxPoints_(maxPoints < 4 ? 4 : maxPoints) {}

    // Each sample in order, its cells sorted by column (SampleReader).
    void add(uint64_t time, const std::vector<SampleCell>& cells);

    // Samples in a run: 1 while every sample is drawn.
    size_t samplesPerRun() const { return stride_; }
    size_t samples() const { return samples_; }
    // The time of each point (ms).
    std::vector<uint64_t> times() const;
    // The position among the points of each run's first point, and the count of points last.
    std::vector<size_t> runPoints() const;
    // A column's points, from its first point to its last: the position of the first among the
    // points, and a value per point (none where the column had no value). runPoints as above.
    void series(size_t column, const std::vector<size_t>& runPoints, size_t& first,
                std::vector<std::optional<int64_t>>& values) const;

private:
    struct Run {
        uint64_t first = 0;  // the times of its first and last samples
        uint64_t last = 0;
        size_t samples = 0;
    };
    // A column's values in one run: the lowest and the highest, and which came first.
    struct Cell {
        size_t run = 0;
        int64_t low = 0;
        int64_t high = 0;
        bool lowFirst = true;
    };
    static Cell Merge(const Cell& earlier, const Cell& later);
    size_t maxRuns() const { return stride_ == 1 ? maxPoints_ : maxPoints_ / 2; }
    // Every two neighbouring runs become one; the stride doubles.
    void halve();

    size_t maxPoints_;
    size_t stride_ = 1;
    size_t samples_ = 0;
    std::vector<Run> runs_;
    std::vector<std::vector<Cell>> cells_;  // per column, by run
};

}  // namespace plyra::tools
