// From the scenario's JSON text to a Scenario: every key checked against the ones its place
// allows, every value converted, every participant id resolved, before anything runs.
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "include/plyra/participant_interface.h"
#include "os/acpi.h"
#include "os/injectable_routines.h"
#include "os/ntstatus.h"
#include "tools/scenario/json_text.h"
#include "tools/scenario/suggest.h"
#include "tools/scenario/scenario.h"

namespace plyra::tools {

namespace {

// Bounds on what a scenario can ask the simulated participant drivers to answer, so that no
// number in a scenario makes the run take unbounded memory or time.
constexpr size_t kMaxListEntries = 256;         // entries of any list of domain data or specific info
// A larger "domain_count" is refused while the scenario is read. It is a separate bound from
// kMaxDomains, which limits the domains a scenario may describe; a driver may so be made to report
// a count that does not match its domains.
constexpr uint32_t kMaxDomainCount = 64;        // the count a driver may report (the manager takes 1 to 4)
constexpr uint32_t kMaxNeedsBytes = 1u << 20;   // the buffer size a routine may insist on
constexpr uint64_t kMaxAdvancedMs = 1ull << 40; // every advance of a scenario together (about 34 years)

// The keys of a domain, for suggestions (ApplyDomainKey reads them).
const std::vector<std::string_view> kDomainKeys = {
    "handle", "type", "capabilities", "fine_grained", "logical_processors", "temperature", "thresholds", "scale",
    "power_caps", "power_status", "perf_caps", "perf_set", "perf_status", "active_set", "active_status",
    "utilization", "core_caps", "core_status", "configtdp_caps", "configtdp_set", "configtdp_status", "priority",
    "fail", "needs"};
// Used to suggest a spelling; sim::capabilityFromName decides which names are accepted. A
// capability added there should be added here and to the list in the error text of
// DomainKeyChange, or misspellings of it get no useful hint.
const std::vector<std::string_view> kCapabilityNames = {"temperature", "thresholds",  "scale", "power",
                                                        "performance", "active",      "utilization", "core",
                                                        "configtdp",   "priority"};

// ---- firmware ----------------------------------------------------------------------------

// _OSC as the firmware answers it: the capabilities buffer (fourth argument) comes back with its
// first word, the status word, replaced; "deny" clears the capability words, and "unrecognized"
// (status word 4, an unknown UUID) clears them too, as firmware that grants nothing does.
os::AcpiValue OscMethod(const std::string& mode) {
    // The mode is captured by value because the method is called during the run, long after the
    // node it was read from is gone. Fewer than four arguments, or a fourth that is not a buffer,
    // makes the method answer a failure instead of reading past the arguments.
    return os::AcpiValue::Method([mode](const os::AcpiArguments& arguments) -> os::AcpiValue {
        if (arguments.size() < 4 || !std::holds_alternative<os::AcpiValue::Buffer>(arguments[3].value)) {
            return os::AcpiFailure{STATUS_INVALID_PARAMETER};
        }
        // A copy, so that the caller's argument keeps its content and only the returned buffer
        // carries the answer.
        os::AcpiValue::Buffer buffer = std::get<os::AcpiValue::Buffer>(arguments[3].value);
        if (buffer.size() < 4) {
            return os::AcpiFailure{STATUS_INVALID_PARAMETER};
        }
        // With "deny" the status word is 0 and the words after it are cleared; with "unrecognized"
        // it is 4 and they are cleared; with "grant" it is 0 and they come back as they were
        // asked. A buffer of exactly 4 bytes holds the status word alone, so the clearing then
        // touches nothing.
        const uint32_t statusWord = mode == "unrecognized" ? 0x4 : 0;
        std::memcpy(buffer.data(), &statusWord, 4);
        if (mode == "deny" || mode == "unrecognized") {
            std::fill(buffer.begin() + 4, buffer.end(), UCHAR{0});
        }
        return buffer;
    });
}

// The ACPI evaluation output counts every value's data in 16 bits (ACPI_METHOD_ARGUMENT's
// DataLength): a string's bytes with their terminator, a buffer's bytes, and a package that is an
// element of a package its encoded elements (each one its four header bytes and at least four of
// data). A package that is the object's whole value is unpacked into the output's top-level
// arguments, which a 32-bit length counts. Nothing beyond these is accepted, so that no firmware
// object can fail to encode.
constexpr size_t kMaxAcpiData = 0xFFFF;
constexpr size_t kMaxFirmwareString = kMaxAcpiData - 1;  // its terminator takes the last byte

// A firmware value (inPackage: an element of a package); data is set to the bytes of data it
// takes in the evaluation output. An element of a package can be neither a failure nor a method
// (only a whole object can).
os::AcpiValue FirmwareValue(const Node& node, bool inPackage, size_t& data) {
    const Json& json = node.json();
    if (json.is_number_integer()) {
        data = 4;
        return os::AcpiValue::Integer{node.u32()};
    }
    if (json.is_string()) {
        std::string text = node.string();
        if (text.size() > kMaxFirmwareString) {
            node.fail("a firmware string of at most " + std::to_string(kMaxFirmwareString) +
                      " bytes (the ACPI evaluation output counts its data, the terminator included, in 16 bits), found " +
                      std::to_string(text.size()));
        }
        data = text.size() + 1;
        return text;
    }
    if (json.is_array()) {
        os::AcpiPackage package;
        size_t elements = 0;  // the encoded elements, as a package's data
        for (const Node& element : node.elements()) {
            size_t elementData = 0;
            package.push_back(FirmwareValue(element, true, elementData));
            elements += AcpiMethodArgumentLength(static_cast<ULONG>(elementData));
        }
        if (inPackage && elements > kMaxAcpiData) {
            node.fail("a package inside a package of at most " + std::to_string(kMaxAcpiData) +
                      " bytes of encoded elements (the ACPI evaluation output counts its data in 16 bits; each "
                      "element takes 4 bytes and at least 4 more), found " + std::to_string(elements));
        }
        data = elements;
        return package;
    }
    if (json.is_object()) {
        node.expectObject({"buffer", "guid", "status", "osc"});
        if (node.size() != 1) {
            node.fail("expected exactly one of \"buffer\", \"guid\", \"status\", \"osc\"");
        }
        if (auto buffer = node.get("buffer")) {
            auto bytes = buffer->hex();
            if (bytes.size() > kMaxAcpiData) {
                buffer->fail("a firmware buffer of at most " + std::to_string(kMaxAcpiData) +
                             " bytes (the ACPI evaluation output counts its data in 16 bits), found " +
                             std::to_string(bytes.size()));
            }
            data = bytes.size();
            return os::AcpiValue::Buffer(bytes.begin(), bytes.end());
        }
        if (auto guid = node.get("guid")) {
            data = sizeof(GUID);
            return os::AcpiValue::guid(guid->guid());
        }
        if (inPackage) {
            node.fail(std::string("a package's element cannot be ") +
                      (node.get("status") ? "a \"status\"" : "an \"osc\" method") +
                      ": only a whole object fails or is a method (the ACPI evaluation output cannot hold one)");
        }
        data = 0;
        if (auto status = node.get("status")) {
            return os::AcpiFailure{status->status()};
        }
        Node osc = node["osc"];
        std::string mode = osc.string();
        if (mode != "grant" && mode != "deny" && mode != "unrecognized") {
            osc.fail("expected \"grant\", \"deny\" or \"unrecognized\", found \"" + mode + "\"");
        }
        return OscMethod(mode);
    }
    node.fail("expected an integer, a string, an array or an object");
}

std::vector<FirmwareChange> FirmwareChanges(const Node& node) {
    std::vector<FirmwareChange> changes;
    for (const auto& [name, value] : node.members()) {
        if (name.empty() || name.size() > 4) {
            value.fail("a firmware object name has 1 to 4 characters");
        }
        size_t data = 0;
        changes.push_back(
            {name, value.isNull() ? std::nullopt : std::optional<os::AcpiValue>(FirmwareValue(value, false, data))});
    }
    return changes;
}

// ---- registry ----------------------------------------------------------------------------

// A text the Machine hands the manager as a UNICODE_STRING, whose byte counts are 16 bits (its
// MaximumLength with the terminator): a longer one would be cut, and two that start alike would
// be one. what names it in the refusal.
std::u16string UnicodeStringText(const Node& node, const std::string& text, const char* what) {
    std::u16string converted = Utf16(text);
    if (converted.size() > sim::kMaxUnicodeStringCharacters) {
        node.fail(std::string(what) + " of at most " + std::to_string(sim::kMaxUnicodeStringCharacters) +
                  " UTF-16 characters (a UNICODE_STRING counts its bytes and its terminator in 16 bits), found " +
                  std::to_string(converted.size()));
    }
    return converted;
}

std::vector<RegistryChange> RegistryChanges(const Node& node) {
    std::vector<RegistryChange> changes;
    for (const auto& [subkey, values] : node.members()) {
        std::u16string subkeyName = UnicodeStringText(values, subkey, "a registry subkey name");
        for (const auto& [name, value] : values.members()) {
            std::optional<os::RegistryValue> stored;
            if (value.isString()) {
                stored = os::RegistryValue::String(UnicodeStringText(value, value.string(), "a REG_SZ value"));
            } else if (value.isInteger()) {
                stored = os::RegistryValue::Dword(value.u32());
            } else if (!value.isNull()) {
                value.fail("expected a number (REG_DWORD), a string (REG_SZ) or null (remove)");
            }
            changes.push_back({subkeyName, UnicodeStringText(value, name, "a registry value name"), stored});
        }
    }
    return changes;
}

// ---- machine -----------------------------------------------------------------------------

os::MachineConfig MachineConfig(const Node& node) {
    // Starts from the defaults of the structure, and a key that is left out keeps its default,
    // also inside "os" and "cpu". An empty machine section is therefore the same as none.
    os::MachineConfig config;
    node.expectObject({"os", "safe_mode", "cpu", "power_setting_routines", "boot_time"});
    if (auto versions = node.get("os")) {
        versions->expectObject({"major", "minor", "build"});
        if (auto v = versions->get("major")) {
            config.osMajor = v->u32();
        }
        if (auto v = versions->get("minor")) {
            config.osMinor = v->u32();
        }
        if (auto v = versions->get("build")) {
            config.osBuild = v->u32();
        }
    }
    if (auto v = node.get("safe_mode")) {
        config.safeMode = v->boolean() ? 1 : 0;
    }
    if (auto cpu = node.get("cpu")) {
        cpu->expectObject({"vendor", "signature", "brand", "platform_id"});
        if (auto v = cpu->get("vendor")) {
            config.cpuVendor = v->string();
            // CPUID returns the vendor text in three registers of four bytes each, 3 x 4 = 12, so
            // a longer text could not be reported.
            if (config.cpuVendor.size() > 12) {
                v->fail("the CPUID vendor text has at most 12 characters");
            }
        }
        if (auto v = cpu->get("signature")) {
            config.cpuSignature = v->u32();
        }
        if (auto v = cpu->get("brand")) {
            config.cpuBrand = v->string();
            // The brand text comes from three CPUID leaves of 16 bytes each, 48 bytes together,
            // the last of which is kept for the terminating zero.
            if (config.cpuBrand.size() > 47) {
                v->fail("the CPUID brand text has at most 47 characters");
            }
        }
        if (auto v = cpu->get("platform_id")) {
            config.platformId = v->u64();
        }
    }
    if (auto v = node.get("power_setting_routines")) {
        config.powerSettingRoutines = v->boolean();
    }
    if (auto v = node.get("boot_time")) {
        auto time = ParseUtcTime(v->string());
        if (!time) {
            v->fail("expected a time \"YYYY-MM-DDTHH:MM:SSZ\"");
        }
        config.bootTime = *time;
    }
    return config;
}

// ---- participants ------------------------------------------------------------------------

sim::Routine RoutineFromNode(const std::string& name, const Node& at) {
    // The name is passed apart from the node because it comes from two places: in "fail" and
    // "needs" it is the key and the node is its value, in "null_routines" it is the node's own
    // string. The node only serves to name the path in the refusal.
    auto routine = sim::routineFromName(name);
    if (!routine) {
        // The list of names is built from the enumeration when a name was not found, so a routine
        // added before Count is suggested without a table to maintain here.
        std::vector<std::string_view> names;
        for (uint32_t i = 0; i < static_cast<uint32_t>(sim::Routine::Count); ++i) {
            names.emplace_back(sim::routineName(static_cast<sim::Routine>(i)));
        }
        throw ScenarioError(at.path(), "unknown routine \"" + name + "\"" + DidYouMean(name, names));
    }
    return *routine;
}

// Reads routine names and statuses into a map without interpreting them. STATUS_SUCCESS is kept as
// an entry here, because the changes built from this map in DomainKeyChange and StepReader::set
// take it as the wish to withdraw a failure.
sim::Failures FailuresFrom(const Node& node) {
    sim::Failures failures;
    for (const auto& [name, value] : node.members()) {
        failures[RoutineFromNode(name, value)] = value.status();
    }
    return failures;
}

// As FailuresFrom, with a size in place of a status. A size of 0 passes the bound and stays in the
// map, since the set step needs to see it to remove an entry. The largest accepted size is
// 1048576.
sim::Needs NeedsFrom(const Node& node) {
    sim::Needs needs;
    for (const auto& [name, value] : node.members()) {
        const uint32_t size = value.u32();
        if (size > kMaxNeedsBytes) {
            value.fail("a needs size of at most " + std::to_string(kMaxNeedsBytes) + " bytes (1 MiB)");
        }
        needs[RoutineFromNode(name, value)] = size;
    }
    return needs;
}

// Hands the name back so that it can be checked and used in one expression, as "accepts" does;
// SpecificInfoFrom calls it for the check alone. The length is counted in bytes of the string.
std::string SpecificInfoName(const std::string& name, const Node& at) {
    if (name.empty() || name.size() > 4) {
        throw ScenarioError(at.path(), "a specific-info name has 1 to 4 characters");
    }
    return name;
}

// For the domain keys that are two plain numbers. Any other length is refused before the elements
// are looked at.
std::array<uint32_t, 2> Pair(const Node& node) {
    node.expectArray(2);
    return {node[0].u32(), node[1].u32()};
}

// A change of a domain description, read once from the scenario.
using DomainChange = std::function<void(sim::DomainDescription&)>;

// The change that sets a field of the domain to the value read.
template <typename Field, typename Value>
DomainChange Assign(Field sim::DomainDescription::*field, Value value) {
    // The value is owned by the returned function and copied into the domain at every call, not
    // moved, so the same change can be made again when a scenario is run more than once. Field and
    // Value are separate types so that a value may be assigned to a field it converts to.
    return [field, value = std::move(value)](sim::DomainDescription& domain) { domain.*field = value; };
}

// One key of a domain, read into the change it makes: used for the participants' domains and for
// the set step (which makes its changes at every run without reading the scenario again).
DomainChange DomainKeyChange(const std::string& key, const Node& value) {
    using sim::DomainDescription;
    // The value is converted and checked in this call, before the function is returned; what is
    // left to run later is a plain assignment that has nothing to refuse. A key added here belongs
    // in kDomainKeys too, or it is accepted but not suggested.
    if (key == "handle") {
        return Assign(&DomainDescription::handle, value.u64());
    }
    if (key == "type") {
        return Assign(&DomainDescription::type, value.u32());
    }
    if (key == "capabilities") {
        if (!value.isArray()) {
            return Assign(&DomainDescription::capabilities, value.u32());
        }
        // The names are joined with OR, so their order does not matter, a name given twice has no
        // further effect, and an empty array means no capability at all. The number form above
        // takes the bits as they are, including ones that have no name.
        uint32_t bits = 0;
        for (const Node& name : value.elements()) {
            auto bit = sim::capabilityFromName(name.string());
            if (!bit) {
                const std::string suggestion = Nearest(name.string(), kCapabilityNames);
                name.fail("unknown capability \"" + name.string() + "\"" +
                          (suggestion.empty() ? " (temperature thresholds scale power performance active "
                                                "utilization core configtdp priority)"
                                              : " (did you mean \"" + suggestion + "\"?)"));
            }
            bits |= *bit;
        }
        return Assign(&DomainDescription::capabilities, bits);
    }
    if (key == "fine_grained") {
        return Assign(&DomainDescription::fineGrained, value.boolean());
    }
    if (key == "logical_processors") {
        return Assign(&DomainDescription::logicalProcessors, value.u32());
    }
    if (key == "temperature") {
        return Assign(&DomainDescription::temperature, value.u32());
    }
    if (key == "thresholds") {
        std::vector<ThresholdEntry> entries;
        for (const Node& entry : value.elements(kMaxListEntries)) {
            entry.expectArray(2);
            entries.push_back({entry[0].u32(), entry[1].u32()});
        }
        return Assign(&DomainDescription::thresholds, std::move(entries));
    }
    if (key == "scale") {
        return Assign(&DomainDescription::scale, value.u32());
    }
    if (key == "power_caps") {
        // An entry is five numbers in a flat array, of which the last two go into a nested pair:
        // [0, 1000, 15000, 5, 28] becomes {0, 1000, 15000, {5, 28}}.
        std::vector<PowerControlCapability> caps;
        for (const Node& entry : value.elements(kMaxListEntries)) {
            entry.expectArray(5);
            caps.push_back({entry[0].u32(), entry[1].u32(), entry[2].u32(), {entry[3].u32(), entry[4].u32()}});
        }
        return Assign(&DomainDescription::powerCaps, std::move(caps));
    }
    if (key == "power_status") {
        std::vector<PowerLimitEntry> limits;
        for (const Node& entry : value.elements(kMaxListEntries)) {
            entry.expectArray(3);
            limits.push_back({entry[0].u32(), entry[1].u32(), entry[2].u32()});
        }
        return Assign(&DomainDescription::powerStatus, std::move(limits));
    }
    if (key == "perf_caps") {
        auto pair = Pair(value);
        return Assign(&DomainDescription::perfCaps, PerformanceControlCapabilities{pair[0], pair[1]});
    }
    if (key == "perf_set") {
        // "value" must be in every entry, as it is taken with [] instead of get; "throttle" and
        // "mhz" may be left out and then keep the defaults of PerformanceState.
        std::vector<sim::PerformanceState> states;
        for (const Node& entry : value.elements(kMaxListEntries)) {
            entry.expectObject({"value", "throttle", "mhz"});
            sim::PerformanceState state;
            state.value = entry["value"].u32();
            if (auto v = entry.get("throttle")) {
                state.throttle = v->u32();
            }
            if (auto v = entry.get("mhz")) {
                state.mhz = v->u32();
            }
            states.push_back(state);
        }
        return Assign(&DomainDescription::perfSet, std::move(states));
    }
    if (key == "perf_status") {
        return Assign(&DomainDescription::perfStatus, value.u32());
    }
    if (key == "active_set") {
        std::vector<uint32_t> values;
        for (const Node& entry : value.elements(kMaxListEntries)) {
            entry.expectObject({"value"});
            values.push_back(entry["value"].u32());
        }
        return Assign(&DomainDescription::activeSet, std::move(values));
    }
    if (key == "active_status") {
        return Assign(&DomainDescription::activeStatus, Pair(value));
    }
    if (key == "utilization") {
        return Assign(&DomainDescription::utilization, value.u32());
    }
    if (key == "core_caps") {
        return Assign(&DomainDescription::coreCaps, Pair(value));
    }
    if (key == "core_status") {
        return Assign(&DomainDescription::coreStatus, Pair(value));
    }
    if (key == "configtdp_caps") {
        return Assign(&DomainDescription::configTdpCaps, Pair(value));
    }
    if (key == "configtdp_set") {
        value.expectObject({"header", "levels"});
        // "header" may be left out and keeps its default, while "levels" is demanded, because a
        // set without its levels would describe nothing.
        sim::ConfigTdpLevels levels;
        if (auto v = value.get("header")) {
            levels.header = v->u32();
        }
        for (const Node& entry : value["levels"].elements(kMaxListEntries)) {
            entry.expectObject({"value"});
            levels.levels.push_back(entry["value"].u32());
        }
        return Assign(&DomainDescription::configTdpSet, std::move(levels));
    }
    if (key == "configtdp_status") {
        return Assign(&DomainDescription::configTdpStatus, value.u32());
    }
    if (key == "priority") {
        return Assign(&DomainDescription::priority, value.u32());
    }
    if (key == "fail") {
        // STATUS_SUCCESS withdraws a failure, a size of 0 a needs size (for the set step).
        return [failures = FailuresFrom(value)](DomainDescription& domain) {
            // The map is merged into what the domain has: a routine that is not named keeps the
            // failure it had. Replacing the map instead would make a set step withdraw failures it
            // does not mention.
            for (const auto& [routine, status] : failures) {
                if (status == STATUS_SUCCESS) {
                    domain.fail.erase(routine);
                } else {
                    domain.fail[routine] = status;
                }
            }
        };
    }
    if (key == "needs") {
        return [needs = NeedsFrom(value)](DomainDescription& domain) {
            // Merged like the failures above. With needs {A: 100, B: 200} in the domain, a change
            // {A: 0, C: 50} leaves {B: 200, C: 50}.
            for (const auto& [routine, size] : needs) {
                if (size == 0) {
                    domain.needs.erase(routine);
                } else {
                    domain.needs[routine] = size;
                }
            }
        };
    }
    // Reached when no test above matched. The set step ends here too when it names a domain
    // together with a key that belongs to the participant as a whole, such as "text".
    throw ScenarioError(value.path(), "unknown key \"" + key + "\"" + DidYouMean(key, kDomainKeys));
}

// Makes each change at once on a fresh description, so a domain in the participants section and a
// set step read a key by the same code and cannot come to differ. Keys that are left out keep the
// defaults.
sim::DomainDescription DomainFrom(const Node& node) {
    node.expectObject();
    sim::DomainDescription domain;
    for (const auto& [key, value] : node.members()) {
        DomainKeyChange(key, value)(domain);
    }
    return domain;
}

sim::Identity IdentityFrom(const Node& node) {
    node.expectObject({"pci", "acpi", "kind"});
    // Checked before the branches, which test one key after another: with both "pci" and "acpi"
    // given, the second would be ignored without a word.
    if (node.size() != 1) {
        node.fail("expected exactly one of \"pci\", \"acpi\", \"kind\"");
    }
    if (auto pci = node.get("pci")) {
        pci->expectObject({"vendor", "device", "class"});
        // Both class bytes stay 0 when "class" is left out, whereas "vendor" and "device" are
        // demanded. When it is given, it must hold both bytes.
        uint8_t class1 = 0;
        uint8_t class2 = 0;
        if (auto classBytes = pci->get("class")) {
            classBytes->expectArray(2);
            class1 = (*classBytes)[0].u8();
            class2 = (*classBytes)[1].u8();
        }
        return sim::Identity::pci((*pci)["vendor"].u16(), (*pci)["device"].u16(), class1, class2);
    }
    if (auto acpi = node.get("acpi")) {
        acpi->expectObject({"hid", "uid"});
        std::string hid = (*acpi)["hid"].string();
        if (hid.size() > 8) {
            (*acpi)["hid"].fail("an ACPI hardware id has at most 8 characters");
        }
        uint32_t uid = 0;
        if (auto v = acpi->get("uid")) {
            uid = v->u32();
        }
        return sim::Identity::acpi(hid, uid);
    }
    return sim::Identity::raw(node["kind"].u32());
}

// Specific-info values by name, in the scenario's order; no values removes the name.
using SpecificInfoChanges = std::vector<std::pair<std::string, std::optional<std::vector<uint32_t>>>>;

// Reads and checks, and leaves the description alone, so that the result can be kept by a set step
// and applied at each run with ApplySpecificInfo.
SpecificInfoChanges SpecificInfoFrom(const Node& node) {
    SpecificInfoChanges changes;
    for (const auto& [name, value] : node.members()) {
        SpecificInfoName(name, value);
        changes.emplace_back(name, value.isNull() ? std::nullopt
                                                  : std::optional<std::vector<uint32_t>>(value.u32List(kMaxListEntries)));
    }
    return changes;
}

void ApplySpecificInfo(sim::ParticipantDescription& description, const SpecificInfoChanges& changes) {
    for (const auto& [name, values] : changes) {
        // An empty list and no list differ here: the first is stored under the name as a list
        // without values, the second removes the name.
        if (values) {
            description.specificInfo[name] = *values;
        } else {
            description.specificInfo.erase(name);
        }
    }
}

ParticipantEntry ParticipantFrom(const Node& node) {
    node.expectObject({"id", "link", "identity", "type", "name", "text", "interface_version", "interface_size",
                       "null_routines", "specific_info", "accepts", "fail", "needs", "domain_count", "domains"});
    ParticipantEntry entry;
    entry.id = node["id"].string();
    if (entry.id.empty()) {
        node["id"].fail("a participant id must not be empty");
    }
    sim::ParticipantDescription& d = entry.description;
    if (auto link = node.get("link")) {
        d.link = UnicodeStringText(*link, link->string(), "a link");
    } else {
        d.link = Utf16("\\??\\PLYRA#" + entry.id);
        if (d.link.size() > sim::kMaxUnicodeStringCharacters) {
            node["id"].fail("the default link \"\\??\\PLYRA#\" + id has " + std::to_string(d.link.size()) +
                            " UTF-16 characters, a link at most " + std::to_string(sim::kMaxUnicodeStringCharacters) +
                            " (a UNICODE_STRING counts its bytes and its terminator in 16 bits): give the participant "
                            "a shorter id or a \"link\"");
        }
    }
    if (auto v = node.get("identity")) {
        d.identity = IdentityFrom(*v);
    }
    if (auto v = node.get("type")) {
        d.type = v->u32();
    }
    if (auto v = node.get("name")) {
        d.name = Utf16(v->string());
        if (d.name.size() > sim::kMaxParticipantNameCharacters) {
            v->fail("a participant name of at most " + std::to_string(sim::kMaxParticipantNameCharacters) +
                    " UTF-16 characters (its properties hold it in a field of " +
                    std::to_string(sim::kMaxParticipantNameCharacters + 1) + " with its terminator), found " +
                    std::to_string(d.name.size()));
        }
    }
    if (auto v = node.get("text")) {
        d.text = Utf16(v->string());
    }
    if (auto v = node.get("interface_version")) {
        d.interfaceVersion = v->u16();
    }
    if (auto v = node.get("interface_size")) {
        d.interfaceSize = v->u16();
    }
    if (auto v = node.get("null_routines")) {
        for (const Node& name : v->elements()) {
            d.nullRoutines.insert(RoutineFromNode(name.string(), name));
        }
    }
    if (auto v = node.get("specific_info")) {
        ApplySpecificInfo(d, SpecificInfoFrom(*v));
    }
    if (auto v = node.get("accepts")) {
        for (const Node& name : v->elements()) {
            d.accepts.insert(SpecificInfoName(name.string(), name));
        }
    }
    if (auto v = node.get("fail")) {
        d.fail = FailuresFrom(*v);
    }
    if (auto v = node.get("needs")) {
        d.needs = NeedsFrom(*v);
    }
    if (auto v = node.get("domain_count")) {
        d.domainCount = v->u32();
        if (*d.domainCount > kMaxDomainCount) {
            v->fail("a domain count of at most " + std::to_string(kMaxDomainCount));
        }
    }
    if (auto v = node.get("domains")) {
        v->expectArray();
        if (v->size() == 0 || v->size() > kMaxDomains) {
            v->fail("a participant has one to " + std::to_string(kMaxDomains) + " domains, found " +
                    std::to_string(v->size()) + " (leave \"domains\" out for a driver that describes none)");
        }
        for (const Node& domain : v->elements()) {
            d.domains.push_back(DomainFrom(domain));
        }
    }
    return entry;
}

// ---- steps -------------------------------------------------------------------------------

// The status a routine made to fail returns: a name of the Machine's table of statuses or
// "0x...", and a failure (a success status would make the call fail with nothing to tell).
NTSTATUS FailureStatus(const Node& node) {
    const std::string text = node.string();
    const auto status = os::parseStatus(text);
    if (!status) {
        node.fail("unknown status \"" + text + "\" (a STATUS_ name or \"0x...\")" + DidYouMean(text, os::statusNames()));
    }
    if (NT_SUCCESS(*status)) {
        node.fail("a routine made to fail returns a failure status, not " + os::statusText(*status));
    }
    return *status;
}

class StepReader {
public:
    StepReader(const std::vector<ParticipantEntry>& participants, const std::optional<ThermalSection>& thermal,
               const std::optional<CriticalService>& criticalService)
        : participants_(participants), thermal_(thermal), criticalService_(criticalService) {}

