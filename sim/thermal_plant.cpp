/*
 * Couples a thermal network to the simulated platform's participants: heat and fan speeds go from
 * the domain descriptions into the network, and temperatures and utilization go back.
 * ThermalPlant::Check vets a description, and the constructor relies on that, using the
 * participant, domain and node indices without testing them again. Each step takes the heat at the
 * start of its interval, then the fans' conductances, advances the network, and publishes the
 * sensors last, so that one step's temperatures shape the next step's static power. Power
 * averages, energy and work totals and the sensors' noise carry over from step to step, so steps
 * must run in time order. Participant state is reached through the drivers' read and update
 * callbacks, while a sample reports what is stored without advancing anything.
 */
#include "sim/thermal_plant.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <set>

#include "include/plyra/domain_data.h"
#include "include/plyra/units.h"

namespace sim {

namespace {

// The fraction of full performance of the state in force: its frequency over the highest
// frequency of the performance control set (1 without a set, a state in force or frequencies).
double PerformanceRatio(const DomainDescription& d) {
    if (!d.perfSet || !d.perfStatus || d.perfSet->empty()) {
        return 1;
    }
    uint32_t highest = 0;
    std::optional<uint32_t> current;
    for (const PerformanceState& state : *d.perfSet) {
        highest = std::max(highest, state.mhz);
        // Only the first state with the value in force counts, though the scan runs on to find the
        // highest frequency. With 1000, 2000 and 4000 MHz and the second in force, the result is
        // 0.5; a value that no state has gives 1.
        if (!current && state.value == *d.perfStatus) {
            current = state.mhz;
        }
    }
    if (!current || highest == 0) {
        return 1;
    }
    return static_cast<double>(*current) / static_cast<double>(highest);
}

// The voltage of the state at `position` of the set: the binding's own for it, else the curve's.
double StateVoltage(const HeatBinding& binding, size_t position, uint32_t mhz) {
    // The list may be shorter than the set or have gaps: a position past its end and an unset
    // entry both fall back to the curve.
    if (position < binding.voltages.size() && binding.voltages[position]) {
        return *binding.voltages[position];
    }
    return DefaultVoltage(mhz);
}

// The dynamic power of the state in force over the highest state's, as f x V^2: the first state
// whose value is in force, over the first state of the highest frequency (1 without a set, a
// state in force or frequencies).
double FrequencyVoltageRatio(const DomainDescription& d, const HeatBinding& binding) {
    if (!d.perfSet || !d.perfStatus || d.perfSet->empty()) {
        return 1;
    }
    const std::vector<PerformanceState>& set = *d.perfSet;
    std::optional<size_t> current;
    size_t highest = 0;
    for (size_t k = 0; k < set.size(); ++k) {
        // The strict comparison keeps the first of several states that share the highest
        // frequency, which matters because their voltages can differ by position.
        if (set[k].mhz > set[highest].mhz) {
            highest = k;
        }
        if (!current && set[k].value == *d.perfStatus) {
            current = k;
        }
    }
    if (!current || set[highest].mhz == 0) {
        return 1;
    }
    // Example on the default curve: 1000 MHz runs at 0.70 V and 2000 MHz at 0.85 V, so the ratio
    // is 1000 x 0.49 / (2000 x 0.7225), about 0.34, where frequency alone would give 0.5.
    const double v = StateVoltage(binding, *current, set[*current].mhz);
    const double top = StateVoltage(binding, highest, set[highest].mhz);
    return (static_cast<double>(set[*current].mhz) * v * v) / (static_cast<double>(set[highest].mhz) * top * top);
}

// The maximum count of logical processors: the core control capabilities' maximum, else the
// descriptor's count; 0 when neither is known.
uint32_t LogicalProcessorMaximum(const DomainDescription& d) {
    // A maximum of 0 in the capabilities counts as unknown and falls through to the descriptor's
    // count.
    if (d.coreCaps && (*d.coreCaps)[0] != 0) {
        return (*d.coreCaps)[0];
    }
    return d.logicalProcessors;
}

// The fraction of the logical processors online (1 without core control status).
double LogicalProcessorRatio(const DomainDescription& d) {
    const uint32_t maximum = LogicalProcessorMaximum(d);
    if (!d.coreStatus || maximum == 0) {
        return 1;
    }
    // Capping at the maximum keeps the ratio at or below 1 even when the status names more
    // processors than the maximum.
    const uint32_t online = std::min((*d.coreStatus)[0], maximum);
    return static_cast<double>(online) / static_cast<double>(maximum);
}

// The fraction of its work that the logical processors online can run: the work keeps
// utilization x maximum processors busy; with fewer online, it runs on those (1 without core
// control status, and for work that needs no more than are online).
double BusyProcessorRatio(const DomainDescription& d, double utilization) {
    const uint32_t maximum = LogicalProcessorMaximum(d);
    if (!d.coreStatus || maximum == 0) {
        return 1;
    }
    const double online = std::min((*d.coreStatus)[0], maximum);
    // With a maximum of 8 and 50 percent utilization, 4 processors are needed: 2 online give 0.5,
    // and 6 online give 1. At 0 percent nothing is needed, so the result is 1 even with none
    // online.
    const double needed = std::clamp(utilization, 0.0, 100.0) / 100 * maximum;
    return needed > online ? online / needed : 1;
}

// The power limits in force over the participant's domains, for a running average: the lowest
// limit 0 with its time window (s; none where the entry gives 0 or all ones), and the lowest of
// every other limit.
struct AveragedLimits {
    std::optional<double> sustained;  // W
    std::optional<double> window;     // s
    std::optional<double> shortTerm;  // W
};

// Compares the raw integer limits and converts to watts only at the end. The window comes from the
// same entry as the winning limit 0: with 15000 at 28 s in one domain and 12000 at 10 s in
// another, the result is 12 W over 10 s.
AveragedLimits LimitsOf(const ParticipantDescription& p) {
    std::optional<uint32_t> sustained;
    uint32_t second = kNone;
    std::optional<uint32_t> shortTerm;
    for (const DomainDescription& d : p.domains) {
        if (!d.powerStatus) {
            continue;
        }
        for (const PowerLimitEntry& entry : *d.powerStatus) {
            if (entry.limit == kNone) {
                continue;
            }
            if (entry.limitIndex == 0) {
                // On equal limits the first entry stays, and its window with it.
                if (!sustained || entry.limit < *sustained) {
                    sustained = entry.limit;
                    second = entry.second;
                }
            } else if (!shortTerm || entry.limit < *shortTerm) {
                shortTerm = entry.limit;
            }
        }
    }
    AveragedLimits limits;
    if (sustained) {
        limits.sustained = static_cast<double>(*sustained) / 1000;
        // Leaving the window unset lets heatPowers fall back to the window of the power average's
        // own description.
        if (second != 0 && second != kNone) {
            limits.window = static_cast<double>(second);
        }
    }
    if (shortTerm) {
        limits.shortTerm = static_cast<double>(*shortTerm) / 1000;
    }
    return limits;
}

// The lowest power limit in force over the participant's domains, in W; none without limits.
std::optional<double> PowerLimit(const ParticipantDescription& p) {
    // Unlike LimitsOf, this ignores the limit's index: without a running average every limit caps
    // the step's power alike, so only the lowest matters.
    std::optional<uint32_t> lowest;
    for (const DomainDescription& d : p.domains) {
        if (!d.powerStatus) {
            continue;
        }
        for (const PowerLimitEntry& entry : *d.powerStatus) {
            if (entry.limit != kNone && (!lowest || entry.limit < *lowest)) {
                lowest = entry.limit;
            }
        }
    }
    if (!lowest) {
        return std::nullopt;
    }
    return static_cast<double>(*lowest) / 1000;
}

// Either sign is enough: the capability bit, or a status that is present without it. Check uses
// this to decide whether a fan may be bound to the domain.
bool HasActiveControl(const DomainDescription& d) {
    return (d.capabilities & CapabilityActiveControl) != 0 || d.activeStatus.has_value();
}

// To the nearest, halves away from zero, as std::llround does, without its library call: the
// whole part is the value truncated, and the rest (exact: the whole part is within a factor of
// two of the value, or 0) decides.
uint32_t Rounded(double value) {
    // Written as a negation so that NaN, for which every comparison is false, gives 0 along with
    // zero and the negative values.
    if (!(value > 0)) {
        return 0;
    }
    // The bound comes before the cast because converting a double that is out of the integer's
    // range is undefined. At the bound the rest is 0, so the sum cannot pass the largest 32-bit
    // value.
    const double bounded = std::min(value, 4294967295.0);
    const auto whole = static_cast<uint64_t>(bounded);
    const double rest = bounded - static_cast<double>(whole);
    return static_cast<uint32_t>(whole + (rest >= 0.5 ? 1 : 0));
}

}  // namespace

// Kelvin to the integer tenths that the domains and samples hold: 300.04 K becomes 3000.
// Temperatures below zero become 0.
uint32_t TenthsKelvin(double kelvin) { return Rounded(kelvin * 10); }

double DefaultVoltage(uint32_t mhz) { return 0.55 + 0.00015 * static_cast<double>(mhz); }

// Gives a speed in percent. A fine-grained value is itself the percentage, capped at 100;
// otherwise the value is a level, looked up in levelSpeeds or, when that is empty, spread evenly
// over the levels with level 0 the fastest.
double FanSpeed(bool fineGrained, uint32_t value, const std::vector<double>& levelSpeeds, size_t levels) {
    if (fineGrained) {
        return std::min<double>(value, 100);
    }
    if (!levelSpeeds.empty()) {
        return value < levelSpeeds.size() ? levelSpeeds[value] : 0;  // past the list: stopped
    }
    // Also covers a set without levels, since any value is at least 0. From here on value is below
    // levels, so the unsigned subtraction below cannot wrap.
    if (value >= levels) {
        return 0;
    }
    // A single level would make the divisor below 0.
    if (levels == 1) {
        return 100;
    }
    // With 5 levels, level 0 gives 100, level 1 gives 75 and level 4 gives 0.
    return 100 * static_cast<double>(levels - 1 - value) / static_cast<double>(levels - 1);
}

// Returns the first problem found as text, or an empty string when the plant can be built. The
// tests build on each other: each binding's participant, domain and node are proved to exist
// before anything is looked up through them.
std::string ThermalPlant::Check(const PlantDescription& description, const std::vector<ParticipantDriver*>& drivers) {
    if (std::string problem = ThermalNetwork::Check(description.ambient, description.nodes, description.links);
        !problem.empty()) {
        return problem;
    }
    if (description.stepMilliseconds == 0) {
        return "the step must be at least 1 ms";
    }
    if (std::string problem = ModelProblem(description); !problem.empty()) {
        return problem;
    }
    // Gives the problem without a prefix, so that each caller can put the kind of binding in
    // front. The participant is tested first because the domain count is asked of its driver.
    auto domainProblem = [&](const DomainRef& ref, size_t node) -> std::string {
        if (ref.participant >= drivers.size() || drivers[ref.participant] == nullptr) {
            return "no participant " + std::to_string(ref.participant);
        }
        const size_t domains = drivers[ref.participant]->update([](ParticipantDescription& d) { return d.domains.size(); });
        if (ref.domain >= domains) {
            return "participant " + std::to_string(ref.participant) + " has no domain " + std::to_string(ref.domain);
        }
        if (node >= description.nodes.size()) {
            return "no node " + std::to_string(node);
        }
        return {};
    };
    std::vector<DomainRef> read;
    for (const SensorBinding& sensor : description.sensors) {
        if (std::string problem = domainProblem(sensor.domain, sensor.node); !problem.empty()) {
            return "sensor: " + problem;
        }
        // publish stores each reading as the domain's temperature and compares it with the one
        // before. A second sensor on the same domain would overwrite the first and show threshold
        // crossings between two nodes that never happened.
        if (std::find(read.begin(), read.end(), sensor.domain) != read.end()) {
            return "a domain reads one node only";
        }
        read.push_back(sensor.domain);
        if (!std::isfinite(sensor.timeConstant) || sensor.timeConstant < 0) {
            return "sensor: the time constant must be at least 0 s";
        }
        if (!std::isfinite(sensor.offset) || !std::isfinite(sensor.noise) || sensor.noise < 0) {
            return "sensor: the offset is a finite number and the noise at least 0 K";
        }
        if (std::string problem = SensorProblem(sensor, description.stepMilliseconds, description.integrator);
            !problem.empty()) {
            return "sensor: " + problem;
        }
    }
    std::vector<std::pair<DomainRef, double>> shares;
    for (const HeatBinding& heat : description.heat) {
        if (std::string problem = domainProblem(heat.domain, heat.node); !problem.empty()) {
            return "heat: " + problem;
        }
        if (!std::isfinite(heat.share) || heat.share <= 0 || heat.share > 1) {
            return "heat: a share lies above 0 and at most 1";
        }
        if (!std::isfinite(heat.staticPower) || heat.staticPower < 0) {
            return "heat: the static power must be at least 0 W";
        }
        // Both are optional, and only values that are given are tested. heatPowers divides by the
        // doubling, so 0 must not pass.
        if ((heat.staticDoubling && !(std::isfinite(*heat.staticDoubling) && *heat.staticDoubling > 0)) ||
            (heat.staticReference && !(std::isfinite(*heat.staticReference) && *heat.staticReference > 0))) {
            return "heat: the static power's doubling and its reference temperature must be above 0 K";
        }
        // Unset entries pass, since the default curve stands in for them. A voltage of 0 at the
        // highest state would make FrequencyVoltageRatio divide by 0.
        for (const std::optional<double>& volts : heat.voltages) {
            if (volts && !(std::isfinite(*volts) && *volts > 0)) {
                return "heat: a voltage must be above 0 V";
            }
        }
        auto it = std::find_if(shares.begin(), shares.end(), [&](const auto& s) { return s.first == heat.domain; });
        if (it == shares.end()) {
            shares.emplace_back(heat.domain, heat.share);
        } else if ((it->second += heat.share) > 1 + 1e-9) {
            return "heat: the shares of one domain add up to more than 1";
        }
    }
    for (const FanBinding& fan : description.fans) {
        if (std::string problem = domainProblem(fan.domain, fan.node); !problem.empty()) {
            return "fan: " + problem;
        }
        // domainProblem has already shown that the domain exists, so it can be indexed here
        // without a further test.
        const bool active = drivers[fan.domain.participant]->update(
            [&](ParticipantDescription& d) { return HasActiveControl(d.domains[fan.domain.domain]); });
        if (!active) {
            return "fan: the domain has no active control";
        }
        if (!std::isfinite(fan.resistanceAtFull) || fan.resistanceAtFull <= 0) {
            return "fan: the resistance at full speed must be above 0 K/W";
        }
        for (double speed : fan.levelSpeeds) {
            if (!std::isfinite(speed) || speed < 0 || speed > 100) {
                return "fan: a level's speed lies between 0 and 100 percent";
            }
        }
    }
    std::vector<size_t> averaged;
    for (const PowerAverage& average : description.averages) {
        if (average.participant >= drivers.size() || drivers[average.participant] == nullptr) {
            return "power average: no participant " + std::to_string(average.participant);
        }
        // The constructor's lookup table holds one average per participant, so a second entry for
        // the same participant could never be reached through it.
        if (std::find(averaged.begin(), averaged.end(), average.participant) != averaged.end()) {
            return "power average: a participant is averaged once";
        }
        averaged.push_back(average.participant);
        if (!std::isfinite(average.window) || average.window <= 0) {
            return "power average: the window must be above 0 s";
        }
    }
    return {};
}

std::string ThermalPlant::SensorProblem(const SensorBinding& sensor, uint64_t stepMilliseconds,
                                        ThermalIntegrator integrator) {
    // A sensor without a lag gets no probe in the network, so the step length puts no bound on it.
    if (!(sensor.timeConstant > 0)) {
        return {};
    }
    const double seconds = static_cast<double>(stepMilliseconds) / 1000;
    if (ThermalNetwork::Integrable(integrator, seconds, sensor.timeConstant)) {
        return {};
    }
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, "a time constant of %.3g s; the model step of %llu ms allows at least %.3g s",
                  sensor.timeConstant, static_cast<unsigned long long>(stepMilliseconds),
                  ThermalNetwork::ShortestTimeConstant(seconds, integrator));
    return buffer;
}

