/*
 * Writes one plant sample as a "nodes" object followed by a "domains" array. The constructor
 * quotes the node and participant ids once, and write copies that text by position, so samples
 * must number nodes and participants in the scenario's order. Writing changes no member, so one
 * writer can serve sample after sample.
 */
#include "tools/runner/sample_line.h"

namespace plyra::tools {

namespace {

// An empty value leaves out the key as well; a value of 0 is present and is written.
void Put(TraceFields& fields, std::string_view quotedKey, const std::optional<uint32_t>& value) {
    if (value) {
        fields.quotedKey(quotedKey).value(*value);
    }
}

// Must name each datum that write puts out: a domain whose only datum was missing here would be
// dropped from the line.
bool HasData(const sim::DomainSample& d) {
    return d.temperature || d.nodeTemperature || !d.powerLimits.empty() || d.power || d.performanceIndex ||
           d.frequency || d.logicalProcessors || d.utilization || d.fanLevel || d.fanSpeed;
}

std::string Quoted(std::string_view name) {
    std::string quoted;
    TraceFields::AppendString(quoted, name);
    return quoted;
}

}  // namespace

SampleLine::SampleLine(const Scenario& scenario) {
    if (scenario.thermal) {
        for (const sim::ThermalNodeSpec& node : scenario.thermal->plant.nodes) {
            nodes_.push_back(Quoted(node.id));
        }
    }
    for (const ParticipantEntry& participant : scenario.participants) {
        participants_.push_back(Quoted(participant.id));
    }
}

void SampleLine::write(const sim::PlantSample& sample, TraceFields& fields) const {
    fields.quotedKey("\"nodes\"").beginObject();
    // Without a thermal part in the scenario nodes_ is empty, and the object comes out as {}
    // whatever the sample holds.
    for (size_t i = 0; i < sample.nodes.size() && i < nodes_.size(); ++i) {
        fields.quotedKey(nodes_[i]).value(sample.nodes[i]);
    }
    fields.endObject().quotedKey("\"domains\"").beginArray();
    for (const sim::DomainSample& d : sample.domains) {
        if (!HasData(d)) {
            continue;
        }
        fields.beginObject()
            .quotedKey("\"participant\"")
            .quotedValue(participants_[d.domain.participant])
            .quotedKey("\"domain\"")
            .value(d.domain.domain);
        Put(fields, "\"temperature\"", d.temperature);
        Put(fields, "\"node_temperature\"", d.nodeTemperature);
        if (!d.powerLimits.empty()) {
            fields.quotedKey("\"power_limits\"").beginArray();
            // Each limit becomes a pair, so 15000 at index 0 gives [[0,15000]].
            for (const auto& [index, limit] : d.powerLimits) {
                fields.beginArray().value(index).value(limit).endArray();
            }
            fields.endArray();
        }
        Put(fields, "\"power\"", d.power);
        Put(fields, "\"performance_index\"", d.performanceIndex);
        Put(fields, "\"mhz\"", d.frequency);
        Put(fields, "\"logical_processors\"", d.logicalProcessors);
        Put(fields, "\"utilization\"", d.utilization);
        Put(fields, "\"fan_level\"", d.fanLevel);
        Put(fields, "\"fan_speed\"", d.fanSpeed);
        fields.endObject();
    }
    fields.endArray();
}

}  // namespace plyra::tools