    // Has to be called in the order of the steps, once for each. After a refusal the reader should
    // not be used further, since a reader method may have changed the state before it threw.
    Step read(const Node& node);

private:
    // The id is resolved to an index here, so that the run needs no search and an unknown id is
    // refused before anything runs. The index stays right as long as the list keeps its order. Ids
    // are unique, so the first match is the one meant.
    size_t participant(const Node& node) const {
        std::string id = node.string();
        for (size_t i = 0; i < participants_.size(); ++i) {
            if (participants_[i].id == id) {
                return i;
            }
        }
        // These views point into participants_, which outlives the call; the list is built when
        // the id was not found, so a step that resolves costs no allocation for it.
        std::vector<std::string_view> ids;
        for (const ParticipantEntry& entry : participants_) {
            ids.emplace_back(entry.id);
        }
        node.fail("unknown participant \"" + id + "\"" + DidYouMean(id, ids));
    }

    // Follows the load state in the order the steps are written, which lets a step in the wrong
    // place be refused at its own path before the run. wanted is the state the step needs: false
    // for boot, true for the steps that talk to a loaded driver.
    void checkLoaded(const Node& at, bool wanted) const {
        if (loaded_ != wanted) {
            at.fail(wanted ? "the driver is not loaded here (no boot before)" : "the driver is already loaded (boot twice)");
        }
    }

