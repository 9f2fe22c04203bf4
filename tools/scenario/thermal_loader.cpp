// The `thermal` section and the `workload` and `run` steps: every key checked, every name
// resolved, and the plant's own check run against the participants as described.
#include <cmath>
#include <cstdio>
#include <map>

#include "tools/scenario/scenario.h"
#include "tools/scenario/thermal.h"

namespace plyra::tools {

namespace {

// A JSON number, integer or not (heat capacities, resistances and shares have fractions).
double Number(const Node& node) {
    // An infinite or NaN float passes the type test but not the finite test, then falls through to
    // the failure at the end.
    const Json& json = node.json();
    if (json.is_number_integer() || json.is_number_float()) {
        const double value = json.get<double>();
        if (std::isfinite(value)) {
            return value;
        }
    }
    // Text goes through u32(), the same reader Unsigned uses, so a string can only stand for a
    // whole 32-bit number here; fractions need a JSON number.
    if (json.is_string()) {
        return static_cast<double>(node.u32());
    }
    // Nothing is returned after this line: the function relies on fail() throwing, as do the other
    // readers that end in a refusal.
    node.fail("expected a number");
}

// The model's numbers stay within ranges where every sum, product and quotient of a step is a
// finite number: capacities above 0 and at most kMaxCapacity, resistances from kMinResistance to
// kMaxResistance, powers, temperatures and the step whole numbers of 32 bits that are not
// negative (a negative number is no 32-bit "no value" here).
constexpr double kMaxCapacity = 1e9;     // J/K
// Kept well above zero because a resistance is divided by: a temperature difference over 1e-9 K/W
// is still a finite power.
constexpr double kMinResistance = 1e-9;  // K/W
constexpr double kMaxResistance = 1e9;   // K/W
constexpr double kMaxMilliwatts = 4294967295.0;

// For messages only: %g keeps six significant digits, so 1e9 reads "1e+09" and 4294967295 reads
// "4.29497e+09". The longest such text fits the buffer easily.
std::string Text(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

// A heat capacity, above 0 and at most kMaxCapacity.
double Capacity(const Node& node) {
    const double value = Number(node);
    // The range is written as a negated "inside" test, so a NaN, for which every comparison is
    // false, would be refused too. The same form is used in the range checks below.
    if (!(value > 0 && value <= kMaxCapacity)) {
        node.fail("a heat capacity above 0 and at most " + Text(kMaxCapacity) + " J/K, found " + Text(value));
    }
    return value;
}

// A thermal resistance, from kMinResistance to kMaxResistance.
double Resistance(const Node& node) {
    const double value = Number(node);
    if (!(value >= kMinResistance && value <= kMaxResistance)) {
        node.fail("a resistance from " + Text(kMinResistance) + " to " + Text(kMaxResistance) + " K/W, found " +
                  Text(value));
    }
    return value;
}

// A whole number of 32 bits, not negative.
uint32_t Unsigned(const Node& node, const char* what) {
    // Catches a negative integer before u32() sees it, so that the message can name the quantity
    // and the range: -5 gives "a power in mW from 0 to 4294967295, found -5". The
    // is_number_unsigned test comes first because a value above the int64_t range would turn
    // negative in the conversion and be reported wrongly.
    if (node.isInteger() && !node.json().is_number_unsigned() && node.json().get<int64_t>() < 0) {
        node.fail(std::string(what) + " from 0 to 4294967295, found " + std::to_string(node.json().get<int64_t>()));
    }
    return node.u32();
}

// Tenths of a kelvin as kelvin.
double Kelvin(const Node& node) {
    const uint32_t tenths = Unsigned(node, "a temperature in tenths of a kelvin");
    // Zero passes Unsigned but is absolute zero, so it is refused separately. The smallest
    // temperature accepted is 1, which is 0.1 K; 2982 becomes 298.2 K.
    if (tenths == 0) {
        node.fail("a temperature above 0 (tenths of a kelvin)");
    }
    return static_cast<double>(tenths) / 10;
}

// Milliwatts as watts.
double Watts(const Node& node) { return static_cast<double>(Unsigned(node, "a power in mW")) / 1000; }

// A number from `least` to `most` (what and its unit say which, for the refusal).
double Between(const Node& node, double least, double most, const std::string& what) {
    // Both ends are included, and the limits are in the file's own unit. Callers convert
    // afterwards: an offset of -25 is checked against -1000 to 1000 and only then divided by 10 to
    // give -2.5 K.
    const double value = Number(node);
    if (!(value >= least && value <= most)) {
        node.fail(what + " from " + Text(least) + " to " + Text(most) + ", found " + Text(value));
    }
    return value;
}

// A temperature difference in tenths of a kelvin (a fraction allowed), as kelvin.
constexpr double kMaxOffsetTenths = 1000;  // 100 K
// 100 K, as for the offset; the caller's lower limit is 0, since a standard deviation has no sign.
constexpr double kMaxNoiseTenths = 1000;
constexpr double kMaxDoublingTenths = 100000;  // 10000 K
// 10 V, compared with the millivolts in the file before they are converted.
constexpr double kMaxMillivolts = 10000;

// One of the names, as its position.
size_t Choice(const Node& node, std::initializer_list<const char*> names) {
    // Callers compare the result with 0 to pick an enumerator, so the order of the names in their
    // list matters: with {"euler", "exact"}, "exact" gives 1.
    const std::string text = node.string();
    size_t position = 0;
    std::string known;
    for (const char* name : names) {
        if (text == name) {
            return position;
        }
        // Collects each name that did not match, so when the loop runs out the refusal can list
        // all of them: "euler", "exact".
        known += std::string(position == 0 ? "" : ", ") + "\"" + name + "\"";
        ++position;
    }
    node.fail("one of " + known + ", found \"" + text + "\"");
}

// The position returned is what the plant's bindings store, so it holds only for this same list in
// this same order. The search stops at the first participant with the id.
size_t ParticipantIndex(const Node& node, const std::vector<ParticipantEntry>& participants) {
    const std::string id = node.string();
    for (size_t i = 0; i < participants.size(); ++i) {
        if (participants[i].id == id) {
            return i;
        }
    }
    node.fail("unknown participant \"" + id + "\"");
}

// {"participant": id, "domain": n} within a larger object; the domain defaults to 0.
sim::DomainRef DomainOf(const Node& node, const std::vector<ParticipantEntry>& participants) {
    sim::DomainRef ref;
    ref.participant = ParticipantIndex(node["participant"], participants);
    const size_t domains = participants[ref.participant].description.domains.size();
    if (auto v = node.get("domain")) {
        ref.domain = v->u32();
        // With two domains, 0 and 1 pass and 2 is refused. Together with the check below for an
        // omitted domain, this guarantees that the returned reference can index the participant's
        // domains, which the fan check later does without testing again.
        if (ref.domain >= domains) {
            v->fail("participant \"" + participants[ref.participant].id + "\" has " + std::to_string(domains) +
                    " domain(s)");
        }
    } else if (domains == 0) {
        node["participant"].fail("participant \"" + participants[ref.participant].id + "\" has no domain");
    }
    return ref;
}

// Maps node ids to their positions in plant.nodes. It is filled while the nodes are read, and
// links, sensors, heat and fans then look their nodes up in it, so the nodes must come first.
class NodeNames {
public:
    size_t add(const Node& id, size_t position) {
        const std::string name = id.string();
        if (name.empty()) {
            id.fail("a node id must not be empty");
        }
        // emplace leaves an existing entry alone and reports false, which is how a repeated id is
        // noticed. Without this, links and bindings could not tell which of the two nodes is
        // meant.
        if (!positions_.emplace(name, position).second) {
            id.fail("node id \"" + name + "\" used twice");
        }
        return position;
    }
    // Returns only for a known id; any other is refused at the place in the scenario that used it,
    // so callers can use the position unchecked.
    size_t find(const Node& id) const {
        auto found = positions_.find(id.string());
        if (found == positions_.end()) {
            id.fail("unknown node \"" + id.string() + "\"");
        }
        return found->second;
    }

private:
    std::map<std::string, size_t> positions_;
};

// Either sign is enough: the capability bit, or an active status described for the domain.
bool HasActiveControl(const sim::DomainDescription& d) {
    return (d.capabilities & CapabilityActiveControl) != 0 || d.activeStatus.has_value();
}

// A value held across a segment, or [from, to] ramped across it, each from 0 to most (what and
// its unit say which, for the refusal), then scaled.
void Range(const Node& node, const char* what, double most, double scale, double& from, double& to) {
    // Checks the number as written, before scaling, so the limit and the message stay in the
    // file's unit. The text in `what` already contains the range.
    const auto value = [what, most](const Node& at) {
        const double number = Number(at);
        if (!(number >= 0 && number <= most)) {
            at.fail(std::string(what) + ", found " + Text(number));
        }
        return number;
    };
    if (node.isArray()) {
        // A ramp is exactly two values, its start and its end: [1000, 3000] with a scale of 0.001
        // gives 1 and 3.
        node.expectArray(2);
        from = value(node[0]) * scale;
        to = value(node[1]) * scale;
    } else {
        // One value sets both ends to the same number, which WorkloadFrom takes to mean that
        // nothing ramps.
        from = to = value(node) * scale;
    }
}

}  // namespace

// Sections are read in the order of their dependencies, whatever their order in the file: step and
// integrator before the sensors that are checked against them, nodes before everything that names
// one, heat before the power averages. Any refusal throws, so a section is returned only when the
// whole of it was accepted.
ThermalSection ThermalFrom(const Node& node, const std::vector<ParticipantEntry>& participants) {
    node.expectObject(
        {"ambient", "step", "integrator", "nodes", "links", "sensors", "heat", "fans", "power_average", "seed"});
    ThermalSection section;
    sim::PlantDescription& plant = section.plant;
    // Used when the scenario gives no "ambient": 298.2 K, about 25 degrees Celsius.
    plant.ambient = 298.2;
    if (auto v = node.get("ambient")) {
        plant.ambient = Kelvin(*v);
    }
    if (auto v = node.get("step")) {
        plant.stepMilliseconds = Unsigned(*v, "a step in ms");
        // A step of zero would never move the model's time on, and RunFrom takes remainders by the
        // model's step.
        if (plant.stepMilliseconds == 0) {
            v->fail("a step of at least 1 ms");
        }
    }
    if (auto v = node.get("seed")) {
        plant.seed = v->u64();
    }
    // Read before the sensors and the nodes: the integrator sets the shortest time constant allowed.
    if (auto v = node.get("integrator")) {
        // Choice has refused every other word, so a position other than 0 can only be "exact".
        plant.integrator = Choice(*v, {"euler", "exact"}) == 0 ? sim::ThermalIntegrator::Euler : sim::ThermalIntegrator::Exact;
    }

    NodeNames names;
    // Kept until the end of the function, where a problem found in the finished model is reported
    // at the node's own path.
    Node nodes = node["nodes"];
    nodes.expectArray();
    if (nodes.size() == 0) {
        nodes.fail("at least one node");
    }
    for (const Node& n : nodes.elements()) {
        n.expectObject({"id", "capacity", "to_ambient", "temperature", "power"});
        sim::ThermalNodeSpec describedNode;
        describedNode.id = n["id"].string();
        // The size before push_back is the position this node is about to take, so the name and
        // the entry in plant.nodes agree. Nothing between here and the push may skip the node
        // without throwing.
        names.add(n["id"], plant.nodes.size());
        describedNode.capacity = Capacity(n["capacity"]);
        // An explicit null means the same as leaving the key out: the node gets no resistance to
        // ambient from the scenario.
        if (auto v = n.get("to_ambient"); v && !v->isNull()) {
            describedNode.toAmbient = Resistance(*v);
        }
        if (auto v = n.get("temperature")) {
            describedNode.temperature = Kelvin(*v);
        }
        if (auto v = n.get("power")) {
            describedNode.power = Watts(*v);
        }
        plant.nodes.push_back(describedNode);
    }
    if (auto links = node.get("links")) {
        for (const Node& link : links->elements()) {
            link.expectObject({"nodes", "resistance"});
            Node ends = link["nodes"];
            ends.expectArray(2);
            sim::ThermalLinkSpec describedLink;
            describedLink.a = names.find(ends[0]);
            describedLink.b = names.find(ends[1]);
            // Compares positions after the lookup. A link from a node to itself would join no two
            // temperatures and carry no heat.
            if (describedLink.a == describedLink.b) {
                ends.fail("a link joins two different nodes");
            }
            describedLink.resistance = Resistance(link["resistance"]);
            plant.links.push_back(describedLink);
        }
    }
    if (auto sensors = node.get("sensors")) {
        for (const Node& sensor : sensors->elements()) {
            sensor.expectObject({"participant", "domain", "node", "time_constant", "offset", "noise"});
            sim::SensorBinding binding{DomainOf(sensor, participants), names.find(sensor["node"])};
            // A domain has one reading, so it may be bound to one node only. The opposite is
            // allowed: several domains may read the same node.
            for (const sim::SensorBinding& other : plant.sensors) {
                if (other.domain == binding.domain) {
                    sensor.fail("this domain already reads a node");
                }
            }
            if (auto v = sensor.get("time_constant")) {
                binding.timeConstant = static_cast<double>(Unsigned(*v, "a time constant in ms")) / 1000;
                // The limit depends on the model's step and integrator, both settled above, so the
                // plant's own rule is asked instead of being repeated here. The binding must
                // already hold the time constant in seconds: 500 ms is 0.5.
                if (std::string problem = sim::ThermalPlant::SensorProblem(binding, plant.stepMilliseconds, plant.integrator);
                    !problem.empty()) {
                    v->fail(problem + " (0 for none)");
                }
            }
            if (auto v = sensor.get("offset")) {
                binding.offset = Between(*v, -kMaxOffsetTenths, kMaxOffsetTenths, "an offset in tenths of a kelvin") / 10;
            }
            if (auto v = sensor.get("noise")) {
                binding.noise = Between(*v, 0, kMaxNoiseTenths, "a standard deviation in tenths of a kelvin") / 10;
            }
            plant.sensors.push_back(binding);
        }
    }
    if (auto heat = node.get("heat")) {
        // The sum of the shares seen so far for each domain, keyed by participant position and
        // domain number.
        std::map<std::pair<size_t, uint32_t>, double> shares;
        std::map<std::pair<size_t, uint32_t>, size_t> firstOfDomain;  // a domain's first entry
        for (const Node& source : heat->elements()) {
            source.expectObject({"participant", "domain", "node", "share", "static", "static_doubling", "static_at",
                                 "dynamic", "voltages", "processors"});
            sim::HeatBinding binding;
            binding.domain = DomainOf(source, participants);
            binding.node = names.find(source["node"]);
            if (auto v = source.get("share")) {
                binding.share = Number(*v);
                if (!(binding.share > 0 && binding.share <= 1)) {
                    v->fail("a share above 0 and at most 1");
                }
            }
            if (auto v = source.get("static")) {
                binding.staticPower = Watts(*v);
            }
            if (auto v = source.get("static_doubling")) {
                binding.staticDoubling = Between(*v, 1, kMaxDoublingTenths, "a doubling interval in tenths of a kelvin") / 10;
            }
            if (auto v = source.get("static_at")) {
                // "static_doubling" is read just above for this test. The reference temperature
                // only has a meaning where the static power changes with temperature.
                if (!binding.staticDoubling) {
                    v->fail("a reference temperature for the static power needs \"static_doubling\"");
                }
                binding.staticReference = Kelvin(*v);
            }
            if (auto v = source.get("dynamic")) {
                binding.dynamic = Choice(*v, {"frequency", "frequency_voltage"}) == 0 ? sim::DynamicScaling::Frequency
                                                                                     : sim::DynamicScaling::FrequencyVoltage;
            }
            if (auto v = source.get("voltages")) {
                // Like the reference temperature, this depends on a key read just before it:
                // voltages matter only to the scaling that uses them, so with any other they are
                // refused instead of being silently ignored.
                if (binding.dynamic != sim::DynamicScaling::FrequencyVoltage) {
                    v->fail("voltages need \"dynamic\": \"frequency_voltage\"");
                }
                for (const Node& volts : v->elements(256)) {
                    if (volts.isNull()) {
                        // A null still takes a place in the list, so the voltages after it keep
                        // their positions: in [900, null, 1100] the 1.1 V entry stays third.
                        binding.voltages.emplace_back();
                    } else {
                        binding.voltages.emplace_back(Between(volts, 1, kMaxMillivolts, "a voltage in mV") / 1000);
                    }
                }
            }
            if (auto v = source.get("processors")) {
                binding.processors = Choice(*v, {"online", "busy"}) == 0 ? sim::ProcessorScaling::Online
                                                                         : sim::ProcessorScaling::Busy;
            }
            const std::pair<size_t, uint32_t> domainKey{binding.domain.participant, binding.domain.domain};
            // One domain may heat several nodes through several entries, but how its power scales
            // belongs to the domain. Comparing each later entry with the first is enough for all
            // of them to agree.
            if (auto first = firstOfDomain.find(domainKey); first != firstOfDomain.end()) {
                const sim::HeatBinding& other = plant.heat[first->second];
                if (other.dynamic != binding.dynamic || other.voltages != binding.voltages ||
                    other.processors != binding.processors) {
                    source.fail("a domain's heat entries give it the same \"dynamic\", \"voltages\" and \"processors\"");
                }
            }
            // A domain's first entry starts from 0, the value the map creates.
            double& sum = shares[{binding.domain.participant, binding.domain.domain}];
            sum += binding.share;
            // Shares of 0.6 and 0.5 reach 1.1 and are refused. The 1e-9 forgives rounding in
            // decimal fractions that should add up to exactly 1; a sum below 1 is accepted.
            if (sum > 1 + 1e-9) {
                source.fail("the shares of this domain's power add up to more than 1");
            }
            // emplace changes nothing when the domain is already there, so this stays the position
            // of its first entry. A position is stored and not a pointer, because plant.heat may
            // move its elements as it grows.
            firstOfDomain.emplace(domainKey, plant.heat.size());
            plant.heat.push_back(binding);
        }
    }
    if (auto fans = node.get("fans")) {
        for (const Node& fan : fans->elements()) {
            fan.expectObject({"participant", "domain", "node", "resistance_at_full", "levels"});
            sim::FanBinding binding;
            binding.domain = DomainOf(fan, participants);
            // Indexing is sound here because DomainOf has checked both the participant and the
            // domain. A fan needs a domain that can drive it.
            if (!HasActiveControl(participants[binding.domain.participant].description.domains[binding.domain.domain])) {
                fan.fail("the domain has no active control (capability \"active\" or \"active_status\")");
            }
            binding.node = names.find(fan["node"]);
            binding.resistanceAtFull = Resistance(fan["resistance_at_full"]);
            if (auto levels = fan.get("levels")) {
                for (const Node& level : levels->elements()) {
                    // Speeds are kept in percent and in the order listed; 0 is a valid speed.
                    const double speed = Number(level);
                    if (speed < 0 || speed > 100) {
                        level.fail("a speed from 0 to 100 percent");
                    }
                    binding.levelSpeeds.push_back(speed);
                }
            }
            plant.fans.push_back(binding);
        }
    }
    if (auto averages = node.get("power_average")) {
        for (const Node& average : averages->elements()) {
            average.expectObject({"participant", "window"});
            sim::PowerAverage described;
            described.participant = ParticipantIndex(average["participant"], participants);
            // An average belongs to a participant as a whole, not to one of its domains, so each
            // participant may appear once.
            for (const sim::PowerAverage& other : plant.averages) {
                if (other.participant == described.participant) {
                    average["participant"].fail("this participant's power is averaged already");
                }
            }
            // One heat entry from any of the participant's domains is enough. Without one, the
            // model has no power of this participant to average, so this must run after "heat" is
            // read.
            bool heats = false;
            for (const sim::HeatBinding& heat : plant.heat) {
                heats |= heat.domain.participant == described.participant;
            }
            if (!heats) {
                average["participant"].fail("participant \"" + participants[described.participant].id +
                                            "\" heats no node (\"heat\")");
            }
            if (auto v = average.get("window")) {
                const uint32_t window = Unsigned(*v, "a window in ms");
                // A window shorter than a step could not cover even one step's power; a window
                // equal to the step is accepted.
                if (window < plant.stepMilliseconds) {
                    v->fail("a window of at least one model step (" + std::to_string(plant.stepMilliseconds) + " ms)");
                }
                described.window = static_cast<double>(window) / 1000;
            }
            plant.averages.push_back(described);
        }
    }
    // Checks that need the whole network come last, once every node and link is in place, so the
    // problem is reported at the section and not at one key.
    if (std::string problem = sim::ThermalNetwork::Check(plant.ambient, plant.nodes, plant.links); !problem.empty()) {
        node.fail(problem);
    }
    // ModelProblem sets this to the node it objects to. Positions in plant.nodes and in the JSON
    // array are the same, since each element was pushed once and in order, so nodes[at] points the
    // message at the right one.
    size_t at = 0;
    if (std::string problem = sim::ThermalPlant::ModelProblem(plant, &at); !problem.empty()) {
        nodes[at].fail(problem);
    }
    return section;
}

step::Workload WorkloadFrom(const Node& node, const std::vector<ParticipantEntry>& participants) {
    node.expectObject({"participant", "domain", "segments"});
    step::Workload workload;
    workload.domain = DomainOf(node, participants);
    Node segments = node["segments"];
    segments.expectArray();
    if (segments.size() == 0) {
        segments.fail("at least one segment");
    }
    // Taken as a list because the loop must know whether a segment is the last one.
    const std::vector<Node> list = segments.elements();
    for (size_t i = 0; i < list.size(); ++i) {
        const Node& segment = list[i];
        segment.expectObject({"for", "demand", "utilization"});
        sim::WorkloadSegment s;
        if (auto v = segment.get("for")) {
            s.milliseconds = v->u64();
            if (*s.milliseconds == 0) {
                v->fail("a segment of at least 1 ms");
            }
        } else if (i + 1 < list.size()) {
            segment.fail("only the last segment may go on for ever (no \"for\")");
        }
        if (auto v = segment.get("demand")) {
            // Milliwatts become watts: 1500 gives a steady 1.5 W, and [1000, 3000] a ramp from 1 W
            // to 3 W.
            Range(*v, "a demand from 0 to 4294967295 mW", kMaxMilliwatts, 0.001, s.demandFrom, s.demandTo);
        }
        if (auto v = segment.get("utilization")) {
            // Range writes into plain doubles, so locals take the values and the segment's own
            // fields are set only when the key is present.
            double from = 0;
            double to = 0;
            Range(*v, "a utilization from 0 to 100 percent", 100, 1, from, to);
            s.utilizationFrom = from;
            s.utilizationTo = to;
        }
        // Looks at the values, not at how they were written: [50, 50] is no ramp and may go on
        // without an end, while [50, 80] needs a duration to spread the change over.
        const bool ramps = s.demandFrom != s.demandTo || s.utilizationFrom != s.utilizationTo;
        if (ramps && !s.milliseconds) {
            segment.fail("a ramp needs a duration (\"for\")");
        }
        workload.segments.push_back(s);
    }
    return workload;
}

// The model's step must not be 0, as both times are divided by it.
step::Run RunFrom(const Node& node, uint64_t modelStepMilliseconds) {
    node.expectObject({"for", "sample"});
    step::Run run;
    run.milliseconds = node["for"].u64();
    if (auto v = node.get("sample")) {
        run.sampleMilliseconds = v->u64();
    }
    // With a step of 100 ms, 2500 passes and 2550 is refused: the model moves only in whole steps
    // and could not stop halfway through one.
    if (run.milliseconds % modelStepMilliseconds != 0) {
        node["for"].fail("a whole number of model steps (" + std::to_string(modelStepMilliseconds) + " ms)");
    }
    // 0, which asks for no sample lines, leaves no remainder and so passes without a case of its
    // own.
    if (run.sampleMilliseconds % modelStepMilliseconds != 0) {
        node["sample"].fail("a whole number of model steps (" + std::to_string(modelStepMilliseconds) + " ms), or 0");
    }
    return run;
}

}  // namespace plyra::tools
