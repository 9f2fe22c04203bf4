/*
 * Looks for signs that a scenario's temperatures, firmware tables or cooling do not fit together,
 * and turns each into a Finding with data and a sentence. Facts arrive separately: described()
 * stores trip points, firmware() works out which participants cool which, temperature() stores
 * readings, and the event methods note signals. check() joins these facts with the time. Findings
 * end in report(), which keeps them for summary() and passes them to the sink. The keys in
 * reported_ stop repeats, and participants are known by their index in the scenario. eventsMutex_
 * guards the noted events alone.
 */
#include "tools/runner/findings.h"

#include <algorithm>
#include <cstdio>
#include <variant>

#include "include/plyra/domain_data.h"
#include "include/plyra/units.h"
#include "sim/thermal_plant.h"
#include "tools/runner/narration.h"

namespace plyra::tools {

namespace {

// The lowest temperature a trip point can mean, in tenths of a kelvin: 0.0 °C. A trip point below
// it reads as degrees Celsius (or tenths of a degree) written where tenths of a kelvin belong.
constexpr uint32_t kZeroCelsius = 2732;
// The lowest reading a platform meets, -100.0 °C: an ambient, a node or a domain may well be below
// 0 °C (a cold start), but not below this; a value under it reads as degrees Celsius (or tenths
// of a degree) as well.
constexpr uint32_t kLowestReading = 1732;

std::string Ms(uint64_t milliseconds) { return std::to_string(milliseconds) + " ms"; }

// A trip point's value when it names one (0 and all ones name none).
std::optional<uint32_t> Trip(const std::map<std::string, std::vector<uint32_t>>& info, const std::string& name) {
    const auto it = info.find(name);
    // An empty list has to be ruled out before its first value is looked at.
    if (it == info.end() || it->second.empty() || it->second[0] == 0 || it->second[0] == kNone) {
        return std::nullopt;
    }
    return it->second[0];
}

// The ten active trip points, _AC0 the hottest: from "_AC" when given, else from "_AC0" to "_AC9".
std::vector<std::optional<uint32_t>> ActiveTrips(const std::map<std::string, std::vector<uint32_t>>& info) {
    std::vector<std::optional<uint32_t>> trips(10);
    // When "_AC" is present it decides alone, even if it is short or names nothing. Values keep
    // their position, so [3582, 0, 3432] fills _AC0 and _AC2 and leaves _AC1 empty.
    if (const auto all = info.find("_AC"); all != info.end()) {
        for (size_t k = 0; k < trips.size() && k < all->second.size(); ++k) {
            if (all->second[k] != 0 && all->second[k] != kNone) {
                trips[k] = all->second[k];
            }
        }
        return trips;
    }
    for (size_t k = 0; k < trips.size(); ++k) {
        trips[k] = Trip(info, "_AC" + std::to_string(k));
    }
    return trips;
}

// How a value below 0.0 °C in tenths of a kelvin reads, and what it would be in them.
std::string CelsiusReading(uint32_t value) {
    char text[160];
    // Callers pass values below kZeroCelsius. Up to 200 the value is taken as whole degrees: 95
    // gives 95 * 10 + 2732 = 3682. Above that it is taken as tenths of a degree: 950 reads as 95.0
    // °C and gives 950 + 2732 = 3682 too.
    if (value <= 200) {
        std::snprintf(text, sizeof text, "reads as %u °C: in tenths of a kelvin that is %u", value,
                      value * 10 + kZeroCelsius);
    } else {
        std::snprintf(text, sizeof text,
                      "reads as %u.%u °C in tenths of a degree Celsius: in tenths of a kelvin that is %u", value / 10,
                      value % 10, value + kZeroCelsius);
    }
    return text;
}

// These three give a pointer into the value, or null when it holds another kind. The pointer is
// good only as long as the value lives and is not changed.
const os::AcpiValue::String* StringOf(const os::AcpiValue& value) {
    return std::get_if<os::AcpiValue::String>(&value.value);
}
const os::AcpiValue::Integer* IntegerOf(const os::AcpiValue& value) {
    return std::get_if<os::AcpiValue::Integer>(&value.value);
}
// Takes null as well, so that a table the firmware does not have reads as one without entries.
const os::AcpiPackage* PackageOf(const os::AcpiValue* value) {
    return value != nullptr ? std::get_if<os::AcpiPackage>(&value->value) : nullptr;
}

struct EtrmEntry {
    std::string path;
    std::string identity;
    uint32_t type = 0;
    std::string qualifier;
};

// The ETRM entries that have the form [path, identity, type, qualifier]; others name nothing.
std::vector<EtrmEntry> EtrmEntries(const os::AcpiValue* etrm) {
    std::vector<EtrmEntry> entries;
    const os::AcpiPackage* package = PackageOf(etrm);
    for (size_t i = 0; package != nullptr && i < package->size(); ++i) {
        const os::AcpiPackage* entry = PackageOf(&(*package)[i]);
        if (entry == nullptr || entry->size() < 4) {
            continue;
        }
        const auto* path = StringOf((*entry)[0]);
        const auto* identity = StringOf((*entry)[1]);
        const auto* type = IntegerOf((*entry)[2]);
        const auto* qualifier = StringOf((*entry)[3]);
        if (path != nullptr && identity != nullptr && type != nullptr && qualifier != nullptr) {
            // The strings are copied, so the entries do not depend on the firmware objects
            // afterwards.
            entries.push_back({*path, *identity, *type, *qualifier});
        }
    }
    return entries;
}

// A relationship of _TRT or _ART: its source and target paths, and (_TRT) its sampling period.
struct Relationship {
    std::string source;
    std::string target;
    uint32_t influence = 0;
    // In tenths of a second, as _TRT gives it; firmware() turns it into milliseconds.
    uint32_t periodTenths = 0;
};

// The entries of _TRT ([source, target, influence, period, ...]) or, after the revision, of _ART
// ([source, target, weight, ...]) whose two paths are strings.
std::vector<Relationship> Relationships(const os::AcpiValue* table, bool trt) {
    std::vector<Relationship> entries;
    const os::AcpiPackage* package = PackageOf(table);
    for (size_t i = 0; package != nullptr && i < package->size(); ++i) {
        const os::AcpiPackage* entry = PackageOf(&(*package)[i]);
        if (entry == nullptr || entry->size() < 2) {
            continue;  // _ART's revision, or an entry that names nothing
        }
        const auto* source = StringOf((*entry)[0]);
        const auto* target = StringOf((*entry)[1]);
        if (source == nullptr || target == nullptr) {
            continue;
        }
        // Influence and period stay 0 for _ART and for a _TRT entry too short to hold them. A
        // member that is not an integer becomes 0 below, and firmware() makes no target from a
        // _TRT entry with a 0 in either place.
        Relationship relationship{*source, *target, 0, 0};
        if (trt && entry->size() >= 4) {
            const auto* influence = IntegerOf((*entry)[2]);
            const auto* period = IntegerOf((*entry)[3]);
            relationship.influence = influence != nullptr ? *influence : 0;
            relationship.periodTenths = period != nullptr ? *period : 0;
        }
        entries.push_back(std::move(relationship));
    }
    return entries;
}

// An ETRM entry's path names a table's path that starts with it.
bool PathNames(const std::string& entryPath, const std::string& path) {
    // When the path is shorter than the entry's, the comparison covers less text and fails, so a
    // parent is not named by an entry for its child.
    return path.compare(0, entryPath.size(), entryPath) == 0;
}

std::string Hex(uint32_t value, int digits) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    // Goes from the highest digit down, so leading zeros are kept: 0x1C in four digits is "001C".
    // The digits are upper case, and EtrmNames compares them with the firmware's text exactly.
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        text += kDigits[(value >> shift) & 0xF];
    }
    return text;
}