    // The step named by key, with its reader (the table after the class).
    static const struct StepKind& kind(const std::string& key, const Node& value);

public:
    // One reader per step (the step table below names them), in the order of the format's description.
    StepAction boot(const Node& value) {
        value.expectObject({"d0"});
        checkLoaded(value, false);
        // Set for the steps that follow. The check above has to come first, or the step would
        // refuse itself.
        loaded_ = true;
        step::Boot boot;
        if (auto v = value.get("d0")) {
            boot.d0 = v->boolean();
        }
        return boot;
    }

    StepAction arrive(const Node& value) { return step::Arrive{participant(value)}; }
    StepAction interfaceArrival(const Node& value) { return step::InterfaceArrival{participant(value)}; }
    StepAction interfaceRemoval(const Node& value) { return step::InterfaceRemoval{participant(value)}; }
    StepAction dereference(const Node& value) {
        checkLoaded(value, true);  // a participant holds the manager interface only from a loaded driver
        return step::Dereference{participant(value)};
    }

    StepAction queryManagerInterface(const Node& value) {
        value.expectObject({"participant", "version", "size"});
        // Version and size default to the ones the manager itself is built with, so a scenario
        // that gives neither makes a matching request, and one that tests a mismatch overrides
        // just the field it is about.
        step::QueryManagerInterface query{participant(value["participant"]), kInterfaceVersion, kManagerInterfaceSize};
        if (auto v = value.get("version")) {
            query.version = v->u16();
        }
        if (auto v = value.get("size")) {
            query.size = v->u16();
        }
        return query;
    }

