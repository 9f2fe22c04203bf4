/*
 * Estimates the heat capacities and thermal resistances of a plant by least squares on measured
 * temperatures, and puts them back into the scenario's JSON. RunFit checks the options, loads the
 * scenario and the CSV, and hands both to FitNetwork. There Model turns a vector of logarithms
 * into a network and simulates it over the rows, while the solver moves the logarithms to shrink
 * the gap to the measurements. Path names each parameter by its place in the scenario, and
 * FittedSection follows that name to store the value. The fitted scenario is loaded again before
 * anything is written, so a refused fit leaves the outputs untouched.
 */
#include "tools/fit/fit.h"

#include <ceres/ceres.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "sim/thermal_network.h"
#include "tools/runner/terminal_text.h"
#include "tools/scenario/scenario.h"

namespace plyra::tools {

namespace {

// The ranges the scenario format allows (docs/scenarios.md): the fit keeps every parameter in them.
constexpr double kLeastCapacity = 1e-9;  // J/K: above 0 in the format; a bound the logarithm can take
constexpr double kMostCapacity = 1e9;
constexpr double kLeastResistance = 1e-9;  // K/W
constexpr double kMostResistance = 1e9;
// Fitted numbers are written with this many significant digits.
constexpr int kDigits = 6;

// Where each parameter goes in the network.
enum class Kind { Capacity, ToAmbient, Link, Fan };
// The kind selects the array and the field, the index the position in that array. Path reuses the
// index for the scenario's JSON, so plant and JSON must list nodes, links and fans in the same
// order. A node with a resistance to ambient has two slots with the same index.
struct Slot {
    Kind kind;
    size_t index;
};

// The network the parameters describe, stepped over the measured rows.
class Model {
public:
    // Slots are added in a fixed order (nodes, links, fans), and that position is the parameter's
    // place in the solver's vector, the covariance and the results. The starting values are the
    // scenario's own. Both arguments are kept by reference and must outlive the model.
    Model(const sim::PlantDescription& plant, const Measurements& measured) : plant_(plant), measured_(measured) {
        for (size_t i = 0; i < plant.nodes.size(); ++i) {
            add(Kind::Capacity, i, plant.nodes[i].capacity);
            if (plant.nodes[i].toAmbient) {
                add(Kind::ToAmbient, i, *plant.nodes[i].toAmbient);
            }
        }
        for (size_t l = 0; l < plant.links.size(); ++l) {
            add(Kind::Link, l, plant.links[l].resistance);
        }
        for (size_t f = 0; f < plant.fans.size(); ++f) {
            bool ran = false;
            // A fan that stood still in every row has no effect on the predictions. Fitting its
            // resistance would leave the covariance singular, so it gets no slot and keeps the
            // scenario's value.
            for (const std::vector<double>& speeds : measured.fanSpeeds) {
                ran |= speeds[f] > 0;
            }
            if (ran) {
                add(Kind::Fan, f, plant.fans[f].resistanceAtFull);
            }
        }
        for (size_t i = 0; i < measured.temperatures.size(); ++i) {
            if (measured.temperatures[i]) {
                measuredNodes_.push_back(i);
            }
        }
        // Rows may be unevenly spaced: times of 0, 1 and 3.5 s give a longest step of 2.5 s, which
        // evaluate passes on as 2500 ms. With a single row it stays 0.
        for (size_t r = 1; r < measured.seconds.size(); ++r) {
            longestStep_ = std::max(longestStep_, measured.seconds[r] - measured.seconds[r - 1]);
        }
    }

    size_t parameters() const { return slots_.size(); }
    // The first row gives starting temperatures and no residual: 2 measured nodes over 5 rows make
    // 8. The subtraction is unsigned, so the measurements must hold at least one row.
    size_t residuals() const { return measuredNodes_.size() * (measured_.seconds.size() - 1); }
    const std::vector<Slot>& slots() const { return slots_; }
    // The solver works directly in this vector and leaves the solution there. It must not be
    // resized once its address has been given to the problem.
    std::vector<double>& logs() { return logs_; }
    const std::vector<size_t>& measuredNodes() const { return measuredNodes_; }