// The text starts with prefix (an empty prefix starts every text).
bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A decimal number as the manager reads an ETRM qualifier: leading white space, a sign, digits.
uint32_t Decimal(const std::string& text) {
    size_t at = 0;
    // The range from tab to carriage return covers the other white space characters: line feed,
    // vertical tab and form feed.
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    uint32_t value = 0;
    // Stops at the first character that is not a digit: "12ab" is 12, and text without digits is
    // 0. A number too large wraps round in 32 bits.
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        value = value * 10 + static_cast<uint32_t>(text[at] - '0');
    }
    // Negation is done in unsigned arithmetic, so "-1" becomes 4294967295 instead of overflowing a
    // signed type.
    return negative ? 0u - value : value;
}

}  // namespace

// Adds the finding to the fields it was handed and gives them back, so a caller can start the line
// with members of its own. The time t is not among those added here; entry() does write it.
TraceFields Finding::fields(TraceFields fields) const {
    fields.key("finding").value(kind);
    if (!participant.empty()) {
        fields.key("participant").value(participant);
    }
    fields.key("since").value(since);
    for (const auto& [key, value] : data.items()) {
        fields.key(key).value(value);
    }
    fields.key("text").value(text);
    return fields;
}

// The same finding as a JSON object for the summary. A member added to one of the two forms
// usually belongs in the other. The names in data should differ from the fixed ones, since
// assigning an existing key replaces its value.
Json Finding::entry() const {
    Json entry{{"t", t}, {"finding", kind}};
    if (!participant.empty()) {
        entry["participant"] = participant;
    }
    entry["since"] = since;
    for (const auto& [key, value] : data.items()) {
        entry[key] = value;
    }
    entry["text"] = text;
    return entry;
}

