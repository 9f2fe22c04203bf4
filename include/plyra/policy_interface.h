// The seams between the manager and its policies: the policy interface table a policy fills in
// (88 bytes), the notification record the manager hands it, and the policy services table
// (496 bytes) through which a policy reaches the manager. All three are binary contracts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/ntdef.h"

// Control passes both ways between the manager and a policy through two function tables. The
// manager calls in through the interface table that a policy's fill routine completes: Create
// yields the instance pointer that Destroy and the routines after it take back. Create also hands
// over the manager handle, the policy handle and the services table, which a policy has to keep
// because its later service calls need them. Queued work reaches the policy as a notification
// record, and the policy answers by calling services. Field order and width are part of the
// contract, so the asserts pin them.
inline constexpr uint16_t kPolicyInterfaceTableSize = 88;
// Eight bytes for size, version and padding, then 61 pointer slots with the reserved ones counted:
// 8 + 61 * 8 = 496.
inline constexpr uint16_t kPolicyServicesTableSize = 496;
inline constexpr uint16_t kPolicyTableVersion = 0x600;

// Declared ahead of its definition because the Create signature below already takes a pointer to
// it.
struct PolicyServicesTable;

// Kinds of the policy notification record: the type of the work item that carried it.
enum PolicyNotificationKind : uint32_t {
    // The four values equal the WorkItemType values 1 to 4, so the two enums have to change
    // together. Work item types from 5 up have no kind here.
    NotificationPolicyEvent = 1,       // a policy's own event (WITPolicyNotification)
    NotificationParticipantEvent = 2,  // a participant event (WITParticipantNotification)
    NotificationAcpi = 3,              // an ACPI notification on the manager's device
    NotificationIoctl = 4,             // a device I/O control request; the argument is its descriptor
};

// Handed to a policy's Notification routine.
struct PolicyNotificationRecord {
    uint32_t kind;              // PolicyNotificationKind
    // Wider than the 32-bit index the services take. The absent marker is zero-extended, so
    // compare it with kNone and not with a 64-bit all-ones value.
    uint64_t participantIndex;  // 0xFFFFFFFF when the item has no participant
    uint32_t eventType;         // the item's subtype
    uint32_t eventData;         // the item's parameter
    // For kind 4, cast this to an IoctlDescriptor pointer. The descriptor is the work item's own
    // data block, so do not keep the pointer after Notification returns. Its input and output
    // buffers are the same memory: read the whole input before writing any output.
    uint64_t argument;          // the item's argument; for kind 4 the IOCTL descriptor
};
// The 64-bit index forces four bytes of padding after kind, which is why it sits at 8 and
// eventType at 16.
static_assert(offsetof(PolicyNotificationRecord, participantIndex) == 8);
static_assert(offsetof(PolicyNotificationRecord, eventType) == 16 && offsetof(PolicyNotificationRecord, eventData) == 20);
static_assert(offsetof(PolicyNotificationRecord, argument) == 24 && sizeof(PolicyNotificationRecord) == 32);

using PFN_POLICY_GET_GUID = NTSTATUS (*)(GUID* guid);
using PFN_POLICY_GET_NAME = NTSTATUS (*)(uint32_t bufferSize, PWSTR buffer);
using PFN_POLICY_CREATE = NTSTATUS (*)(PVOID managerHandle, uint32_t policyHandle, const PolicyServicesTable* services,
                                       uint8_t oscRequested, PVOID* instance);
using PFN_POLICY_INSTANCE = NTSTATUS (*)(PVOID instance);
using PFN_POLICY_PARTICIPANT = NTSTATUS (*)(PVOID instance, uint32_t participantIndex);
using PFN_POLICY_NOTIFICATION = NTSTATUS (*)(PVOID instance, const PolicyNotificationRecord* record);
using PFN_POLICY_GET_STATUS = NTSTATUS (*)(PVOID instance, uint32_t* bufferSize, PWSTR buffer);

