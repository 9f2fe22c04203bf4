#include "tools/runner/sample_line.h"

namespace plyra::tools {

namespace {

void Put(TraceFields& fields, const char* key, const std::optional<uint32_t>& value) {
    if (value) {
        fields.key(key).value(*value);
    }
}

bool HasData(const sim::DomainSample& d) {
    return d.temperature || d.nodeTemperature || !d.powerLimits.empty() || d.power || d.performanceIndex ||
           d.frequency || d.logicalProcessors || d.utilization || d.fanLevel || d.fanSpeed;
}

}  // namespace

void WriteSampleFields(TraceFields& fields, const sim::PlantSample& sample, const Scenario& scenario) {
    fields.key("nodes").beginObject();
    const auto& nodeDescriptions = scenario.thermal->plant.nodes;
    for (size_t i = 0; i < sample.nodes.size() && i < nodeDescriptions.size(); ++i) {
        fields.key(nodeDescriptions[i].id).value(sample.nodes[i]);
    }
    fields.endObject().key("domains").beginArray();
    for (const sim::DomainSample& d : sample.domains) {
        if (!HasData(d)) {
            continue;
        }
        fields.beginObject()
            .key("participant")
            .value(scenario.participants[d.domain.participant].id)
            .key("domain")
            .value(d.domain.domain);
        Put(fields, "temperature", d.temperature);
        Put(fields, "node_temperature", d.nodeTemperature);
        if (!d.powerLimits.empty()) {
            fields.key("power_limits").beginArray();
            for (const auto& [index, limit] : d.powerLimits) {
                fields.beginArray().value(index).value(limit).endArray();
            }
            fields.endArray();
        }
        Put(fields, "power", d.power);
        Put(fields, "performance_index", d.performanceIndex);
        Put(fields, "mhz", d.frequency);
        Put(fields, "logical_processors", d.logicalProcessors);
        Put(fields, "utilization", d.utilization);
        Put(fields, "fan_level", d.fanLevel);
        Put(fields, "fan_speed", d.fanSpeed);
        fields.endObject();
    }
    fields.endArray();
}

}  // namespace plyra::tools
