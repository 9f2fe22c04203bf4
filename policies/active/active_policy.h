// The Active policy: runs the platform's fans from the targets' active trip points _AC0 to _AC9.
// Every participant that reports a temperature and accepts thresholds is a target; every fan
// participant with one active-control domain is a fan (at most four). Around each target domain's
// temperature the policy keeps an alert window between the trip point reached and the next hotter
// one, and whenever a target's temperature moves it recomputes the fan requests:
//
// - without the active relationship table, every fan gets the level of the hottest trip point
//   that any target has reached (level k for ACk, clamped to the fan's own number of states);
// - with _ART, every fan gets a speed in percent: for each table entry whose fan and target are
//   both known, the percentage of the trip point the target reached, the largest per fan winning.
//
// The manager reaches the policy only through its interface table; the policy reaches the manager
// only through the policy support library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/plyra/domain_data.h"
#include "include/plyra/policy_interface.h"
#include "os/ntdef.h"
#include "policies/support/policy_support.h"
#include "policies/tables/art_table.h"
#include "policies/tables/etrm_table.h"

// Fills the Active policy's interface table: STATUS_INVALID_PARAMETER, with the table left
// unchanged, for a table smaller than 88 bytes or of another version than 0x600.
NTSTATUS ActivePolicyFillTable(PolicyInterfaceTable* table);

inline constexpr char16_t kActivePolicyName[] = u"Active Policy";

inline constexpr uint32_t kActiveTripPoints = 10;  // AC0 (hottest) to AC9
inline constexpr uint32_t kActiveMaxFans = 4;
// The specific-info name of the ten active trip points: "_AC" and a zero byte.
inline constexpr uint32_t kActiveTripPointsName = 0x0043415F;
// The ACPI notification of a changed _ART.
inline constexpr uint32_t kActiveArtChangedNotifyCode = 0x84;

// What a fan's record holds after its kind word.
struct ActiveFanState {
    uint32_t requested;  // the value the fan last accepted; kNone before the first request
};

// What a target's record holds after its kind word.
struct ActiveTargetState {
    uint32_t lowerIndex[kMaxDomains];          // per domain: the trip point reached when last armed
    uint32_t upperIndex[kMaxDomains];          // per domain: the next hotter trip point
    uint32_t tripPoint[kActiveTripPoints];     // AC0 to AC9, tenths of a kelvin, kNone when absent
    uint8_t dtiAccepted;                       // 1 when the participant took the first _DTI report
};

// One tracked participant. Non-paged pool, tag "PART", zero-filled; the first word says which of
// the two forms follows.
struct ActiveParticipantRecord {
    uint32_t isFan;
    union {
        ActiveFanState fan;
        ActiveTargetState target;
    };
};
static_assert(offsetof(ActiveParticipantRecord, fan.requested) == 4);
static_assert(offsetof(ActiveParticipantRecord, target.lowerIndex) == 4 &&
              offsetof(ActiveParticipantRecord, target.upperIndex) == 20 &&
              offsetof(ActiveParticipantRecord, target.tripPoint) == 36 &&
              offsetof(ActiveParticipantRecord, target.dtiAccepted) == 76);

// The fan list: participant indexes packed at the front, free slots kNone.
struct ActiveFanList {
    uint32_t count;
    uint32_t slots[kActiveMaxFans];
};
static_assert(sizeof(ActiveFanList) == 20);

// The policy instance. Non-paged pool, tag " POL", zero-filled.
struct ActivePolicy {
    Support* support;
    ActiveParticipantRecord* participants[kMaxParticipants];  // null when not tracked
    SupportOsc osc;
    ActiveFanList fans;
    uint32_t artAvailable;  // 1 when both the ETRM table and the ART object were created
    EtrmTableHolder* etrm;  // only while artAvailable
    ArtObject* art;         // only while artAvailable; its table is null after a failed reload
};

// ---- Pure rules ------------------------------------------------------------------------------

// The trip indexes of a temperature: scanning k from 9 down to 0 and skipping absent trip
// points, lower is the hottest trip point the temperature has reached (equal counts as reached)
// and upper the next hotter one; kNone for none.
struct ActiveTripWindow {
    uint32_t lower;
    uint32_t upper;
};
ActiveTripWindow ActiveScanTripPoints(const uint32_t (&tripPoints)[kActiveTripPoints], uint32_t temperature);

// A fan's level for the hottest trip index reached: that index when it names one of the fan's
// stateCount states, else the fan's last state. stateCount is at least 1.
uint32_t ActiveFanLevel(uint32_t tripIndex, uint32_t stateCount);

// The percentage an _ART entry asks for a target that reached trip index k: the first percentage
// present from k upward to AC9, at most 100; kNone when k is no trip index or none is present.
uint32_t ActiveEntryPercentage(const ArtEntry& entry, uint32_t tripIndex);

// The fan speeds _ART asks for, per fan-list slot: for every entry with both ends bound, the
// percentage for the hottest trip index its target reached (lowestLower, per participant index),
// the largest per fan winning; 0 for a fan no such entry names.
void ActiveArtSpeeds(const ArtTable* table, const ActiveFanList& fans,
                     const uint32_t (&lowestLower)[kMaxParticipants], uint32_t (&speeds)[kActiveMaxFans]);

// The fan list: append (false when it is full) and remove (the freed slot takes the last occupied
// slot after it, so the list stays packed; false when the index is not in the list).
void ActiveFanListClear(ActiveFanList* fans);
bool ActiveFanListAppend(ActiveFanList* fans, uint32_t participant);
bool ActiveFanListRemove(ActiveFanList* fans, uint32_t participant);
// The slot holding the participant, or kNone.
uint32_t ActiveFanListSlotOf(const ActiveFanList& fans, uint32_t participant);
