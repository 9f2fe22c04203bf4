/*
 * Validates a lumped thermal network, then advances its node temperatures and probe readings step
 * by step. Check and CheckProbes come before construction, because the constructor divides by
 * resistances and indexes nodes without testing them again. Construction turns resistances into
 * conductances, and step hands over to one of two integrators. Both integrators update the same
 * temperatures, readings and heat totals; only the exact one keeps matrices from one step to the
 * next.
 */
#include "sim/thermal_network.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace sim {

namespace {

// A sub-step is at most this fraction of the shortest time constant C_i / G_i of the network
// (G_i every conductance leaving node i). Below 1 explicit Euler is stable and never overshoots;
// a quarter keeps the transient within a few percent of the exact exponential.
constexpr double kSubstepFraction = 0.25;

// NaN and infinity fail as well as zero and negatives, so a value that passes can be used as a
// divisor.
bool Positive(double value) { return std::isfinite(value) && value > 0; }

}  // namespace

// Reports the first problem found. Link positions are tested before the reachability pass, which
// indexes with them unchecked.
std::string ThermalNetwork::Check(double ambient, const std::vector<ThermalNodeSpec>& nodes,
                                  const std::vector<ThermalLinkSpec>& links) {
    if (!Positive(ambient)) {
        return "the ambient temperature must be above 0 K";
    }
    if (nodes.empty()) {
        return "a thermal network needs at least one node";
    }
    for (const ThermalNodeSpec& node : nodes) {
        const std::string name = "node \"" + node.id + "\"";
        if (!Positive(node.capacity)) {
            return name + ": the heat capacity must be above 0 J/K";
        }
        if (node.toAmbient && !Positive(*node.toAmbient)) {
            return name + ": the resistance to ambient must be above 0 K/W";
        }
        if (node.temperature && !Positive(*node.temperature)) {
            return name + ": the temperature must be above 0 K";
        }
        // NaN < 0 is false, so the finite test is what catches a NaN power.
        if (!std::isfinite(node.power) || node.power < 0) {
            return name + ": the fixed power must be at least 0 W";
        }
    }
    for (const ThermalLinkSpec& link : links) {
        if (link.a >= nodes.size() || link.b >= nodes.size() || link.a == link.b) {
            return "a link joins two different nodes";
        }
        if (!Positive(link.resistance)) {
            return "link \"" + nodes[link.a].id + "\"-\"" + nodes[link.b].id + "\": the resistance must be above 0 K/W";
        }
    }
    // Every node must reach the ambient air: spread from the nodes that have a path of their own.
    std::vector<bool> reached(nodes.size(), false);
    for (size_t i = 0; i < nodes.size(); ++i) {
        reached[i] = nodes[i].toAmbient.has_value();
    }
    // Repeats passes until one changes nothing, since link order is arbitrary. With links B-C then
    // A-B and only A tied to ambient, the first pass reaches B, the second C, and the third ends
    // the loop. Each change marks one more node, so it terminates.
    for (bool spread = true; spread;) {
        spread = false;
        for (const ThermalLinkSpec& link : links) {
            if (reached[link.a] != reached[link.b]) {
                reached[link.a] = reached[link.b] = true;
                spread = true;
            }
        }
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (!reached[i]) {
            return "node \"" + nodes[i].id + "\" has no path to ambient (give it \"to_ambient\" or a link)";
        }
    }
    return {};
}

std::string ThermalNetwork::CheckProbes(size_t nodes, const std::vector<ThermalProbeSpec>& probes) {
    for (const ThermalProbeSpec& probe : probes) {
        if (probe.node >= nodes) {
            return "a probe follows an existing node";
        }
        if (!Positive(probe.timeConstant)) {
            return "a probe's time constant must be above 0 s";
        }
    }
    return {};
}

ThermalNetwork::ThermalNetwork(double ambient, std::vector<ThermalNodeSpec> nodes, std::vector<ThermalLinkSpec> links,
                               std::vector<ThermalProbeSpec> probes, ThermalIntegrator integrator)
    : ambient_(ambient), integrator_(integrator), nodes_(std::move(nodes)), probes_(std::move(probes)) {
    const size_t n = nodes_.size();
    // The per-node arrays get their size here once; the Euler step writes through raw pointers
    // into them and never resizes.
    ambientConductance_.assign(n, 0);
    linkConductance_.assign(n, 0);
    flow_.assign(n, 0);
    stepHeat_.assign(n, 0);
    stepAmbient_.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
        if (nodes_[i].toAmbient) {
            ambientConductance_[i] = 1 / *nodes_[i].toAmbient;
        }
        temperatures_.push_back(nodes_[i].temperature.value_or(ambient_));
        capacity_.push_back(nodes_[i].capacity);
    }
    initial_ = temperatures_;
    for (const ThermalProbeSpec& probe : probes_) {
        // A probe starts in balance with its node, so it shows no lag until the node moves.
        probeReadings_.push_back(temperatures_[probe.node]);
    }
    for (const ThermalLinkSpec& link : links) {
        const double g = 1 / link.resistance;
        links_.push_back(Link{link.a, link.b, g});
        // The conductance counts at both ends, since heat can leave either node through the link.
        // These sums feed the time constants in eulerStep.
        linkConductance_[link.a] += g;
        linkConductance_[link.b] += g;
    }
}

