// A lumped RC thermal network: nodes with a heat capacity (J/K), thermal resistances (K/W) from a
// node to the ambient air and between nodes, heat put into nodes (W), and extra conductance to
// ambient that fans add to a node. Integrated with explicit Euler in sub-steps short enough to
// be stable and monotone for the network at hand (kMaxSubsteps of them at most), using only the
// four basic operations of IEEE arithmetic, so that the same inputs give the same temperatures,
// bit for bit. Probes follow a node's temperature with a first-order lag (a sensor that lags its
// node), integrated in the same sub-steps.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace sim {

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
    // The shortest time constant a step of `seconds` integrates in kMaxSubsteps.
    static double ShortestTimeConstant(double seconds);

    // The description must pass Check, and the probes CheckProbes.
    ThermalNetwork(double ambient, std::vector<ThermalNodeSpec> nodes, std::vector<ThermalLinkSpec> links,
                   std::vector<ThermalProbeSpec> probes = {});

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
    // fans). Both are held for the whole step; either may be empty (all zero). The sub-steps are
    // at most a quarter of the shortest time constant of the nodes and the probes; each moves a
    // probe toward its node's temperature at the sub-step's start.
    void step(double seconds, const std::vector<double>& heat, const std::vector<double>& extraConductance);

    // Energy bookkeeping since construction, in joules: all heat put in, all heat given to the
    // ambient air, and the energy the nodes hold above their starting temperatures. In exact
    // arithmetic stored == heatIn - heatOut.
    double heatIn() const { return heatIn_; }
    double heatOut() const { return heatOut_; }
    double storedEnergy() const;
    // Sub-steps taken by the last step (for the benchmark and the tests of stability).
    size_t lastSubsteps() const { return lastSubsteps_; }

private:
    struct Link {
        size_t a;
        size_t b;
        double conductance;
    };

    double ambient_;
    std::vector<ThermalNodeSpec> nodes_;
    std::vector<Link> links_;
    std::vector<double> ambientConductance_;
    std::vector<double> linkConductance_;  // per node, the sum over its links
    std::vector<double> temperatures_;
    std::vector<double> initial_;
    std::vector<double> flow_;  // scratch: W into each node during a sub-step
    std::vector<ThermalProbeSpec> probes_;
    std::vector<double> probeReadings_;
    double heatIn_ = 0;
    double heatOut_ = 0;
    size_t lastSubsteps_ = 0;
};

}  // namespace sim