// True as soon as one domain is held back in one of three ways: a power limit under its maximum, a
// performance state slower than the fastest allowed, or fewer cores than it could have. A domain
// that lacks the data for a test is passed over by that test.
bool Throttled(const sim::ParticipantDescription& participant) {
    for (const sim::DomainDescription& d : participant.domains) {
        if (d.powerStatus && d.powerCaps) {
            for (const PowerLimitEntry& limit : *d.powerStatus) {
                for (const PowerControlCapability& caps : *d.powerCaps) {
                    // Limits and capabilities are paired by limitIndex, not by position in their
                    // lists. A limit of kNone sets no limit and so does not count.
                    if (caps.limitIndex == limit.limitIndex && limit.limit != kNone &&
                        limit.limit < caps.maximumLimit) {
                        return true;
                    }
                }
            }
        }
        if (d.perfSet && d.perfStatus) {
            // The set is taken to run from fastest to slowest, so a higher index is slower. With
            // upperLimitIndex 1, state 1 is the fastest allowed and does not count as throttled,
            // while state 2 does. Without capabilities, state 0 is the fastest.
            const uint32_t fastest = d.perfCaps ? d.perfCaps->upperLimitIndex : 0;
            for (size_t k = 0; k < d.perfSet->size(); ++k) {
                if ((*d.perfSet)[k].value == *d.perfStatus) {
                    if (k > fastest) {
                        return true;
                    }
                    // The first state with the current value decides. If none has it, the
                    // performance state says nothing about throttling.
                    break;
                }
            }
        }
        if (d.coreStatus) {
            // A core maximum of 0 or missing capabilities fall back to the number of logical
            // processors: with 8 of them and 6 cores active, the domain is throttled.
            const uint32_t maximum = d.coreCaps && (*d.coreCaps)[0] != 0 ? (*d.coreCaps)[0] : d.logicalProcessors;
            if ((*d.coreStatus)[0] < maximum) {
                return true;
            }
        }
    }
    return false;
}