    StepAction notify(const Node& value) {
        value.expectObject({"participant", "event", "data", "argument"});
        checkLoaded(value, true);  // a participant reports to the manager only once it is loaded
        // The event is a placeholder until it is read below; data and argument remain 0 when they
        // are not given.
        step::Notify notify{participant(value["participant"]), 0, 0, 0};
        Node event = value["event"];
        // An event is written as a name, a number, or a string starting with "0x". The last is
        // kept away from the name lookup and left to u32(), as a number is. A number is not
        // compared with the known events, so a scenario can report one the manager does not know.
        if (event.isString() && event.string().rfind("0x", 0) != 0) {
            auto type = ParticipantEventFromName(event.string());
            if (!type) {
                event.fail("unknown participant event \"" + event.string() + "\"" +
                           DidYouMean(event.string(), std::vector<std::string_view>(std::begin(kParticipantEventTypeNames),
                                                                                    std::end(kParticipantEventTypeNames))));
            }
            notify.event = *type;
        } else {
            notify.event = event.u32();
        }
        if (auto v = value.get("data")) {
            notify.data = v->u32();
        }
        if (auto v = value.get("argument")) {
            notify.argument = v->u64();
        }
        return notify;
    }

    // One advance fits in 32 bits, as every number does; together they stay below kMaxAdvancedMs,
    // which the virtual clock holds from any boot time.
    StepAction advance(const Node& value) {
        // Gives a negative number a message with the accepted range in it. The unsigned case is
        // ruled out before the signed conversion, because a value above the range of int64_t would
        // come out negative there and be reported as a number nobody wrote.
        if (value.isInteger() && !value.json().is_number_unsigned() && value.json().get<int64_t>() < 0) {
            value.fail("an advance is 0 to 4294967295 ms, found " + std::to_string(value.json().get<int64_t>()));
        }
        const uint32_t milliseconds = value.u32();
        // The sum is 64 bits wide and one step adds less than 2^32, so it cannot wrap before the
        // test refuses it. 256 advances of 4294967295 ms come to 2^40 - 256 and are accepted; one
        // more of that length is refused.
        advanced_ += milliseconds;
        if (advanced_ > kMaxAdvancedMs) {
            value.fail("the advances and runs of a scenario add up to at most " + std::to_string(kMaxAdvancedMs) + " ms");
        }
        return step::Advance{milliseconds};
    }
    StepAction acpiNotify(const Node& value) { return step::AcpiNotify{value.u32()}; }
    StepAction firmware(const Node& value) { return step::Firmware{FirmwareChanges(value)}; }
    StepAction registry(const Node& value) { return step::Registry{RegistryChanges(value)}; }