// Tests each node at the fan speeds that are worst for it, so that no mix of speeds at run time
// can leave the range the integrator handles. Where node is given, it receives the index of the
// node under test; it names the culprit only when the result is not empty, since after a success
// it holds the last node.
std::string ThermalPlant::ModelProblem(const PlantDescription& description, size_t* node) {
    const size_t n = description.nodes.size();
    // The conductances as the network and the fans make them, summed in the same order, so that
    // the time constants found here are the ones the network's steps find at those fan speeds.
    std::vector<double> own(n, 0);
    std::vector<double> links(n, 0);
    for (size_t i = 0; i < n; ++i) {
        if (description.nodes[i].toAmbient) {
            own[i] = 1 / *description.nodes[i].toAmbient;
        }
    }
    for (const ThermalLinkSpec& link : description.links) {
        // Links and fans that point outside the nodes are passed over here, which keeps the
        // indexing below within the vectors.
        if (link.a < n && link.b < n) {
            const double g = 1 / link.resistance;
            links[link.a] += g;
            links[link.b] += g;
        }
    }
    std::vector<double> cooling(n, 0);    // fans that cool better than the node's own path, at full speed
    std::vector<double> warming(n, 0);    // fans that cool worse, at full speed
    for (const FanBinding& fan : description.fans) {
        if (fan.node < n) {
            // A fan at full speed moves the node's conductance from its own to 1 /
            // resistanceAtFull. With an own path of 0.5 W/K, a fan of 0.25 K/W adds 3.5 W/K, while
            // one of 4 K/W takes 0.25 W/K away.
            const double change = 1 / fan.resistanceAtFull - own[fan.node];
            (change > 0 ? cooling : warming)[fan.node] += change;
        }
    }
    const double seconds = static_cast<double>(description.stepMilliseconds) / 1000;
    auto text = [](double value) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.3g", value);
        return std::string(buffer);
    };
    for (size_t i = 0; i < n; ++i) {
        const std::string name = "node \"" + description.nodes[i].id + "\"";
        if (node != nullptr) {
            *node = i;
        }
        // The lowest conductance occurs with only the worse-cooling fans at full speed. Two fans
        // that each take 0.3 W/K from an own path of 0.5 W/K would leave -0.1 W/K, and the node
        // would gain heat by being warmer than ambient.
        if (own[i] + warming[i] < 0) {
            return name + ": its fans at full speed take its conductance to ambient below 0 W/K (each moves it from " +
                   text(own[i]) + " W/K toward 1 / resistance_at_full)";
        }
        // The highest conductance, with only the better-cooling fans at full speed, gives the
        // shortest time constant. Links of 1 W/K, an own path of 0.5 and fans adding 3.5 make 5
        // W/K, so a capacity of 10 J/K gives 2 s.
        const double leaving = links[i] + (own[i] + cooling[i]);
        // A node that no heat can leave has no time constant to bound, and the division below
        // would be by 0.
        if (!(leaving > 0)) {
            continue;
        }
        const double timeConstant = description.nodes[i].capacity / leaving;
        if (!ThermalNetwork::Integrable(description.integrator, seconds, timeConstant)) {
            const std::string bound =
                description.integrator == ThermalIntegrator::Euler
                    ? "a step takes at most " + std::to_string(ThermalNetwork::kMaxSubsteps) +
                          " sub-steps, each at most a quarter of the time constant"
                    : "the exact step spans at most " + text(ThermalNetwork::kMaxExactStepsPerTimeConstant) +
                          " time constants";
            return name + ": its time constant (its heat capacity over every conductance leaving it, fans at full "
                          "speed) is " + text(timeConstant) + " s; the model step of " +
                   std::to_string(description.stepMilliseconds) + " ms allows at least " +
                   text(ThermalNetwork::ShortestTimeConstant(seconds, description.integrator)) + " s (" + bound + ")";
        }
    }
    return {};
}