// Whether one ETRM entry stands for a participant. Both texts work as prefixes for PCI, so a
// shorter one covers more devices and an empty one covers them all. A type that does not go with
// the participant's kind of identity names nothing.
bool EtrmNames(const std::string& identity, uint32_t type, const std::string& qualifier, const sim::Identity& who) {
    if (type == 0 && who.kind == kIdentityPci) {
        // Vendor 0x1234 and device 0x0ABC give "1234_0ABC", which an entry with "1234_" matches
        // along with the vendor's other devices.
        const std::string ids = Hex(who.vendorId, 4) + "_" + Hex(who.deviceId, 4);
        const std::string classes = "0x" + Hex(who.classByte1, 4) + Hex(who.classByte2, 4);
        return StartsWith(ids, identity) && StartsWith(classes, qualifier);
    }
    if (type == 6 && who.kind == kIdentityAcpi) {
        // Only the first eight characters of the hardware ID are compared, so a longer identity in
        // the entry matches nothing. The qualifier is compared as a number: "0" and "00" are the
        // same unique ID.
        return StartsWith(who.hardwareId.substr(0, 8), identity) && Decimal(qualifier) == who.uniqueId;
    }
    return false;
}

// There is one watch for each participant, under the same index as in the scenario. The thermal
// model is looked at right here, so the sink can be called before the constructor returns and must
// be ready by then.
Findings::Findings(const Scenario& scenario, Sink sink)
    : scenario_(scenario), sink_(std::move(sink)), watches_(scenario.participants.size()) {
    if (scenario.thermal) {
        const sim::PlantDescription& plant = scenario.thermal->plant;
        if (const uint32_t ambient = sim::TenthsKelvin(plant.ambient); ambient < kLowestReading) {
            unitsFinding("", "ambient", ambient, 0);
        }
        for (const sim::ThermalNodeSpec& node : plant.nodes) {
            if (node.temperature) {
                if (const uint32_t start = sim::TenthsKelvin(*node.temperature); start < kLowestReading) {
                    unitsFinding("", "node " + node.id + " temperature", start, 0);
                }
            }
        }
    }
}

void Findings::report(Finding finding) {
    // Stored before the sink is called, so the sink is given the finding that summary() will list.
    found_.push_back(std::move(finding));
    if (sink_) {
        sink_(found_.back());
    }
}

void Findings::unitsFinding(const std::string& participant, const std::string& name, uint32_t value, uint64_t now) {
    // insert() tells whether the key was new. The key holds the participant and the name but not
    // the value, so a second wrong value for the same thing is not told again. The first word
    // keeps the different kinds of finding apart in the one set.
    if (!reported_.insert("units\n" + participant + "\n" + name).second) {
        return;
    }
    Finding finding{now, now, "celsius_as_tenths_kelvin", participant, Json{{"name", name}, {"value", value}}, {}};
    finding.text = (participant.empty() ? "the thermal model's " : participant + "'s ") + name + " is " +
                   std::to_string(value) + ", which " + CelsiusReading(value) +
                   " (temperatures are tenths of a kelvin)";
    report(std::move(finding));
}

