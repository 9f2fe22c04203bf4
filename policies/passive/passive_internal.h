// What the Passive policy's files call in one another: the object and its records, the settings,
// targets and trip points, the control loop, the source controls and the source domain records.
#pragma once

#include <cstdint>

#include "include/plyra/domain_data.h"
#include "include/plyra/policy_interface.h"
#include "os/ntdef.h"
#include "policies/passive/passive_policy.h"
#include "policies/support/policy_support.h"
#include "policies/support/status_text.h"

// Data read again only when older than this (the participant record itself reads nothing).
inline constexpr uint32_t kPassiveRecordAgeMs = 100;
inline constexpr uint32_t kPassiveTemperatureAgeMs = 200;
inline constexpr uint32_t kPassiveNoCache = 0;

// Capability bits of a participant's union, and what makes a target and a source.
inline constexpr uint32_t kPassiveUnionBits = CapabilityTemperature | CapabilityTemperatureThresholds |
                                              CapabilityScale | CapabilityPowerControl |
                                              CapabilityPerformanceControl | CapabilityUtilization |
                                              CapabilityCoreControl | CapabilityPriority;
inline constexpr uint32_t kPassiveTargetBits = CapabilityTemperature | CapabilityTemperatureThresholds;
inline constexpr uint32_t kPassiveSourceBits = CapabilityPowerControl | CapabilityPerformanceControl |
                                              CapabilityCoreControl;

// ---- Object and records (passive_lifecycle.cpp) -----------------------------------------------

// The record of a participant index, or null (an index of 20 or more included).
inline PassiveParticipant* PassiveRecord(const PassivePolicy* policy, uint64_t participant) {
    return participant < kMaxParticipants ? policy->participants[participant] : nullptr;
}
// The domain record of a domain index, or null.
inline PassiveDomain* PassiveDomainRecord(const PassiveParticipant* record, uint32_t domain) {
    return record != nullptr && domain < kMaxDomains ? record->domains[domain] : nullptr;
}
inline bool PassiveEnabled(const PassivePolicy* policy) { return SupportGetPolicyEnabled(policy->support) != 0; }
inline bool PassiveAvailable(const PassivePolicy* policy, uint32_t participant) {
    return SupportGetParticipantAvailable(policy->support, participant) != 0;
}
// The current system time, 100 ns units.
uint64_t PassiveNow();

// Step B: unbinds the participant in the TRT object, frees its records and removes it from the
// support object (that status is returned).
NTSTATUS PassiveParticipantDestroyed(PassivePolicy* policy, uint32_t participant);

// Visits every participant index that has a record, in index order, without stopping at a
// failure: STATUS_UNSUCCESSFUL if any visit failed.
NTSTATUS PassiveForEachTracked(PassivePolicy* policy, NTSTATUS (*visit)(PassivePolicy*, uint32_t));

// The status text (passive_status_text.cpp).
void PassiveStatusText(const PassivePolicy* policy, SupportStatusText* text);

// ---- Settings (passive_settings.cpp) ----------------------------------------------------------

// Defaults, then "SDBG", then the registry values; never fails.
void PassiveReadSettings(PassivePolicy* policy);

// ---- Targets and trip points (passive_targets.cpp) -------------------------------------------

enum class PassiveThresholdMode { Normal, Clear };

// The temperature of the first domain that reports temperatures and takes thresholds and has a
// reading; kNone when there is none or that reading is 0.
uint32_t PassiveTargetTemperature(PassivePolicy* policy, uint32_t participant);
NTSTATUS PassiveReadTripPoint(PassivePolicy* policy, uint32_t participant);
// temperature kNone: the target's own.
NTSTATUS PassiveSetThresholds(PassivePolicy* policy, uint32_t participant, uint32_t temperature,
                              PassiveThresholdMode mode);
NTSTATUS PassiveThresholdsForAllTargets(PassivePolicy* policy, PassiveThresholdMode mode);
// _PSV, _NTT, _DTI and the first band of a new target.
NTSTATUS PassiveTargetSetup(PassivePolicy* policy, uint32_t participant);
// Binds the participant as a target and then as a source of every TRT entry its ETRM entry is in.
void PassiveBind(PassivePolicy* policy, uint32_t participant, PassiveParticipant* record, uint32_t etrmIndex);

NTSTATUS PassiveAvailabilityChanged(PassivePolicy* policy, uint32_t participant, uint32_t eventData);
NTSTATUS PassiveTemperatureThresholdCrossed(PassivePolicy* policy, uint32_t participant);
NTSTATUS PassiveSpecificInfoChanged(PassivePolicy* policy, uint32_t participant, uint32_t eventData);
NTSTATUS PassiveReloadTrt(PassivePolicy* policy);

// ---- Control loop (passive_control_loop.cpp) --------------------------------------------------

// temperature kNone: the target's own.
NTSTATUS PassiveEvaluateTarget(PassivePolicy* policy, uint32_t target, uint32_t temperature);
NTSTATUS PassiveEvaluateEveryTarget(PassivePolicy* policy);
// A sampling notification for the pair (target, source) arrived.
NTSTATUS PassiveSamplingStep(PassivePolicy* policy, uint64_t target, uint32_t source);

// ---- Source controls (passive_source_controls.cpp) --------------------------------------------

// One throttle or release step on a source, by its kind: ordinary sources through the performance
// states of their first performance-controlled domain, processors in their fixed order.
NTSTATUS PassiveThrottleStep(PassivePolicy* policy, uint32_t source, bool notSelf, uint32_t* result);
NTSTATUS PassiveReleaseStep(PassivePolicy* policy, uint32_t source, uint32_t* result);
// A power limit request for one limit index (second value kNone).
NTSTATUS PassiveSendPowerLimit(PassivePolicy* policy, uint32_t participant, uint32_t domain, uint32_t limitIndex,
                               uint32_t limit);
NTSTATUS PassiveSendCoreControl(PassivePolicy* policy, uint32_t participant, uint32_t domain, uint32_t active,
                                uint32_t mode);

// ---- Source domains and capability changes (passive_source_domains.cpp) ----------------------

enum class PassiveBuildMode { Creation, DomainListChanged };

// Participant created step 7: the processor's domain indexes, the capability union and, for a
// source, a domain record per domain.
NTSTATUS PassiveScanDomains(PassivePolicy* policy, uint32_t participant, PassiveParticipant* record,
                            PassiveBuildMode mode);
// STATUS_UNSUCCESSFUL for a target that cannot report temperatures and take thresholds, or a
// source with no power, performance or core control.
NTSTATUS PassiveCheckRoles(const PassiveParticipant* record);
void PassiveFreeDomainRecords(PassiveParticipant* record);
// A source is engaged while any target wants it throttled or has released it.
bool PassiveSourceEngaged(const PassiveParticipant* record);

NTSTATUS PassiveDomainListChanged(PassivePolicy* policy, uint32_t participant);
NTSTATUS PassivePowerCapabilityChanged(PassivePolicy* policy, uint32_t participant);
NTSTATUS PassivePerformanceCapabilityChanged(PassivePolicy* policy, uint32_t participant);
NTSTATUS PassivePerformanceControlsChanged(PassivePolicy* policy, uint32_t participant);
NTSTATUS PassiveCoreCapabilityChanged(PassivePolicy* policy, uint32_t participant);
NTSTATUS PassiveDomainPriorityChanged(PassivePolicy* policy, uint32_t participant);
