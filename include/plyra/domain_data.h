// Records exchanged with participant drivers: participant properties, the domain set and its
// descriptors, the domain data kinds with their cache slots, and the control requests. All
// integers are little-endian; 0xFFFFFFFF marks an absent value, a withdrawn request or no selection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/plyra/units.h"
#include "os/ntdef.h"

inline constexpr uint32_t kMaxParticipants = 20;
inline constexpr uint32_t kMaxDomains = 4;
inline constexpr uint32_t kMaxPolicies = 10;
inline constexpr uint32_t kWholeParticipant = kNone;  // domain index of the specific-info calls

// Device identity: the first 16 bytes of the participant properties.
inline constexpr uint32_t kIdentityPci = 0;
inline constexpr uint32_t kIdentityAcpi = 1;

struct DeviceIdentity {
    uint32_t kind;  // 0 PCI, 1 ACPI
    union {
        struct {
            uint16_t vendorId;
            uint16_t deviceId;
            uint8_t reserved[5];
            uint8_t classByte1;  // offset 13, printed first
            uint8_t classByte2;  // offset 14, printed second
            uint8_t reserved2;
        } pci;
        struct {
            char hardwareId[8];
            uint32_t uniqueId;
        } acpi;
    };
};
static_assert(sizeof(DeviceIdentity) == 16);
static_assert(offsetof(DeviceIdentity, pci.vendorId) == 4 && offsetof(DeviceIdentity, pci.deviceId) == 6);
static_assert(offsetof(DeviceIdentity, pci.classByte1) == 13 && offsetof(DeviceIdentity, pci.classByte2) == 14);
static_assert(offsetof(DeviceIdentity, acpi.hardwareId) == 4 && offsetof(DeviceIdentity, acpi.uniqueId) == 12);

inline constexpr uint32_t kParticipantTypeFan = 4;
inline constexpr uint32_t kParticipantTypeProcessor = 9;

struct ParticipantProperties {
    DeviceIdentity identity;
    uint32_t participantType;
    uint8_t driverData[256];
    WCHAR name[128];  // zero-terminated
};
static_assert(sizeof(ParticipantProperties) == 532);
static_assert(offsetof(ParticipantProperties, participantType) == 16);
static_assert(offsetof(ParticipantProperties, driverData) == 20);
static_assert(offsetof(ParticipantProperties, name) == 276);

// Domain types the built-in policies use.
inline constexpr uint32_t kDomainTypeProcessor = 0;
inline constexpr uint32_t kDomainTypeGraphics = 1;
inline constexpr uint32_t kDomainTypePackage = 9;

// Capability flags of a domain descriptor, bit k enabling the data kinds of its slots.
enum DomainCapability : uint32_t {
    CapabilityTemperature = 1u << 0,
    CapabilityTemperatureThresholds = 1u << 1,
    CapabilityScale = 1u << 2,
    CapabilityPowerControl = 1u << 3,
    CapabilityPerformanceControl = 1u << 4,
    CapabilityActiveControl = 1u << 5,
    CapabilityUtilization = 1u << 6,
    CapabilityCoreControl = 1u << 7,
    CapabilityConfigTdp = 1u << 8,
    CapabilityPriority = 1u << 9,
};

inline constexpr uint8_t kActiveControlFineGrained = 1u << 1;  // bit of activeControlOptions

struct DomainDescriptor {
    uint64_t handle;
    uint32_t domainType;
    uint32_t capabilities;
    uint8_t driverData1[20];
    uint8_t activeControlOptions;  // offset 36
    uint8_t driverData2[15];
    uint32_t logicalProcessors;    // offset 52
    uint8_t driverData3[264];
};
static_assert(sizeof(DomainDescriptor) == 320);
static_assert(offsetof(DomainDescriptor, domainType) == 8 && offsetof(DomainDescriptor, capabilities) == 12);
static_assert(offsetof(DomainDescriptor, activeControlOptions) == 36);
static_assert(offsetof(DomainDescriptor, logicalProcessors) == 52);

// Domain set: size word, count (1 to 4), then the descriptors.
inline constexpr uint32_t kDomainSetHeaderSize = 8;
struct DomainSetHeader {
    uint32_t size;
    uint32_t count;
};
static_assert(sizeof(DomainSetHeader) == 8);

