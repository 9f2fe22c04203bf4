// The fields of a "sample" trace line: every node's temperature by its id, then every domain of
// every participant with the data it has (temperature and, for a sensor that can read other than
// its node, the node's temperature; power limits in force, power dissipated,
// performance index and frequency, logical processors online, utilization, fan level and speed).
//
// Written as trace fields (a sample is all integers and names): "nodes":{"die":3120,...},
// "domains":[{"participant":"cpu","domain":0,"temperature":3120},...]. A domain with no datum is
// left out. The names are escaped once, when the writer is made for a scenario; node ids are
// unique (the loader refuses a repeated one).
#pragma once

#include <string>
#include <vector>

#include "sim/thermal_plant.h"
#include "tools/runner/trace_fields.h"
#include "tools/scenario/scenario.h"

namespace plyra::tools {

class SampleLine {
public:
    explicit SampleLine(const Scenario& scenario);
    // Writes the sample's members.
    void write(const sim::PlantSample& sample, TraceFields& fields) const;

private:
    std::vector<std::string> nodes_;         // "\"die\"", by node position
    std::vector<std::string> participants_;  // "\"cpu\"", by position
};

}  // namespace plyra::tools