namespace {

// Marks a sensor without a probe and, in averageOf_, a participant without a running average. No
// real index reaches this value.
constexpr size_t kNoProbe = SIZE_MAX;

// A probe for every sensor with a lag, in sensor order.
std::vector<ThermalProbeSpec> ProbesOf(const std::vector<SensorBinding>& sensors) {
    std::vector<ThermalProbeSpec> probes;
    for (const SensorBinding& sensor : sensors) {
        // This condition must stay the same as the one with which the constructor numbers the
        // probes, or sensors would read each other's probes.
        if (sensor.timeConstant > 0) {
            probes.push_back(ThermalProbeSpec{sensor.node, sensor.timeConstant});
        }
    }
    return probes;
}

}  // namespace

// The later initializers read description_, because the parameter has been moved from by then.
// Members are initialized in the order of their declaration, so description_ must be declared
// before network_, domainPower_ and averagePower_.
ThermalPlant::ThermalPlant(PlantDescription description, std::vector<ParticipantDriver*> drivers)
    : description_(std::move(description)),
      drivers_(std::move(drivers)),
      network_(description_.ambient, description_.nodes, description_.links, ProbesOf(description_.sensors),
               description_.integrator),
      domainPower_(description_.heat.size(), 0),
      averagePower_(description_.averages.size(), 0) {
    size_t probes = 0;
    for (size_t i = 0; i < description_.sensors.size(); ++i) {
        // Probe numbers count only the sensors with a lag: time constants of 0, 2, 0 and 5 s give
        // no probe, probe 0, no probe and probe 1.
        sensorProbe_.push_back(description_.sensors[i].timeConstant > 0 ? probes++ : kNoProbe);
        // Each sensor has a generator of its own, seeded from the plant's seed and the sensor's
        // position, so the draws of one sensor do not shift the noise of another.
        noise_.emplace_back(description_.seed ^ Mix64(i + 1));
    }
    for (const HeatBinding& binding : description_.heat) {
        heatParticipants_.push_back(binding.domain.participant);
    }
    std::sort(heatParticipants_.begin(), heatParticipants_.end());
    // heatPowers visits each participant in this list once. A repeated entry would count its asked
    // work twice and move its running average twice in one step.
    heatParticipants_.erase(std::unique(heatParticipants_.begin(), heatParticipants_.end()), heatParticipants_.end());
    averageOf_.assign(drivers_.size(), kNoProbe);
    // Walks backward so that the earliest entry is written last and stays. The decrement inside
    // the condition lets the unsigned index reach 0 without wrapping.
    for (size_t a = description_.averages.size(); a-- > 0;) {
        if (description_.averages[a].participant < averageOf_.size()) {
            averageOf_[description_.averages[a].participant] = a;  // the first entry of a participant
        }
    }
    // Working room sized once here; heatPowers and fanConductances only refill it on each step.
    statics_.resize(description_.heat.size());
    dynamics_.resize(description_.heat.size());
    works_.resize(description_.heat.size());
    nodeHeat_.resize(network_.size());
    fanExtra_.resize(network_.size());
    // Comes last because it reads the network, the probe numbers and the noise generators. It
    // gives the domains their starting temperatures, and the null pointer leaves crossings
    // unreported.
    publish(0, nullptr);
}

