// plyra fit: the thermal section's heat capacities and resistances fitted to measured
// temperatures and power, by nonlinear least squares (Ceres Solver, Levenberg-Marquardt). The
// model is the scenario's network stepped exactly from row to row with each row's power and fan
// speeds held since the row before; the parameters are the logarithms of every capacity, every
// resistance to ambient, every link's resistance and every fan's resistance at full speed (a fan
// that never ran keeps its own), so that they stay positive. The residuals are the measured nodes'
// temperatures after the first row, in K.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/fit/measurements.h"
#include "tools/scenario/node.h"

namespace plyra::tools {

struct FitParameter {
    std::string path;   // of the number in the scenario: "$.thermal.nodes[0].capacity"
    std::string unit;   // "J/K" or "K/W"
    double initial = 0;  // the scenario's
    double value = 0;    // fitted
    std::optional<double> uncertainty;  // one standard deviation, in the unit; none when the data do not determine it
};

struct FitResult {
    bool converged = false;
    std::string termination;  // the solver's words
    size_t iterations = 0;
    size_t rows = 0;
    std::vector<FitParameter> parameters;
    std::vector<std::pair<std::string, double>> residualRms;  // per measured node, K
    std::string uncertaintyProblem;  // why there are no uncertainties, or empty
};

// The solver's iterations at most: a fit of a few tens of parameters converges in tens.
constexpr int kDefaultFitIterations = 200;
constexpr int kMaxFitIterations = 10000;

// Fits the plant's network to the measurements (read for this plant), in at most `iterations`
// iterations of the solver.
FitResult FitNetwork(const sim::PlantDescription& plant, const Measurements& measured,
                     int iterations = kDefaultFitIterations);

// The scenario's `thermal` object with the fitted numbers in place of the scenario's.
Json FittedSection(const Json& thermal, const FitResult& result);
// The fit's own account: convergence, residuals per node, parameters and their uncertainty.
Json FitAccount(const FitResult& result);

struct FitOptions {
    std::string measured;  // the CSV; "-" for standard input
    std::string scenario;
    std::string output;          // the fitted section and the account; empty or "-": standard output
    std::string scenarioOutput;  // the scenario with the fitted section, or empty
    ColumnMap columns;
    int iterations = kDefaultFitIterations;  // 1 to kMaxFitIterations
};

// The subcommand: 0 fitted and written; 1 the fit did not converge, or gives a section the
// scenario format refuses; 2 an input or an option is wrong; 3 an output cannot be written.
int RunFit(const FitOptions& options, std::ostream& err);

}  // namespace plyra::tools
