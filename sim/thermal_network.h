// A lumped RC thermal network: nodes with a heat capacity (J/K), thermal resistances (K/W) from a
// node to the ambient air and between nodes, heat put into nodes (W), and extra conductance to
// ambient that fans add to a node. Probes follow a node's temperature with a first-order lag (a
// sensor that lags its node). Two integrators, both in the four basic operations of IEEE
// arithmetic only, so that the same inputs give the same temperatures, bit for bit:
//
// - Euler: explicit Euler in sub-steps short enough to be stable and monotone for the network at
//   hand (kMaxSubsteps of them at most); the probes lag in the same sub-steps.
// - Exact: the network and its probes as one linear system dx/dt = A x + u, stepped by its
//   solution for inputs held over the step, x(h) = e^(Ah) x(0) + (integral of e^(As) over 0 to h) u,
//   both matrices taken from one matrix exponential (Exponential) and kept until the step's length
//   or a node's conductance to ambient (the fans) changes. Its cost does not grow as a time
//   constant shrinks; it needs a step of at most kMaxExactStepsPerTimeConstant time constants.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "sim/matrix_exponential.h"

namespace sim {

enum class ThermalIntegrator { Euler, Exact };

struct ThermalNodeSpec {
    std::string id;
    double capacity = 0;                // J/K, above 0
    std::optional<double> toAmbient;    // K/W, above 0; none: heat leaves only through links
    std::optional<double> temperature;  // K at the start; the ambient temperature when not given
    double power = 0;                   // W of fixed heat (a charger, a display), at least 0
};

struct ThermalLinkSpec {
    size_t a = 0;  // node positions
    size_t b = 0;
    double resistance = 0;  // K/W, above 0
};

// A first-order lag against a node: d(reading)/dt = (node's temperature - reading) / timeConstant,
// starting at the node's starting temperature. It draws no heat from the node.
struct ThermalProbeSpec {
    size_t node = 0;
    double timeConstant = 0;  // s, above 0
};

class ThermalNetwork {
public:
    // What is wrong with the description, or an empty text when it can be integrated: every node
    // has a positive capacity, resistances are positive, links join two different existing nodes,
    // and every node reaches the ambient air through some path (else its temperature grows
    // without bound under any heat).
    static std::string Check(double ambient, const std::vector<ThermalNodeSpec>& nodes,
                             const std::vector<ThermalLinkSpec>& links);
    // What is wrong with the probes for this many nodes: a probe names an existing node and has a
    // time constant above 0 that is finite.
    static std::string CheckProbes(size_t nodes, const std::vector<ThermalProbeSpec>& probes);

    // A step is cut into sub-steps of at most a quarter of the network's shortest time constant,
    // and into kMaxSubsteps at most: a network whose time constants ask for more sub-steps of a
    // step (ThermalPlant::Check refuses one for its model step) is integrated in kMaxSubsteps,
    // stable or not.
    static constexpr size_t kMaxSubsteps = 10000;
    // The sub-steps a step of `seconds` wants for a network whose shortest time constant is
    // `timeConstant` s, as a real number (1 when the step is shorter than the time constant);
    // the step can be integrated when it is at most kMaxSubsteps. Infinite for a time constant
    // of 0.
    static double SubstepsWanted(double seconds, double timeConstant);
    // The sub-steps the step takes: SubstepsWanted rounded up, from 1 to kMaxSubsteps whatever
    // the numbers (an infinite, a NaN or an out-of-range count gives kMaxSubsteps).
    static size_t Substeps(double seconds, double timeConstant);
    // The exact step's bound: a step of at most this many of the shortest time constant. The
    // exponential squares as many times as log2 of the system matrix's norm times the step (at
    // most twice this bound), plus 2, each squaring doubling the relative rounding of the slow
    // modes: 1e6 keeps it to 23 squarings and about 1e-9 of a step's change.
    static constexpr double kMaxExactStepsPerTimeConstant = 1e6;
    // Whether the integrator can step a network whose shortest time constant is `timeConstant` s
    // in steps of `seconds`: Euler within kMaxSubsteps sub-steps, Exact within
    // kMaxExactStepsPerTimeConstant. False for a time constant of 0 or NaN.
    static bool Integrable(ThermalIntegrator integrator, double seconds, double timeConstant);
    // The shortest time constant the integrator steps in steps of `seconds`: Euler in
    // kMaxSubsteps sub-steps, Exact within its bound.
    static double ShortestTimeConstant(double seconds, ThermalIntegrator integrator = ThermalIntegrator::Euler);