// Builds the reading from the lagged or direct node temperature, then the offset, then the noise.
// With noise, each call draws from the sensor's generator, so an extra call changes all the
// readings after it; publish therefore calls this once per sensor.
double ThermalPlant::reading(size_t sensor) {
    const SensorBinding& binding = description_.sensors[sensor];
    if (!binding.differs()) {
        return network_.temperature(binding.node);
    }
    double value = sensorProbe_[sensor] != kNoProbe ? network_.probe(sensorProbe_[sensor]) : network_.temperature(binding.node);
    value += binding.offset;
    if (binding.noise > 0) {
        value += binding.noise * noise_[sensor].gaussian();
    }
    return value;
}

// Replaces a domain's workload in its place or appends a new one, so that a domain has at most
// one. The domain must exist, since publish uses it to index the drivers and their domains.
void ThermalPlant::setWorkload(const DomainRef& domain, Workload workload) {
    for (auto& [ref, existing] : workloads_) {
        if (ref == domain) {
            existing = std::move(workload);
            return;
        }
    }
    workloads_.emplace_back(domain, std::move(workload));
}

// The pointer leads into workloads_, so it should not be kept across a call of setWorkload. Null
// means that the domain has no workload.
const Workload* ThermalPlant::workloadOf(const DomainRef& domain) const {
    for (const auto& [ref, workload] : workloads_) {
        if (ref == domain) {
            return &workload;
        }
    }
    return nullptr;
}

