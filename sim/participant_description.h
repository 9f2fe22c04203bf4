// What a simulated participant driver is: its properties, its domains with their data, the
// specific-info objects it answers, the set calls it accepts and the failures it is told to give.
// Plain data; sim::ParticipantDriver serves it through the participant driver interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "include/plyra/domain_data.h"
#include "include/plyra/participant_interface.h"
#include "os/ntdef.h"
#include "os/ntstatus.h"

namespace sim {

// The calls a participant driver receives: the routines of the participant driver interface by
// their table names, the interface's reference and dereference routines, and the query for the
// interface itself.
enum class Routine : uint32_t {
    QueryInterface,
    InterfaceReference,
    InterfaceDereference,
    DriverPassThrough,
    GetParticipantProperties,
    GetDomainSet,
    GetTemperature,
    GetTemperatureThresholds,
    SetTemperatureThresholds,
    GetScaleReading,
    GetPowerControlCapabilities,
    GetPowerControlStatus,
    SetPowerControl,
    GetPerformanceControlCapabilities,
    GetPerformanceControlStatus,
    GetPerformanceControlSet,
    SetPerformanceControl,
    GetActiveControlStatus,
    GetActiveControlSet,
    SetActiveControl,
    GetUtilization,
    GetCoreControlCapabilities,
    GetCoreControlStatus,
    SetCoreControl,
    GetConfigTdpCapabilities,
    GetConfigTdpStatus,
    GetConfigTdpControlSet,
    SetConfigTdpControl,
    GetDomainPriority,
    GetSpecificInfo,
    SetSpecificInfo,
    GetParticipantText,
    Count,
};

// "GetTemperature" for Routine::GetTemperature, and back; std::nullopt for an unknown name.
const char* routineName(Routine routine);
std::optional<Routine> routineFromName(std::string_view name);

// Capability bit names as scenarios write them: "temperature" is bit 0 ... "priority" bit 9.
std::optional<uint32_t> capabilityFromName(std::string_view name);

// Four-character specific-info names: the first character in the lowest byte, missing characters
// zero ("_AC" is 0x0043415F). The text form stops at the first zero byte.
uint32_t specificInfoCode(std::string_view name);
std::string specificInfoText(uint32_t code);

// Device identity as the driver reports it in the first 16 bytes of its properties.
struct Identity {
    uint32_t kind = kIdentityPci;  // 0 PCI, 1 ACPI, anything else a raw kind with zero ids
    uint16_t vendorId = 0;
    uint16_t deviceId = 0;
    uint8_t classByte1 = 0;
    uint8_t classByte2 = 0;
    std::string hardwareId;  // ACPI: up to 8 single-byte characters
    uint32_t uniqueId = 0;

    static Identity pci(uint16_t vendor, uint16_t device, uint8_t class1, uint8_t class2) {
        return Identity{kIdentityPci, vendor, device, class1, class2, {}, 0};
    }
    static Identity acpi(std::string hid, uint32_t uid) {
        return Identity{kIdentityAcpi, 0, 0, 0, 0, std::move(hid), uid};
    }
    static Identity raw(uint32_t kind) { return Identity{kind, 0, 0, 0, 0, {}, 0}; }
};

// One performance state of the performance control set.
struct PerformanceState {
    uint32_t value = 0;
    uint32_t throttle = 0;
    uint32_t mhz = 0;
};

// The config TDP control set: the driver's third header word and one control value per level.
struct ConfigTdpLevels {
    uint32_t header = 0;
    std::vector<uint32_t> levels;
};

// Injected failures and "needs" sizes, by routine. A routine with a failure answers that status
// (a setter then changes nothing); a routine with a needs size answers STATUS_BUFFER_OVERFLOW
// with that size until the caller's buffer is that large (a fixed-size getter whose size is
// smaller than its needs always answers STATUS_BUFFER_OVERFLOW).
using Failures = std::map<Routine, NTSTATUS>;
using Needs = std::map<Routine, uint32_t>;

struct DomainDescription {
    std::optional<uint64_t> handle;  // default 1 + domain index
    uint32_t type = 0;
    uint32_t capabilities = 0;       // DomainCapability bits 0 to 9
    bool fineGrained = false;        // active control option bit 1 (descriptor byte 36)
    uint32_t logicalProcessors = 0;  // descriptor offset 52

