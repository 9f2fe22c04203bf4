/*
 * Thins a stream of samples to a bounded number of plot points while keeping each column's
 * extremes. Consecutive samples share a run, in which a column keeps its lowest and highest value
 * and which came first. When the runs reach their maximum, neighbours merge in pairs and the
 * stride doubles. Reading lays the runs out as points, and the times and the series must follow
 * the same layout to line up.
 */
#include "tools/report/plot_points.h"

namespace plyra::tools {

PlotPoints::Cell PlotPoints::Merge(const Cell& earlier, const Cell& later) {
    // A tie keeps the earlier value, so that a run's extremes are where they first came.
    const bool lowEarlier = earlier.low <= later.low;
    const bool highEarlier = earlier.high >= later.high;
    Cell merged;
    merged.run = earlier.run;
    merged.low = lowEarlier ? earlier.low : later.low;
    merged.high = highEarlier ? earlier.high : later.high;
    // Equal flags mean both extremes come from one cell, whose own order holds. Otherwise the low
    // came first exactly when it is the earlier cell's.
    if (lowEarlier == highEarlier) {
        merged.lowFirst = lowEarlier ? earlier.lowFirst : later.lowFirst;
    } else {
        merged.lowFirst = lowEarlier;
    }
    return merged;
}

void PlotPoints::add(uint64_t time, const std::vector<SampleCell>& cells) {
    if (runs_.empty() || runs_.back().samples == stride_) {
        while (runs_.size() >= maxRuns()) {
            halve();
        }
        runs_.push_back({time, time, 0});
    }
    Run& run = runs_.back();
    run.last = time;
    ++run.samples;
    ++samples_;
    const size_t at = runs_.size() - 1;
    for (const SampleCell& cell : cells) {
        if (cell.column >= cells_.size()) {
            cells_.resize(cell.column + 1);
        }
        std::vector<Cell>& column = cells_[cell.column];
        const Cell value{at, cell.value, cell.value, true};
        if (!column.empty() && column.back().run == at) {
            column.back() = Merge(column.back(), value);
        } else {
            column.push_back(value);
        }
    }
}

void PlotPoints::halve() {
    std::vector<Run> runs;
    runs.reserve((runs_.size() + 1) / 2);
    for (size_t i = 0; i < runs_.size(); i += 2) {
        Run run = runs_[i];
        if (i + 1 < runs_.size()) {
            run.last = runs_[i + 1].last;
            run.samples += runs_[i + 1].samples;
        }
        runs.push_back(run);
    }
    runs_ = std::move(runs);
    for (std::vector<Cell>& column : cells_) {
        size_t kept = 0;
        // Compacts in place: `kept` never passes the cell being read, which is a copy. Runs 4 and
        // 5 both become 2, as in the loop above.
        for (Cell cell : column) {
            cell.run /= 2;
            if (kept > 0 && column[kept - 1].run == cell.run) {
                column[kept - 1] = Merge(column[kept - 1], cell);
            } else {
                column[kept++] = cell;
            }
        }
        column.resize(kept);
    }
    stride_ *= 2;
}

// Offsets of each run's first point, plus the total: runs of 1, 2 and 5 samples give 0, 1, 3, 5.
std::vector<size_t> PlotPoints::runPoints() const {
    std::vector<size_t> first(runs_.size() + 1, 0);
    for (size_t i = 0; i < runs_.size(); ++i) {
        first[i + 1] = first[i] + (runs_[i].samples == 1 ? 1 : 2);
    }
    return first;
}

std::vector<uint64_t> PlotPoints::times() const {
    std::vector<uint64_t> times;
    for (const Run& run : runs_) {
        times.push_back(run.first);
        if (run.samples > 1) {
            times.push_back(run.last);
        }
    }
    return times;
}

void PlotPoints::series(size_t column, const std::vector<size_t>& points, size_t& first,
                        std::vector<std::optional<int64_t>>& values) const {
    values.clear();
    first = 0;
    if (column >= cells_.size() || cells_[column].empty()) {
        return;
    }
    const std::vector<Cell>& cells = cells_[column];
    first = points[cells.front().run];
    // Covers only the column's first to last run; runs between them without a cell stay empty.
    values.assign(points[cells.back().run + 1] - first, std::nullopt);
    for (const Cell& cell : cells) {
        const size_t at = points[cell.run] - first;
        if (runs_[cell.run].samples == 1) {
            values[at] = cell.low;
        } else {
            values[at] = cell.lowFirst ? cell.low : cell.high;
            values[at + 1] = cell.lowFirst ? cell.high : cell.low;
        }
    }
}

}  // namespace plyra::tools