double ThermalNetwork::SubstepsWanted(double seconds, double timeConstant) {
    // Capping at the step itself makes any positive step want at least 4. A 1 s step with a 0.1 s
    // time constant has a limit of 0.025 s and wants 40; with 10 s the limit is 0.25 s and it
    // wants 4.
    const double limit = std::min(seconds, timeConstant) * kSubstepFraction;
    // A step of 0 leaves here, before 0 / 0 could be computed.
    if (!(seconds > limit)) {
        return 1;
    }
    return seconds / limit;
}

size_t ThermalNetwork::Substeps(double seconds, double timeConstant) {
    const double wanted = SubstepsWanted(seconds, timeConstant);
    // Compared before it is converted: only a count within the bound becomes an integer.
    if (!(wanted <= static_cast<double>(kMaxSubsteps))) {
        return kMaxSubsteps;
    }
    // Rounding up keeps the sub-step within the limit: 1 s against 0.3 s wants 13.3, takes 14, and
    // each lasts about 0.071 s, below 0.075 s.
    return std::max<size_t>(1, static_cast<size_t>(std::ceil(wanted)));
}

bool ThermalNetwork::Integrable(ThermalIntegrator integrator, double seconds, double timeConstant) {
    if (integrator == ThermalIntegrator::Euler) {
        return SubstepsWanted(seconds, timeConstant) <= static_cast<double>(kMaxSubsteps);
    }
    // The first test turns away zero, negatives and NaN before the division.
    return timeConstant > 0 && seconds / timeConstant <= kMaxExactStepsPerTimeConstant;
}

double ThermalNetwork::ShortestTimeConstant(double seconds, ThermalIntegrator integrator) {
    if (integrator == ThermalIntegrator::Exact) {
        return seconds / kMaxExactStepsPerTimeConstant;
    }
    // Inverts the sub-step count: 10000 sub-steps of a quarter time constant span 2500 time
    // constants, so a 1 s step allows 0.0004 s.
    return seconds / (static_cast<double>(kMaxSubsteps) * kSubstepFraction);
}

void ThermalNetwork::step(double seconds, const std::vector<double>& heat, const std::vector<double>& extraConductance) {
    if (integrator_ == ThermalIntegrator::Exact) {
        exactStep(seconds, heat, extraConductance);
    } else {
        eulerStep(seconds, heat, extraConductance);
    }
}

// Rows and columns hold the nodes first, then the probes at n + p; exactStep lays out its vectors
// the same way. The sums rely on the matrix starting at zero.
void ThermalNetwork::takeExponential(double seconds, const std::vector<double>& toAmbient) {
    const size_t n = nodes_.size();
    const size_t m = n + probes_.size();
    // The augmented matrix [[A h, I h], [0, 0]]: its exponential is [[e^(Ah), integral], [0, I]].
    SquareMatrix augmented(2 * m);
    for (size_t i = 0; i < n; ++i) {
        augmented.at(i, i) -= toAmbient[i] / nodes_[i].capacity * seconds;
    }
    for (const Link& link : links_) {
        // Each end divides by its own capacity, so the matrix is not symmetric: 2 W/K over 1 s
        // between 10 and 40 J/K gives 0.2 and 0.05.
        const double a = link.conductance / nodes_[link.a].capacity * seconds;
        const double b = link.conductance / nodes_[link.b].capacity * seconds;
        augmented.at(link.a, link.a) -= a;
        augmented.at(link.a, link.b) += a;
        augmented.at(link.b, link.b) -= b;
        augmented.at(link.b, link.a) += b;
    }
    for (size_t p = 0; p < probes_.size(); ++p) {
        const double rate = seconds / probes_[p].timeConstant;
        // Only the probe's row changes; the node's row has no probe term, so the node never feels
        // the probe.
        augmented.at(n + p, n + p) -= rate;
        augmented.at(n + p, probes_[p].node) += rate;
    }
    for (size_t i = 0; i < m; ++i) {
        augmented.at(i, m + i) = seconds;
    }
    const SquareMatrix exponential = Exponential(augmented);
    transition_ = SquareMatrix(m);
    input_ = SquareMatrix(m);
    for (size_t i = 0; i < m; ++i) {
        for (size_t j = 0; j < m; ++j) {
            transition_.at(i, j) = exponential.at(i, j);
            input_.at(i, j) = exponential.at(i, m + j);
        }
    }
    // The key exactStep compares against, describing the matrices just stored.
    exactSeconds_ = seconds;
    exactToAmbient_ = toAmbient;
    ++exponentials_;
}

