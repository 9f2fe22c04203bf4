// The Active policy's operations as its sources share them: the trip-point and fan core
// (active_trip_points.cpp, active_fans.cpp), participants (active_participants.cpp), events
// (active_events.cpp) and the status text (active_status.cpp).
#pragma once

#include <cstdint>

#include "os/ntdef.h"
#include "os/pool.h"
#include "policies/active/active_policy.h"
#include "policies/support/status_text.h"

namespace plyra::active {

inline constexpr ULONG kInstanceTag = PoolTag(" POL");
inline constexpr ULONG kRecordTag = PoolTag("PART");
// The policy's own short-lived request buffers.
inline constexpr ULONG kRequestTag = PoolTag(" POL");

inline constexpr uint32_t kDescriptorAgeMs = 100;
inline constexpr uint32_t kTemperatureAgeMs = 200;

inline constexpr uint32_t kNameDti = SpecificInfoName("_DTI");
inline constexpr uint32_t kNameTpt = SpecificInfoName("_TPT");

enum class ArmMode { Normal, Clear };

inline bool IsValidTripIndex(uint32_t index) { return index < kActiveTripPoints; }

// The record of a tracked target or fan, or null.
ActiveParticipantRecord* TargetRecord(const ActivePolicy* policy, uint32_t participant);
ActiveParticipantRecord* FanRecord(const ActivePolicy* policy, uint32_t participant);
// The policy is enabled and the participant marked available.
bool IsActive(const ActivePolicy* policy, uint32_t participant);
// The ART table in use: null without _ART and after a failed reload.
const ArtTable* ArtTableInUse(const ActivePolicy* policy);
// The lowest lower index over a target's four domains; kNone when none is valid.
uint32_t LowestLowerIndex(const ActiveParticipantRecord* target);
uint32_t LowestUpperIndex(const ActiveParticipantRecord* target);
void ClearTargetIndexes(ActiveParticipantRecord* target);

// ---- Trip points and fan requests ------------------------------------------------------------

NTSTATUS ReadActiveTripPoints(ActivePolicy* policy, uint32_t participant);
NTSTATUS ArmTarget(ActivePolicy* policy, uint32_t participant, ArmMode mode);
NTSTATUS EvaluateTarget(ActivePolicy* policy, uint32_t participant);
NTSTATUS RecomputeFans(ActivePolicy* policy);
// Over every tracked participant in index order, never stopping early.
NTSTATUS EvaluateAllTargets(ActivePolicy* policy);
NTSTATUS ReadAllTripPoints(ActivePolicy* policy);

// ---- Participants, events, status --------------------------------------------------------------

NTSTATUS ParticipantCreated(ActivePolicy* policy, uint32_t participant);
// Forgets the participant (unbinding it, leaving the fan list packed, freeing its record and its
// support record).
NTSTATUS ParticipantDestroyed(ActivePolicy* policy, uint32_t participant);
// Binds a tracked participant to the ART table in use by its ETRM entry: target or source.
NTSTATUS BindToArt(ActivePolicy* policy, uint32_t participant);
NTSTATUS Notification(ActivePolicy* policy, const PolicyNotificationRecord* record);
void GetStatus(const ActivePolicy* policy, SupportStatusText* text);

}  // namespace plyra::active
