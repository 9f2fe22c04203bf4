// The policy support library: every built-in policy keeps one support object. It holds the
// policy's copy of the policy services table and the two handles every service needs, tracks the
// participants the policy cares about with their domains and the policy's own copies of domain
// data, wraps the services the policies use, and evaluates integer methods and _OSC.
//
// The library reaches the manager only through the services table it copied. It runs on the
// worker thread, as the policies do, and has no locks of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/plyra/domain_data.h"
#include "include/plyra/policy_interface.h"
#include "os/acpi.h"
#include "os/ntdef.h"
#include "os/ntstatus.h"

// Event code of the timed policy event a policy starts for itself (Start participant timer).
inline constexpr uint32_t kSupportTimerEventCode = 0xFF000001;
// Participant index of a policy event that concerns no participant.
inline constexpr uint32_t kSupportNoParticipant = kNone;
// The ACPI notify code the Unregister ACPI notification wrapper always withdraws (_TRT changed).
inline constexpr uint32_t kSupportTrtChangedNotifyCode = 0x83;
// Characters (and bytes) of the buffer Read policy string fills.
inline constexpr uint32_t kSupportPolicyStringChars = 255;
inline constexpr uint32_t kSupportPolicyStringBytes = kSupportPolicyStringChars * sizeof(WCHAR);  // 510
// Variable domain data larger than this is never fetched.
inline constexpr uint32_t kSupportMaximumDataSize = 64 * 1024;
// Attempts of one datum fetch (the first and up to four grown retries).
inline constexpr uint32_t kSupportFetchAttempts = 5;

// The policy's copies of one domain's data: slot 0 is the descriptor copy, slot k (1 to 17) the
// copy of domain data of cache slot k (DomainDataSlot), null when it was not read or could not be.
// A variable-size copy (thresholds, power capabilities and status, performance, active and
// config TDP sets) starts with its size word, which the library has checked to lie between the
// kind's header size and the bytes actually allocated, so a reader may trust it as the bound.
struct SupportDomain {
    void* slot[SlotCount];
};
static_assert(sizeof(SupportDomain) == 18 * sizeof(void*));

// What the policy keeps about one participant.
struct SupportParticipant {
    uint32_t available;                  // 1 at creation; the policy sets and clears it
    ParticipantProperties properties;    // copy taken when the record was added
    uint32_t domainCount;                // 0 to 4
    SupportDomain* domains[kMaxDomains];
};
static_assert(offsetof(SupportParticipant, properties) == 4);
static_assert(offsetof(SupportParticipant, domainCount) == 536);
static_assert(offsetof(SupportParticipant, domains) == 544 && sizeof(SupportParticipant) == 576);

// The support object. Created by SupportCreate, destroyed by SupportDestroy.
struct Support {
    PVOID managerHandle;
    uintptr_t policyHandle;                       // 0 to 9
    PolicyServicesTable services;                 // copy made at creation
    uint32_t policyEnabled;                       // 1 after creation
    SupportParticipant* participants[kMaxParticipants];
    uint32_t processorGeneration;                 // 2 until the platform information was read
};
static_assert(offsetof(Support, policyHandle) == 8 && offsetof(Support, services) == 16);
static_assert(offsetof(Support, policyEnabled) == 512 && offsetof(Support, participants) == 520);
static_assert(offsetof(Support, processorGeneration) == 680);

// Refresh mask bits: bit k selects slot k; bit 0 selects nothing (a mask of 1 only finds the record).
constexpr uint32_t SupportMask(DomainDataSlot slot) { return 1u << slot; }
inline constexpr uint32_t kSupportMaskNone = 0x1;
inline constexpr uint32_t kSupportMaskTemperature = 0x2;
inline constexpr uint32_t kSupportMaskAll = 0x3FFFE;  // slots 1 to 17

// ---- Support object --------------------------------------------------------------------------

// Refuses (STATUS_INVALID_PARAMETER) a null out pointer or table, a table whose size word is below
// 496 or whose version is not 0x600, or one without Get platform information. Reads the
// processor generation through the platform information; any failure of that service (buffer
// overflow included) fails the creation. *support is null on failure.
NTSTATUS SupportCreate(Support** support, PVOID managerHandle, uint32_t policyHandle,
                       const PolicyServicesTable* services);
// Removes every participant record, then frees the object. Null is ignored.
void SupportDestroy(Support* support);

uint32_t SupportGetPolicyEnabled(const Support* support);
void SupportSetPolicyEnabled(Support* support);
void SupportClearPolicyEnabled(Support* support);

// ---- Participants and domains ----------------------------------------------------------------

