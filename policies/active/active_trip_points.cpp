// The targets' side of the Active policy: reading the active trip points, keeping the alert
// window around each domain's temperature with the _DTI / _TPT reports, and evaluating a target.
#include <cstring>

#include "include/plyra/units.h"
#include "os/pool.h"
#include "policies/active/active_internal.h"

namespace plyra::active {
namespace {

// Get specific info for the ten trip points: size, name, AC0 to AC9, one trailing word the policy
// does not read.
struct TripPointsRequest {
    uint32_t size;
    uint32_t name;
    uint32_t values[kActiveTripPoints];
    uint32_t trailing;
};
// Two leading words, ten values and the trailing word make 13 words, or 52 bytes. The values must
// start at byte 8, because the copy in ReadActiveTripPoints takes them as one block.
static_assert(sizeof(TripPointsRequest) == 52 && offsetof(TripPointsRequest, values) == 8);

// The current temperature report, _DTI or _TPT.
struct TemperatureReport {
    uint32_t size;
    uint32_t name;
    uint32_t temperature;
};
static_assert(sizeof(TemperatureReport) == 12);

// The window sent to a domain: both thresholds always named.
struct WindowRequest {
    ThresholdSetHeader header;
    ThresholdEntry lower;
    ThresholdEntry upper;
};
// A 12-byte header and two 8-byte entries give 28 bytes. The header's size field is filled from
// this sizeof, so padding would change what is sent.
static_assert(sizeof(WindowRequest) == 28 && offsetof(WindowRequest, lower) == 12 &&
              offsetof(WindowRequest, upper) == 20);

// An invalid index becomes kNone, which ArmTarget uses both as a missing previous threshold and as
// the value of an open side of the window.
uint32_t TripTemperature(const ActiveParticipantRecord* target, uint32_t index) {
    return IsValidTripIndex(index) ? target->target.tripPoint[index] : kNone;
}

// Both capability bits are needed: a domain that reports a temperature but takes no thresholds is
// passed over, and so is one without a descriptor.
bool TakesThresholds(const SupportParticipant* record, uint32_t domain) {
    constexpr uint32_t kNeeded = CapabilityTemperature | CapabilityTemperatureThresholds;
    const DomainDescriptor* descriptor = SupportDomainDescriptor(record, domain);
    return descriptor != nullptr && (descriptor->capabilities & kNeeded) == kNeeded;
}

// The trip indexes of one domain of a target, with the temperature they were computed from.
NTSTATUS TripIndexes(ActivePolicy* policy, uint32_t participant, uint32_t domain, ActiveTripWindow* window,
                     uint32_t* temperature) {
    const SupportParticipant* record =
        SupportRefreshDomain(policy->support, participant, domain, kTemperatureAgeMs, kSupportMaskTemperature);
    const uint32_t reading = SupportDomainValue(record, domain, SlotTemperature);
    // Without a reading both outputs stay untouched, and the caller skips the domain.
    if (reading == kNone) {
        return STATUS_UNSUCCESSFUL;
    }
    *temperature = reading;
    *window = ActiveScanTripPoints(policy->participants[participant]->target.tripPoint, reading);
    return STATUS_SUCCESS;
}

// Tells the participant its temperature left the window: _DTI once the participant accepted it,
// else _TPT. A refusal is not an error.
void ReportTemperature(ActivePolicy* policy, uint32_t participant, uint32_t temperature) {
    const ActiveParticipantRecord* target = policy->participants[participant];
    TemperatureReport report{sizeof(TemperatureReport), target->target.dtiAccepted == 1 ? kNameDti : kNameTpt,
                             temperature};
    // Addressed to the participant as a whole, although a single domain's temperature caused it.
    SupportSetSpecificInfo(policy->support, participant, kWholeParticipant, &report);
}

}  // namespace

// Gives null for a number out of range, an empty place or a fan, so callers can pass any
// participant number and test only the result.
ActiveParticipantRecord* TargetRecord(const ActivePolicy* policy, uint32_t participant) {
    if (participant >= kMaxParticipants) {
        return nullptr;
    }
    ActiveParticipantRecord* record = policy->participants[participant];
    return record != nullptr && record->isFan == 0 ? record : nullptr;
}

// The counterpart of TargetRecord. Since isFan cannot be 0 and 1 at once, no participant is
// returned by both.
ActiveParticipantRecord* FanRecord(const ActivePolicy* policy, uint32_t participant) {
    if (participant >= kMaxParticipants) {
        return nullptr;
    }
    ActiveParticipantRecord* record = policy->participants[participant];
    return record != nullptr && record->isFan == 1 ? record : nullptr;
}

// The functions below treat an inactive target as success with nothing done, so a walk over all
// targets does not fail because one is absent.
bool IsActive(const ActivePolicy* policy, uint32_t participant) {
    return SupportGetPolicyEnabled(policy->support) != 0 &&
           SupportGetParticipantAvailable(policy->support, participant) != 0;
}

const ArtTable* ArtTableInUse(const ActivePolicy* policy) {
    return policy->artAvailable == 1 ? ArtObjectGetTable(policy->art) : nullptr;
}

// Lower indexes are the hotter points in ActiveScanTripPoints, so the hottest domain decides:
// indexes 3, kNone and 1 give 1. The result is kNone when no domain has reached a trip point.
uint32_t LowestLowerIndex(const ActiveParticipantRecord* target) {
    uint32_t lowest = kNone;
    for (uint32_t index : target->target.lowerIndex) {
        if (IsValidTripIndex(index) && (lowest == kNone || index < lowest)) {
            lowest = index;
        }
    }
    return lowest;
}

// Computed apart from the lower index and with the same skipping of invalid ones, so the two
// answers need not belong to the same domain.
uint32_t LowestUpperIndex(const ActiveParticipantRecord* target) {
    uint32_t lowest = kNone;
    for (uint32_t index : target->target.upperIndex) {
        if (IsValidTripIndex(index) && (lowest == kNone || index < lowest)) {
            lowest = index;
        }
    }
    return lowest;
}

// With no previous indexes, the next normal ArmTarget has nothing to compare against and sends no
// temperature report.
void ClearTargetIndexes(ActiveParticipantRecord* target) {
    for (uint32_t domain = 0; domain < kMaxDomains; ++domain) {
        target->target.lowerIndex[domain] = kNone;
        target->target.upperIndex[domain] = kNone;
    }
}

NTSTATUS ReadActiveTripPoints(ActivePolicy* policy, uint32_t participant) {
    ActiveParticipantRecord* target = TargetRecord(policy, participant);
    if (target == nullptr || !IsActive(policy, participant)) {
        return STATUS_SUCCESS;
    }
    auto* request =
        static_cast<TripPointsRequest*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(TripPointsRequest), kRequestTag));
    if (request == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Clears the values and the trailing word, so the request does not carry old pool contents.
    std::memset(request, 0, sizeof(*request));
    request->size = sizeof(TripPointsRequest);
    request->name = kActiveTripPointsName;
    NTSTATUS status = SupportGetSpecificInfo(policy->support, participant, request);
    // On failure the record keeps the trip points of the last successful read. The buffer is freed
    // on either path.
    if (NT_SUCCESS(status)) {
        std::memcpy(target->target.tripPoint, request->values, sizeof(request->values));
    }
    ExFreePoolWithTag(request, kRequestTag);
    return status;
}