// Works through the firmware's tables afresh on each call: paths that ETRM does not explain are
// reported, and targets_ is rebuilt from _TRT. The participants come from the scenario, so nothing
// has to be described first.
void Findings::firmware(const std::map<std::string, os::AcpiValue>& objects, uint64_t now) {
    auto object = [&](const char* name) -> const os::AcpiValue* {
        const auto it = objects.find(name);
        return it != objects.end() ? &it->second : nullptr;
    };
    const os::AcpiValue* etrmObject = object("ETRM");
    const std::vector<EtrmEntry> etrm = EtrmEntries(etrmObject);
    // The participants ETRM gives a table's path.
    auto participantsOf = [&](const std::string& path) {
        std::vector<size_t> named;
        for (const EtrmEntry& entry : etrm) {
            if (!PathNames(entry.path, path)) {
                continue;
            }
            // One ETRM entry can stand for several participants, and several entries for the same
            // one. The search in named keeps an index from being listed twice.
            for (size_t p = 0; p < scenario_.participants.size(); ++p) {
                if (EtrmNames(entry.identity, entry.type, entry.qualifier,
                              scenario_.participants[p].description.identity) &&
                    std::find(named.begin(), named.end(), p) == named.end()) {
                    named.push_back(p);
                }
            }
        }
        return named;
    };
    auto unnamed = [&](const char* table, const std::string& path) {
        // The key is added only after no ETRM entry was found. A path that is named now is
        // therefore not marked, and can still be reported if later firmware stops naming it.
        if (std::any_of(etrm.begin(), etrm.end(),
                        [&](const EtrmEntry& entry) { return PathNames(entry.path, path); }) ||
            !reported_.insert(std::string("path\n") + table + "\n" + path).second) {
            return;
        }
        Finding finding{now, now, "path_not_in_etrm", {}, Json{{"object", table}, {"path", path}}, {}};
        finding.text = std::string(table) + " names " + path + ", a path that no ETRM entry names" +
                       (etrmObject == nullptr ? " (the firmware has no ETRM)" : "") +
                       ": the manager cannot tell which participant it means";
        report(std::move(finding));
    };
    std::map<size_t, Target> targets;
    for (const Relationship& entry : Relationships(object("_TRT"), true)) {
        // Paths are looked at before the entry can be left out, so an unknown path is told even
        // where influence or period is 0.
        unnamed("_TRT", entry.source);
        unnamed("_TRT", entry.target);
        if (entry.influence == 0 || entry.periodTenths == 0) {
            continue;  // an entry the Passive policy leaves out
        }
        // May be empty when no participant stands for the source. The target is still watched, and
        // check() then treats it as having nothing that throttles.
        const std::vector<size_t> sources = participantsOf(entry.source);
        for (size_t target : participantsOf(entry.target)) {
            Target& t = targets[target];
            // Tenths of a second to milliseconds, widened first so that the product cannot
            // overflow 32 bits: 50 becomes 5000.
            const uint64_t period = uint64_t{entry.periodTenths} * 100;
            // Several entries for one target are merged: the shortest period wins and the sources
            // are joined. A period of 0 here means none has been set yet, because entries with 0
            // were left out above.
            t.periodMs = t.periodMs == 0 ? period : std::min(t.periodMs, period);
            for (size_t source : sources) {
                if (std::find(t.sources.begin(), t.sources.end(), source) == t.sources.end()) {
                    t.sources.push_back(source);
                }
            }
        }
    }
    // _ART is read for its paths alone; its entries make no targets.
    for (const Relationship& entry : Relationships(object("_ART"), false)) {
        unnamed("_ART", entry.source);
        unnamed("_ART", entry.target);
    }
    // A target that stays one keeps the time since which it has been unthrottled.
    for (auto& [participant, target] : targets) {
        if (const auto before = targets_.find(participant); before != targets_.end()) {
            target.unthrottledSince = before->second.unthrottledSince;
        }
    }
    // A participant that is no longer a target drops out here together with its running time.
    targets_ = std::move(targets);
}

void Findings::described(size_t participant, const sim::ParticipantDescription& description, uint64_t now) {
    if (participant >= watches_.size()) {
        return;
    }
    Watch& watch = watches_[participant];
    const auto& info = description.specificInfo;
    // Most changes of a description are its data (temperatures, controls): the trip points are
    // looked at again only when its specific info changed.
    if (!watch.info || *watch.info != info) {
        watch.info = info;
        // These have to be set before tripPointFindings is called, since it takes them from the
        // watch and not from info.
        watch.crt = Trip(info, "_CRT");
        watch.hot = Trip(info, "_HOT");
        watch.psv = Trip(info, "_PSV");
        tripPointFindings(participant, info, now);
    }
    const std::string& id = scenario_.participants[participant].id;
    for (size_t k = 0; k < description.domains.size(); ++k) {
        const std::optional<uint32_t>& t = description.domains[k].temperature;
        // Domain temperatures are looked at on each call, whether or not the specific info
        // changed. Values of 0 and kNone are passed over and not judged as readings.
        if (t && *t != 0 && *t != kNone && *t < kLowestReading) {
            unitsFinding(id, "domain " + std::to_string(k) + " temperature", *t, now);
        }
    }
}