    // The plant with the parameters in place.
    sim::PlantDescription described(const double* logs) const {
        // Works on a copy, so trial values never reach the caller's plant. Whatever has no slot,
        // such as a fan that never ran, keeps its scenario value. Taking the exponential makes
        // each fitted value positive whatever the sign of its logarithm.
        sim::PlantDescription plant = plant_;
        plant.integrator = sim::ThermalIntegrator::Exact;
        for (size_t p = 0; p < slots_.size(); ++p) {
            const double value = std::exp(logs[p]);
            switch (slots_[p].kind) {
            case Kind::Capacity: plant.nodes[slots_[p].index].capacity = value; break;
            case Kind::ToAmbient: plant.nodes[slots_[p].index].toAmbient = value; break;
            case Kind::Link: plant.links[slots_[p].index].resistance = value; break;
            case Kind::Fan: plant.fans[slots_[p].index].resistanceAtFull = value; break;
            }
        }
        return plant;
    }

    // Predicted minus measured, node by node and row by row after the first; false where the
    // parameters give a network the exact step cannot take.
    bool evaluate(const double* logs, double* out) const {
        sim::PlantDescription plant = described(logs);
        // The longest row interval stands for the model step in the check of time constants.
        plant.stepMilliseconds = static_cast<uint64_t>(std::ceil(longestStep_ * 1000));
        // This is checked on every call, since the solver may try a combination within the bounds
        // that still makes no usable network. For Ceres, false means that the evaluation failed at
        // this point.
        if (!sim::ThermalPlant::ModelProblem(plant).empty()) {
            return false;
        }
        std::vector<sim::ThermalNodeSpec> nodes = plant.nodes;
        // Measured nodes start from their first reading, the others from the temperature in the
        // scenario. The network is built anew on each call, so no evaluation depends on the one
        // before.
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (measured_.temperatures[i]) {
                nodes[i].temperature = (*measured_.temperatures[i])[0];
            }
        }
        sim::ThermalNetwork network(plant.ambient, nodes, plant.links, {}, sim::ThermalIntegrator::Exact);
        std::vector<double> extra(nodes.size(), 0);
        const size_t rows = measured_.seconds.size();
        for (size_t r = 1; r < rows; ++r) {
            std::fill(extra.begin(), extra.end(), 0.0);
            for (size_t f = 0; f < plant.fans.size(); ++f) {
                const sim::FanBinding& fan = plant.fans[f];
                // The extra conductance grows linearly with speed, so that at 100 % it brings the
                // ambient conductance to 1 / resistanceAtFull. With 0.5 K/W at full (2 W/K) and
                // 0.4 W/K to ambient, a speed of 50 adds 0.5 * (2 - 0.4) = 0.8 W/K. Fans on the
                // same node add up, which is why the vector is cleared for each row.
                extra[fan.node] += measured_.fanSpeeds[r][f] / 100 * (1 / fan.resistanceAtFull - network.ambientConductance(fan.node));
            }
            // The heat and fan speeds of row r are applied over the interval that ends at row r.
            network.step(measured_.seconds[r] - measured_.seconds[r - 1], measured_.heat[r], extra);
            for (size_t k = 0; k < measuredNodes_.size(); ++k) {
                const size_t node = measuredNodes_[k];
                // Each measured node owns a block of rows - 1 entries: with 5 rows, node k = 1 at
                // row r = 2 goes to 1 * 4 + 1 = 5. FitNetwork reads the residuals back with the
                // same layout.
                out[k * (rows - 1) + (r - 1)] = network.temperature(node) - (*measured_.temperatures[node])[r];
            }
        }
        for (size_t i = 0; i < residuals(); ++i) {
            if (!std::isfinite(out[i])) {
                return false;
            }
        }
        return true;
    }

private:
    // The two vectors grow together, so entry p of one belongs to entry p of the other. The value
    // must be above 0 to have a finite logarithm.
    void add(Kind kind, size_t index, double value) {
        slots_.push_back({kind, index});
        logs_.push_back(std::log(value));
    }

