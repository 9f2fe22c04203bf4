// The samples of a trace as a table, read one sample line at a time: one row per "sample" line,
// one column per quantity seen in any sample (a node's temperature, or a datum of a participant's
// domain), in the order first seen. The CSV, the report's plots and the summaries all read these
// rows as they come; nothing keeps the whole table.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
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
    uint32_t index = 0;   // the power limit index
    int64_t highest = 0;  // the highest value of any row

    // "cpu[1]" (a domain) or the node's id.
    std::string owner() const;
    // "node die (degC)", "cpu[0] power limit 0 (mW)", ...: the CSV's header names.
    std::string header() const;
};

// One value of a row: its column's position and the value.
struct SampleCell {
    size_t column = 0;
    int64_t value = 0;
};

// Reads the sample lines of a trace in order, adding a column for each quantity seen first.
class SampleReader {
public:
    // The line as a row when it is a "sample" line (false for lines of other kinds): its time, and
    // its cells sorted by column (a quantity given twice in the line counts once, the last value).
    // Throws TraceError naming the key of a sample line whose fields are not what a sample holds,
    // or whose time is before the previous sample's.
    bool read(const Json& line, size_t number, uint64_t& time, std::vector<SampleCell>& cells);

    const std::vector<Column>& columns() const { return columns_; }
    // The position of a column, or none.
    std::optional<size_t> find(Quantity quantity, const std::string& participant, uint32_t domain,
                               uint32_t index = 0) const;
    size_t rows() const { return rows_; }

private:
    size_t column(Quantity quantity, const std::string& owner, uint32_t domain, uint32_t index);

    std::vector<Column> columns_;
    // Columns by their identity, so that a row finds its column in logarithmic time.
    std::map<std::tuple<int, std::string, uint32_t, uint32_t>, size_t> positions_;
    size_t rows_ = 0;
    uint64_t last_ = 0;
};

// The trip points the participants' drivers answered in the trace (GetSpecificInfo calls that
// succeeded): `_PSV`, `_AC0` ... `_AC9` (from the `_AC` request), `_HOT`, `_CRT`, the last
// value each name had; then those of the summary line's `trip_points` that no call answered (a
// `_TRT` source's `_PSV`, which no policy reads). Absent values (0 and all ones) are left out.
struct TripPoint {
    std::string name;
    uint32_t value = 0;  // tenths of a kelvin
};
struct ParticipantTrips {
    std::string participant;
    std::vector<TripPoint> trips;  // from the coolest name to the hottest: _PSV, _AC9 ... _AC0, _HOT, _CRT
    std::optional<uint32_t> value(const std::string& name) const;
};

class TripPointReader {
public:
    // Takes every line of the trace (checked by CheckTraceLine); only GetSpecificInfo calls and the
    // summary line count.
    void read(const Json& line);
    std::vector<ParticipantTrips> trips() const;
    // One trip point known so far, and the participants that have any, in the order first seen.
    std::optional<uint32_t> value(const std::string& participant, const std::string& name) const;
    const std::vector<std::string>& participants() const { return order_; }

private:
    // keep: a value the trace gave before stays (the summary's fill in only what is missing).
    void put(const std::string& participant, const std::string& name, const Json& value, bool keep = false);

    std::vector<std::string> order_;  // participants in the order first seen
    std::map<std::string, std::map<std::string, uint32_t>> values_;
};

// "34.5" for 3077 tenths of a kelvin (degrees Celsius, one decimal, signed below zero).
std::string CelsiusText(int64_t tenthsKelvin);

}  // namespace plyra::tools