    StepAction ioctl(const Node& value) {
        value.expectObject({"code", "input", "output_size", "privileges"});
        // Without "input" and "output_size" both buffers are empty. The caller holds privilege 22
        // by default, which is the one PrivilegeFromName calls system_environment.
        step::Ioctl ioctl{value["code"].u32(), {}, 0, {22}};
        if (auto v = value.get("input")) {
            ioctl.input = v->hex();
        }
        if (auto v = value.get("output_size")) {
            ioctl.outputSize = v->u32();
            if (ioctl.outputSize > 1u << 20) {
                v->fail("an output buffer of at most 1 MiB");
            }
        }
        if (auto v = value.get("privileges")) {
            // A list that is given replaces the default instead of adding to it, so "privileges":
            // [] is how a scenario sends a request from a caller that holds none.
            ioctl.privileges.clear();
            for (const Node& name : v->elements()) {
                if (name.isString()) {
                    auto luid = PrivilegeFromName(name.string());
                    if (!luid) {
                        name.fail("unknown privilege \"" + name.string() + "\" (audit, system_environment or a number)" +
                                  DidYouMean(name.string(), {"audit", "system_environment"}));
                    }
                    ioctl.privileges.push_back(*luid);
                } else {
                    ioctl.privileges.push_back(name.u32());
                }
            }
        }
        return ioctl;
    }

    StepAction wmi(const Node& value) {
        std::string which = value.string();
        if (which != "policy" && which != "participant") {
            value.fail("expected \"policy\" or \"participant\", found \"" + which + "\"" +
                       DidYouMean(which, {"policy", "participant"}));
        }
        return step::Wmi{which == "participant"};
    }

    StepAction powerSource(const Node& value) {
        std::string source = value.string();
        if (source != "ac" && source != "battery") {
            value.fail("expected \"ac\" or \"battery\", found \"" + source + "\"");
        }
        return step::PowerSource{source == "ac"};
    }

    StepAction pool(const Node& value) {
        value.expectObject({"fail_tag", "fail_nth", "clear"});
        step::Pool pool;
        if (auto v = value.get("fail_tag")) {
            std::string tag = v->string();
            if (tag.size() != 4) {
                v->fail("a pool tag has four characters");
            }
            // The first character goes into the lowest byte, as pool tags are laid out in memory:
            // "ABCD" becomes 0x44434241. Each character passes through uint8_t first, since a char
            // above 0x7F may be negative and its sign would otherwise fill the bytes above it.
            pool.failTag = static_cast<ULONG>(static_cast<uint8_t>(tag[0])) |
                           static_cast<ULONG>(static_cast<uint8_t>(tag[1])) << 8 |
                           static_cast<ULONG>(static_cast<uint8_t>(tag[2])) << 16 |
                           static_cast<ULONG>(static_cast<uint8_t>(tag[3])) << 24;
        }
        if (auto v = value.get("fail_nth")) {
            pool.failNth = v->u64();
        }
        if (auto v = value.get("clear")) {
            pool.clear = v->boolean();
        }
        return pool;
    }

