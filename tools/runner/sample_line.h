// The fields of a "sample" trace line: every node's temperature by its id, then every domain of
// every participant with the data it has (temperature and, for a sensor that can read other than
// its node, the node's temperature; power limits in force, power dissipated,
// performance index and frequency, logical processors online, utilization, fan level and speed).
//
// Written straight as text (a sample is all integers and names), the bytes a JSON document of the
// same members would dump to: {"nodes":{"die":3120,...},"domains":[{"participant":"cpu",
// "domain":0,"temperature":3120},...]}. A domain with no datum is left out. Node ids are unique
// (the loader refuses a repeated one).
#pragma once

#include "sim/thermal_plant.h"
#include "tools/runner/trace_fields.h"
#include "tools/scenario/scenario.h"

namespace plyra::tools {

void WriteSampleFields(TraceFields& fields, const sim::PlantSample& sample, const Scenario& scenario);

}  // namespace plyra::tools