namespace {

// The fraction of the way the running average moves toward a step's power: step / window, all
// of it for a window of at most one step.
double AverageWeight(double seconds, double window) { return window > seconds ? seconds / window : 1; }

}  // namespace

// Remembers the last argument and its result, which spares the computation when successive
// bindings share a temperature and a doubling. The bits are compared instead of the values, so
// that 0 and -0 stay apart and a NaN matches itself. The two cached members must change together.
double ThermalPlant::powerOfTwo(double x) {
    uint64_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    if (bits != powerArgument_) {
        powerArgument_ = bits;
        powerValue_ = PowerOfTwo(x);
    }
    return powerValue_;
}

// Computes the heat into each node in W for one step. It also advances the running averages and
// the totals, so it must run exactly once per step, before the network moves on. The result refers
// to nodeHeat_ and is overwritten by the next call.
const std::vector<double>& ThermalPlant::heatPowers(uint64_t nowMs, double seconds) {
    const auto& heat = description_.heat;
    const auto& averages = description_.averages;
    auto averageOf = [&](size_t participant) -> std::optional<size_t> {
        if (participant < averageOf_.size() && averageOf_[participant] != kNoProbe) {
            return averageOf_[participant];
        }
        return std::nullopt;
    };
    if (stopped_) {
        // Powered down: no domain dissipates anything; the nodes' fixed powers are the network's.
        // The running averages fall toward 0 W.
        std::fill(domainPower_.begin(), domainPower_.end(), 0.0);
        // The work the workloads ask for goes on being asked: none of it is delivered.
        for (const HeatBinding& binding : heat) {
            const Workload* workload = workloadOf(binding.domain);
            totals_.workAsked += (workload != nullptr ? workload->at(nowMs).demand : 0.0) * binding.share * seconds;
        }
        for (size_t a = 0; a < averages.size(); ++a) {
            const AveragedLimits limits = drivers_[averages[a].participant]->update(
                [&](ParticipantDescription& p) { return LimitsOf(p); });
            // The usual update of the average with a power of 0 W: from 28 W, a 1 s step with a 28
            // s window leaves 27 W.
            averagePower_[a] -= AverageWeight(seconds, limits.window.value_or(averages[a].window)) * averagePower_[a];
        }
        std::fill(nodeHeat_.begin(), nodeHeat_.end(), 0.0);
        return nodeHeat_;
    }
    std::vector<double>& statics = statics_;
    std::vector<double>& dynamics = dynamics_;
    std::vector<double>& work = works_;  // W of the demand the controls let run, before the limit
    std::fill(statics.begin(), statics.end(), 0.0);
    std::fill(dynamics.begin(), dynamics.end(), 0.0);
    std::fill(work.begin(), work.end(), 0.0);
    // Participant by participant, so that one power limit caps all its domains together.
    for (size_t participant : heatParticipants_) {
        const std::optional<size_t> average = averageOf(participant);
        std::optional<double> limit;
        AveragedLimits limits;
        double staticSum = 0;
        double dynamicSum = 0;
        // One update covers the limits and all the domains of the participant, so that the states
        // and limits used together belong to the same moment.
        drivers_[participant]->update([&](ParticipantDescription& p) {
            if (average) {
                limits = LimitsOf(p);
            } else {
                limit = PowerLimit(p);
            }
            for (size_t i = 0; i < heat.size(); ++i) {
                if (heat[i].domain.participant != participant) {
                    continue;
                }
                const HeatBinding& binding = heat[i];
                const DomainDescription& d = p.domains[binding.domain.domain];
                const Workload* workload = workloadOf(binding.domain);
                const WorkloadLevel level = workload != nullptr ? workload->at(nowMs) : WorkloadLevel{};
                statics[i] = binding.staticPower;
                if (binding.staticDoubling) {
                    // How far the node is above the reference, or above ambient when no reference
                    // is given. With 2 W of static power and a doubling of 20 K, a node 40 K above
                    // gives 8 W, and one 20 K below gives 1 W.
                    const double above = network_.temperature(binding.node) -
                                         binding.staticReference.value_or(description_.ambient);
                    statics[i] = binding.staticPower * powerOfTwo(above / *binding.staticDoubling);
                }
                const double frequency = PerformanceRatio(d);
                // Heat follows the scaling the binding chose, while the work done follows
                // frequency alone. A lower state at a lower voltage can thus shed more heat than
                // it loses work.
                const double performance =
                    binding.dynamic == DynamicScaling::Frequency ? frequency : FrequencyVoltageRatio(d, binding);
                double processors = 1;
                if (binding.processors == ProcessorScaling::Online) {
                    processors = LogicalProcessorRatio(d);
                } else {
                    const double utilization =
                        level.utilization ? *level.utilization : d.utilization ? static_cast<double>(*d.utilization) : 100.0;
                    processors = BusyProcessorRatio(d, utilization);
                }
                dynamics[i] = level.demand * binding.share * performance * processors;
                work[i] = level.demand * binding.share * frequency * processors;
                // Counted before any control or limit reduces it, with the same product as in the
                // powered-down case, so that workAsked measures demand alone.
                totals_.workAsked += level.demand * binding.share * seconds;
                staticSum += statics[i];
                dynamicSum += dynamics[i];
            }
        });
        double weight = 1;
        if (average) {
            // Power limit 0 spends what the running average has below it; every other limit caps
            // the step's power.
            weight = AverageWeight(seconds, limits.window.value_or(averages[*average].window));
            limit = limits.shortTerm;
            if (limits.sustained) {
                const double before = averagePower_[*average];
                // The power that brings the average exactly to the limit at the end of the step.
                // With a limit of 15 W, an average of 10 W and a weight of 0.1, 60 W is allowed,
                // and 10 + 0.1 x 50 is 15. From an average of 20 W the formula gives -30 W, so the
                // limit itself serves as the floor.
                const double allowed = std::max(*limits.sustained, before + (*limits.sustained - before) / weight);
                limit = limit ? std::min(*limit, allowed) : allowed;
            }
        }
        // Over the limit, the dynamic part gives way (the static part cannot).
        if (limit && staticSum + dynamicSum > *limit && dynamicSum > 0) {
            // With a limit of 15 W, 5 W static and 20 W dynamic, the scale is 0.5. When the static
            // part alone exceeds the limit, the scale is 0 and the total stays above the limit.
            const double scale = std::max(0.0, *limit - staticSum) / dynamicSum;
            dynamicSum = 0;
            for (size_t i = 0; i < heat.size(); ++i) {
                if (heat[i].domain.participant == participant) {
                    dynamics[i] *= scale;
                    // Work shrinks by the same factor as the dynamic heat, so that the delivered
                    // total reflects the limit too.
                    work[i] *= scale;
                    // The sum is taken again after scaling because the running average below must
                    // see the power really spent.
                    dynamicSum += dynamics[i];
                }
            }
        }
        if (average) {
            averagePower_[*average] += weight * (staticSum + dynamicSum - averagePower_[*average]);
        }
    }
    std::vector<double>& nodes = nodeHeat_;
    std::fill(nodes.begin(), nodes.end(), 0.0);
    for (size_t i = 0; i < heat.size(); ++i) {
        domainPower_[i] = statics[i] + dynamics[i];
        // Several bindings may heat one node, so their powers add up. domainPower_ keeps the power
        // of each binding for sample.
        nodes[heat[i].node] += domainPower_[i];
        totals_.energy += domainPower_[i] * seconds;
        totals_.workDelivered += work[i] * seconds;
    }
    return nodes;
}