    // Domain data; a datum that is not given makes its getter fail with STATUS_NOT_IMPLEMENTED.
    std::optional<uint32_t> temperature;
    std::optional<std::vector<ThresholdEntry>> thresholds;  // replaced by SetTemperatureThresholds
    std::optional<uint32_t> scale;
    std::optional<std::vector<PowerControlCapability>> powerCaps;
    std::optional<std::vector<PowerLimitEntry>> powerStatus;  // follows SetPowerControl
    std::optional<PerformanceControlCapabilities> perfCaps;   // upper, lower
    std::optional<std::vector<PerformanceState>> perfSet;
    std::optional<uint32_t> perfStatus;  // follows SetPerformanceControl
    std::optional<std::vector<uint32_t>> activeSet;
    std::optional<std::array<uint32_t, 2>> activeStatus;  // [0] follows SetActiveControl
    std::optional<uint32_t> utilization;
    std::optional<std::array<uint32_t, 2>> coreCaps;    // max, min
    std::optional<std::array<uint32_t, 2>> coreStatus;  // active, mode; follows SetCoreControl
    std::optional<std::array<uint32_t, 2>> configTdpCaps;
    std::optional<ConfigTdpLevels> configTdpSet;
    std::optional<uint32_t> configTdpStatus;  // follows SetConfigTdpControl
    std::optional<uint32_t> priority;

    Failures fail;  // for calls naming this domain
    Needs needs;
};

// The longest text a UNICODE_STRING carries with its terminator: its Length and MaximumLength
// count bytes in 16 bits, and the PnP manager, the bus and the runner hand a participant's link
// on with MaximumLength = Length + 2. A longer link would be cut, and two long links that start
// alike would be one participant's.
inline constexpr size_t kMaxUnicodeStringCharacters = 32766;
// The longest name the participant's properties hold (a field of 128 UTF-16 characters, the
// last one its terminator).
inline constexpr size_t kMaxParticipantNameCharacters = std::size(ParticipantProperties{}.name) - 1;

struct ParticipantDescription {
    std::u16string link;  // symbolic link name of the participant's device interface, at most kMaxUnicodeStringCharacters
    Identity identity;
    uint32_t type = 0;  // participant type: 4 fan, 9 processor
    std::u16string name;  // at most kMaxParticipantNameCharacters (a longer one is cut)
    std::u16string text;  // what GetParticipantText returns

    // What the query for the participant driver interface answers.
    uint16_t interfaceSize = kParticipantDriverInterfaceSize;
    uint16_t interfaceVersion = 0x600;
    std::set<Routine> nullRoutines;  // table slots left null

    // Specific-info objects by name ("_PSV", "_AC", ...): absent names fail with STATUS_NOT_FOUND.
    // Without an "_AC" entry, "_AC" (the ten active trip points) is answered from "_AC0" to
    // "_AC9" when any of them is given, all ones for each one that is not.
    std::map<std::string, std::vector<uint32_t>> specificInfo;
    // Names SetSpecificInfo accepts and stores; others are refused with STATUS_NOT_SUPPORTED.
    std::set<std::string> accepts;

    // Participant-wide failures and needs; they also apply to every domain's calls of a routine
    // unless the domain has its own.
    Failures fail;
    Needs needs;

    std::vector<DomainDescription> domains;  // 1 to 4 for a well-behaved driver
    // The count GetDomainSet answers instead of the number of domains; descriptors past the
    // described domains are zero.
    std::optional<uint32_t> domainCount;
};

}  // namespace sim