struct PolicyInterfaceTable {
    uint16_t size;
    uint16_t version;
    // Takes no instance, like GetName, so a policy can be identified before Create has run.
    PFN_POLICY_GET_GUID GetGuid;
    PFN_POLICY_GET_NAME GetName;
    // Returns the policy's state through its last parameter; the routines below receive that
    // pointer as their first argument.
    PFN_POLICY_CREATE Create;
    PFN_POLICY_INSTANCE Destroy;
    // Passes only an index. The policy uses it in service calls to read the participant's
    // properties and domains.
    PFN_POLICY_PARTICIPANT ParticipantCreated;
    PFN_POLICY_PARTICIPANT ParticipantDestroyed;
    PFN_POLICY_NOTIFICATION Notification;
    PFN_POLICY_INSTANCE Enable;
    PFN_POLICY_INSTANCE Disable;
    // Takes the buffer size by pointer, unlike GetName, so the routine can also hand a size back.
    PFN_POLICY_GET_STATUS GetStatus;
};
// Two 16-bit fields and four bytes of padding, then ten pointers: 8 + 10 * 8 = 88.
static_assert(sizeof(PolicyInterfaceTable) == 88);
static_assert(offsetof(PolicyInterfaceTable, GetGuid) == 8 && offsetof(PolicyInterfaceTable, GetStatus) == 80);

// A built-in policy's table-filling routine.
using PFN_POLICY_FILL_TABLE = NTSTATUS (*)(PolicyInterfaceTable* table);

// Services. Every service takes the manager handle first.
using PFN_SVC_PLATFORM_INFO = NTSTATUS (*)(PVOID manager, PVOID platformInformation228);
using PFN_SVC_READ_SETTING = NTSTATUS (*)(PVOID manager, uint32_t policy, PCWSTR valueName, uint32_t* value);
using PFN_SVC_WRITE_SETTING = NTSTATUS (*)(PVOID manager, uint32_t policy, PCWSTR valueName, uint32_t value);
using PFN_SVC_READ_STRING = NTSTATUS (*)(PVOID manager, uint32_t policy, PCWSTR valueName, PWSTR buffer,
                                         uint32_t bufferBytes);
using PFN_SVC_POST_WORK_ITEM = NTSTATUS (*)(PVOID manager, uint32_t policy, uint32_t participantIndex,
                                            uint32_t eventCode, uint32_t value, uint64_t argument, uint32_t delayMs,
                                            uint32_t* workItemId);
using PFN_SVC_CANCEL_WORK_ITEM = NTSTATUS (*)(PVOID manager, uint32_t policy, uint32_t workItemId);
using PFN_SVC_POLICY_VALUE = NTSTATUS (*)(PVOID manager, uint32_t policy, uint32_t value);
using PFN_SVC_EVALUATE_ACPI = NTSTATUS (*)(PVOID manager, PVOID input, uint32_t inputSize, PVOID output,
                                           uint32_t outputSize);
using PFN_SVC_PARTICIPANT_BUFFER = NTSTATUS (*)(PVOID manager, uint32_t participantIndex, PVOID buffer);
using PFN_SVC_DOMAIN_GET = NTSTATUS (*)(PVOID manager, uint32_t participantIndex, uint32_t domainIndex,
                                        uint32_t maximumAgeMs, PVOID buffer);
using PFN_SVC_DOMAIN_SET_BUFFER = NTSTATUS (*)(PVOID manager, uint32_t participantIndex, uint32_t domainIndex,
                                               PVOID request, uint32_t policy);
using PFN_SVC_DOMAIN_SET_VALUE = NTSTATUS (*)(PVOID manager, uint32_t participantIndex, uint32_t domainIndex,
                                              uint32_t value, uint32_t policy);
using PFN_SVC_SPECIFIC_INFO = NTSTATUS (*)(PVOID manager, uint32_t participantIndex, uint32_t domainIndex,
                                           PVOID buffer);