// Gives what the fans add to each node's own conductance to ambient, in W/K. An entry is negative
// where a fan cools worse than the node's own path. The result refers to fanExtra_ and is
// overwritten by the next call.
const std::vector<double>& ThermalPlant::fanConductances() {
    std::vector<double>& extra = fanExtra_;
    std::fill(extra.begin(), extra.end(), 0.0);
    if (stopped_) {
        return extra;  // the fans stand still
    }
    for (const FanBinding& fan : description_.fans) {
        const double speed = drivers_[fan.domain.participant]->read([&](const ParticipantDescription& p, uint64_t) {
            const DomainDescription& d = p.domains[fan.domain.domain];
            const uint32_t value = d.activeStatus ? (*d.activeStatus)[0] : 0;
            return FanSpeed(d.fineGrained, value, fan.levelSpeeds, d.activeSet ? d.activeSet->size() : 0);
        });
        const double own = network_.ambientConductance(fan.node);
        // Speed scales the change linearly. From an own path of 0.5 W/K toward 4 W/K at full
        // speed, 60 percent adds 2.1 W/K. The changes of several fans on a node add up, as
        // ModelProblem assumes.
        extra[fan.node] += speed / 100 * (1 / fan.resistanceAtFull - own);
    }
    return extra;
}

// Advances the plant to endMs and returns the participants with a threshold crossed, each once and
// in ascending order.
std::vector<size_t> ThermalPlant::step(uint64_t endMs) {
    const uint64_t stepMs = description_.stepMilliseconds;
    // Keeps the start from wrapping below 0: with a 100 ms step, an end of 40 ms makes a shorter
    // step of 0.04 s from time 0.
    const uint64_t startMs = endMs >= stepMs ? endMs - stepMs : 0;
    const double seconds = static_cast<double>(endMs - startMs) / 1000;
    const std::vector<double>& heat = heatPowers(startMs, seconds);
    const std::vector<double>& fans = fanConductances();
    network_.step(seconds, heat, fans);
    std::vector<size_t> crossed;
    publish(endMs, &crossed);
    return crossed;
}