    // {"routine": name, "status": failure, "count": n}: the routine by its name in the Machine's
    // table of routines that take injected failures, a status that is a failure (a name of the
    // status table or "0x..."), and 1 to 2^31 - 1 calls (1 when left out).
    StepAction failRoutine(const Node& value) {
        value.expectObject({"routine", "status", "count"});
        const Node routine = value["routine"];
        const std::string name = routine.string();
        const auto named = os::injectableRoutineNamed(name);
        if (!named) {
            std::vector<std::string_view> names;
            std::string list;
            for (const os::InjectableRoutineEntry& entry : os::kInjectableRoutines) {
                names.push_back(entry.name);
                list += (list.empty() ? "" : ", ") + std::string(entry.name);
            }
            const std::string suggestion = Nearest(name, names);
            routine.fail("no routine of the Machine takes injected failures by the name \"" + name + "\"" +
                         (suggestion.empty() ? " (the routines that do: " + list + ")"
                                             : " (did you mean \"" + suggestion + "\"?)"));
        }
        step::FailRoutine fail{*named, FailureStatus(value["status"]), 1};
        if (auto v = value.get("count")) {
            fail.count = v->u32();
            if (fail.count == 0 || fail.count > static_cast<uint32_t>(INT32_MAX)) {
                v->fail("a routine fails for 1 to 2147483647 calls, found " + std::to_string(fail.count));
            }
        }
        return fail;
    }

    // Leaves loaded_ as it is: a driver that left D0 is still loaded, so the steps that need a
    // loaded driver are accepted after this one.
    StepAction d0Exit(const Node& value) {
        value.expectObject({});
        checkLoaded(value, true);
        return step::D0Exit{};
    }

    StepAction d0Entry(const Node& value) {
        value.expectObject({});
        checkLoaded(value, true);
        return step::D0Entry{};
    }

    StepAction release(const Node& value) {
        value.expectObject({});
        checkLoaded(value, true);
        // From here on a boot is accepted again, and a notify, a dereference or a second release
        // is refused until there is one.
        loaded_ = false;
        return step::Release{};
    }

    // The platform's own power state: only a critical service that puts it to sleep makes one.
    StepAction wake(const Node& value) { return WakeFrom(value, criticalService_); }


    // {"participant": id, "domain": n, <domain keys>} or {"participant": id, "specific_info": {...}}
    // (also "fail", "needs", "text" for the participant as a whole). Checked here, as it is read.
    StepAction set(const Node& value) {
        value.expectObject();
        // Taken first, because the domain number below can only be checked against the domains of
        // this participant.
        size_t index = participant(value["participant"]);
        const sim::ParticipantDescription& described = participants_[index].description;
        std::optional<uint32_t> domain;
        if (auto v = value.get("domain")) {
            // Checked against the domains described in the participants section: with two domains,
            // 0 and 1 are accepted. A participant described without domains refuses any number,
            // even 0.
            domain = v->u32();
            if (*domain >= described.domains.size()) {
                v->fail("participant \"" + participants_[index].id + "\" has " +
                        std::to_string(described.domains.size()) + " domain(s)");
            }
        }
        // Each key is read into the change it makes, in the order written; the set step makes them
        // at every run without reading the scenario again.
        using Change = std::function<void(sim::ParticipantDescription&)>;
        // The changes are collected and made later one after another, so with two keys that touch
        // the same field the one written later has the last word.
        std::vector<Change> changes;
        for (const auto& [key, v] : value.members()) {
            // These two say where to make the changes and were read above; taken further, they
            // would be refused as unknown domain keys.
            if (key == "participant" || key == "domain") {
                continue;
            }
            // Belongs to the participant even when a domain is given. The keys "text", "fail" and
            // "needs" are taken here without a domain; with one, "fail" and "needs" go on to the
            // domain's own, and "text" is refused there.
            if (key == "specific_info") {
                changes.push_back([info = SpecificInfoFrom(v)](sim::ParticipantDescription& d) { ApplySpecificInfo(d, info); });
            } else if (key == "text" && !domain) {
                changes.push_back([text = Utf16(v.string())](sim::ParticipantDescription& d) { d.text = text; });
            } else if (key == "fail" && !domain) {
                changes.push_back([failures = FailuresFrom(v)](sim::ParticipantDescription& d) {
                    for (const auto& [routine, status] : failures) {
                        if (status == STATUS_SUCCESS) {
                            d.fail.erase(routine);
                        } else {
                            d.fail[routine] = status;
                        }
                    }
                });
            } else if (key == "needs" && !domain) {
                changes.push_back([needs = NeedsFrom(v)](sim::ParticipantDescription& d) {
                    for (const auto& [routine, size] : needs) {
                        if (size == 0) {
                            d.needs.erase(routine);
                        } else {
                            d.needs[routine] = size;
                        }
                    }
                });
            } else if (domain) {
                // DomainKeyChange reads the value now, while the new function only looks up the
                // domain and passes it on. The index was checked against the description read from
                // the scenario; the test inside guards the run, where the function gets the
                // description it is to change.
                changes.push_back([change = DomainKeyChange(key, v), index = *domain](sim::ParticipantDescription& d) {
                    if (index < d.domains.size()) {
                        change(d.domains[index]);
                    }
                });
            } else {
                // Reached for a key that is not one of the participant's, without a domain. A
                // correctly written domain key lands here too, so both kinds of keys are offered
                // for the suggestion.
                std::vector<std::string_view> keys = kDomainKeys;
                keys.insert(keys.end(), {"specific_info", "text", "fail", "needs"});
                const std::string suggestion = Nearest(key, keys);
                throw ScenarioError(v.path(), "unknown key \"" + key + "\"" +
                                                  (suggestion.empty() ? " (domain keys need \"domain\")"
                                                                      : " (did you mean \"" + suggestion + "\"?)"));
            }
        }
        if (changes.empty()) {
            value.fail("nothing to set");
        }
        // One key is the common case, and its function is handed over directly, without a second
        // function and a vector around it.
        if (changes.size() == 1) {
            return step::Set{index, std::move(changes.front())};
        }
        return step::Set{index, [changes = std::move(changes)](sim::ParticipantDescription& d) {
                             for (const Change& change : changes) {
                                 change(d);
                             }
                         }};
    }

    StepAction powerSetting(const Node& value) {
        value.expectObject({"guid", "value", "size"});
        // The value begins empty and is filled from one of three forms: an object with a GUID, an
        // object with raw bytes, or a plain number stored as four bytes.
        step::PowerSetting setting{value["guid"].guid(), {}};
        Node v = value["value"];
        if (v.isObject()) {
            v.expectObject({"guid", "buffer"});
            if (v.size() != 1) {
                v.fail("expected exactly one of \"guid\", \"buffer\"");
            }
            if (auto g = v.get("guid")) {
                GUID guid = g->guid();
                setting.value.resize(sizeof guid);
                std::memcpy(setting.value.data(), &guid, sizeof guid);
            } else {
                setting.value = v["buffer"].hex();
            }
        } else {
            uint32_t number = v.u32();
            setting.value.resize(4);
            std::memcpy(setting.value.data(), &number, 4);
        }
        if (auto size = value.get("size")) {
            uint32_t n = size->u32();
            if (n > 4096) {
                size->fail("a power-setting value of at most 4096 bytes");
            }
            // Comes last because it works on the finished bytes, whichever form they had. On a
            // little-endian machine 0x12345678 is 78 56 34 12; a size of 2 leaves 78 56, a size of
            // 6 appends two zeros, and 0 leaves an empty value.
            setting.value.resize(n, 0);  // cut, or padded with zeros
        }
        return setting;
    }