    const sim::PlantDescription& plant_;
    const Measurements& measured_;
    std::vector<Slot> slots_;
    std::vector<double> logs_;
    std::vector<size_t> measuredNodes_;
    double longestStep_ = 0;
};

// Adapts Model to the call Ceres expects. There is one parameter block, hence parameters[0]. The
// model is borrowed and must live as long as the problem.
struct Residuals {
    const Model* model;
    bool operator()(double const* const* parameters, double* residuals) const {
        return model->evaluate(parameters[0], residuals);
    }
};

// FittedSection takes these strings apart again, so the prefix, the single index in brackets and
// the one key after the dot must stay in step with it.
std::string Path(const Slot& slot) {
    switch (slot.kind) {
    case Kind::Capacity: return "$.thermal.nodes[" + std::to_string(slot.index) + "].capacity";
    case Kind::ToAmbient: return "$.thermal.nodes[" + std::to_string(slot.index) + "].to_ambient";
    case Kind::Link: return "$.thermal.links[" + std::to_string(slot.index) + "].resistance";
    case Kind::Fan: return "$.thermal.fans[" + std::to_string(slot.index) + "].resistance_at_full";
    }
    return {};
}

// The number with kDigits significant digits, as written.
double Rounded(double value) {
    // Going through text gives the double nearest to the short decimal, so 0.123456789 becomes
    // 0.123457 and is also printed that way in the JSON.
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.*g", kDigits, value);
    return std::strtod(buffer, nullptr);
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    // Device and inode are compared, so a link or another spelling of the path is recognised too.
    // A file that does not exist yet fails stat and counts as different.
    return a != "-" && b != "-" && stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::string Shown(const std::string& file) { return TerminalText(file == "-" ? "standard input" : file); }

// Writes text to the file (or standard output for "" and "-"); false, having said why, when it
// cannot.
bool WriteOut(const std::string& file, const std::string& text, std::ostream& err) {
    if (file.empty() || file == "-") {
        std::cout << text << std::flush;
        if (!std::cout) {
            err << "plyra: cannot write the fit to standard output: " << std::strerror(errno) << '\n';
            return false;
        }
        return true;
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a write that fails only then, as on a full disk, is still
    // seen by the test below.
    out.close();
    if (!out) {
        err << "plyra: cannot write " << TerminalText(file) << ": " << std::strerror(errno) << '\n';
        return false;
    }
    return true;
}

}  // namespace

FitResult FitNetwork(const sim::PlantDescription& plant, const Measurements& measured, int iterations) {
    Model model(plant, measured);
    FitResult result;
    result.rows = measured.seconds.size();
    const size_t count = model.parameters();
    // Equality is let through: the fit can then be made, but no degree of freedom is left for the
    // uncertainties.
    if (model.residuals() < count) {
        throw FitError("the CSV has " + std::to_string(model.residuals()) + " measured temperatures after its first row, "
                       "fewer than the " + std::to_string(count) + " parameters to fit");
    }
    std::vector<double>& logs = model.logs();
    // Copied before the solve, which overwrites the logarithms in place; the report needs the
    // starting values.
    const std::vector<double> initial = logs;

    ceres::Problem problem;
    // The problem owns the cost function, which owns the Residuals. Derivatives are central
    // differences, so each Jacobian simulates all the rows twice per parameter.
    auto* cost = new ceres::DynamicNumericDiffCostFunction<Residuals, ceres::CENTRAL>(new Residuals{&model});
    cost->AddParameterBlock(static_cast<int>(count));
    cost->SetNumResiduals(static_cast<int>(model.residuals()));
    problem.AddResidualBlock(cost, nullptr, logs.data());
    for (size_t p = 0; p < count; ++p) {
        const bool capacity = model.slots()[p].kind == Kind::Capacity;
        // The bounds are logarithms like the parameters: ln 1e-9 to ln 1e9 is about -20.7 to 20.7.
        problem.SetParameterLowerBound(logs.data(), static_cast<int>(p), std::log(capacity ? kLeastCapacity : kLeastResistance));
        problem.SetParameterUpperBound(logs.data(), static_cast<int>(p), std::log(capacity ? kMostCapacity : kMostResistance));
    }
    ceres::Solver::Options options;
    options.linear_solver_type = ceres::DENSE_QR;
    options.max_num_iterations = iterations;
    options.function_tolerance = 1e-12;
    options.parameter_tolerance = 1e-12;
    options.gradient_tolerance = 1e-14;
    options.logging_type = ceres::SILENT;
    options.minimizer_progress_to_stdout = false;
    options.num_threads = 1;
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);
    // Running out of iterations is not convergence, and RunFit then writes nothing.
    result.converged = summary.termination_type == ceres::CONVERGENCE;
    result.termination = summary.message;
    // The summary's first entry is the starting point, iteration 0.
    result.iterations = summary.iterations.empty() ? 0 : static_cast<size_t>(summary.iterations.back().iteration);

    // The residuals at the fit, per measured node.
    std::vector<double> residuals(model.residuals());
    // The model is run once more at the solution to split the error by node, which the solver's
    // summary does not do. Should that run fail, NAN marks every node's RMS as unknown.
    const bool evaluated = model.evaluate(logs.data(), residuals.data());
    const size_t steps = measured.seconds.size() - 1;
    double squares = 0;
    for (size_t k = 0; k < model.measuredNodes().size(); ++k) {
        double sum = 0;
        for (size_t r = 0; r < steps; ++r) {
            const double e = evaluated ? residuals[k * steps + r] : NAN;
            sum += e * e;
        }
        squares += sum;
        result.residualRms.emplace_back(plant.nodes[model.measuredNodes()[k]].id, std::sqrt(sum / static_cast<double>(steps)));
    }

    // The uncertainty: the covariance of the logarithms, (J^T J)^-1 scaled by the residuals'
    // variance (their sum of squares over the degrees of freedom), carried to each value (a
    // standard deviation s of log v is v s for small s).
    std::vector<double> covariance(count * count, 0);
    const size_t freedom = model.residuals() - count;
    if (freedom == 0) {
        result.uncertaintyProblem = "as many parameters as measured temperatures: no degree of freedom is left";
    } else {
        ceres::Covariance::Options covarianceOptions;
        covarianceOptions.algorithm_type = ceres::DENSE_SVD;
        covarianceOptions.num_threads = 1;
        ceres::Covariance estimate(covarianceOptions);
        std::vector<std::pair<const double*, const double*>> blocks = {{logs.data(), logs.data()}};
        // Both calls must succeed. Compute fails when the Jacobian lacks full rank, for instance
        // when two parameters can offset each other without changing any prediction.
        if (!estimate.Compute(blocks, &problem) || !estimate.GetCovarianceBlock(logs.data(), logs.data(), covariance.data())) {
            result.uncertaintyProblem = "the measurements do not determine every parameter (their covariance is singular)";
        }
    }
    // Ceres returns the covariance for residuals of unit variance, so the real variance is applied
    // here: squares of 12 over 50 residuals and 2 parameters give 12 / 48 = 0.25.
    const double variance = freedom > 0 ? squares / static_cast<double>(freedom) : 0;
    for (size_t p = 0; p < count; ++p) {
        FitParameter parameter;
        parameter.path = Path(model.slots()[p]);
        parameter.unit = model.slots()[p].kind == Kind::Capacity ? "J/K" : "K/W";
        parameter.initial = std::exp(initial[p]);
        parameter.value = Rounded(std::exp(logs[p]));
        if (result.uncertaintyProblem.empty()) {
            // Takes the diagonal entry of parameter p. With an entry of 0.0016 and a variance of
            // 0.25 the spread is 0.02, so a value of 50 gets an uncertainty of 1. The max keeps a
            // slightly negative rounding result out of the square root.
            const double spread = std::sqrt(std::max(0.0, covariance[p * count + p] * variance));
            parameter.uncertainty = Rounded(parameter.value * spread);
        }
        result.parameters.push_back(parameter);
    }
    return result;
}

Json FittedSection(const Json& thermal, const FitResult& result) {
    // Starts from a copy, so keys that were not fitted stay as the scenario has them.
    Json fitted = thermal;
    for (const FitParameter& parameter : result.parameters) {
        // "$.thermal.nodes[0].capacity" -> fitted["nodes"][0]["capacity"]
        const std::string path = parameter.path.substr(std::string("$.thermal.").size());
        const size_t open = path.find('[');
        const size_t close = path.find(']');
        const std::string array = path.substr(0, open);
        const size_t index = std::stoul(path.substr(open + 1, close - open - 1));
        // Skips the bracket and the dot: in "nodes[0].capacity" the bracket closes at 7 and the
        // key starts at 9.
        const std::string key = path.substr(close + 2);
        fitted[array][index][key] = parameter.value;
    }
    return fitted;
}

Json FitAccount(const FitResult& result) {
    Json account;
    account["converged"] = result.converged;
    account["termination"] = result.termination;
    account["iterations"] = result.iterations;
    account["rows"] = result.rows;
    Json residuals = Json::object();
    for (const auto& [node, rms] : result.residualRms) {
        residuals[node] = Rounded(rms);
    }
    account["residual_rms_k"] = residuals;
    Json parameters = Json::array();
    for (const FitParameter& parameter : result.parameters) {
        Json entry;
        entry["path"] = parameter.path;
        entry["unit"] = parameter.unit;
        entry["from"] = Rounded(parameter.initial);
        entry["value"] = parameter.value;
        // An unknown uncertainty is written as null, so every entry has the same keys.
        entry["uncertainty"] = parameter.uncertainty ? Json(*parameter.uncertainty) : Json(nullptr);
        parameters.push_back(entry);
    }
    account["parameters"] = parameters;
    if (!result.uncertaintyProblem.empty()) {
        account["uncertainty_problem"] = result.uncertaintyProblem;
    }
    return account;
}

// Returns 0 on success, 1 when the fit did not converge or its result is refused, 2 for bad
// options or input, and 3 when an output cannot be written.
int RunFit(const FitOptions& options, std::ostream& err) {
    // Comes before any reading or fitting, because opening an output truncates it and would
    // destroy the input.
    for (const std::string& output : {options.output, options.scenarioOutput}) {
        for (const std::string& input : {options.measured, options.scenario}) {
            if (!output.empty() && SameFile(output, input)) {
                err << "plyra: the output " << TerminalText(output) << " is the input " << TerminalText(input)
                    << ": choose another file\n";
                return 2;
            }
        }
    }
    if (options.iterations < 1 || options.iterations > kMaxFitIterations) {
        err << "plyra: fit: --iterations from 1 to " << kMaxFitIterations << ", found " << options.iterations << '\n';
        return 2;
    }
    if (options.scenario == "-") {
        err << "plyra: fit: the scenario must be a file (standard input can be the CSV)\n";
        return 2;
    }
    // The names are compared as text, since SameFile answers false for files not yet created and
    // for "-".
    if (!options.output.empty() && options.output == options.scenarioOutput) {
        err << "plyra: -o and --scenario-out name the same file\n";
        return 2;
    }
    Scenario scenario;
    Json scenarioJson;
    try {
        scenario = LoadScenarioFile(options.scenario);
        std::ifstream in(options.scenario, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // The file is parsed a second time to keep its raw JSON, which carries the sections the
        // fit does not touch into the new scenario. The last argument accepts comments in the
        // file; they are not kept in the output.
        scenarioJson = Json::parse(text.str(), nullptr, true, true);
    } catch (const ScenarioError& error) {
        err << "plyra: " << TerminalText(options.scenario) << ": " << TerminalText(error.what()) << '\n';
        return 2;
    } catch (const Json::exception& error) {
        err << "plyra: " << TerminalText(options.scenario) << ": " << TerminalText(error.what()) << '\n';
        return 2;
    }
    if (!scenario.thermal) {
        err << "plyra: " << TerminalText(options.scenario) << ": the scenario has no \"thermal\" section to fit\n";
        return 2;
    }
    const sim::PlantDescription& plant = scenario.thermal->plant;
    FitResult result;
    try {
        Measurements measured;
        if (options.measured == "-") {
            measured = ReadMeasurements(std::cin, plant, scenario.participants, options.columns);
        } else {
            std::ifstream csv(options.measured, std::ios::binary);
            if (!csv) {
                err << "plyra: cannot read " << TerminalText(options.measured) << ": " << std::strerror(errno) << '\n';
                return 2;
            }
            measured = ReadMeasurements(csv, plant, scenario.participants, options.columns);
        }
        result = FitNetwork(plant, measured, options.iterations);
    } catch (const FitError& error) {
        err << "plyra: " << Shown(options.measured) << ": " << TerminalText(error.what()) << '\n';
        return 2;
    }
    if (!result.converged) {
        err << "plyra: fit: the fit did not converge after " << result.iterations
            << " iterations (" << TerminalText(result.termination) << "); nothing written\n";
        return 1;
    }
    Json fittedScenario = scenarioJson;
    fittedScenario["thermal"] = FittedSection(scenarioJson["thermal"], result);
    try {
        // Loaded only for its checks, on the whole scenario with the rounded values in place; the
        // result is dropped.
        LoadScenario(fittedScenario.dump());
    } catch (const ScenarioError& error) {
        err << "plyra: fit: the fitted section is one the scenario format refuses (" << TerminalText(error.what())
            << "); nothing written\n";
        return 1;
    }
    Json written;
    written["thermal"] = fittedScenario["thermal"];
    written["fit"] = FitAccount(result);
    // The fit goes out first, so it is already written if the scenario then fails.
    if (!WriteOut(options.output, written.dump(2) + "\n", err)) {
        return 3;
    }
    if (!options.scenarioOutput.empty() && !WriteOut(options.scenarioOutput, fittedScenario.dump(2) + "\n", err)) {
        return 3;
    }
    // Missing uncertainties are only reported: the fitted values stand and the status remains 0.
    if (!result.uncertaintyProblem.empty()) {
        err << "plyra: fit: no uncertainties: " << result.uncertaintyProblem << '\n';
    }
    return 0;
}

}  // namespace plyra::tools
