#include "tools/runner/sample_line.h"

#include <charconv>
#include <string_view>

#include "tools/runner/trace_fields.h"

namespace plyra::tools {

namespace {

void Number(std::string& out, uint32_t value) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, static_cast<size_t>(end - digits));
}

// ,"key":value when the domain has the datum.
void Put(std::string& out, std::string_view key, const std::optional<uint32_t>& value) {
    if (value) {
        out += key;
        Number(out, *value);
    }
}

bool HasData(const sim::DomainSample& d) {
    return d.temperature || d.nodeTemperature || !d.powerLimits.empty() || d.power || d.performanceIndex ||
           d.frequency || d.logicalProcessors || d.utilization || d.fanLevel || d.fanSpeed;
}

}  // namespace

SampleLine::SampleLine(const Scenario& scenario) {
    if (scenario.thermal) {
        for (const sim::ThermalNodeSpec& node : scenario.thermal->plant.nodes) {
            std::string key;
            TraceFields::AppendString(key, node.id);
            nodeKeys_.push_back(key + ':');
        }
    }
    for (const ParticipantEntry& participant : scenario.participants) {
        std::string key = "{\"participant\":";
        TraceFields::AppendString(key, participant.id);
        participants_.push_back(key + ",\"domain\":");
    }
}

void SampleLine::write(const sim::PlantSample& sample, std::string& out) const {
    out += "\"nodes\":{";
    for (size_t i = 0; i < sample.nodes.size() && i < nodeKeys_.size(); ++i) {
        if (i != 0) {
            out += ',';
        }
        out += nodeKeys_[i];
        Number(out, sample.nodes[i]);
    }
    out += "},\"domains\":[";
    bool first = true;
    for (const sim::DomainSample& d : sample.domains) {
        if (!HasData(d)) {
            continue;
        }
        if (!first) {
            out += ',';
        }
        first = false;
        out += participants_[d.domain.participant];
        Number(out, d.domain.domain);
        Put(out, ",\"temperature\":", d.temperature);
        Put(out, ",\"node_temperature\":", d.nodeTemperature);
        if (!d.powerLimits.empty()) {
            out += ",\"power_limits\":[";
            for (size_t i = 0; i < d.powerLimits.size(); ++i) {
                out += i == 0 ? "[" : ",[";
                Number(out, d.powerLimits[i].first);
                out += ',';
                Number(out, d.powerLimits[i].second);
                out += ']';
            }
            out += ']';
        }
        Put(out, ",\"power\":", d.power);
        Put(out, ",\"performance_index\":", d.performanceIndex);
        Put(out, ",\"mhz\":", d.frequency);
        Put(out, ",\"logical_processors\":", d.logicalProcessors);
        Put(out, ",\"utilization\":", d.utilization);
        Put(out, ",\"fan_level\":", d.fanLevel);
        Put(out, ",\"fan_speed\":", d.fanSpeed);
        out += '}';
    }
    out += ']';
}

}  // namespace plyra::tools
