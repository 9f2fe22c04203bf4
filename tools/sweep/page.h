// The sweep's page: one HTML file that needs no network, with a scatter of two outcomes of every
// point that has both (uPlot, as the report draws), the Pareto front drawn over it, each point's
// parameters on hover and, on a click, the commands that reproduce its trace and its report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/sweep/sweep_file.h"

namespace plyra::tools::sweep {

struct PageAxes {
    Axis x;
    Axis y;
};

// The axes the page plots: those asked for, else the sweep file's, else the first participant's
// peak (lower is better) against the work delivered (higher is better).
PageAxes ChooseAxes(const SweepFile& sweep, const std::string& results, const std::string& x, const std::string& y);

// The text that quotes the word for a POSIX shell (left as it is when it needs no quotes).
std::string ShellWord(const std::string& word);

// Writes the page of the results file; false with *why when a file cannot be read or written.
// front (when given) gets the numbers of the points on the Pareto front, in point order.
bool WritePage(const std::string& results, const SweepFile& sweep, const PageAxes& axes, const std::string& page,
               std::string* why, std::vector<uint64_t>* front = nullptr);

}  // namespace plyra::tools::sweep