// Writes the readings and the workloads' utilization into the domains. With a null crossed the
// values are written all the same, but no crossing is collected.
void ThermalPlant::publish(uint64_t nowMs, std::vector<size_t>* crossed) {
    // Sensors of one participant that follow each other in the description are published under
    // one hold of its driver's lock; each still reads, and checks its thresholds, in order.
    const auto& sensors = description_.sensors;
    for (size_t first = 0; first < sensors.size();) {
        const size_t participant = sensors[first].domain.participant;
        size_t end = first + 1;
        // Only neighbours are grouped: participants 0, 0, 1, 0 make three runs. A participant can
        // therefore come up more than once, which is why it is searched for before being added to
        // crossed.
        while (end < sensors.size() && sensors[end].domain.participant == participant) {
            ++end;
        }
        const bool crossing = drivers_[participant]->update([&](ParticipantDescription& p) {
            bool crossedHere = false;
            for (size_t index = first; index < end; ++index) {
                const uint32_t now = TenthsKelvin(reading(index));
                DomainDescription& d = p.domains[sensors[index].domain.domain];
                // Without an earlier temperature there is nothing to cross from, so a first
                // reading reports no crossing.
                if (d.temperature && d.thresholds) {
                    const uint32_t before = *d.temperature;
                    for (const ThresholdEntry& threshold : *d.thresholds) {
                        if (threshold.temperature == kNone) {
                            continue;
                        }
                        if (threshold.kind == kThresholdUpper) {
                            // An upper threshold is crossed on reaching it, a lower one only on
                            // falling below it. At 3500, going from 3499 to 3500 crosses the upper
                            // one and staying at 3500 does not; going from 3500 to 3499 crosses
                            // the lower one.
                            crossedHere |= before < threshold.temperature && now >= threshold.temperature;
                        } else if (threshold.kind == kThresholdLower) {
                            crossedHere |= before >= threshold.temperature && now < threshold.temperature;
                        }
                    }
                }
                // Stored only after the thresholds are compared, since the old value is the
                // starting point of the crossing.
                d.temperature = now;
            }
            return crossedHere;
        });
        if (crossing && crossed != nullptr && std::find(crossed->begin(), crossed->end(), participant) == crossed->end()) {
            crossed->push_back(participant);
        }
        first = end;
    }
    // The workloads' utilization, likewise under one hold per run of workloads of one participant.
    for (size_t first = 0; first < workloads_.size();) {
        const size_t participant = workloads_[first].first.participant;
        size_t end = first + 1;
        while (end < workloads_.size() && workloads_[end].first.participant == participant) {
            ++end;
        }
        utilizations_.resize(workloads_.size());
        bool any = false;
        for (size_t w = first; w < end; ++w) {
            // The workloads are evaluated before the driver is entered, and a run in which none
            // gives a utilization skips the update altogether.
            utilizations_[w] = workloads_[w].second.at(nowMs).utilization;
            any |= utilizations_[w].has_value();
        }
        if (any) {
            drivers_[participant]->update([&](ParticipantDescription& p) {
                for (size_t w = first; w < end; ++w) {
                    std::optional<double> utilization = utilizations_[w];
                    if (!utilization) {
                        continue;
                    }
                    if (stopped_) {
                        utilization = 0.0;  // nothing runs on a platform that is powered down
                    }
                    DomainDescription& d = p.domains[workloads_[w].first.domain];
                    // A domain that neither has the capability nor already carries a utilization
                    // does not gain one here.
                    if ((d.capabilities & CapabilityUtilization) != 0 || d.utilization) {
                        d.utilization = std::min<uint32_t>(Rounded(*utilization), 100);
                    }
                }
                return 0;
            });
        }
        first = end;
    }
    if (crossed != nullptr) {
        std::sort(crossed->begin(), crossed->end());
    }
}

