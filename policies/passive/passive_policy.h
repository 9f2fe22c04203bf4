// The Passive policy: cools the platform by throttling. When a target participant (one that
// reports a temperature) reaches its passive trip point _PSV, the policy lowers the power limit,
// performance state or number of active logical processors of the source participants that the
// thermal relationship table (_TRT) names as heating that target, one step per sampling period,
// and gives the performance back step by step once the target has cooled below _PSV.
//
// The manager reaches the policy only through its interface table; the policy reaches the manager
// only through the policy support library. Every entry point runs on the manager's worker thread,
// one at a time, so the policy has no locks of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/plyra/domain_data.h"
#include "include/plyra/policy_interface.h"
#include "os/ntdef.h"
#include "os/pool.h"
#include "policies/support/policy_support.h"
#include "policies/tables/etrm_table.h"
#include "policies/tables/trt_table.h"

// Fills the Passive policy's interface table: STATUS_INVALID_PARAMETER, with the table left
// unchanged, for a table smaller than 88 bytes or of another version than 0x600.
NTSTATUS PassivePolicyFillTable(PolicyInterfaceTable* table);

inline constexpr char16_t kPassivePolicyName[] = u"Passive Policy";

// Every allocation of the policy carries this tag.
inline constexpr ULONG kPassiveTag = PoolTag("SSAP");
static_assert(kPassiveTag == 0x50415353);

// What a source's pending action for one target says.
inline constexpr uint32_t kPendingNone = 0;
inline constexpr uint32_t kPendingThrottle = 1;  // the target wants the source throttled
inline constexpr uint32_t kPendingReleased = 2;  // the target has released it

inline constexpr uint32_t kPassivePowerLimits = 2;  // power limits a domain record keeps

// The policy's record of one domain of a source: the domain's power, performance and core control
// capabilities, and the control values the policy last set.
struct PassiveDomain {
    uint32_t domainPriority;  // kNone when the domain has no priority
    uint8_t hasPowerControl;
    uint32_t powerLimitCount;  // at most 2; kNone without power control
    PowerControlCapability powerCaps[kPassivePowerLimits];
    PowerLimitEntry powerStatus[kPassivePowerLimits];  // limit index, current limit, second value
    uint8_t hasPerformanceControl;
    uint32_t upperLimitIndex;  // the fastest state the policy may use
    uint32_t lowerLimitIndex;  // the slowest
    // The policy's copy of the performance control set: size in bytes, count, 44-byte states.
    // Its count always fits its size.
    VariableHeader* performanceStates;
    uint32_t currentPerformanceIndex;  // the state the policy last set
    uint8_t hasThrottleStates;
    uint32_t firstThrottleState;
    uint8_t hasCoreControl;
    uint32_t maximumActive;  // logical processors
    uint32_t minimumActive;
    uint32_t activeLogicalProcessors;  // the core control the policy last set
    uint32_t offliningMode;
};
static_assert(offsetof(PassiveDomain, hasPowerControl) == 4 && offsetof(PassiveDomain, powerLimitCount) == 8);
static_assert(offsetof(PassiveDomain, powerCaps) == 12 && offsetof(PassiveDomain, powerStatus) == 52);
static_assert(offsetof(PassiveDomain, hasPerformanceControl) == 76 && offsetof(PassiveDomain, upperLimitIndex) == 80);
static_assert(offsetof(PassiveDomain, performanceStates) == 88 && offsetof(PassiveDomain, currentPerformanceIndex) == 96);
static_assert(offsetof(PassiveDomain, firstThrottleState) == 104 && offsetof(PassiveDomain, maximumActive) == 112);
static_assert(offsetof(PassiveDomain, offliningMode) == 124 && sizeof(PassiveDomain) == 128);

