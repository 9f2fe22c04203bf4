// The closed loop between the manager and the thermal network: the plant reads the controls the
// manager has set on the simulated participant drivers (power limits, performance states,
// logical processors online, fan speeds), turns them and the workloads into heat, integrates
// the network, and writes the resulting temperatures and utilizations back into the drivers.
// A domain temperature that crosses a threshold the manager armed makes the plant name the
// participant, so that its driver reports TempThresholdCrossed, as hardware does.
//
// The plant runs on the caller's thread between settled states of the Machine; it touches a
// driver only through ParticipantDriver::update, under the driver's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/noise.h"
#include "sim/participant_driver.h"
#include "sim/thermal_network.h"
#include "sim/workload.h"

namespace sim {

// A domain of a participant: positions in the plant's driver list and in the participant's domains.
struct DomainRef {
    size_t participant = 0;
    uint32_t domain = 0;
    bool operator==(const DomainRef&) const = default;
};

// The domain's temperature is what the sensor reads of the node (rounded to tenths of a kelvin):
// the node's temperature, or, with a time constant, a first-order lag against it (starting at the
// node's starting temperature); plus the offset, plus Gaussian noise of standard deviation `noise`
// drawn anew at every reading (a reading below 0 K reads 0). All zero: the node's temperature.
struct SensorBinding {
    DomainRef domain;
    size_t node = 0;
    double timeConstant = 0;  // s, at least 0
    double offset = 0;        // K
    double noise = 0;         // K, at least 0
    // Whether what the sensor reads can differ from its node's temperature.
    bool differs() const { return timeConstant != 0 || offset != 0 || noise != 0; }
};

// How a domain's dynamic power follows its performance state: in proportion to the frequency, or
// to the frequency times the voltage squared (each state's voltage from `voltages`, else from
// DefaultVoltage).
enum class DynamicScaling { Frequency, FrequencyVoltage };
// How a domain's dynamic power follows its logical processors online: in proportion to them, or
// cut only when the work needs more processors than are online (its utilization times the
// maximum count).
enum class ProcessorScaling { Online, Busy };

// The domain's power (its workload's demand scaled by the domain's performance state and
// logical processors online, within its participant's power limit) heats the node; `share` of
// it goes to this node (a domain may heat several nodes). `staticPower` is dissipated whatever
// the controls (leakage), and counts against the power limit too; with `staticDoubling` it
// doubles every that many kelvin above `staticReference` (halves below), evaluated at the node's
// temperature at the start of each model step.
struct HeatBinding {
    DomainRef domain;
    size_t node = 0;
    double share = 1;
    double staticPower = 0;                  // W at staticReference
    std::optional<double> staticDoubling = std::nullopt;   // K, above 0; none: the static power is constant
    std::optional<double> staticReference = std::nullopt;  // K; none: the ambient temperature
    DynamicScaling dynamic = DynamicScaling::Frequency;
    // V of the performance control set's states, by position; none (or past the list): the
    // default curve. Only with DynamicScaling::FrequencyVoltage.
    std::vector<std::optional<double>> voltages = {};
    ProcessorScaling processors = ProcessorScaling::Online;
};

// A participant whose power limit 0 holds the running average of its power (every heat binding
// of its domains, static and dynamic) rather than each step's power: the average is exponential,
// with the limit's time window as its time constant (the time window of the power control status
// entry, in seconds; `window` where that is 0 or all ones), moving by step / window of the way
// toward each step's power (all of it for a window of at most one step), from 0 W at the start.
// A step's power may be as high as brings the average to power limit 0, and never needs to be
// below power limit 0 itself; every other limit (the short-term limit 1) caps each step's power.
struct PowerAverage {
    size_t participant = 0;
    double window = 28;  // s, above 0
};

// The fan domain's speed lowers the node's resistance to ambient: the conductance moves linearly
// from the node's own (at 0 %) to 1 / resistanceAtFull (at 100 %). A fine-grained fan's control
// value is its speed in percent; a fan run by levels gets the speed of its level from
// levelSpeeds (percent per level; empty: level 0 is 100 % and the last level of its active
// control set 0 %, evenly between).
struct FanBinding {
    DomainRef domain;
    size_t node = 0;
    double resistanceAtFull = 0;  // K/W, above 0
    std::vector<double> levelSpeeds;
};

struct PlantDescription {
    double ambient = 298.2;  // K
    uint64_t stepMilliseconds = 100;
    std::vector<ThermalNodeSpec> nodes;
    std::vector<ThermalLinkSpec> links;
    std::vector<SensorBinding> sensors;
    std::vector<HeatBinding> heat;
    std::vector<FanBinding> fans;
    std::vector<PowerAverage> averages;
    uint64_t seed = 0;  // of the sensors' noise: sensor i draws from NoiseGenerator(seed ^ Mix64(i + 1))
    // How the network is stepped: Euler's sub-steps, or the exact step with the heat and the fans
    // held over each model step (the static power is evaluated at the step's start either way).
    ThermalIntegrator integrator = ThermalIntegrator::Euler;
};

// The default voltage curve of a performance state without one of its own: 0.55 V plus 0.15 V per
// GHz of its frequency (a processor's states from 0.67 V at 800 MHz to 0.91 V at 2.4 GHz).
double DefaultVoltage(uint32_t mhz);

// What a sample holds for one domain; a datum the domain does not have is absent.
struct DomainSample {
    DomainRef domain;
    std::optional<uint32_t> temperature;                       // tenths of a kelvin
    std::optional<uint32_t> nodeTemperature;                   // of the node a sensor that can differ reads
    std::vector<std::pair<uint32_t, uint32_t>> powerLimits;     // [limit index, limit mW] in force
    std::optional<uint32_t> power;                             // mW the domain dissipates (heat sources)
    std::optional<uint32_t> performanceIndex;                  // index of the state in force in the set
    std::optional<uint32_t> frequency;                         // MHz of that state
    std::optional<uint32_t> logicalProcessors;                 // online
    std::optional<uint32_t> utilization;                       // percent
    std::optional<uint32_t> fanLevel;                          // control value of a fan run by levels
    std::optional<uint32_t> fanSpeed;                          // percent
};

struct PlantSample {
    std::vector<uint32_t> nodes;  // tenths of a kelvin, by node position
    std::vector<DomainSample> domains;
};

// What the heat bindings drew and did over every model step so far, in joules. Work is measured by
// the demand it stands for (W at full performance, times seconds): asked is every workload's
// demand on its domain's share, delivered the part of it that ran, scaled as the domain's
// frequency, its logical processors and its participant's power limit let it (with f x V^2
// scaling too, work follows the frequency alone). While the platform is powered down the work
// is still asked and none is delivered.
struct PlantTotals {
    double energy = 0;         // J: static and dynamic power of every heat binding
    double workAsked = 0;      // J
    double workDelivered = 0;  // J
};

// Tenths of a kelvin from kelvin, rounded to the nearest.
uint32_t TenthsKelvin(double kelvin);

class ThermalPlant {
public:
    // What is wrong with the description for these drivers (bindings that name a missing
    // participant, domain or node, a fan without active control, shares outside 0 to 1, a domain
    // read from two nodes ...) or what ModelProblem finds, or an empty text.
    static std::string Check(const PlantDescription& description, const std::vector<ParticipantDriver*>& drivers);