    // The description must pass Check, and the probes CheckProbes.
    ThermalNetwork(double ambient, std::vector<ThermalNodeSpec> nodes, std::vector<ThermalLinkSpec> links,
                   std::vector<ThermalProbeSpec> probes = {}, ThermalIntegrator integrator = ThermalIntegrator::Euler);

    size_t size() const { return nodes_.size(); }
    const ThermalNodeSpec& node(size_t index) const { return nodes_[index]; }
    double ambient() const { return ambient_; }
    double temperature(size_t node) const { return temperatures_[node]; }
    const std::vector<double>& temperatures() const { return temperatures_; }
    // W/K from the node to ambient without any fan (0 when the node has no path of its own).
    double ambientConductance(size_t node) const { return ambientConductance_[node]; }
    // What probe i reads now, in K.
    double probe(size_t index) const { return probeReadings_[index]; }

    // Advances the network by `seconds`. heat[i] is the heat put into node i (W) besides its
    // fixed power; extraConductance[i] is added to node i's conductance to ambient (W/K, from the
    // fans). Both are held for the whole step; either may be empty (all zero). Euler: the
    // sub-steps are at most a quarter of the shortest time constant of the nodes and the probes;
    // each moves a probe toward its node's temperature at the sub-step's start. Exact: one step of
    // the solution, the probes' lag part of it.
    void step(double seconds, const std::vector<double>& heat, const std::vector<double>& extraConductance);

    ThermalIntegrator integrator() const { return integrator_; }

    // Energy bookkeeping since construction, in joules: all heat put in, all heat given to the
    // ambient air, and the energy the nodes hold above their starting temperatures. In exact
    // arithmetic stored == heatIn - heatOut. (The exact step gives the air what the step put in
    // less what the nodes gained: its balance holds by construction.)
    double heatIn() const { return heatIn_; }
    double heatOut() const { return heatOut_; }
    double storedEnergy() const;
    // Sub-steps taken by the last step (for the benchmark and the tests of stability); 1 for the
    // exact step.
    size_t lastSubsteps() const { return lastSubsteps_; }
    // How many times the exact step has taken the matrix exponential (a new step length or new
    // conductances to ambient); 0 for Euler.
    size_t exponentials() const { return exponentials_; }

private:
    struct Link {
        size_t a;
        size_t b;
        double conductance;
    };

    void eulerStep(double seconds, const std::vector<double>& heat, const std::vector<double>& extraConductance);
    void exactStep(double seconds, const std::vector<double>& heat, const std::vector<double>& extraConductance);
    // The exact step's two matrices for a step of `seconds` with these conductances to ambient.
    void takeExponential(double seconds, const std::vector<double>& toAmbient);

    double ambient_;
    ThermalIntegrator integrator_;
    std::vector<ThermalNodeSpec> nodes_;
    std::vector<Link> links_;
    std::vector<double> ambientConductance_;
    std::vector<double> linkConductance_;  // per node, the sum over its links
    std::vector<double> temperatures_;
    std::vector<double> initial_;
    std::vector<double> flow_;  // scratch: W into each node during a sub-step
    std::vector<double> capacity_;     // J/K per node, nodes_[i].capacity
    std::vector<double> stepHeat_;     // scratch: W each node takes over an Euler step
    std::vector<double> stepAmbient_;  // scratch: W/K from each node to ambient over an Euler step
    std::vector<ThermalProbeSpec> probes_;
    std::vector<double> probeReadings_;
    double heatIn_ = 0;
    double heatOut_ = 0;
    size_t lastSubsteps_ = 0;
    // The exact step: e^(Ah) and the integral of e^(As) over the step, over the nodes then the
    // probes, for the step length and conductances to ambient they were taken for.
    SquareMatrix transition_;
    SquareMatrix input_;
    std::optional<double> exactSeconds_;
    std::vector<double> exactToAmbient_;
    std::vector<double> state_;  // scratch: the nodes' and probes' temperatures above ambient
    std::vector<double> drive_;  // scratch: the heat over each node's capacity, K/s
    size_t exponentials_ = 0;
};

}  // namespace sim