void Findings::tripPointFindings(size_t participant, const std::map<std::string, std::vector<uint32_t>>& info,
                                 uint64_t now) {
    const std::string& id = scenario_.participants[participant].id;
    const Watch& watch = watches_[participant];
    const std::vector<std::optional<uint32_t>> active = ActiveTrips(info);
    for (const auto& [name, value] :
         {std::pair{"_CRT", watch.crt}, std::pair{"_HOT", watch.hot}, std::pair{"_PSV", watch.psv}}) {
        // Trip points are held to the higher bound of 0.0 °C, while readings may go down to
        // kLowestReading.
        if (value && *value < kZeroCelsius) {
            unitsFinding(id, name, *value, now);
        }
    }
    for (size_t k = 0; k < active.size(); ++k) {
        if (active[k] && *active[k] < kZeroCelsius) {
            unitsFinding(id, "_AC" + std::to_string(k), *active[k], now);
        }
    }
    // Each trip point at most the one above it: _PSV below _HOT (or, without _HOT, _CRT), _HOT
    // below _CRT, each active trip point at most the one before it.
    auto order = [&](const std::string& lower, std::optional<uint32_t> low, const std::string& upper,
                     std::optional<uint32_t> high, const char* relation) {
        // Equal trip points are in order, and a pair with one missing cannot be judged. The key is
        // added last, so only a pair really out of order uses it up. For example, _PSV 3632 (90.0
        // °C) above _HOT 3582 (85.0 °C) is reported once.
        if (!low || !high || *low <= *high || !reported_.insert("order\n" + id + "\n" + lower + "\n" + upper).second) {
            return;
        }
        Finding finding{now, now, "trip_points_out_of_order", id, Json{{lower, *low}, {upper, *high}}, {}};
        finding.text = id + "'s trip points are out of order: " + lower + " " + KelvinTenthsText(*low) + " is above " +
                       upper + " " + KelvinTenthsText(*high) + " (" + relation + ")";
        report(std::move(finding));
    };
    // With _HOT present, _PSV is not compared with _CRT directly: the next call compares _HOT with
    // _CRT, and together the two cover all three.
    order("_PSV", watch.psv, watch.hot ? "_HOT" : "_CRT", watch.hot ? watch.hot : watch.crt,
          "passive cooling starts below the critical trip points");
    order("_HOT", watch.hot, "_CRT", watch.crt, "hibernation comes before a shutdown");
    std::optional<size_t> previous;
    for (size_t k = 0; k < active.size(); ++k) {
        if (!active[k]) {
            continue;
        }
        // Compared with the nearest lower index that has a value, so gaps do not matter: with _AC0
        // and _AC3 alone, _AC3 is held against _AC0.
        if (previous) {
            order("_AC" + std::to_string(k), active[k], "_AC" + std::to_string(*previous), active[*previous],
                  "the active trip points descend from _AC0, the fan's fastest");
        }
        previous = k;
    }
}

void Findings::temperature(size_t participant, std::optional<uint32_t> tenthsKelvin) {
    if (participant < watches_.size()) {
        // Only stored; check() draws the conclusions. An empty value means there is no reading,
        // which stops the time running for _PSV.
        watches_[participant].temperature = tenthsKelvin;
    }
}

void Findings::boot() {
    std::lock_guard lock(eventsMutex_);
    // Starts over with fresh events, which also resets whether the critical service runs.
    events_ = Events{};
}

void Findings::event(bool shutdown, uint64_t now) {
    std::lock_guard lock(eventsMutex_);
    std::optional<uint64_t>& at = shutdown ? events_.shutdownAt : events_.hibernateAt;
    // The first signal is kept and repeats do not move it. satisfy() asks whether a signal came by
    // a deadline, so the earliest one is what counts.
    if (!at) {
        at = now;
    }
}

void Findings::woke() {
    std::lock_guard lock(eventsMutex_);
    // The signals belong to the sleep that just ended. Left in place, they would satisfy windows
    // opened after waking, because satisfy() sets no earliest time. Whether the service runs is
    // kept, unlike in boot().
    events_.hibernateAt.reset();
    events_.shutdownAt.reset();
}