// STATUS_UNSUCCESSFUL for an index of 20 or more or a record already present (kept unchanged).
// Reads the properties and the domain descriptors; any failure frees everything and returns it.
NTSTATUS SupportAddParticipant(Support* support, uint32_t participantIndex);
// Frees the record with its domains and data copies; STATUS_UNSUCCESSFUL without a record.
NTSTATUS SupportRemoveParticipant(Support* support, uint32_t participantIndex);
// Frees the domain records and builds them again (after DomainListChanged). On failure the
// record stays with no domains. STATUS_UNSUCCESSFUL without a record.
NTSTATUS SupportRefreshParticipantDomains(Support* support, uint32_t participantIndex);

// The record of a tracked participant, or null. Reads nothing.
SupportParticipant* SupportGetParticipant(const Support* support, uint32_t participantIndex);

// 0 without a record; set and clear do nothing without one.
uint32_t SupportGetParticipantAvailable(const Support* support, uint32_t participantIndex);
void SupportSetParticipantAvailable(Support* support, uint32_t participantIndex);
void SupportClearParticipantAvailable(Support* support, uint32_t participantIndex);

// The record's copy of the properties, or null without a record.
const ParticipantProperties* SupportGetParticipantProperties(const Support* support, uint32_t participantIndex);

// Fetches every slot selected by the mask (bits 1 to 17) of one domain; a datum that cannot be
// read leaves its slot null without stopping the others. Returns the participant record, or null
// without a record or when the domain index does not name a domain record.
SupportParticipant* SupportRefreshDomain(Support* support, uint32_t participantIndex, uint32_t domainIndex,
                                         uint32_t maximumAgeMs, uint32_t refreshMask);
// Refresh domain for every domain of the participant; returns the last result, the record itself
// when it has no domains, and null without a record.
SupportParticipant* SupportRefreshParticipant(Support* support, uint32_t participantIndex, uint32_t maximumAgeMs,
                                              uint32_t refreshMask);
// The highest temperature (maximum age 200 ms) over the domains with the temperature capability
// whose reading is not 0xFFFFFFFF; 0xFFFFFFFF when there is none (or the highest is 0).
uint32_t SupportParticipantTemperature(Support* support, uint32_t participantIndex);

// Reading the copies. All return null when the participant, the domain or the copy is missing.
const SupportDomain* SupportGetDomain(const SupportParticipant* participant, uint32_t domainIndex);
const DomainDescriptor* SupportDomainDescriptor(const SupportParticipant* participant, uint32_t domainIndex);
const void* SupportDomainData(const SupportParticipant* participant, uint32_t domainIndex, DomainDataSlot slot);
// A u32 datum (temperature, scale reading, performance control status, utilization, config TDP
// status, domain priority, or the first word of any copy): kNone when the copy is missing.
uint32_t SupportDomainValue(const SupportParticipant* participant, uint32_t domainIndex, DomainDataSlot slot);

// ---- Controls, on behalf of the policy --------------------------------------------------------
// Each requires a record for the participant and, where a domain index is taken, a domain record
// for it (STATUS_UNSUCCESSFUL otherwise, without reaching the manager); the manager's status is
// returned.

NTSTATUS SupportSetTemperatureThresholds(Support* support, uint32_t participantIndex, uint32_t domainIndex,
                                         PVOID thresholdSet);
NTSTATUS SupportSetPowerControl(Support* support, uint32_t participantIndex, uint32_t domainIndex,
                                PVOID powerLimitRequest);
NTSTATUS SupportSetPerformanceControl(Support* support, uint32_t participantIndex, uint32_t domainIndex,
                                      uint32_t index);
// Always domain 0 (a fan): requires at least one domain record.
NTSTATUS SupportSetActiveControl(Support* support, uint32_t participantIndex, uint32_t value);
NTSTATUS SupportSetCoreControl(Support* support, uint32_t participantIndex, uint32_t domainIndex,
                               CoreControlRequest* request);
NTSTATUS SupportSetConfigTdpControl(Support* support, uint32_t participantIndex, uint32_t domainIndex,
                                    uint32_t index);
// The participant as a whole (domain 0xFFFFFFFF); requires only the record.
NTSTATUS SupportGetSpecificInfo(Support* support, uint32_t participantIndex, PVOID buffer);
// The domain index is checked only when it is not kWholeParticipant.
NTSTATUS SupportSetSpecificInfo(Support* support, uint32_t participantIndex, uint32_t domainIndex, PVOID buffer);

// ---- Service wrappers (the library supplies the handles) --------------------------------------
// A service missing from the copied table answers STATUS_NOT_IMPLEMENTED.