    // What keeps the model from integrating the description's network in its step, or an empty
    // text; *node (when given) is then the position of the node it names. For every node, with
    // its fans at any speed: its conductance to ambient stays at least 0 (each fan moves it from
    // the node's own toward 1 / resistanceAtFull, and fans that cool worse than the node's own
    // path add up), and its time constant (its heat capacity over every conductance leaving it,
    // each fan that cools better than the node's own path at full speed) is one the description's
    // integrator steps (ThermalNetwork::Integrable): Euler in at most ThermalNetwork::kMaxSubsteps
    // sub-steps of the model step, Exact within ThermalNetwork::kMaxExactStepsPerTimeConstant.
    // The description's network must pass ThermalNetwork::Check.
    static std::string ModelProblem(const PlantDescription& description, size_t* node = nullptr);
    // What keeps the model from integrating the sensor's lag in steps of `stepMilliseconds`, or an
    // empty text: its time constant is one the integrator steps (ThermalNetwork::Integrable).
    static std::string SensorProblem(const SensorBinding& sensor, uint64_t stepMilliseconds,
                                     ThermalIntegrator integrator = ThermalIntegrator::Euler);

    // The description must pass Check; the drivers outlive the plant. The bound domains' temperatures
    // are set from the nodes' starting temperatures at once.
    ThermalPlant(PlantDescription description, std::vector<ParticipantDriver*> drivers);

