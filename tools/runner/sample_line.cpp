#include "tools/runner/sample_line.h"

namespace plyra::tools {

Json SampleFields(const sim::PlantSample& sample, const Scenario& scenario) {
    Json nodes = Json::object();
    const auto& nodeDescriptions = scenario.thermal->plant.nodes;
    for (size_t i = 0; i < sample.nodes.size() && i < nodeDescriptions.size(); ++i) {
        nodes[nodeDescriptions[i].id] = sample.nodes[i];
    }
    Json domains = Json::array();
    for (const sim::DomainSample& d : sample.domains) {
        Json entry{{"participant", scenario.participants[d.domain.participant].id}, {"domain", d.domain.domain}};
        auto put = [&](const char* key, const std::optional<uint32_t>& value) {
            if (value) {
                entry[key] = *value;
            }
        };
        put("temperature", d.temperature);
        put("node_temperature", d.nodeTemperature);
        if (!d.powerLimits.empty()) {
            Json limits = Json::array();
            for (const auto& [index, limit] : d.powerLimits) {
                limits.push_back(Json::array({index, limit}));
            }
            entry["power_limits"] = limits;
        }
        put("power", d.power);
        put("performance_index", d.performanceIndex);
        put("mhz", d.frequency);
        put("logical_processors", d.logicalProcessors);
        put("utilization", d.utilization);
        put("fan_level", d.fanLevel);
        put("fan_speed", d.fanSpeed);
        if (entry.size() > 2) {
            domains.push_back(std::move(entry));
        }
    }
    return Json{{"nodes", nodes}, {"domains", domains}};
}

}  // namespace plyra::tools