    // The closed loop's steps need the scenario's thermal section.
    StepAction workload(const Node& value) {
        // Before WorkloadFrom, so that a missing section is what gets reported, and not a detail
        // of the step.
        checkThermal(value);
        return WorkloadFrom(value, participants_);
    }

    StepAction run(const Node& value) {
        checkThermal(value);
        // The thermal section is dereferenced here, which is why checkThermal has to come before
        // it. The step length of the plant goes along because RunFrom needs it to read the run.
        step::Run run = RunFrom(value, thermal_->plant.stepMilliseconds);
        // A run lets time pass as an advance does, and is bounded the same way.
        if (run.milliseconds > 0xFFFFFFFFull) {
            value["for"].fail("a run of at most 4294967295 ms");
        }
        // Added to the same sum as the advances, so a scenario cannot get around the bound by
        // mixing the two. The test above keeps one run within 32 bits, and so keeps this addition
        // from wrapping.
        advanced_ += run.milliseconds;
        if (advanced_ > kMaxAdvancedMs) {
            value["for"].fail("the advances and runs of a scenario add up to at most " + std::to_string(kMaxAdvancedMs) +
                              " ms");
        }
        return run;
    }

private:
    void checkThermal(const Node& at) const {
        if (!thermal_) {
            at.fail("this step needs a \"thermal\" section");
        }
    }

    const std::vector<ParticipantEntry>& participants_;
    const std::optional<ThermalSection>& thermal_;
    const std::optional<CriticalService>& criticalService_;
    // Whether the driver would be loaded at the step being read. Set by boot and cleared by
    // release while reading; nothing is loaded at that time.
    bool loaded_ = false;
    // The runs are added in as well. It does not go back at a release, so the bound covers the
    // whole scenario and not one boot.
    uint64_t advanced_ = 0;  // milliseconds of every advance so far
};

struct StepKind {
    const char* key;
    StepAction (StepReader::*read)(const Node& value);
};
// Every step of the format: its key and its reader.
constexpr StepKind kStepKinds[] = {
    {"boot", &StepReader::boot},
    {"arrive", &StepReader::arrive},
    {"interface_arrival", &StepReader::interfaceArrival},
    {"interface_removal", &StepReader::interfaceRemoval},
    {"dereference", &StepReader::dereference},
    {"query_manager_interface", &StepReader::queryManagerInterface},
    {"notify", &StepReader::notify},
    {"set", &StepReader::set},
    {"advance", &StepReader::advance},
    {"acpi_notify", &StepReader::acpiNotify},
    {"firmware", &StepReader::firmware},
    {"registry", &StepReader::registry},
    {"ioctl", &StepReader::ioctl},
    {"wmi", &StepReader::wmi},
    {"power_source", &StepReader::powerSource},
    {"power_setting", &StepReader::powerSetting},
    {"pool", &StepReader::pool},
    {"fail_routine", &StepReader::failRoutine},
    {"d0_exit", &StepReader::d0Exit},
    {"d0_entry", &StepReader::d0Entry},
    {"release", &StepReader::release},
    {"wake", &StepReader::wake},
    {"workload", &StepReader::workload},
    {"run", &StepReader::run},
};

// Takes one step apart into its key and value and passes the value to the reader of that key. Two
// keys in one object are refused because their order would otherwise decide what happens first.
Step StepReader::read(const Node& node) {
    node.expectObject();
    if (node.size() != 1) {
        node.fail("a step is an object with exactly one key");
    }
    const auto [key, value] = node.members().front();
    // this-> is needed: the local variable has the same name as the method and is already in scope
    // in its own initializer. The step gets the key from the table, which lives as long as the
    // program, and not the string read from the document.
    const StepKind& kind = this->kind(key, value);
    return Step{kind.key, (this->*kind.read)(value)};
}

// A linear search over a short table. A key that is not in it is refused at the path of its value,
// with the nearest key as a suggestion, so a caller gets a valid reference or an exception.
const StepKind& StepReader::kind(const std::string& key, const Node& value) {
    for (const StepKind& kind : kStepKinds) {
        if (key == kind.key) {
            return kind;
        }
    }
    std::vector<std::string_view> keys;
    for (const StepKind& kind : kStepKinds) {
        keys.emplace_back(kind.key);
    }
    throw ScenarioError(value.path(), "unknown step \"" + key + "\"" + DidYouMean(key, keys));
}

}  // namespace

// The two names the ioctl step knows. No value means the name is unknown, and the step turns that
// into its own refusal; other privileges are written as numbers there.
std::optional<ULONG> PrivilegeFromName(std::string_view name) {
    if (name == "audit") {
        return 21;
    }
    if (name == "system_environment") {
        return 22;
    }
    return std::nullopt;
}

std::optional<uint32_t> ParticipantEventFromName(std::string_view name) {
    // Max is itself an event, hence <=. The position in the name table is the event's number, so
    // the table must stay in the order of the enumeration. The comparison is exact, upper and
    // lower case included.
    for (uint32_t i = 0; i <= ParticipantEvent::Max; ++i) {
        if (name == kParticipantEventTypeNames[i]) {
            return i;
        }
    }
    return std::nullopt;
}

namespace {

std::vector<ParticipantEntry> ParticipantsFrom(const Node& node) {
    std::vector<ParticipantEntry> participants;
    // Ids must be unique because steps find a participant by id, and links because two
    // participants would otherwise claim the same interface name. Links are compared in UTF-16,
    // the form the description holds them in.
    std::set<std::string> ids;
    std::set<std::u16string> links;
    for (const Node& element : node.elements()) {
        ParticipantEntry entry = ParticipantFrom(element);
        if (!ids.insert(entry.id).second) {
            element["id"].fail("participant id \"" + entry.id + "\" used twice");
        }
        // Told at the participant and not at its "link", because the link may have been made from
        // the id and then has no place of its own in the text.
        if (!links.insert(entry.description.link).second) {
            element.fail("link \"" + Utf8(entry.description.link) + "\" used twice");
        }
        participants.push_back(std::move(entry));
    }
    // Counted after the loop, so a participant that is wrong in itself is reported before their
    // number is.
    if (participants.size() > 64) {
        node.fail("at most 64 participants");
    }
    return participants;
}

// The steps read one by one as the parser hands them over, so that a long scenario never stands
// whole as a document. They are read against the participants, the thermal section and the
// critical service written before them; what goes wrong is kept and told once the whole text has been read and every
// section before the steps has been checked, so a scenario is refused for the same reason, and
// at the same path, as when it is read whole.
class StreamedSteps {
public:
    StreamedSteps() = default;

    // The top-level members before the steps.
    void begin(const std::vector<std::pair<std::string, Json>>& before) {
        begun_ = true;
        try {
            const Json* participants = nullptr;
            const Json* thermal = nullptr;
            const Json* criticalService = nullptr;
            for (const auto& [key, value] : before) {
                participants = key == "participants" ? &value : participants;
                thermal = key == "thermal" ? &value : thermal;
                criticalService = key == "critical_service" ? &value : criticalService;
            }
            if (participants != nullptr) {
                participants_ = ParticipantsFrom(Node(*participants, "$.participants"));
            }
            if (thermal != nullptr) {
                thermal_ = ThermalFrom(Node(*thermal, "$.thermal"), participants_);
            }
            if (criticalService != nullptr) {
                criticalService_ = CriticalServiceFrom(Node(*criticalService, "$.critical_service"));
            }
        } catch (...) {
            failed_ = true;  // that section's own refusal comes first
        }
        reader_.emplace(participants_, thermal_, criticalService_);
    }