struct PolicyServicesTable {
    uint16_t size;
    uint16_t version;
    // The buffer is untyped and no length is passed, so the caller must supply a full 228-byte
    // PlatformInformation.
    PFN_SVC_PLATFORM_INFO GetPlatformInformation;        // 8
    // Reserved runs hold the later slots at their offsets: four pointers from 16 end at 48, where
    // ReadPolicySetting starts. Removing or resizing one would shift every service after it.
    PVOID reserved16[4];                                 // 16-40
    PFN_SVC_READ_SETTING ReadPolicySetting;              // 48
    PFN_SVC_WRITE_SETTING WritePolicySetting;            // 56
    PFN_SVC_READ_STRING ReadPolicyString;                // 64
    // Takes a delay in milliseconds and returns an ID through the last parameter; that ID is what
    // CancelPolicyWorkItem needs to withdraw the item.
    PFN_SVC_POST_WORK_ITEM PostPolicyWorkItem;           // 72
    PFN_SVC_CANCEL_WORK_ITEM CancelPolicyWorkItem;       // 80
    PVOID reserved88[4];                                 // 88-112
    // Claims the requests of one IOCTL group for the calling policy. For example, code 0x222104
    // gives (0x222104 >> 6) & 127 = 4, so it goes to the policy that set group 4.
    PFN_SVC_POLICY_VALUE SetIoctlGroup;                  // 120
    PFN_SVC_POLICY_VALUE ClearIoctlGroup;                // 128
    PVOID reserved136[6];                                // 136-176
    PFN_SVC_POLICY_VALUE RegisterAcpiNotification;       // 184
    PFN_SVC_POLICY_VALUE UnregisterAcpiNotification;     // 192
    PFN_SVC_EVALUATE_ACPI EvaluateAcpiMethod;            // 200
    PVOID reserved208[6];                                // 208-248
    PFN_SVC_POLICY_VALUE RegisterParticipantEvent;       // 256
    PFN_SVC_POLICY_VALUE UnregisterParticipantEvent;     // 264
    PFN_SVC_PARTICIPANT_BUFFER ParticipantPassThrough;   // 272
    // No length is passed, so the buffer must hold a whole ParticipantProperties, 532 bytes.
    PFN_SVC_PARTICIPANT_BUFFER GetParticipantProperties; // 280
    PFN_SVC_PARTICIPANT_BUFFER GetDomainDescriptors;     // 288
    // From here to SetSpecificInfo the slots follow the order of ParticipantDriverInterface, each
    // 208 bytes further on: GetTemperature is at 88 there and 296 here. Getters also take a
    // maximum age in milliseconds, which the driver routines lack.
    PFN_SVC_DOMAIN_GET GetTemperature;                   // 296
    PFN_SVC_DOMAIN_GET GetTemperatureThresholds;         // 304
    // Setters take a policy handle in place of the age, which ties each request to the policy
    // making it.
    PFN_SVC_DOMAIN_SET_BUFFER SetTemperatureThresholds;  // 312
    PFN_SVC_DOMAIN_GET GetScaleReading;                  // 320
    PFN_SVC_DOMAIN_GET GetPowerControlCapabilities;      // 328
    PFN_SVC_DOMAIN_GET GetPowerControlStatus;            // 336
    PFN_SVC_DOMAIN_SET_BUFFER SetPowerControl;           // 344
    PFN_SVC_DOMAIN_GET GetPerformanceControlCapabilities;  // 352
    PFN_SVC_DOMAIN_GET GetPerformanceControlStatus;      // 360
    PFN_SVC_DOMAIN_GET GetPerformanceControlSet;         // 368
    PFN_SVC_DOMAIN_SET_VALUE SetPerformanceControl;      // 376
    PFN_SVC_DOMAIN_GET GetActiveControlStatus;           // 384
    PFN_SVC_DOMAIN_GET GetActiveControlSet;              // 392
    PFN_SVC_DOMAIN_SET_VALUE SetActiveControl;           // 400
    PFN_SVC_DOMAIN_GET GetUtilization;                   // 408
    PFN_SVC_DOMAIN_GET GetCoreControlCapabilities;       // 416
    PFN_SVC_DOMAIN_GET GetCoreControlStatus;             // 424
    PFN_SVC_DOMAIN_SET_BUFFER SetCoreControl;            // 432
    PFN_SVC_DOMAIN_GET GetConfigTdpCapabilities;         // 440
    PFN_SVC_DOMAIN_GET GetConfigTdpStatus;               // 448
    PFN_SVC_DOMAIN_GET GetConfigTdpControlSet;           // 456
    PFN_SVC_DOMAIN_SET_VALUE SetConfigTdpControl;        // 464
    PFN_SVC_DOMAIN_GET GetDomainPriority;                // 472
    // Takes neither an age nor a policy handle. A domain index of kWholeParticipant addresses the
    // participant itself instead of one of its domains.
    PFN_SVC_SPECIFIC_INFO GetSpecificInfo;               // 480
    PFN_SVC_SPECIFIC_INFO SetSpecificInfo;               // 488
};
// Only selected offsets are pinned. Neighbours of the same type between two pins, such as
// GetScaleReading at 320 and GetPowerControlCapabilities at 328, could trade places and still
// compile, so their order has to be kept by hand.
static_assert(sizeof(PolicyServicesTable) == 496);
static_assert(offsetof(PolicyServicesTable, GetPlatformInformation) == 8);
static_assert(offsetof(PolicyServicesTable, ReadPolicySetting) == 48);
static_assert(offsetof(PolicyServicesTable, CancelPolicyWorkItem) == 80);
static_assert(offsetof(PolicyServicesTable, SetIoctlGroup) == 120);
static_assert(offsetof(PolicyServicesTable, RegisterAcpiNotification) == 184);
static_assert(offsetof(PolicyServicesTable, EvaluateAcpiMethod) == 200);
static_assert(offsetof(PolicyServicesTable, RegisterParticipantEvent) == 256);
static_assert(offsetof(PolicyServicesTable, ParticipantPassThrough) == 272);
static_assert(offsetof(PolicyServicesTable, GetTemperature) == 296);
static_assert(offsetof(PolicyServicesTable, SetPowerControl) == 344);
static_assert(offsetof(PolicyServicesTable, SetActiveControl) == 400);
static_assert(offsetof(PolicyServicesTable, SetCoreControl) == 432);
static_assert(offsetof(PolicyServicesTable, SetConfigTdpControl) == 464);
static_assert(offsetof(PolicyServicesTable, GetSpecificInfo) == 480);
static_assert(offsetof(PolicyServicesTable, SetSpecificInfo) == 488);

