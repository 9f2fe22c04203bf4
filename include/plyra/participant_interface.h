// The participant driver interface: the 296-byte table of routines a participant driver hands the
// manager through query-interface, and the manager interface (40 bytes) it hands back. Both are
// binary contracts between separately built drivers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/ntdef.h"

// {E580D3B2-EFCF-4D80-B674-FA05B261CB67}
inline constexpr GUID GUID_PARTICIPANT_DRIVER_INTERFACE = {
    0xE580D3B2, 0xEFCF, 0x4D80, {0xB6, 0x74, 0xFA, 0x05, 0xB2, 0x61, 0xCB, 0x67}};
// {BB83AE97-9426-41EF-87CF-0428244F8C38}: the device interface class participant drivers register.
inline constexpr GUID GUID_PARTICIPANT_DEVICE_INTERFACE_CLASS = {
    0xBB83AE97, 0x9426, 0x41EF, {0x87, 0xCF, 0x04, 0x28, 0x24, 0x4F, 0x8C, 0x38}};
// {3E1D656C-FC7D-4A45-9D3D-601E89B428FC}: the device interface class of the manager.
inline constexpr GUID GUID_MANAGER_DEVICE_INTERFACE_CLASS = {
    0x3E1D656C, 0xFC7D, 0x4A45, {0x9D, 0x3D, 0x60, 0x1E, 0x89, 0xB4, 0x28, 0xFC}};
// {B3322E20-8708-42CB-A0C4-A85792FBBFF2}: the manager interface.
inline constexpr GUID GUID_MANAGER_INTERFACE = {
    0xB3322E20, 0x8708, 0x42CB, {0xA0, 0xC4, 0xA8, 0x57, 0x92, 0xFB, 0xBF, 0xF2}};

inline constexpr uint16_t kInterfaceVersion = 0x600;
inline constexpr uint16_t kParticipantDriverInterfaceSize = 296;
inline constexpr uint16_t kManagerInterfaceSize = 40;

using PINTERFACE_REFERENCE = void (*)(PVOID context);
using PINTERFACE_DEREFERENCE = void (*)(PVOID context);

// Routines of the participant driver. A domain is named by its 64-bit domain handle; 0xFFFFFFFF
// (zero-extended) names the participant as a whole in the specific-info calls.
using PFN_PARTICIPANT_BUFFER = NTSTATUS (*)(PVOID context, PVOID buffer);
using PFN_DOMAIN_GET = NTSTATUS (*)(PVOID context, uint64_t domainHandle, PVOID buffer);
using PFN_DOMAIN_SET_BUFFER = NTSTATUS (*)(PVOID context, uint64_t domainHandle, PVOID buffer);
using PFN_DOMAIN_SET_VALUE = NTSTATUS (*)(PVOID context, uint64_t domainHandle, uint32_t value);
using PFN_PARTICIPANT_TEXT = NTSTATUS (*)(PVOID context, uint32_t* size, PWSTR buffer);