// The states of a performance control set copy.
inline PerformanceControlEntry* PassiveStates(VariableHeader* set) {
    return reinterpret_cast<PerformanceControlEntry*>(reinterpret_cast<uint8_t*>(set) + sizeof(VariableHeader));
}
inline const PerformanceControlEntry* PassiveStates(const VariableHeader* set) {
    return reinterpret_cast<const PerformanceControlEntry*>(reinterpret_cast<const uint8_t*>(set) +
                                                            sizeof(VariableHeader));
}

// The policy's record of one tracked participant. As a target it holds the trip point, the band
// of thresholds last set and, per source participant index, whether this target throttled that
// source and the id of the pending sampling notification. As a source it holds its domain records,
// the time of its last control change and, per target participant index, what that target wants.
struct PassiveParticipant {
    uint32_t participantType;  // 9 = processor
    uint32_t capabilityUnion;  // capability bits 0, 1, 2, 3, 4, 6, 7 and 9 of all domains
    uint8_t isTarget;
    uint8_t isSource;
    uint32_t psv;  // tenths of a kelvin
    uint32_t ntt;  // 2732 + the threshold step
    uint8_t dtiAccepted;
    uint32_t aux0;  // the lower threshold last set
    uint32_t aux1;  // the upper threshold last set
    uint8_t engaged[kMaxParticipants];
    uint32_t timerIds[kMaxParticipants];  // kNone: no sampling notification pending
    uint32_t packageDomain;               // processors only; kNone otherwise
    uint32_t processorDomain;
    uint32_t graphicsDomain;
    uint8_t cpuGraphicsToggle;
    PassiveDomain* domains[kMaxDomains];
    uint64_t lastActionTime;  // system time, 100 ns units
    uint32_t pendingActions[kMaxParticipants];
};
static_assert(offsetof(PassiveParticipant, isTarget) == 8 && offsetof(PassiveParticipant, psv) == 12);
static_assert(offsetof(PassiveParticipant, dtiAccepted) == 20 && offsetof(PassiveParticipant, aux0) == 24);
static_assert(offsetof(PassiveParticipant, engaged) == 32 && offsetof(PassiveParticipant, timerIds) == 52);
static_assert(offsetof(PassiveParticipant, packageDomain) == 132 && offsetof(PassiveParticipant, cpuGraphicsToggle) == 144);
static_assert(offsetof(PassiveParticipant, domains) == 152 && offsetof(PassiveParticipant, lastActionTime) == 184);
static_assert(offsetof(PassiveParticipant, pendingActions) == 192 && sizeof(PassiveParticipant) == 272);

// The settings, read once at creation.
struct PassiveSettings {
    uint8_t debug;  // the firmware's "SDBG" is a non-zero integer
    uint8_t useIndividualSampling;
    uint8_t useCurrentPassiveSettings;
    uint8_t useThermalInfluence;
    uint32_t powerStepSize;  // milliwatts
    uint32_t utilThreshold;  // percent
    uint32_t lpoEnable;
    uint32_t lpoStartPState;
    uint32_t lpoTurboModeSetting;
    uint32_t lpoNonTurboModeSetting;
};
static_assert(offsetof(PassiveSettings, powerStepSize) == 4 && sizeof(PassiveSettings) == 28);

// The policy instance. Non-paged pool, tag "SSAP", zero-filled.
struct PassivePolicy {
    Support* support;
    PassiveParticipant* participants[kMaxParticipants];  // null when the participant is not tracked
    SupportOsc osc;  // requested is always 1: the policy always negotiates _OSC
    EtrmTableHolder* etrm;
    TrtObject* trt;
    PassiveSettings settings;
    uint32_t trtRevision;  // 0 (influence) or 1 (priority)
};
static_assert(offsetof(PassivePolicy, participants) == 8 && offsetof(PassivePolicy, osc) == 168);
static_assert(offsetof(PassivePolicy, etrm) == 176 && offsetof(PassivePolicy, trt) == 184);
static_assert(offsetof(PassivePolicy, settings) == 192 && offsetof(PassivePolicy, trtRevision) == 220);
static_assert(sizeof(PassivePolicy) == 224);
