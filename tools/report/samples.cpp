/*
 * Turns the parsed lines of a trace into table rows and trip points, both built up as the lines
 * come. For each sample line, SampleReader checks the fields, finds or adds a column for each
 * value and hands back the cells sorted by column. Columns are only ever appended, so a position
 * given out for one row holds for all later rows. TripPointReader gathers trip points from
 * successful calls and fills the gaps from the summary line. Both readers carry state from line to
 * line, so lines must be given in trace order.
 */
#include "tools/report/samples.h"

#include <algorithm>
#include <limits>

#include "include/plyra/units.h"
#include "tools/report/trace_reader.h"

namespace plyra::tools {

namespace {

// Ties a JSON key to its quantity and heading: SampleReader::read looks entries up by key, and
// Column::header goes from quantity back to heading. Power limits have no row here because they
// come as a list of pairs and need an index as well.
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

// Being noreturn, it lets callers use a value right after its check without a return on the
// failing branch.
[[noreturn]] void Malformed(size_t number, const std::string& what) { throw TraceError(number, what); }

// A whole number that fits in 64 signed bits.
int64_t Integer(const Json& value, size_t number, const std::string& what) {
    // The parser keeps large positive numbers as unsigned, so 2^63 passes the integer test but
    // would turn negative in the conversion below. The second condition refuses it, while 2^63 - 1
    // still passes. A number written as 3.0 is a floating-point value to the parser and is refused
    // too.
    if (!value.is_number_integer() ||
        (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
        Malformed(number, what + " is " + TypeText(value) + ", not a whole number");
    }
    return value.get<int64_t>();
}

// A domain's position or a power limit's index: 0 to 2^32 - 1.
uint32_t Position(const Json& value, size_t number, const std::string& what) {
    // The parser stores non-negative whole numbers as unsigned, so this one type test refuses
    // negatives, fractions and other types. It must come before the get, which reads the value as
    // unsigned.
    if (!value.is_number_unsigned() || value.get<uint64_t>() > UINT32_MAX) {
        Malformed(number, what + " is " + TypeText(value) + ", not a position");
    }
    return static_cast<uint32_t>(value.get<uint64_t>());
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
    for (const DomainKey& key : kDomainKeys) {
        if (key.quantity == quantity) {
            return owner() + " " + key.header;
        }
    }
    // Reached only by a quantity that is neither handled above nor listed in kDomainKeys, so a new
    // Quantity needs a row there to get a proper heading.
    return owner();
}

std::optional<size_t> SampleReader::find(Quantity quantity, const std::string& participant, uint32_t domain,
                                         uint32_t index) const {
    // The parts of the key that a quantity does not use are set to 0, just as read passes them to
    // column(). A lookup of Temperature for "cpu", domain 1, index 5 therefore still finds the
    // column stored under domain 1, index 0. The two must stay in step, or existing columns would
    // not be found.
    const auto found = positions_.find(std::make_tuple(static_cast<int>(quantity), participant,
                                                       quantity == Quantity::NodeTemperature ? 0 : domain,
                                                       quantity == Quantity::PowerLimit ? index : 0));
    return found == positions_.end() ? std::nullopt : std::optional<size_t>(found->second);
}

// Finds the column with this identity or appends a new one. Appending may move the elements of
// columns_, so keep positions across calls to read, not references to a Column.
size_t SampleReader::column(Quantity quantity, const std::string& owner, uint32_t domain, uint32_t index) {
    auto key = std::make_tuple(static_cast<int>(quantity), owner, domain, index);
    auto found = positions_.find(key);
    if (found == positions_.end()) {
        Column column;
        column.quantity = quantity;
        column.participant = owner;
        column.domain = domain;
        column.index = index;
        // Starting from the lowest possible value makes the first cell set the maximum, even when
        // it is negative.
        column.highest = std::numeric_limits<int64_t>::min();
        columns_.push_back(std::move(column));
        found = positions_.emplace(std::move(key), columns_.size() - 1).first;
    }
    return found->second;
}

// Leaves the reader and both outputs untouched for lines of other kinds. When a malformed field
// throws, columns met earlier in the line stay added and cells may be partly filled, but the row
// is not counted.
bool SampleReader::read(const Json& line, size_t number, uint64_t& time, std::vector<SampleCell>& cells) {
    if (line.value("kind", std::string()) != "sample") {
        return false;
    }
    time = line["t"].get<uint64_t>();  // CheckTraceLine: a whole number on every line
    // Equal times are accepted; only a step backwards is refused.
    if (rows_ > 0 && time < last_) {
        Malformed(number, "the sample's \"t\" " + std::to_string(time) + " is before the previous sample's " +
                              std::to_string(last_));
    }
    cells.clear();
    // The position comes from column(), which has already added the column if needed, so indexing
    // columns_ here is within range.
    auto put = [&](size_t at, int64_t value) {
        cells.push_back({at, value});
        columns_[at].highest = std::max(columns_[at].highest, value);
    };
    if (auto nodes = line.find("nodes"); nodes != line.end()) {
        if (!nodes->is_object()) {
            Malformed(number, "\"nodes\" is " + TypeText(*nodes) + ", not an object");
        }
        for (const auto& [id, value] : nodes->items()) {
            const int64_t v = Integer(value, number, "node \"" + id + "\"");
            put(column(Quantity::NodeTemperature, id, 0, 0), v);
        }
    }
    if (auto domains = line.find("domains"); domains != line.end()) {
        if (!domains->is_array()) {
            Malformed(number, "\"domains\" is " + TypeText(*domains) + ", not an array");
        }
        for (size_t d = 0; d < domains->size(); ++d) {
            const Json& entry = (*domains)[d];
            const std::string at = "\"domains\"[" + std::to_string(d) + "]";
            if (!entry.is_object()) {
                Malformed(number, at + " is " + TypeText(entry) + ", not an object");
            }
            const auto participantValue = entry.find("participant");
            if (participantValue == entry.end() || !participantValue->is_string()) {
                Malformed(number, at + " has no \"participant\" string");
            }
            const std::string& participant = participantValue->get_ref<const std::string&>();
            const auto domainValue = entry.find("domain");
            // A missing "domain" means domain 0, but one that is present must be a valid position,
            // so null is refused.
            const uint32_t domain = domainValue == entry.end() ? 0 : Position(*domainValue, number, at + ".\"domain\"");
            for (const DomainKey& key : kDomainKeys) {
                // Null counts the same as a missing key: no cell is written and no column is
                // created for it.
                if (auto value = entry.find(key.key); value != entry.end() && !value->is_null()) {
                    const int64_t v = Integer(*value, number, at + ".\"" + key.key + "\"");
                    put(column(key.quantity, participant, domain, 0), v);
                }
            }
            if (auto limits = entry.find("power_limits"); limits != entry.end()) {
                if (!limits->is_array()) {
                    Malformed(number, at + ".\"power_limits\" is " + TypeText(*limits) + ", not an array");
                }
                for (size_t l = 0; l < limits->size(); ++l) {
                    const Json& limit = (*limits)[l];
                    const std::string where = at + ".\"power_limits\"[" + std::to_string(l) + "]";
                    if (!limit.is_array() || limit.size() != 2) {
                        Malformed(number, where + " is not [index, limit]");
                    }
                    // The column follows the index given in the pair, not the pair's place in the
                    // list, so a lone [1, 28000] belongs to power limit 1.
                    const uint32_t index = Position(limit[0], number, where + "[0]");
                    const int64_t v = Integer(limit[1], number, where + "[1]");
                    put(column(Quantity::PowerLimit, participant, domain, index), v);
                }
            }
        }
    }
    // In column order, a column given twice keeping its last value.
    std::stable_sort(cells.begin(), cells.end(), [](const SampleCell& a, const SampleCell& b) { return a.column < b.column; });
    // Compacts the sorted cells in place. The stable sort keeps equal columns in the order they
    // were read, so the later value overwrites the earlier: (2,5), (0,7), (2,9) sorts to (0,7),
    // (2,5), (2,9) and ends as (0,7), (2,9).
    size_t kept = 0;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (kept > 0 && cells[kept - 1].column == cells[i].column) {
            cells[kept - 1] = cells[i];
        } else {
            cells[kept++] = cells[i];
        }
    }
    cells.resize(kept);
    // The state moves on only after the whole line has been accepted, so the next time check is
    // against the last complete row.
    last_ = time;
    ++rows_;
    return true;
}

std::optional<uint32_t> ParticipantTrips::value(const std::string& name) const {
    for (const TripPoint& trip : trips) {
        if (trip.name == name) {
            return trip.value;
        }
    }
    return std::nullopt;
}

// Stores one trip point, quietly ignoring what is not a usable number, where the sample reader
// would throw. An absent value does not erase an earlier one: the last usable value stands.
void TripPointReader::put(const std::string& participant, const std::string& name, const Json& value, bool keep) {
    if (!value.is_number_integer()) {
        return;
    }
    if (keep) {
        if (const auto found = values_.find(participant);
            found != values_.end() && found->second.find(name) != found->second.end()) {
            return;
        }
    }
    // An unsigned value at or beyond kNone is brought down to kNone before it is treated as
    // signed, and the range test then drops it together with zero and negatives.
    const int64_t v = value.is_number_unsigned() && value.get<uint64_t>() >= kNone ? kNone : value.get<int64_t>();
    if (v <= 0 || v >= kNone) {
        return;  // absent
    }
    // This must run before the assignment below, which creates the map entry and would hide that
    // the participant is new. A participant thus enters order_ once, with its first usable value.
    if (values_.find(participant) == values_.end()) {
        order_.push_back(participant);
    }
    values_[participant][name] = static_cast<uint32_t>(v);
}

std::optional<uint32_t> TripPointReader::value(const std::string& participant, const std::string& name) const {
    const auto found = values_.find(participant);
    if (found == values_.end()) {
        return std::nullopt;
    }
    const auto trip = found->second.find(name);
    return trip == found->second.end() ? std::nullopt : std::optional<uint32_t>(trip->second);
}

void TripPointReader::read(const Json& line) {
    // CheckTraceLine has seen to the types of "kind", "routine", "status", "participant", "args",
    // the specific info's "name" and the summary's "participants".
    const std::string& kind = line["kind"].get_ref<const std::string&>();
    // Values from the summary are put with keep set, so they never replace what a call answered,
    // whereas a call replaces whatever was there.
    if (kind == "summary") {
        const auto participants = line.find("participants");
        if (participants == line.end()) {
            return;
        }
        for (const Json& entry : *participants) {
            const auto id = entry.find("participant");
            const auto trips = entry.find("trip_points");
            if (id == entry.end() || trips == entry.end()) {
                continue;
            }
            const std::string& participant = id->get_ref<const std::string&>();
            for (const auto& [name, value] : trips->items()) {
                if (name == "_PSV" || name == "_HOT" || name == "_CRT") {
                    // The value may stand alone or as the first element of a list. An empty list
                    // becomes null, which put ignores.
                    put(participant, name, value.is_array() ? (value.empty() ? Json() : value[0]) : value, true);
                } else if (name == "_AC" && value.is_array()) {
                    // The place in the list is the number in the name: [3600, 3500] gives _AC0
                    // 3600 and _AC1 3500. An unusable element is skipped without shifting those
                    // after it.
                    for (size_t k = 0; k < 10 && k < value.size(); ++k) {
                        put(participant, "_AC" + std::to_string(k), value[k], true);
                    }
                } else if (name.size() == 4 && name.rfind("_AC", 0) == 0 && name[3] >= '0' && name[3] <= '9') {
                    put(participant, name, value.is_array() ? (value.empty() ? Json() : value[0]) : value, true);
                }
            }
        }
        return;
    }
    // The defaults make a call without a routine or status fail the comparison, so it is ignored
    // rather than reported.
    if (kind != "call" || line.value("routine", std::string()) != "GetSpecificInfo" ||
        line.value("status", std::string()) != "STATUS_SUCCESS" || !line.contains("args") ||
        !line.contains("participant")) {
        return;
    }
    const Json& args = line["args"];
    const std::string& participant = line["participant"].get_ref<const std::string&>();
    const std::string name = args.value("name", std::string());
    if (name == "_PSV" || name == "_HOT" || name == "_CRT") {
        if (args.contains("value")) {
            put(participant, name, args["value"]);
        } else if (args.contains("values") && !args["values"].empty()) {
            put(participant, name, args["values"][0]);
        }
    } else if (name == "_AC" && args.contains("values")) {
        const Json& list = args["values"];
        for (size_t k = 0; k < 10 && k < list.size(); ++k) {
            put(participant, "_AC" + std::to_string(k), list[k]);
        }
    }
}

// The order comes from this fixed list of names, not from comparing values, and names without a
// value are left out.
std::vector<ParticipantTrips> TripPointReader::trips() const {
    std::vector<std::string> names{"_PSV"};
    for (int k = 9; k >= 0; --k) {
        names.push_back("_AC" + std::to_string(k));
    }
    names.push_back("_HOT");
    names.push_back("_CRT");
    std::vector<ParticipantTrips> result;
    for (const std::string& participant : order_) {
        ParticipantTrips trips{participant, {}};
        // at() finds an entry for each participant, since put adds to order_ and values_ together.
        const auto& values = values_.at(participant);
        for (const std::string& name : names) {
            if (auto found = values.find(name); found != values.end()) {
                trips.trips.push_back({name, found->second});
            }
        }
        result.push_back(std::move(trips));
    }
    return result;
}

std::string CelsiusText(int64_t tenthsKelvin) {
    // The distance from 0 °C in unsigned arithmetic, exact for any 64-bit value.
    const bool below = tenthsKelvin < static_cast<int64_t>(kKelvinZero);
    const uint64_t magnitude = below ? static_cast<uint64_t>(kKelvinZero) - static_cast<uint64_t>(tenthsKelvin)
                                     : static_cast<uint64_t>(tenthsKelvin) - static_cast<uint64_t>(kKelvinZero);
    // The sign is written separately because the whole part alone would lose it: five tenths below
    // zero has magnitude 5, whose whole part is 0, and must read "-0.5".
    return (below ? "-" : "") + std::to_string(magnitude / 10) + "." + std::to_string(magnitude % 10);
}

}  // namespace plyra::tools