// Cache slots of the domain data kinds; slot 0 is the descriptor.
enum DomainDataSlot : uint32_t {
    SlotDescriptor = 0,
    SlotTemperature = 1,
    SlotTemperatureThresholds = 2,
    SlotScaleReading = 3,
    SlotPowerControlCapabilities = 4,
    SlotPowerControlStatus = 5,
    SlotPerformanceControlCapabilities = 6,
    SlotPerformanceControlStatus = 7,
    SlotPerformanceControlSet = 8,
    SlotActiveControlStatus = 9,
    SlotActiveControlSet = 10,
    SlotUtilization = 11,
    SlotCoreControlCapabilities = 12,
    SlotCoreControlStatus = 13,
    SlotConfigTdpCapabilities = 14,
    SlotConfigTdpStatus = 15,
    SlotConfigTdpControlSet = 16,
    SlotDomainPriority = 17,
    SlotCount = 18,
};

// Temperature thresholds (what GetTemperatureThresholds reports) and the threshold set sent by
// SetTemperatureThresholds: size, reserved, count, then (kind, temperature) pairs.
inline constexpr uint32_t kThresholdLower = 0;
inline constexpr uint32_t kThresholdUpper = 1;
struct ThresholdEntry {
    uint32_t kind;
    uint32_t temperature;
};
struct ThresholdSetHeader {
    uint32_t size;
    uint32_t reserved;
    uint32_t count;
};
static_assert(sizeof(ThresholdEntry) == 8 && sizeof(ThresholdSetHeader) == 12);

// Power control capabilities: size, count, then 20-byte entries.
struct PowerControlCapability {
    uint32_t limitIndex;
    uint32_t minimumLimit;
    uint32_t maximumLimit;
    uint32_t driverData[2];
};
static_assert(sizeof(PowerControlCapability) == 20);

// Power control status and the power limit request: size, count (at most 2), then 12-byte entries.
struct PowerLimitEntry {
    uint32_t limitIndex;
    uint32_t limit;
    uint32_t second;
};
static_assert(sizeof(PowerLimitEntry) == 12);

struct VariableHeader {
    uint32_t size;
    uint32_t count;
};
static_assert(sizeof(VariableHeader) == 8);

struct PerformanceControlCapabilities {
    uint32_t upperLimitIndex;
    uint32_t lowerLimitIndex;
};
static_assert(sizeof(PerformanceControlCapabilities) == 8);

// Performance control set: size, count, then 44-byte entries.
struct PerformanceControlEntry {
    uint32_t controlValue;
    uint32_t throttling;
    uint32_t driverData1[4];
    uint32_t frequencyMhz;  // offset 24
    uint32_t driverData2[4];
};
static_assert(sizeof(PerformanceControlEntry) == 44 && offsetof(PerformanceControlEntry, frequencyMhz) == 24);

// Active control set: size, count, then 20-byte entries.
struct ActiveControlEntry {
    uint32_t controlValue;
    uint32_t driverData[4];
};
static_assert(sizeof(ActiveControlEntry) == 20);

// Core control request: active logical processor count and mode.
struct CoreControlRequest {
    uint32_t activeCount;
    uint32_t mode;
};
static_assert(sizeof(CoreControlRequest) == 8);

// Config TDP control set: size, count, a third header word of the driver's, then 12-byte entries.
struct ConfigTdpSetHeader {
    uint32_t size;
    uint32_t count;
    uint32_t driverData;
};
struct ConfigTdpEntry {
    uint32_t controlValue;
    uint32_t driverData[2];
};
static_assert(sizeof(ConfigTdpSetHeader) == 12 && sizeof(ConfigTdpEntry) == 12);

// Specific-info buffers as the built-in policies use them: size, a four-character name (first
// character in the lowest byte), then the values.
struct SpecificInfoHeader {
    uint32_t size;
    uint32_t name;
};
static_assert(sizeof(SpecificInfoHeader) == 8);

constexpr uint32_t SpecificInfoName(const char (&name)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(name[0])) | static_cast<uint32_t>(static_cast<uint8_t>(name[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(name[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(name[3])) << 24;
}