void ThermalNetwork::exactStep(double seconds, const std::vector<double>& heat, const std::vector<double>& extraConductance) {
    const size_t n = nodes_.size();
    const size_t m = n + probes_.size();
    std::vector<double> toAmbient(n);
    for (size_t i = 0; i < n; ++i) {
        toAmbient[i] = ambientConductance_[i] + (i < extraConductance.size() ? extraConductance[i] : 0.0);
    }
    // The comparison is exact, without tolerance, so results never depend on matrices taken for
    // slightly different conductances. Only one pair is kept: alternating between two fan settings
    // takes a new exponential every step.
    if (!exactSeconds_ || *exactSeconds_ != seconds || exactToAmbient_ != toAmbient) {
        takeExponential(seconds, toAmbient);
    }
    state_.resize(m);
    // Probe entries stay 0, as heat enters only through nodes.
    drive_.assign(m, 0.0);
    double in = 0;
    for (size_t i = 0; i < n; ++i) {
        const double q = nodes_[i].power + (i < heat.size() ? heat[i] : 0.0);
        state_[i] = temperatures_[i] - ambient_;
        drive_[i] = q / nodes_[i].capacity;
        in += q;
    }
    for (size_t p = 0; p < probes_.size(); ++p) {
        state_[n + p] = probeReadings_[p] - ambient_;
    }
    double gained = 0;
    // Reads the copy in state_, so temperatures can be overwritten while later rows still see the
    // values from the step's start.
    for (size_t i = 0; i < m; ++i) {
        double next = 0;
        for (size_t j = 0; j < m; ++j) {
            next += transition_.at(i, j) * state_[j] + input_.at(i, j) * drive_[j];
        }
        if (i < n) {
            const double before = temperatures_[i];
            temperatures_[i] = ambient_ + next;
            gained += nodes_[i].capacity * (temperatures_[i] - before);
        } else {
            probeReadings_[i - n] = ambient_ + next;
        }
    }
    heatIn_ += seconds * in;
    // With 10 W over 1 s and 4 J gained by the nodes, 6 J went to the air. The amount is negative
    // when the air warms the nodes.
    heatOut_ += seconds * in - gained;
    lastSubsteps_ = 1;
}

void ThermalNetwork::eulerStep(double seconds, const std::vector<double>& heat, const std::vector<double>& extraConductance) {
    const size_t n = nodes_.size();
    // Each node's heat and conductance to ambient hold over the step: found once, as every
    // sub-step would find them.
    double* const q = stepHeat_.data();
    double* const toAmbient = stepAmbient_.data();
    double in = 0;
    for (size_t i = 0; i < n; ++i) {
        q[i] = nodes_[i].power + (i < heat.size() ? heat[i] : 0.0);
        toAmbient[i] = ambientConductance_[i] + (i < extraConductance.size() ? extraConductance[i] : 0.0);
        in += q[i];
    }

    // The number of sub-steps follows from the shortest time constant with this step's fans.
    double shortest = seconds;
    // Fans raise the conductance and shorten the time constant, so this is found anew each step:
    // 10 J/K with 5 W/K leaving gives 2 s.
    for (size_t i = 0; i < n; ++i) {
        const double leaving = linkConductance_[i] + toAmbient[i];
        if (leaving > 0) {
            shortest = std::min(shortest, capacity_[i] / leaving);
        }
    }
    for (const ThermalProbeSpec& probe : probes_) {
        shortest = std::min(shortest, probe.timeConstant);
    }
    const size_t substeps = Substeps(seconds, shortest);
    const double h = seconds / static_cast<double>(substeps);
    lastSubsteps_ = substeps;

    double* const temperatures = temperatures_.data();
    double* const flow = flow_.data();
    const double* const capacity = capacity_.data();
    double* const readings = probeReadings_.data();
    const double ambient = ambient_;
    for (size_t s = 0; s < substeps; ++s) {
        double out = 0;
        // This loop assigns flow afresh, so it must run before the links add to it.
        for (size_t i = 0; i < n; ++i) {
            const double toAir = toAmbient[i] * (temperatures[i] - ambient);
            flow[i] = q[i] - toAir;
            out += toAir;
        }
        for (const Link& link : links_) {
            const double moved = link.conductance * (temperatures[link.a] - temperatures[link.b]);
            // What one end loses the other gains, so links leave the total energy unchanged.
            flow[link.a] -= moved;
            flow[link.b] += moved;
        }
        // Must precede the node update, so that probes follow the temperatures from the sub-step's
        // start.
        for (size_t p = 0; p < probes_.size(); ++p) {
            readings[p] += h * (temperatures[probes_[p].node] - readings[p]) / probes_[p].timeConstant;
        }
        for (size_t i = 0; i < n; ++i) {
            temperatures[i] += h * flow[i] / capacity[i];
        }
        heatIn_ += h * in;
        // Uses the same flows that moved the temperatures, so stored energy matches heat in less
        // heat out up to rounding.
        heatOut_ += h * out;
    }
}

double ThermalNetwork::storedEnergy() const {
    double stored = 0;
    for (size_t i = 0; i < nodes_.size(); ++i) {
        // Negative for a node now cooler than it started.
        stored += nodes_[i].capacity * (temperatures_[i] - initial_[i]);
    }
    return stored;
}

}  // namespace sim