NTSTATUS SupportGetPlatformInformation(Support* support, PlatformInformation* information);
NTSTATUS SupportReadPolicySetting(Support* support, PCWSTR valueName, uint32_t* value);
// Reads a string value into a 255-character (510-byte) buffer, terminated; a longer string is cut
// and answers STATUS_BUFFER_OVERFLOW.
NTSTATUS SupportReadPolicyString(Support* support, PCWSTR valueName, WCHAR (&buffer)[kSupportPolicyStringChars]);
// A delayed policy event (code 0xFF000001) for this policy about a participant. workItemId may be null.
NTSTATUS SupportStartParticipantTimer(Support* support, uint32_t participantIndex, uint32_t value, uint32_t delayMs,
                                      uint32_t* workItemId);
// An immediate policy event about no participant. workItemId may be null.
NTSTATUS SupportPostPolicyEvent(Support* support, uint32_t eventCode, uint32_t value, uint32_t* workItemId);
NTSTATUS SupportSetIoctlGroup(Support* support, uint32_t group);
NTSTATUS SupportRegisterAcpiNotification(Support* support, uint32_t notifyCode);
// Always withdraws notify code 0x83.
NTSTATUS SupportUnregisterAcpiNotification(Support* support);
NTSTATUS SupportEvaluateAcpiMethod(Support* support, PVOID input, uint32_t inputSize, PVOID output,
                                   uint32_t outputSize);
NTSTATUS SupportRegisterParticipantEvent(Support* support, uint32_t eventType);
NTSTATUS SupportUnregisterParticipantEvent(Support* support, uint32_t eventType);

// ---- ACPI methods ----------------------------------------------------------------------------

// Evaluates a method without arguments and returns its integer result in *value (untouched on
// failure; a failing evaluation returns its status). methodName as AcpiMethodName("SDBG").
NTSTATUS SupportEvaluateIntegerMethod(Support* support, uint32_t methodName, uint32_t* value);
inline NTSTATUS SupportEvaluateIntegerMethod(Support* support, const char (&methodName)[5], uint32_t* value) {
    return SupportEvaluateIntegerMethod(support, AcpiMethodName(methodName), value);
}

// The _OSC state every built-in policy keeps. requested: the Create argument (1 when the platform
// published a supported-policy list; the Passive policy always negotiates and sets it to 1).
// granted: 1 while _OSC with capabilities 1 is in force.
struct SupportOsc {
    uint8_t requested;
    uint8_t granted;
};

// If requested and not granted: evaluates _OSC with capabilities 1 and, on success, granted := 1.
// Returns the evaluation's status; STATUS_SUCCESS when there was nothing to negotiate.
NTSTATUS SupportOscGrant(Support* support, const GUID& uuid, SupportOsc* osc);
// If requested and granted: evaluates _OSC with capabilities 0 and clears granted whatever the
// result. Returns the evaluation's status; STATUS_SUCCESS when nothing was withdrawn.
NTSTATUS SupportOscWithdraw(Support* support, const GUID& uuid, SupportOsc* osc);

// Negotiates _OSC (revision 1, two capability words: 0 and capabilities) for a policy UUID.
// On a generation-0 processor only the Passive policy's UUID is evaluated; others succeed at
// once. STATUS_SUCCESS when the firmware reports a failure, an unknown UUID or an unknown
// revision (status word bits 1 to 3) or grants exactly the capabilities asked;
// STATUS_UNSUCCESSFUL when it grants others; STATUS_DATA_ERROR for a malformed answer.
NTSTATUS SupportEvaluateOsc(Support* support, const GUID& uuid, uint32_t capabilities);

// ---- Visiting participants -------------------------------------------------------------------

// Visits the participant indexes 0 to 19 in order for which tracked(index) holds, calling
// visit(index) for each without stopping at a failure: STATUS_UNSUCCESSFUL if any visit failed,
// else STATUS_SUCCESS.
template <class Tracked, class Visit>
NTSTATUS SupportForEachParticipant(Tracked&& tracked, Visit&& visit) {
    NTSTATUS result = STATUS_SUCCESS;
    for (uint32_t participant = 0; participant < kMaxParticipants; ++participant) {
        if (tracked(participant) && !NT_SUCCESS(visit(participant))) {
            result = STATUS_UNSUCCESSFUL;
        }
    }
    return result;
}

// The same over a policy's own per-participant records (a null entry is not tracked):
// SupportForEachTracked(policy, policy->tripPoints, Arm).
template <class Policy, class Record>
NTSTATUS SupportForEachTracked(Policy* policy, Record* const (&records)[kMaxParticipants],
                               NTSTATUS (*visit)(Policy*, uint32_t)) {
    return SupportForEachParticipant([&](uint32_t participant) { return records[participant] != nullptr; },
                                     [&](uint32_t participant) { return visit(policy, participant); });
}