    // The workload of a domain from now on (replacing the one before).
    void setWorkload(const DomainRef& domain, Workload workload);

    // One step of the model ending at endMs (virtual milliseconds since boot): the controls in
    // force now and the workloads at the step's start give the heat; the network is integrated
    // over the step; the bound domains then read the new temperatures and the workloads'
    // utilization at endMs. Returns the participants, in index order, one of whose domains
    // crossed an armed threshold (the temperature rose to or above its upper threshold, or fell
    // below its lower one, from the side it was on before the step).
    std::vector<size_t> step(uint64_t endMs);

    uint64_t stepMilliseconds() const { return description_.stepMilliseconds; }
    const ThermalNetwork& network() const { return network_; }
    const PlantDescription& description() const { return description_; }

    const PlantTotals& totals() const { return totals_; }

    // Every node's temperature and every domain's data as the drivers hold them now.
    PlantSample sample() const;
    // The same, written over `sample` (its lists' room kept, so that sampling every few steps
    // allocates nothing once the first sample is taken).
    void sample(PlantSample& sample) const;

    // The platform powered down (asleep or off) and up again, as the critical service does it
    // after a hibernate or shutdown event. While stopped, every domain that heats a node draws no
    // power (its workload's demand and its static power alike), every fan stands still and every
    // domain a workload gives a utilization reports 0 %; a node's fixed power stays (it stands for
    // heat the platform's own power state does not remove, such as a charger fed by its adapter).
    // The workloads keep their times: after resume a domain runs the segment its workload is at
    // then. The participants' controls are left as the manager set them.
    void stop() { stopped_ = true; }
    void resume() { stopped_ = false; }
    bool stopped() const { return stopped_; }

private:
    // The heat each node takes from the heat bindings (each binding's power, kept for samples, with
    // the controls in force and the demand at nowMs); valid until the next call.
    const std::vector<double>& heatPowers(uint64_t nowMs, double seconds);
    // PowerOfTwo(x), computed again only when x is not the last one asked (the domains of one
    // participant heating one node ask the same).
    double powerOfTwo(double x);
    // What sensor i reads now, in K.
    double reading(size_t sensor);
    const std::vector<double>& fanConductances();
    void publish(uint64_t nowMs, std::vector<size_t>* crossed);
    const Workload* workloadOf(const DomainRef& domain) const;

    PlantDescription description_;
    std::vector<ParticipantDriver*> drivers_;
    ThermalNetwork network_;
    std::vector<std::pair<DomainRef, Workload>> workloads_;
    std::vector<double> domainPower_;  // W per heat binding, last step (for samples)
    std::vector<size_t> sensorProbe_;  // per sensor, its probe in the network; kNoProbe without a lag
    std::vector<NoiseGenerator> noise_;  // per sensor
    std::vector<double> averagePower_;   // W per entry of description_.averages
    bool stopped_ = false;
    PlantTotals totals_;
    // Computed once: the participants of the heat bindings in index order, and per participant
    // its first entry in description_.averages (SIZE_MAX: none).
    std::vector<size_t> heatParticipants_;
    std::vector<size_t> averageOf_;
    // Scratch of a step, kept so that a step allocates nothing.
    std::vector<double> statics_;
    std::vector<double> dynamics_;
    std::vector<double> works_;
    std::vector<double> nodeHeat_;
    std::vector<double> fanExtra_;
    std::vector<std::optional<double>> utilizations_;  // per workload
    uint64_t powerArgument_ = ~uint64_t{0};  // the bits of the last argument of powerOfTwo (a NaN)
    double powerValue_ = 1;
};

// A fan's speed in percent from the control value in force: fine-grained, the value itself
// (at most 100); by levels, levelSpeeds[value] or the even spread over `levels` entries.
double FanSpeed(bool fineGrained, uint32_t value, const std::vector<double>& levelSpeeds, size_t levels);

}  // namespace sim