// Platform information (228 bytes) filled by the Get platform information service.
struct PlatformInformation {
    uint32_t processorSignature;
    char brand[48];
    uint8_t reserved[160];
    uint32_t osMajorVersion;
    uint32_t osMinorVersion;
    uint32_t osBuildNumber;
    uint32_t processorGeneration;
};
// No field needs more than 4-byte alignment, so there is no padding: 4 + 48 + 160 + 4 * 4 = 228.
static_assert(sizeof(PlatformInformation) == 228);
static_assert(offsetof(PlatformInformation, brand) == 4 && offsetof(PlatformInformation, osMajorVersion) == 212);
static_assert(offsetof(PlatformInformation, processorGeneration) == 224);

// The built-in policies' identities (GUID, display name), in load order.
// {97C68AE7-15FA-499C-B8C9-5DA81D606E0A}
inline constexpr GUID GUID_POLICY_CRITICAL = {0x97C68AE7, 0x15FA, 0x499C, {0xB8, 0xC9, 0x5D, 0xA8, 0x1D, 0x60, 0x6E, 0x0A}};
// {3A95C389-E4B8-4629-A526-C52C88626BAE}
inline constexpr GUID GUID_POLICY_ACTIVE = {0x3A95C389, 0xE4B8, 0x4629, {0xA5, 0x26, 0xC5, 0x2C, 0x88, 0x62, 0x6B, 0xAE}};
// {42A441D6-AE6A-462B-A84B-4A8CE79027D3}
inline constexpr GUID GUID_POLICY_PASSIVE = {0x42A441D6, 0xAE6A, 0x462B, {0xA8, 0x4B, 0x4A, 0x8C, 0xE7, 0x90, 0x27, 0xD3}};
// {16CAF1B7-DD38-40ED-B1C1-1B8A1913D531}
inline constexpr GUID GUID_POLICY_COOLING = {0x16CAF1B7, 0xDD38, 0x40ED, {0xB1, 0xC1, 0x1B, 0x8A, 0x19, 0x13, 0xD5, 0x31}};
// {E145970A-E4C1-4D73-900E-C9C5A69DD067}
inline constexpr GUID GUID_POLICY_CONFIGTDP = {0xE145970A, 0xE4C1, 0x4D73, {0x90, 0x0E, 0xC9, 0xC5, 0xA6, 0x9D, 0xD0, 0x67}};
// {B9455B06-7949-40C6-ABF2-363A70C8706C}
inline constexpr GUID GUID_POLICY_LPM = {0xB9455B06, 0x7949, 0x40C6, {0xAB, 0xF2, 0x36, 0x3A, 0x70, 0xC8, 0x70, 0x6C}};
