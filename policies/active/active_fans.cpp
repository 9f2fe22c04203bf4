// The fans' side of the Active policy: turning the trip points the targets reached into fan
// requests, as percentages from _ART or as levels from the trip points alone. The manager
// arbitrates the values of several policies for the same fan.
#include "include/plyra/units.h"
#include "policies/active/active_internal.h"

namespace plyra::active {
namespace {

bool AnyFanAvailable(const ActivePolicy* policy) {
    for (uint32_t slot = 0; slot < kActiveMaxFans; ++slot) {
        const uint32_t fan = policy->fans.slots[slot];
        if (fan != kNone && SupportGetParticipantAvailable(policy->support, fan) != 0) {
            return true;
        }
    }
    return false;
}

// Sends a fan its value unless it already holds it; the fan keeps its old requested value when it
// refuses, so the request is repeated at the next recomputation. Returns whether a request was
// sent, with its status.
bool RequestFan(ActivePolicy* policy, uint32_t fan, uint32_t value, NTSTATUS* status) {
    ActiveParticipantRecord* record = FanRecord(policy, fan);
    if (record == nullptr || record->fan.requested == value) {
        return false;
    }
    *status = SupportSetActiveControl(policy->support, fan, value);
    if (NT_SUCCESS(*status)) {
        record->fan.requested = value;
    }
    return true;
}

// Every fan at the largest percentage the _ART entries ask for it.
NTSTATUS RequestArtSpeeds(ActivePolicy* policy, const ArtTable* table) {
    uint32_t lowestLower[kMaxParticipants];
    for (uint32_t participant = 0; participant < kMaxParticipants; ++participant) {
        const ActiveParticipantRecord* target = TargetRecord(policy, participant);
        lowestLower[participant] = target != nullptr ? LowestLowerIndex(target) : kNone;
    }
    uint32_t speeds[kActiveMaxFans];
    ActiveArtSpeeds(table, policy->fans, lowestLower, speeds);
    NTSTATUS result = STATUS_SUCCESS;
    for (uint32_t slot = 0; slot < kActiveMaxFans; ++slot) {
        const uint32_t fan = policy->fans.slots[slot];
        NTSTATUS status = STATUS_SUCCESS;
        if (fan != kNone && RequestFan(policy, fan, speeds[slot], &status)) {
            result = status;
        }
    }
    return result;
}

// Every fan at the level of the hottest trip point any target reached, each clamped to its own
// number of states (its last state when no target reached a trip point).
NTSTATUS RequestLevels(ActivePolicy* policy) {
    uint32_t hottest = kNone;
    for (uint32_t participant = 0; participant < kMaxParticipants; ++participant) {
        if (const ActiveParticipantRecord* target = TargetRecord(policy, participant)) {
            const uint32_t lowest = LowestLowerIndex(target);
            if (lowest < hottest) {
                hottest = lowest;
            }
        }
    }
    NTSTATUS result = STATUS_SUCCESS;
    for (uint32_t slot = 0; slot < kActiveMaxFans; ++slot) {
        const uint32_t fan = policy->fans.slots[slot];
        const ActiveParticipantRecord* record = FanRecord(policy, fan);
        if (record == nullptr || record->fan.requested == hottest) {
            continue;
        }
        const SupportParticipant* participant = SupportRefreshParticipant(
            policy->support, fan, kDescriptorAgeMs, SupportMask(SlotActiveControlSet));
        if (participant == nullptr) {
            return STATUS_UNSUCCESSFUL;
        }
        const auto* set = static_cast<const VariableHeader*>(SupportDomainData(participant, 0, SlotActiveControlSet));
        if (participant->domainCount == 0 || set == nullptr || set->count == 0) {
            continue;
        }
        NTSTATUS status = STATUS_SUCCESS;
        if (RequestFan(policy, fan, ActiveFanLevel(hottest, set->count), &status)) {
            result = status;
        }
    }
    return result;
}

}  // namespace

NTSTATUS RecomputeFans(ActivePolicy* policy) {
    if (SupportGetPolicyEnabled(policy->support) == 0 || !AnyFanAvailable(policy)) {
        return STATUS_SUCCESS;
    }
    if (policy->artAvailable == 1) {
        // After a failed reload there is no table to compute from: the fans keep what they were
        // last given until a reload succeeds.
        const ArtTable* table = ArtTableInUse(policy);
        return table != nullptr ? RequestArtSpeeds(policy, table) : STATUS_SUCCESS;
    }
    return RequestLevels(policy);
}

}  // namespace plyra::active