struct ParticipantDriverInterface {
    uint16_t size;
    uint16_t version;
    PVOID context;
    PINTERFACE_REFERENCE interfaceReference;
    PINTERFACE_DEREFERENCE interfaceDereference;
    PFN_PARTICIPANT_BUFFER DriverPassThrough;
    PFN_PARTICIPANT_BUFFER GetParticipantProperties;
    PFN_PARTICIPANT_BUFFER GetDomainSet;
    PVOID reserved[4];  // never called
    PFN_DOMAIN_GET GetTemperature;
    PFN_DOMAIN_GET GetTemperatureThresholds;
    PFN_DOMAIN_SET_BUFFER SetTemperatureThresholds;
    PFN_DOMAIN_GET GetScaleReading;
    PFN_DOMAIN_GET GetPowerControlCapabilities;
    PFN_DOMAIN_GET GetPowerControlStatus;
    PFN_DOMAIN_SET_BUFFER SetPowerControl;
    PFN_DOMAIN_GET GetPerformanceControlCapabilities;
    PFN_DOMAIN_GET GetPerformanceControlStatus;
    PFN_DOMAIN_GET GetPerformanceControlSet;
    PFN_DOMAIN_SET_VALUE SetPerformanceControl;
    PFN_DOMAIN_GET GetActiveControlStatus;
    PFN_DOMAIN_GET GetActiveControlSet;
    PFN_DOMAIN_SET_VALUE SetActiveControl;
    PFN_DOMAIN_GET GetUtilization;
    PFN_DOMAIN_GET GetCoreControlCapabilities;
    PFN_DOMAIN_GET GetCoreControlStatus;
    PFN_DOMAIN_SET_BUFFER SetCoreControl;
    PFN_DOMAIN_GET GetConfigTdpCapabilities;
    PFN_DOMAIN_GET GetConfigTdpStatus;
    PFN_DOMAIN_GET GetConfigTdpControlSet;
    PFN_DOMAIN_SET_VALUE SetConfigTdpControl;
    PFN_DOMAIN_GET GetDomainPriority;
    PFN_DOMAIN_GET GetSpecificInfo;
    PFN_DOMAIN_SET_BUFFER SetSpecificInfo;
    PFN_PARTICIPANT_TEXT GetParticipantText;
};
static_assert(sizeof(ParticipantDriverInterface) == 296);
static_assert(offsetof(ParticipantDriverInterface, context) == 8);
static_assert(offsetof(ParticipantDriverInterface, interfaceDereference) == 24);
static_assert(offsetof(ParticipantDriverInterface, DriverPassThrough) == 32);
static_assert(offsetof(ParticipantDriverInterface, GetParticipantProperties) == 40);
static_assert(offsetof(ParticipantDriverInterface, GetDomainSet) == 48);
static_assert(offsetof(ParticipantDriverInterface, reserved) == 56);
static_assert(offsetof(ParticipantDriverInterface, GetTemperature) == 88);
static_assert(offsetof(ParticipantDriverInterface, SetTemperatureThresholds) == 104);
static_assert(offsetof(ParticipantDriverInterface, SetPowerControl) == 136);
static_assert(offsetof(ParticipantDriverInterface, GetPerformanceControlSet) == 160);
static_assert(offsetof(ParticipantDriverInterface, SetActiveControl) == 192);
static_assert(offsetof(ParticipantDriverInterface, GetUtilization) == 200);
static_assert(offsetof(ParticipantDriverInterface, SetCoreControl) == 224);
static_assert(offsetof(ParticipantDriverInterface, SetConfigTdpControl) == 256);
static_assert(offsetof(ParticipantDriverInterface, GetDomainPriority) == 264);
static_assert(offsetof(ParticipantDriverInterface, GetSpecificInfo) == 272);
static_assert(offsetof(ParticipantDriverInterface, SetSpecificInfo) == 280);
static_assert(offsetof(ParticipantDriverInterface, GetParticipantText) == 288);

// The manager interface a participant driver obtains by query-interface. Context is the
// participant handle; Notify is how the driver reports events.
using PFN_MANAGER_REFERENCE = NTSTATUS (*)(PVOID context);
using PFN_MANAGER_NOTIFY = NTSTATUS (*)(PVOID participantHandle, uint32_t eventType, uint32_t eventData,
                                        uint64_t eventArgument);

struct ManagerInterface {
    uint16_t size;
    uint16_t version;
    PVOID context;
    PFN_MANAGER_REFERENCE reference;
    PFN_MANAGER_REFERENCE dereference;
    PFN_MANAGER_NOTIFY notify;
};
static_assert(sizeof(ManagerInterface) == 40);
static_assert(offsetof(ManagerInterface, context) == 8 && offsetof(ManagerInterface, notify) == 32);

// Participant event types reported through Notify; the entry point accepts 1 to 12. Written
// ParticipantEvent::TempThresholdCrossed and so on.
namespace ParticipantEvent {
enum Type : uint32_t {
    Unknown = 0,
    ParticipantAvailabilityChanged = 1,
    DomainListChanged = 2,
    TempThresholdCrossed = 3,
    PowerControlCapabilityChanged = 4,
    PerformanceControlCapabilityChanged = 5,
    PerformanceControlsChanged = 6,
    ActiveControlsChanged = 7,
    CoreControlCapabilityChanged = 8,
    ConfigTdpCapabilityChanged = 9,
    ConfigTdpControlsChanged = 10,
    DomainPriorityChanged = 11,
    ParticipantSpecificInfoChanged = 12,
    Max = 13,
};
}  // namespace ParticipantEvent

// Names indexed by event type, for diagnostics and traces.
inline constexpr const char* kParticipantEventTypeNames[] = {
    "Unknown",
    "ParticipantAvailabilityChanged",
    "DomainListChanged",
    "TempThresholdCrossed",
    "PowerControlCapabilityChanged",
    "PerformanceControlCapabilityChanged",
    "PerformanceControlsChanged",
    "ActiveControlsChanged",
    "CoreControlCapabilityChanged",
    "ConfigTdpCapabilityChanged",
    "ConfigTdpControlsChanged",
    "DomainPriorityChanged",
    "ParticipantSpecificInfoChanged",
    "Max",
};

inline constexpr uint32_t kParticipantAvailable = 1;
inline constexpr uint32_t kParticipantGoingAway = 2;