PlantSample ThermalPlant::sample() const {
    // The local variable hides the method's name, hence the call through this.
    PlantSample sample;
    this->sample(sample);
    return sample;
}

// Refills a sample in place so that repeated sampling can reuse its storage. Temperatures come
// from the stored values, not from reading, so sampling draws no noise. Domains appear by
// participant and then by index.
void ThermalPlant::sample(PlantSample& sample) const {
    sample.nodes.clear();
    for (double t : network_.temperatures()) {
        sample.nodes.push_back(TenthsKelvin(t));
    }
    size_t count = 0;  // domains written
    for (size_t participant = 0; participant < drivers_.size(); ++participant) {
        drivers_[participant]->update([&](ParticipantDescription& p) {
            for (uint32_t index = 0; index < p.domains.size(); ++index) {
                const DomainDescription& d = p.domains[index];
                // Entries left from an earlier sample are reused first, and a new one is added
                // only when they run out.
                if (count == sample.domains.size()) {
                    sample.domains.emplace_back();
                }
                DomainSample& s = sample.domains[count++];
                // Every datum absent again, the power limits' room kept.
                std::vector<std::pair<uint32_t, uint32_t>> limits = std::move(s.powerLimits);
                limits.clear();
                s = DomainSample{};
                s.powerLimits = std::move(limits);
                s.domain = DomainRef{participant, index};
                s.temperature = d.temperature;
                for (const SensorBinding& sensor : description_.sensors) {
                    // The node's own temperature is given only where the sensor may show something
                    // else.
                    if (sensor.domain == s.domain && sensor.differs()) {
                        s.nodeTemperature = TenthsKelvin(network_.temperature(sensor.node));
                    }
                }
                if (d.powerStatus) {
                    for (const PowerLimitEntry& entry : *d.powerStatus) {
                        s.powerLimits.emplace_back(entry.limitIndex, entry.limit);
                    }
                }
                double power = 0;
                // Tells a bound domain that dissipates 0 W, which is reported as 0, from one
                // without a heat binding, whose power stays absent.
                bool heats = false;
                for (size_t i = 0; i < description_.heat.size(); ++i) {
                    if (description_.heat[i].domain == s.domain) {
                        power += domainPower_[i];
                        heats = true;
                    }
                }
                if (heats) {
                    // Reported in whole mW: 12.5 W becomes 12500.
                    s.power = Rounded(power * 1000);
                }
                if (d.perfSet && d.perfStatus) {
                    for (uint32_t k = 0; k < d.perfSet->size(); ++k) {
                        // Stops at the first match, the same state that PerformanceRatio and
                        // FrequencyVoltageRatio take as current.
                        if ((*d.perfSet)[k].value == *d.perfStatus) {
                            s.performanceIndex = k;
                            s.frequency = (*d.perfSet)[k].mhz;
                            break;
                        }
                    }
                }
                if (d.coreStatus) {
                    s.logicalProcessors = (*d.coreStatus)[0];
                }
                s.utilization = d.utilization;
                if (HasActiveControl(d) && d.activeStatus) {
                    const uint32_t value = (*d.activeStatus)[0];
                    // Stands in for a domain without a fan binding, for which FanSpeed then spaces
                    // the levels evenly.
                    static const std::vector<double> kNoLevels;
                    const std::vector<double>* levels = &kNoLevels;
                    for (const FanBinding& fan : description_.fans) {
                        if (fan.domain == s.domain) {
                            // With several fans on one domain, the list of the last one is used.
                            levels = &fan.levelSpeeds;
                        }
                    }
                    if (!d.fineGrained) {
                        s.fanLevel = value;
                    }
                    // While the plant is stopped the speed is 0, although the level above still
                    // shows what the domain asks for.
                    s.fanSpeed = stopped_ ? 0
                                          : Rounded(FanSpeed(d.fineGrained, value, *levels,
                                                             d.activeSet ? d.activeSet->size() : 0));
                }
            }
        });
    }
    // Drops the entries left over when an earlier sample held more domains than this one.
    sample.domains.resize(count);
}

}  // namespace sim
