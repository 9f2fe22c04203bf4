// The fields of a "sample" trace line: every node's temperature by its id, then every domain of
// every participant with the data it has (temperature and, for a sensor that can read other than
// its node, the node's temperature; power limits in force, power dissipated,
// performance index and frequency, logical processors online, utilization, fan level and speed).
#pragma once

#include "sim/thermal_plant.h"
#include "tools/scenario/scenario.h"

namespace plyra::tools {

Json SampleFields(const sim::PlantSample& sample, const Scenario& scenario);

}  // namespace plyra::tools
