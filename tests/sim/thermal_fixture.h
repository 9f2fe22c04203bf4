// Pieces the thermal model's tests build their networks and participants from.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "include/plyra/units.h"
#include "sim/participant_description.h"
#include "sim/thermal_network.h"
#include "sim/workload.h"

namespace sim::testing {

// A node of `capacity` J/K, `toAmbient` K/W to the air (none: only linked to other nodes), heated
// by `power` W of its own.
inline ThermalNodeSpec Node(std::string id, double capacity, std::optional<double> toAmbient, double power = 0) {
    ThermalNodeSpec node;
    node.id = std::move(id);
    node.capacity = capacity;
    node.toAmbient = toAmbient;
    node.power = power;
    return node;
}

// A domain that reports temperatures and takes thresholds, at 25.0 °C.
inline DomainDescription SensorDomain() {
    DomainDescription d;
    d.type = 6;
    d.capabilities = CapabilityTemperature | CapabilityTemperatureThresholds;
    d.temperature = 2982;
    d.thresholds = std::vector<ThresholdEntry>{};
    return d;
}

// A workload that asks `watts` all the time, at `utilization` percent when given.
inline Workload Constant(double watts, std::optional<double> utilization = std::nullopt) {
    WorkloadSegment segment;
    segment.demandFrom = segment.demandTo = watts;
    segment.utilizationFrom = segment.utilizationTo = utilization;
    return Workload(0, {segment});
}

}  // namespace sim::testing