    void element(const Json& element, size_t index) {
        if (failed_) {
            return;  // only the first refusal is told
        }
        try {
            steps_.push_back(reader_->read(Node(element, "$.steps[" + std::to_string(index) + "]")));
        } catch (...) {
            error_ = std::current_exception();
            failed_ = true;
        }
    }

    bool begun() const { return begun_; }
    // The steps were read as the scenario means them: no section they depend on comes after them.
    bool readInOrder(const Json& root) const {
        bool steps = false;
        for (const auto& [key, value] : root.items()) {
            steps = steps || key == "steps";
            if (steps && (key == "participants" || key == "thermal" || key == "critical_service")) {
                return false;
            }
        }
        return true;
    }
    // The steps read (in a deque, which grows by blocks: no spare capacity, nothing moved).
    std::deque<Step> takeQueue() {
        if (error_) {
            std::rethrow_exception(error_);
        }
        return std::move(steps_);
    }
    std::vector<Step> take() {
        std::deque<Step> steps = takeQueue();
        return std::vector<Step>(std::make_move_iterator(steps.begin()), std::make_move_iterator(steps.end()));
    }
    // The text is read again from its start.
    void restart() {
        begun_ = false;
        failed_ = false;
        reader_.reset();
        participants_.clear();
        thermal_.reset();
        criticalService_.reset();
        steps_.clear();
        error_ = nullptr;
    }

private:
    bool begun_ = false;
    bool failed_ = false;
    std::vector<ParticipantEntry> participants_;
    std::optional<ThermalSection> thermal_;
    std::optional<CriticalService> criticalService_;
    std::optional<StepReader> reader_;
    std::deque<Step> steps_;
    std::exception_ptr error_;
};

// Every section in its order; the steps from the streamed ones when given (left with them when
// takeSteps is false), else from the document.
Scenario ScenarioFrom(const Json& document, StreamedSteps* streamed, bool takeSteps = true) {
    Node root(document, "$");
    root.expectObject({"machine", "firmware", "registry", "participants", "trace", "thermal", "critical_service", "steps"});

    Scenario scenario;
    if (auto v = root.get("machine")) {
        scenario.machine = MachineConfig(*v);
    }
    if (auto v = root.get("firmware")) {
        scenario.firmware = FirmwareChanges(*v);
    }
    if (auto v = root.get("registry")) {
        scenario.registry = RegistryChanges(*v);
    }
    if (auto v = root.get("participants")) {
        scenario.participants = ParticipantsFrom(*v);
    }
    if (auto v = root.get("trace")) {
        v->expectObject({"reads", "acpi"});
        if (auto reads = v->get("reads")) {
            scenario.trace.reads = reads->boolean();
        }
        if (auto acpi = v->get("acpi")) {
            scenario.trace.acpi = acpi->boolean();
        }
    }
    if (auto v = root.get("thermal")) {
        scenario.thermal = ThermalFrom(*v, scenario.participants);
    }
    if (auto v = root.get("critical_service")) {
        scenario.criticalService = CriticalServiceFrom(*v);
    }
    if (streamed != nullptr) {
        if (takeSteps) {
            scenario.steps = streamed->take();
        }
        return scenario;
    }
    StepReader reader(scenario.participants, scenario.thermal, scenario.criticalService);
    for (const Node& node : root["steps"].elements()) {
        scenario.steps.push_back(reader.read(node));
    }
    return scenario;
}

}  // namespace

namespace {

// The steps array of a scenario, handed to streamed as it is read.
StreamedArray StepsOf(StreamedSteps& streamed) {
    // The functions hold a reference, so streamed must outlive the returned value and stay in
    // place. Both callers keep the two side by side in one function.
    return StreamedArray{
        "steps",
        [&streamed](const std::vector<std::pair<std::string, Json>>& before) { streamed.begin(before); },
        [&streamed](Json element, size_t index) { streamed.element(element, index); },
        [&streamed] { streamed.restart(); }};
}

// The steps of a scenario in memory, looked at where they are.
class StepsOver : public StepStream {
public:
    explicit StepsOver(const std::vector<Step>& steps) : steps_(steps) {}
    const Step* next() override { return next_ < steps_.size() ? &steps_[next_++] : nullptr; }

private:
    const std::vector<Step>& steps_;
    size_t next_ = 0;
};

// The steps of a scenario kept by the stream, each let go (with what it holds: a set step's
// changes, an ioctl's input) once the run asks for the one after it, so that the memory they
// take falls as the run goes.
class KeptSteps : public StepStream {
public:
    explicit KeptSteps(std::vector<Step>&& steps)
        : steps_(std::make_move_iterator(steps.begin()), std::make_move_iterator(steps.end())) {
        steps.clear();
        steps.shrink_to_fit();
    }
    explicit KeptSteps(std::deque<Step>&& steps) : steps_(std::move(steps)) {}
    const Step* next() override {
        if (handedOut_) {
            steps_.pop_front();
        }
        handedOut_ = !steps_.empty();
        return handedOut_ ? &steps_.front() : nullptr;
    }

private:
    std::deque<Step> steps_;
    bool handedOut_ = false;
};

}  // namespace

Scenario LoadScenario(std::string_view text) {
    // The steps are checked while the text is parsed, and the other sections afterwards. Both
    // results come together in ScenarioFrom, which decides what refusal is told.
    StreamedSteps streamed;
    const StreamedArray steps = StepsOf(streamed);
    // When the fast reader gives up, the text is read again from its start by the JSON library,
    // and streamed is reset through its restart function. After this call it holds the outcome of
    // the last reading alone.
    const Json document = ParseJsonText(text, &steps);
    if (!streamed.begun()) {
        return ScenarioFrom(document, nullptr);  // no array of steps: refused as it stands
    }
    if (!streamed.readInOrder(document)) {
        // The participants, the thermal section or the critical service come after the steps: read
        // it whole.
        return ScenarioFrom(ParseJsonText(text), nullptr);
    }
    return ScenarioFrom(document, &streamed);
}

// ReadJsonFile also takes "-" for standard input, which therefore works here too.
Scenario LoadScenarioFile(const std::string& file) { return LoadScenario(ReadJsonFile(file)); }

std::unique_ptr<StepStream> StepStream::Of(std::vector<Step> steps) { return std::make_unique<KeptSteps>(std::move(steps)); }

std::unique_ptr<StepStream> StepStream::Over(const std::vector<Step>& steps) { return std::make_unique<StepsOver>(steps); }

ScenarioRun OpenScenarioFile(const std::string& file) {
    // What the fast reader cannot stream (standard input, a file that is not a regular one, a
    // text it gives up on, sections the steps depend on after them) is read whole, as always.
    const auto whole = [&file] {
        ScenarioRun run;
        run.scenario = LoadScenarioFile(file);
        run.steps = StepStream::Of(std::move(run.scenario.steps));
        return run;
    };
    auto bytes = std::make_unique<JsonFileBytes>();
    if (file == "-" || !bytes->open(file)) {
        return whole();
    }
    StreamedSteps streamed;
    const StreamedArray steps = StepsOf(streamed);
    Json document;
    try {
        document = ParseJsonBytes(*bytes, &steps);
    } catch (const JsonReaderGaveUp&) {
        return whole();
    }
    if (!streamed.begun() || !streamed.readInOrder(document)) {
        return whole();
    }
    // Every section checked and every step read as LoadScenario does, once: the run is given the
    // steps this reading made.
    ScenarioRun run;
    run.scenario = ScenarioFrom(document, &streamed, false);
    run.steps = std::make_unique<KeptSteps>(streamed.takeQueue());
    return run;
}

}  // namespace plyra::tools
