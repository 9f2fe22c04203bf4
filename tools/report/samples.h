// The samples of a trace as a table: one row per "sample" line, one column per quantity seen in
// any sample (a node's temperature, or a datum of a participant's domain), in the order first
// seen. The CSV, the report's plots and the summaries all read this table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/scenario/node.h"

namespace plyra::tools {

// The quantities of a sample: a node's temperature, and per domain the keys of its entry.
enum class Quantity {
    NodeTemperature,    // tenths of a kelvin
    Temperature,        // tenths of a kelvin
    PowerLimit,         // mW; `index` is the power limit index
    Power,              // mW dissipated
    PerformanceIndex,   // index into the performance control set
    Frequency,          // MHz
    LogicalProcessors,  // online
    Utilization,        // percent
    FanLevel,           // control value of a fan run by levels
    FanSpeed,           // percent
};

struct Column {
    Quantity quantity = Quantity::NodeTemperature;
    std::string participant;  // the node's id for a node temperature
    uint32_t domain = 0;
    uint32_t index = 0;  // the power limit index
    std::vector<std::optional<int64_t>> values;  // one per row; absent where a sample lacks it

    // "cpu[1]" (a domain) or the node's id.
    std::string owner() const;
    // "node die (degC)", "cpu[0] power limit 0 (mW)", ...: the CSV's header names.
    std::string header() const;
};

struct SampleTable {
    std::vector<uint64_t> times;  // ms since boot, one per row
    std::vector<Column> columns;

    // The column of a quantity, or null.
    const Column* find(Quantity quantity, const std::string& participant, uint32_t domain, uint32_t index = 0) const;
};

// Every "sample" line of the trace, in order. Lines of other kinds are skipped; a sample line
// whose fields are not what a sample holds is an error naming its position (std::runtime_error).
SampleTable ReadSamples(const std::vector<Json>& lines);

// The trip points the participants' drivers answered in the trace (GetSpecificInfo calls that
// succeeded): `_PSV`, `_AC0` ... `_AC9` (from the `_AC` request), `_HOT`, `_CRT`, the last
// value each name had; absent values (all ones) are left out.
struct TripPoint {
    std::string name;
    uint32_t value = 0;  // tenths of a kelvin
};
struct ParticipantTrips {
    std::string participant;
    std::vector<TripPoint> trips;  // from the coolest name to the hottest: _PSV, _AC9 ... _AC0, _HOT, _CRT
    std::optional<uint32_t> value(const std::string& name) const;
};
std::vector<ParticipantTrips> ReadTripPoints(const std::vector<Json>& lines);

// "34.5" for 3077 tenths of a kelvin (degrees Celsius, one decimal, signed below zero).
std::string CelsiusText(int64_t tenthsKelvin);

}  // namespace plyra::tools