void Findings::criticalService(bool running) {
    std::lock_guard lock(eventsMutex_);
    events_.serviceRunning = running;
}

// Holds for windows opened from now on. Those already open carry their own deadline and length.
void Findings::window(uint64_t milliseconds) { window_ = milliseconds; }

void Findings::policyNotLoaded(const std::string& policy, const std::string& why, const std::string& cause,
                               uint64_t now) {
    // The key is the policy alone, so a second failure of the same policy is not told, even with
    // another reason. An empty name stands for no policy having loaded at all and gets no "policy"
    // member.
    if (!reported_.insert("policy\n" + policy).second) {
        return;
    }
    Finding finding{now, now, "policy_not_loaded", {}, Json::object(), {}};
    if (!policy.empty()) {
        finding.data["policy"] = policy;
    }
    finding.data["why"] = why;
    finding.text = (policy.empty() ? std::string("no policy loaded") : policy + " did not load") + ": " + cause;
    report(std::move(finding));
}

bool Findings::Events::satisfy(const Pending& pending) const {
    // A signal exactly at the deadline still counts, and so does one from before the window
    // opened. A shutdown satisfies both kinds of window, a hibernate only the one for _HOT.
    const bool shutdown = shutdownAt && *shutdownAt <= pending.deadline;
    const bool hibernate = hibernateAt && *hibernateAt <= pending.deadline;
    return pending.shutdownOnly ? shutdown : shutdown || hibernate;
}

