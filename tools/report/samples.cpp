/*
 * Turns the parsed lines of a trace into a table of samples and into lists of trip points.
 * ReadSamples walks the lines once, adding a row per sample and a column whenever a new quantity
 * turns up, and stops with an exception at the first malformed field. ReadTripPoints walks the
 * same kind of input for successful calls, but passes over values it cannot use. Column names and
 * lookups rest on the same identity the reader builds: quantity, participant, domain and index.
 */
#include "tools/report/samples.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <tuple>

#include "include/plyra/units.h"

namespace plyra::tools {

namespace {

// Ties a JSON key to its quantity and its header text. ReadSamples and Column::header both go
// through this table, so a row added here is both read and named.
struct DomainKey {
    const char* key;
    Quantity quantity;
    const char* header;  // after the owner
};

// The keys of a domain's entry in a sample line, in the order the columns take them.
constexpr DomainKey kDomainKeys[] = {
    {"temperature", Quantity::Temperature, "temperature (degC)"},
    {"power", Quantity::Power, "power (mW)"},
    {"performance_index", Quantity::PerformanceIndex, "performance index"},
    {"mhz", Quantity::Frequency, "frequency (MHz)"},
    {"logical_processors", Quantity::LogicalProcessors, "logical processors online"},
    {"utilization", Quantity::Utilization, "utilization (%)"},
    {"fan_level", Quantity::FanLevel, "fan level"},
    {"fan_speed", Quantity::FanSpeed, "fan speed (%)"},
};

[[noreturn]] void Malformed(size_t line, const std::string& what) {
    throw std::runtime_error("trace line " + std::to_string(line + 1) + ": " + what);
}

// Accepts signed and unsigned JSON integers; a number written with a fraction, such as 3.0, is
// refused, as are null and strings.
int64_t Integer(const Json& value, size_t line, const std::string& what) {
    if (!value.is_number_integer()) {
        Malformed(line, what + " is not an integer");
    }
    return value.get<int64_t>();
}

}  // namespace

std::string Column::owner() const {
    if (quantity == Quantity::NodeTemperature) {
        return participant;
    }
    return participant + "[" + std::to_string(domain) + "]";
}

std::string Column::header() const {
    if (quantity == Quantity::NodeTemperature) {
        return "node " + participant + " (degC)";
    }
    if (quantity == Quantity::PowerLimit) {
        return owner() + " power limit " + std::to_string(index) + " (mW)";
    }
    // Node temperatures and power limits are not in the key table, which is why they are answered
    // above.
    for (const DomainKey& key : kDomainKeys) {
        if (key.quantity == quantity) {
            return owner() + " " + key.header;
        }
    }
    return owner();
}

// The domain is ignored for node temperatures and the index for everything but power limits. The
// pointer goes into the columns vector, so adding a column may invalidate it.
const Column* SampleTable::find(Quantity quantity, const std::string& participant, uint32_t domain,
                                uint32_t index) const {
    for (const Column& column : columns) {
        if (column.quantity == quantity && column.participant == participant &&
            (quantity == Quantity::NodeTemperature || column.domain == domain) &&
            (quantity != Quantity::PowerLimit || column.index == index)) {
            return &column;
        }
    }
    return nullptr;
}

SampleTable ReadSamples(const std::vector<Json>& lines) {
    SampleTable table;
    // Columns by their identity, so that a row finds its column in logarithmic time.
    std::map<std::tuple<int, std::string, uint32_t, uint32_t>, size_t> positions;
    // Gives the current row's cell of a column, creating the column on first use. The map holds
    // positions rather than pointers because the vector may move its columns as it grows; for the
    // same reason the returned reference must be used before the next call.
    auto cell = [&](Quantity quantity, const std::string& owner, uint32_t domain, uint32_t index) -> auto& {
        const auto key = std::make_tuple(static_cast<int>(quantity), owner, domain, index);
        auto found = positions.find(key);
        if (found == positions.end()) {
            Column column;
            column.quantity = quantity;
            column.participant = owner;
            column.domain = domain;
            column.index = index;
            // Fills the rows before the column appeared with empty values. The current time is
            // already in the table, so a quantity first seen in the third sample gets three empty
            // cells, and the last of them is the one returned.
            column.values.assign(table.times.size(), std::nullopt);
            table.columns.push_back(std::move(column));
            found = positions.emplace(key, table.columns.size() - 1).first;
        }
        return table.columns[found->second].values.back();
    };

    for (size_t i = 0; i < lines.size(); ++i) {
        const Json& line = lines[i];
        if (!line.is_object() || line.value("kind", "") != "sample") {
            continue;
        }
        // A missing "t" becomes null and is reported as malformed; a negative time is raised to 0.
        // The row must be added before any cell is asked for, as new columns take their length
        // from the times.
        table.times.push_back(static_cast<uint64_t>(std::max<int64_t>(0, Integer(line.value("t", Json()), i, "\"t\""))));
        // Each known column gets an empty cell for this row, so its length stays equal to the
        // number of times even when this sample lacks the quantity.
        for (Column& column : table.columns) {
            column.values.emplace_back();
        }
        if (auto nodes = line.find("nodes"); nodes != line.end()) {
            if (!nodes->is_object()) {
                Malformed(i, "\"nodes\" is not an object");
            }
            for (const auto& [id, value] : nodes->items()) {
                cell(Quantity::NodeTemperature, id, 0, 0) = Integer(value, i, "node \"" + id + "\"");
            }
        }
        if (auto domains = line.find("domains"); domains != line.end()) {
            if (!domains->is_array()) {
                Malformed(i, "\"domains\" is not an array");
            }
            for (const Json& entry : *domains) {
                if (!entry.is_object() || !entry.contains("participant") || !entry["participant"].is_string()) {
                    Malformed(i, "a domain entry has no \"participant\"");
                }
                const std::string participant = entry["participant"];
                // An entry without a domain belongs to domain 0.
                const uint32_t domain = static_cast<uint32_t>(Integer(entry.value("domain", Json(0)), i, "\"domain\""));
                for (const DomainKey& key : kDomainKeys) {
                    // A key holding null counts as a missing one and leaves the cell empty,
                    // whereas another type that is not an integer is an error.
                    if (auto value = entry.find(key.key); value != entry.end() && !value->is_null()) {
                        cell(key.quantity, participant, domain, 0) = Integer(*value, i, std::string("\"") + key.key + "\"");
                    }
                }
                if (auto limits = entry.find("power_limits"); limits != entry.end()) {
                    for (const Json& limit : *limits) {
                        if (!limit.is_array() || limit.size() != 2) {
                            Malformed(i, "a power limit is not [index, limit]");
                        }
                        const uint32_t index = static_cast<uint32_t>(Integer(limit[0], i, "a power limit index"));
                        // Every limit index has its own column; if an index is repeated within the
                        // same entry, the last limit stands.
                        cell(Quantity::PowerLimit, participant, domain, index) = Integer(limit[1], i, "a power limit");
                    }
                }
            }
        }
    }
    return table;
}

std::optional<uint32_t> ParticipantTrips::value(const std::string& name) const {
    for (const TripPoint& trip : trips) {
        if (trip.name == name) {
            return trip.value;
        }
    }
    return std::nullopt;
}

std::vector<ParticipantTrips> ReadTripPoints(const std::vector<Json>& lines) {
    // Latest value per participant and name, participants in the order first seen.
    std::vector<std::string> order;
    std::map<std::string, std::map<std::string, uint32_t>> values;
    // Stores one answer under its name, replacing an earlier one. An answer that is not an
    // integer, or is absent, leaves the earlier value in place.
    auto put = [&](const std::string& participant, const std::string& name, const Json& value) {
        if (!value.is_number_integer()) {
            return;
        }
        const int64_t v = value.get<int64_t>();
        if (v <= 0 || v >= kNone) {
            return;  // absent
        }
        // Has to be tested before the assignment below, which creates the participant's map and
        // would hide that it is new.
        if (values.find(participant) == values.end()) {
            order.push_back(participant);
        }
        values[participant][name] = static_cast<uint32_t>(v);
    };
    for (const Json& line : lines) {
        if (!line.is_object() || line.value("kind", "") != "call" || line.value("routine", "") != "GetSpecificInfo" ||
            line.value("status", "") != "STATUS_SUCCESS" || !line.contains("args") || !line["participant"].is_string()) {
            continue;
        }
        const Json& args = line["args"];
        const std::string participant = line["participant"];
        const std::string name = args.value("name", "");
        if (name == "_PSV" || name == "_HOT" || name == "_CRT") {
            // A single "value" takes precedence; otherwise the first element of "values" is the
            // answer.
            if (args.contains("value")) {
                put(participant, name, args["value"]);
            } else if (args.contains("values") && args["values"].is_array() && !args["values"].empty()) {
                put(participant, name, args["values"][0]);
            }
        } else if (name == "_AC" && args.contains("values") && args["values"].is_array()) {
            const Json& list = args["values"];
            // The position in the list becomes the digit of the name, so the third element is
            // stored as _AC2. Elements past the tenth are ignored, as are empty slots, without
            // shifting the later names.
            for (size_t k = 0; k < 10 && k < list.size(); ++k) {
                put(participant, "_AC" + std::to_string(k), list[k]);
            }
        }
    }
    std::vector<ParticipantTrips> result;
    for (const std::string& participant : order) {
        ParticipantTrips trips{participant, {}};
        // The order of names is fixed here, independent of the order of the calls and of the
        // values themselves. Names without a stored value are skipped.
        std::vector<std::string> names{"_PSV"};
        for (int k = 9; k >= 0; --k) {
            names.push_back("_AC" + std::to_string(k));
        }
        names.push_back("_HOT");
        names.push_back("_CRT");
        for (const std::string& name : names) {
            auto found = values[participant].find(name);
            if (found != values[participant].end()) {
                trips.trips.push_back({name, found->second});
            }
        }
        result.push_back(std::move(trips));
    }
    return result;
}

// The sign is written separately because integer division would lose it: 2727 is 5 tenths below
// zero, and -5 / 10 is 0, yet the text must be "-0.5".
std::string CelsiusText(int64_t tenthsKelvin) {
    const int64_t tenths = tenthsKelvin - static_cast<int64_t>(kKelvinZero);
    const int64_t magnitude = tenths < 0 ? -tenths : tenths;
    return (tenths < 0 ? "-" : "") + std::to_string(magnitude / 10) + "." + std::to_string(magnitude % 10);
}

}  // namespace plyra::tools