// Computes and sends a window for each domain that takes thresholds. One accepted domain is enough
// for success; if none accepts, or none takes thresholds, the result is STATUS_UNSUCCESSFUL.
NTSTATUS ArmTarget(ActivePolicy* policy, uint32_t participant, ArmMode mode) {
    ActiveParticipantRecord* target = TargetRecord(policy, participant);
    if (target == nullptr || !IsActive(policy, participant)) {
        return STATUS_SUCCESS;
    }
    auto* request = static_cast<WindowRequest*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(WindowRequest), kRequestTag));
    if (request == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    bool accepted = false;
    const SupportParticipant* record =
        SupportRefreshParticipant(policy->support, participant, kDescriptorAgeMs, kSupportMaskNone);
    // Caps the count at kMaxDomains, the size that the index arrays are cleared to. For a null
    // record the value is unused, because the loop does not start.
    const uint32_t domains = record != nullptr && record->domainCount < kMaxDomains ? record->domainCount : kMaxDomains;
    for (uint32_t domain = 0; record != nullptr && domain < domains; ++domain) {
        if (!TakesThresholds(record, domain)) {
            continue;
        }
        // Outside normal mode the window stays empty: both thresholds go out as kNone, and
        // acceptance clears the stored indexes.
        ActiveTripWindow window{kNone, kNone};
        if (mode == ArmMode::Normal) {
            // The previous limits must be looked up before the stored indexes are replaced below.
            // They use the trip points now in the record, so points read anew since the last
            // arming move these limits too.
            const uint32_t previousLower = TripTemperature(target, target->target.lowerIndex[domain]);
            const uint32_t previousUpper = TripTemperature(target, target->target.upperIndex[domain]);
            uint32_t temperature = kNone;
            // A domain without a reading keeps its old window and indexes and does not count as
            // accepted.
            if (!NT_SUCCESS(TripIndexes(policy, participant, domain, &window, &temperature))) {
                continue;
            }
            // Both tests are strict: for a window of 60 to 70, readings of 60 and 70 report
            // nothing, while 59 and 71 do. A reading of exactly 70 still moves the window up, as
            // the scan counts 70 as reached.
            const bool below = previousLower != kNone && temperature < previousLower;
            const bool above = previousUpper != kNone && temperature > previousUpper;
            if (below || above) {
                ReportTemperature(policy, participant, temperature);
            }
        }
        // No hysteresis: the lower threshold sits exactly on the trip point reached. The manager
        // may keep or change the request, so it is built afresh for every domain.
        request->header = ThresholdSetHeader{sizeof(WindowRequest), kNone, 2};
        // With points at 80, 70 and 60, a reading of 65 sends 60 and 70, and a reading of 75 sends
        // 70 and 80. Above the hottest point the upper threshold is kNone.
        request->lower = ThresholdEntry{kThresholdLower, TripTemperature(target, window.lower)};
        request->upper = ThresholdEntry{kThresholdUpper, TripTemperature(target, window.upper)};
        // The indexes change only after acceptance, so they keep describing the window the domain
        // last took.
        if (NT_SUCCESS(SupportSetTemperatureThresholds(policy->support, participant, domain, request))) {
            target->target.lowerIndex[domain] = window.lower;
            target->target.upperIndex[domain] = window.upper;
            accepted = true;
        }
    }
    ExFreePoolWithTag(request, kRequestTag);
    return accepted ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS EvaluateTarget(ActivePolicy* policy, uint32_t participant) {
    if (TargetRecord(policy, participant) == nullptr || !IsActive(policy, participant)) {
        return STATUS_SUCCESS;
    }
    // Arming comes first because it updates the stored trip indexes; if it fails, the fans are not
    // recomputed.
    NTSTATUS status = ArmTarget(policy, participant, ArmMode::Normal);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return RecomputeFans(policy);
}

NTSTATUS EvaluateAllTargets(ActivePolicy* policy) {
    // Fans are walked as well, but EvaluateTarget returns success for them at once. Each target
    // that arms recomputes the fans itself, so one pass may do so several times.
    return SupportForEachTracked(policy, policy->participants, EvaluateTarget);
}

NTSTATUS ReadAllTripPoints(ActivePolicy* policy) {
    // Only refreshes the stored points. The windows sent to the domains stay as they were until
    // the targets are armed again.
    return SupportForEachTracked(policy, policy->participants, ReadActiveTripPoints);
}

}  // namespace plyra::active
