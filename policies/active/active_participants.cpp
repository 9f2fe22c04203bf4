// The Active policy's participants: which ones become targets or fans, their records, their
// bindings to _ART, and forgetting them.
#include <cstring>

#include "include/plyra/units.h"
#include "os/pool.h"
#include "policies/active/active_internal.h"

namespace plyra::active {
namespace {

// The first _DTI report: size, name, temperature.
struct TemperatureReport {
    // Set to the size of the whole report, 12 bytes, this field included.
    uint32_t size;
    uint32_t name;
    uint32_t temperature;
};
static_assert(sizeof(TemperatureReport) == 12);

// The participant's ETRM entry, or kEtrmNoEntry.
uint32_t EtrmEntryOf(const ActivePolicy* policy, uint32_t participant) {
    // The identity in the participant's properties is the search key; missing properties give the
    // same result as an identity ETRM does not list.
    const ParticipantProperties* properties = SupportGetParticipantProperties(policy->support, participant);
    if (properties == nullptr) {
        return kEtrmNoEntry;
    }
    return EtrmTableFindEntryByIdentity(policy->etrm, &properties->identity);
}

// Both capabilities must belong to one domain: a temperature in domain 0 and thresholds in domain
// 1 do not qualify. The count is capped at kMaxDomains to bound the scan.
bool HasThresholdDomain(const SupportParticipant* record) {
    constexpr uint32_t kNeeded = CapabilityTemperature | CapabilityTemperatureThresholds;
    const uint32_t domains = record->domainCount < kMaxDomains ? record->domainCount : kMaxDomains;
    for (uint32_t domain = 0; domain < domains; ++domain) {
        const DomainDescriptor* descriptor = SupportDomainDescriptor(record, domain);
        if (descriptor != nullptr && (descriptor->capabilities & kNeeded) == kNeeded) {
            return true;
        }
    }
    return false;
}

// Step A4: a participant that reports a temperature and accepts thresholds.
NTSTATUS AdmitTarget(ActivePolicy* policy, uint32_t participant, const SupportParticipant* record,
                     uint32_t etrmEntry) {
    ActiveParticipantRecord* target = policy->participants[participant];
    // The kind is settled before the first check that can fail, because ParticipantDestroyed
    // chooses the target or the fan side by it when the admission is undone.
    target->isFan = 0;
    if (!HasThresholdDomain(record)) {
        return STATUS_UNSUCCESSFUL;
    }
    // The record arrives zero-filled, and index 0 means AC0, the hottest trip point. Without this
    // step a new target would ask for the strongest cooling before it was ever evaluated.
    ClearTargetIndexes(target);
    // Absent is kNone, not 0: a trip point of 0 tenths of a kelvin would count as reached at any
    // temperature.
    for (uint32_t& trip : target->target.tripPoint) {
        trip = kNone;
    }
    target->target.dtiAccepted = 0;
    NTSTATUS status = ReadActiveTripPoints(policy, participant);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // After a failed reload there is no table to bind to; the target is admitted unbound, and
    // ArtChanged binds it once a reload succeeds.
    if (ArtTableInUse(policy) != nullptr) {
        status = ArtObjectBindTarget(policy->art, participant, etrmEntry);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    // The first report is optional: an unknown temperature or a refusal leaves dtiAccepted at 0
    // and does not stop the admission.
    const uint32_t temperature = SupportParticipantTemperature(policy->support, participant);
    if (temperature != kNone) {
        TemperatureReport report{sizeof(TemperatureReport), kNameDti, temperature};
        if (NT_SUCCESS(SupportSetSpecificInfo(policy->support, participant, kWholeParticipant, &report))) {
            target->target.dtiAccepted = 1;
        }
    }
    // A failure here also reaches ParticipantCreated, which then removes the target again.
    return EvaluateTarget(policy, participant);
}

// Step A5: a fan participant with one active-control domain whose kind of control matches the
// table in use (percentages with _ART, levels without).
NTSTATUS AdmitFan(ActivePolicy* policy, uint32_t participant, const SupportParticipant* record, uint32_t etrmEntry) {
    ActiveParticipantRecord* fan = policy->participants[participant];
    // Set before the checks so that undoing a refused fan takes the fan side of
    // ParticipantDestroyed, where no target indexes are cleared in the shared union.
    fan->isFan = 1;
    // Checking for room up front means the append further down finds a free slot, and no source is
    // bound for a fan that cannot be listed.
    if (policy->fans.count >= kActiveMaxFans) {
        return STATUS_UNSUCCESSFUL;
    }
    const DomainDescriptor* descriptor = SupportDomainDescriptor(record, 0);
    if (record->domainCount != 1 || descriptor == nullptr ||
        (descriptor->capabilities & CapabilityActiveControl) == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    const SupportParticipant* refreshed =
        SupportRefreshParticipant(policy->support, participant, kDescriptorAgeMs,
                                  SupportMask(SlotActiveControlSet) | SupportMask(SlotActiveControlStatus));
    const auto* set =
        refreshed != nullptr ? static_cast<const VariableHeader*>(SupportDomainData(refreshed, 0, SlotActiveControlSet))
                             : nullptr;
    if (set == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    const bool fineGrained = (descriptor->activeControlOptions & kActiveControlFineGrained) != 0;
    // The test uses artAvailable, not the table in use, so a fan that arrives after a failed
    // reload must still take percentages. RecomputeFans picks between percentages and levels by
    // the same flag.
    if (fineGrained != (policy->artAvailable == 1)) {
        return STATUS_UNSUCCESSFUL;
    }
    // At least three entries are needed: a count of 2 is refused, 3 is accepted.
    if (set->count <= 2 || SupportDomainData(refreshed, 0, SlotActiveControlStatus) == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    if (ArtTableInUse(policy) != nullptr) {
        NTSTATUS status = ArtObjectBindSource(policy->art, participant, etrmEntry);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    // The zero left by the zero-fill would look like a value already accepted, and RequestFan
    // would skip a first request for 0 percent. kNone differs from every percentage.
    fan->fan.requested = kNone;
    // The fan must be listed before the evaluation, because RecomputeFans sends requests only to
    // fans that hold a slot.
    ActiveFanListAppend(&policy->fans, participant);
    if (!NT_SUCCESS(EvaluateAllTargets(policy))) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

}  // namespace

// Needs a live ART object; ArtChanged calls it for the tracked participants right after a
// successful reload. An index without a record succeeds, and the record's kind selects the source
// or the target side.
NTSTATUS BindToArt(ActivePolicy* policy, uint32_t participant) {
    const ActiveParticipantRecord* record = policy->participants[participant];
    if (record == nullptr) {
        return STATUS_SUCCESS;
    }
    if (SupportRefreshParticipant(policy->support, participant, kDescriptorAgeMs, kSupportMaskNone) == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    const uint32_t entry = EtrmEntryOf(policy, participant);
    if (entry == kEtrmNoEntry) {
        return STATUS_UNSUCCESSFUL;
    }
    return record->isFan == 1 ? ArtObjectBindSource(policy->art, participant, entry)
                              : ArtObjectBindTarget(policy->art, participant, entry);
}

// Builds up in stages: the support record, the ETRM entry when _ART is used, the policy's own
// record, then admission as fan or target. Once the support record exists, a failure at any stage
// is undone by ParticipantDestroyed.
NTSTATUS ParticipantCreated(ActivePolicy* policy, uint32_t participant) {
    NTSTATUS status = SupportAddParticipant(policy->support, participant);
    if (!NT_SUCCESS(status)) {
        // The support library keeps nothing of a failed addition (and keeps a record that was
        // already there).
        return status;
    }
    const SupportParticipant* record =
        SupportRefreshParticipant(policy->support, participant, kDescriptorAgeMs, kSupportMaskNone);
    uint32_t etrmEntry = kEtrmNoEntry;
    if (record == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    } else if (policy->artAvailable == 1) {
        // With _ART every participant must be known to ETRM.
        etrmEntry = EtrmEntryOf(policy, participant);
        if (etrmEntry == kEtrmNoEntry) {
            status = STATUS_UNSUCCESSFUL;
        }
    }
    if (NT_SUCCESS(status)) {
        auto* created = static_cast<ActiveParticipantRecord*>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(ActiveParticipantRecord), kRecordTag));
        if (created == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            std::memset(created, 0, sizeof(*created));
            // The record is stored before admission because AdmitFan and AdmitTarget fetch it from
            // this array, and the undo path below finds it there to free it.
            policy->participants[participant] = created;
            status = record->properties.participantType == kParticipantTypeFan
                         ? AdmitFan(policy, participant, record, etrmEntry)
                         : AdmitTarget(policy, participant, record, etrmEntry);
        }
    }
    // This also covers failures before the record was allocated: the slot is then null and only
    // the support record is removed. The caller gets the original failure, not the result of the
    // cleanup.
    if (!NT_SUCCESS(status)) {
        ParticipantDestroyed(policy, participant);
    }
    return status;
}

// A failing step does not stop the rest: the outcome is remembered as STATUS_UNSUCCESSFUL while
// unbinding, freeing and the support removal carry on.
NTSTATUS ParticipantDestroyed(ActivePolicy* policy, uint32_t participant) {
    NTSTATUS result = STATUS_SUCCESS;
    ActiveParticipantRecord* record = participant < kMaxParticipants ? policy->participants[participant] : nullptr;
    if (record != nullptr) {
        // A participant is bound on one side only: a fan as a source, a target as a target.
        if (ArtTableInUse(policy) != nullptr) {
            NTSTATUS unbound = record->isFan == 1 ? ArtObjectUnbindSource(policy->art, participant)
                                                  : ArtObjectUnbindTarget(policy->art, participant);
            if (!NT_SUCCESS(unbound)) {
                result = STATUS_UNSUCCESSFUL;
            }
        }
        if (record->isFan == 1) {
            // The fans keep whatever values they were last given.
            ActiveFanListRemove(&policy->fans, participant);
        } else {
            // With its indexes cleared the target no longer adds to the fans' demand. The record
            // is still in the array while RecomputeFans reads it, so it may be freed only
            // afterwards.
            ClearTargetIndexes(record);
            if (!NT_SUCCESS(RecomputeFans(policy))) {
                result = STATUS_UNSUCCESSFUL;
            }
        }
        ExFreePoolWithTag(record, kRecordTag);
        policy->participants[participant] = nullptr;
    }
    if (!NT_SUCCESS(SupportRemoveParticipant(policy->support, participant))) {
        result = STATUS_UNSUCCESSFUL;
    }
    return result;
}

}  // namespace plyra::active