// Runs in three steps: open a window for each critical trip point newly reached, close the windows
// that were answered or ran out, then see which _PSV targets stayed hot with no source throttled.
// now should not go back between calls, since times are subtracted as unsigned numbers.
void Findings::check(uint64_t now, const ThrottledNow& throttled) {
    Events events;
    {
        // The events are copied under the lock and used without it, so the throttled callback and
        // the sink run unlocked, and the whole check sees the same events.
        std::lock_guard lock(eventsMutex_);
        events = events_;
    }
    for (size_t p = 0; p < watches_.size(); ++p) {
        Watch& watch = watches_[p];
        const std::optional<uint32_t> t = watch.temperature;
        // A window opens when the trip point is reached (from below, or at the first look).
        auto open = [&](bool crt, uint32_t trip) {
            const char* key = crt ? "crt\n" : "hot\n";
            // At most one window is open for a participant and trip point, and none opens once its
            // finding has been reported.
            if (reported_.count(key + std::to_string(p)) != 0 ||
                std::any_of(pending_.begin(), pending_.end(),
                            [&](const Pending& x) { return x.participant == p && x.shutdownOnly == crt; })) {
                return;
            }
            // The temperature, trip point and window length are stored as they are now, because
            // they may have changed by the time the finding is written. t has a value here, as
            // both callers test it first. At 1000 ms with a window of 500 ms the deadline is 1500.
            pending_.push_back(Pending{p, crt, now, now + window_, *t, trip, window_});
        };
        const bool atCrt = t && watch.crt && *t >= *watch.crt;
        // Only the step from below to reached opens a window. Staying hot after a window was
        // answered does not open another, but cooling down and getting hot again does.
        if (atCrt && !watch.atCrt) {
            open(true, *watch.crt);
        }
        watch.atCrt = atCrt;
        // The service is part of the condition, so a participant already at _HOT when the service
        // starts counts as reaching it then.
        const bool atHot = events.serviceRunning && t && watch.hot && *t >= *watch.hot;
        if (atHot && !watch.atHot) {
            open(false, *watch.hot);
        }
        watch.atHot = atHot;
    }
    for (size_t i = 0; i < pending_.size();) {
        // A copy, because the element is erased before the finding is written from it.
        const Pending pending = pending_[i];
        // The deadline itself is still in time: with a deadline of 1500 the window waits at 1500
        // and fails at 1501.
        if (!events.satisfy(pending) && now <= pending.deadline) {
            ++i;
            continue;
        }
        // The next element moves into place i, so i is not advanced.
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
        if (events.satisfy(pending)) {
            continue;
        }
        const std::string& id = scenario_.participants[pending.participant].id;
        // Must be spelled like the key that open() looks for, or the same finding could come
        // again.
        reported_.insert((pending.shutdownOnly ? "crt\n" : "hot\n") + std::to_string(pending.participant));
        const char* trip = pending.shutdownOnly ? "_CRT" : "_HOT";
        Finding finding{now,
                        pending.since,
                        pending.shutdownOnly ? "crt_without_shutdown" : "hot_without_hibernate",
                        id,
                        Json{{"temperature", pending.temperature}, {trip, pending.trip}, {"window", pending.window}},
                        {}};
        finding.text =
            id + " reached " + KelvinTenthsText(pending.temperature) + ", at or above its " + trip + " " +
            KelvinTenthsText(pending.trip) + ", at " + Ms(pending.since) +
            (pending.shutdownOnly ? ", and no shutdown was signalled within "
                                  : " while the critical service ran, and neither hibernate nor shutdown was "
                                    "signalled within ") +
            Ms(pending.window);
        report(std::move(finding));
    }
    for (auto& [p, target] : targets_) {
        // p is within range because targets_ was filled with indexes of the scenario's
        // participants, for which watches_ was sized.
        const Watch& watch = watches_[p];
        if (!watch.temperature || !watch.psv || *watch.temperature < *watch.psv) {
            // Below _PSV, or with either value unknown, the time starts over, so separate short
            // hot spells do not add up.
            target.unthrottledSince.reset();
            continue;
        }
        // One throttled source is enough. A target without sources finds none, so its time goes on
        // running.
        if (std::any_of(target.sources.begin(), target.sources.end(), [&](size_t s) { return throttled(s); })) {
            target.unthrottledSince.reset();
            continue;
        }
        if (!target.unthrottledSince) {
            // The first check that finds the target hot and unthrottled only starts the time, so
            // what is measured is the time between checks.
            target.unthrottledSince = now;
            continue;
        }
        const uint64_t window = 2 * target.periodMs;
        // With a period of 5000 ms the window is 10000, so a target unthrottled since 2000 is
        // reported by the first check after 12000. The key is tried only once the window has
        // passed, and it is never taken back: a target is reported once, even if it recovers in
        // between.
        if (now - *target.unthrottledSince <= window || !reported_.insert("psv\n" + std::to_string(p)).second) {
            continue;
        }
        const std::string& id = scenario_.participants[p].id;
        Json sources = Json::array();
        std::string names;
        for (size_t s : target.sources) {
            sources.push_back(scenario_.participants[s].id);
            // The names are joined for the sentence. They stay empty when the target has no
            // sources, which the text below words differently.
            names += (names.empty() ? "" : ", ") + scenario_.participants[s].id;
        }
        Finding finding{now,
                        *target.unthrottledSince,
                        "psv_without_throttling",
                        id,
                        Json{{"temperature", *watch.temperature},
                             {"_PSV", *watch.psv},
                             {"period", target.periodMs},
                             {"sources", sources}},
                        {}};
        finding.text = id + " has been at or above its _PSV " + KelvinTenthsText(*watch.psv) + " since " +
                       Ms(*target.unthrottledSince) + " (" + KelvinTenthsText(*watch.temperature) +
                       " now), longer than two of its _TRT sampling periods (2 x " + Ms(target.periodMs) + "), and " +
                       (names.empty() ? "no participant stands for its _TRT sources"
                                      : "none of its sources (" + names + ") is throttled");
        report(std::move(finding));
    }
}

Json Findings::summary() const {
    Json entries = Json::array();
    // Entries come in the order they were reported, starting with those the constructor found.
    for (const Finding& finding : found_) {
        entries.push_back(finding.entry());
    }
    return entries;
}

size_t Findings::count() const { return found_.size(); }

}  // namespace plyra::tools
