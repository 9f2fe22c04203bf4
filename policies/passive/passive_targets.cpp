// Passive targets: the trip point _PSV, the band of two temperature thresholds around the current
// temperature (with the _NTT step above the trip point), the _DTI and _TPT reports to the
// firmware, the target events, and the reload of _TRT that rebinds every participant.
#include "include/plyra/participant_interface.h"
#include "policies/passive/passive_internal.h"
#include "policies/passive/passive_rules.h"
#include "policies/support/support_requests.h"

namespace {

// Keeps a band of two thresholds around each target's temperature and has the target evaluated
// when an event may have changed the outcome. The event handlers follow one path: update the state
// the event touches, set a new band through PassiveSetThresholds, then call PassiveEvaluateTarget.
// They meet in the PassiveParticipant record, where psv, ntt and dtiAccepted shape the next band
// and aux0 and aux1 hold the last one accepted. Binding comes first, since trip points and
// thresholds are left alone for a participant whose isTarget is 0. PassiveReloadTrt renews those
// bindings after the table has been read again.
constexpr uint32_t kNamePsv = SpecificInfoName("_PSV");
constexpr uint32_t kNameNtt = SpecificInfoName("_NTT");
constexpr uint32_t kNameDti = SpecificInfoName("_DTI");
constexpr uint32_t kNameTpt = SpecificInfoName("_TPT");
// Pins the byte order of the packed names: the first character is the lowest byte, so '_' (0x5F)
// ends the constant and 'V' (0x56) leads it.
static_assert(kNamePsv == 0x5653505F);

// What trip-point reading and threshold setting require: the policy enabled, the participant
// available and a target.
bool TargetActive(const PassivePolicy* policy, uint32_t participant, const PassiveParticipant* record) {
    // The record is dereferenced without a null test, so callers must check it first. They treat a
    // false result as success with nothing to do, not as an error.
    return PassiveEnabled(policy) && PassiveAvailable(policy, participant) && record->isTarget != 0;
}

// Gives PassiveSetThresholds the two-argument shape a visitor needs. Passing kNone makes it read
// the temperature itself.
NTSTATUS SetNormalThresholds(PassivePolicy* policy, uint32_t participant) {
    return PassiveSetThresholds(policy, participant, kNone, PassiveThresholdMode::Normal);
}

}  // namespace

// The first suitable domain with a reading decides, even if a later one is hotter. If domain 0
// gives kNone and domain 1 gives 3200, the result is 3200; if domain 0 gives 0, the result is
// kNone and domain 1 is not asked.
uint32_t PassiveTargetTemperature(PassivePolicy* policy, uint32_t participant) {
    const SupportParticipant* tracked = SupportGetParticipant(policy->support, participant);
    if (tracked == nullptr) {
        return kNone;
    }
    const uint32_t count = tracked->domainCount < kMaxDomains ? tracked->domainCount : kMaxDomains;
    for (uint32_t domain = 0; domain < count; ++domain) {
        const DomainDescriptor* descriptor = SupportDomainDescriptor(tracked, domain);
        // The domain must have all of kPassiveTargetBits; a partial match is passed over.
        if (descriptor == nullptr || (descriptor->capabilities & kPassiveTargetBits) != kPassiveTargetBits) {
            continue;
        }
        const SupportParticipant* refreshed = SupportRefreshDomain(policy->support, participant, domain,
                                                                   kPassiveTemperatureAgeMs, kSupportMaskTemperature);
        // A refresh that returns null needs no test of its own, because SupportDomainValue answers
        // kNone for a missing participant or copy.
        const uint32_t temperature = SupportDomainValue(refreshed, domain, SlotTemperature);
        if (temperature != kNone) {
            // A reading of 0 is no reading.
            return temperature == 0 ? kNone : temperature;
        }
    }
    return kNone;
}

NTSTATUS PassiveReadTripPoint(PassivePolicy* policy, uint32_t participant) {
    PassiveParticipant* record = PassiveRecord(policy, participant);
    if (record == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!TargetActive(policy, participant, record)) {
        return STATUS_SUCCESS;
    }
    // A failure keeps the trip point read before.
    return SupportGetSpecificInfoValue(policy->support, participant, kNamePsv, &record->psv);
}

// Normal mode computes a band from the temperature, reading it first when given kNone; the other
// mode ignores the temperature. The band goes to every domain that takes thresholds, and one
// acceptance is enough to record it. The status returned is that of the last such domain tried.
NTSTATUS PassiveSetThresholds(PassivePolicy* policy, uint32_t participant, uint32_t temperature,
                              PassiveThresholdMode mode) {
    PassiveParticipant* record = PassiveRecord(policy, participant);
    if (record == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!TargetActive(policy, participant, record)) {
        return STATUS_SUCCESS;
    }
    // Stays this way outside Normal mode. kNone means no threshold on that side, and the crossing
    // test skips such a side.
    PassiveBand band{kNone, kNone};
    if (mode == PassiveThresholdMode::Normal) {
        if (temperature == kNone) {
            temperature = PassiveTargetTemperature(policy, participant);
            if (temperature == kNone) {
                return STATUS_UNSUCCESSFUL;
            }
        }
        band = PassiveThresholdBand(temperature, record->psv, record->dtiAccepted != 0, record->ntt);
    }
    // The mask selects no data slot, so this only finds the participant record and its domains.
    const SupportParticipant* tracked =
        SupportRefreshParticipant(policy->support, participant, kPassiveRecordAgeMs, kSupportMaskNone);
    if (tracked == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    bool accepted = false;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    const uint32_t count = tracked->domainCount < kMaxDomains ? tracked->domainCount : kMaxDomains;
    for (uint32_t domain = 0; domain < count; ++domain) {
        const DomainDescriptor* descriptor = SupportDomainDescriptor(tracked, domain);
        if (descriptor == nullptr || (descriptor->capabilities & CapabilityTemperatureThresholds) == 0) {
            continue;
        }
        status = SupportSetThresholdWindow(policy->support, participant, domain, band.aux0, band.aux1);
        accepted = accepted || NT_SUCCESS(status);
    }
    if (!accepted) {
        return STATUS_UNSUCCESSFUL;
    }
    // Stored only after a domain has accepted the band. A refused band leaves the earlier values,
    // so later crossings are still judged by the thresholds last accepted.
    record->aux0 = band.aux0;
    record->aux1 = band.aux1;
    return status;
}

NTSTATUS PassiveThresholdsForAllTargets(PassivePolicy* policy, PassiveThresholdMode mode) {
    return mode == PassiveThresholdMode::Normal
               ? PassiveForEachTracked(policy, SetNormalThresholds)
               : PassiveForEachTracked(policy, [](PassivePolicy* p, uint32_t participant) {
                     return PassiveSetThresholds(p, participant, kNone, PassiveThresholdMode::Clear);
                 });
}

// The order matters: the trip point, the _NTT step and the _DTI answer all feed the band, so they
// are settled before the thresholds are set at the end.
NTSTATUS PassiveTargetSetup(PassivePolicy* policy, uint32_t participant) {
    PassiveParticipant* record = PassiveRecord(policy, participant);
    // Also guards the record: for a null one this call fails, and the function returns before the
    // pointer is used.
    NTSTATUS status = PassiveReadTripPoint(policy, participant);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Without _NTT the band above the trip point stays open-ended.
    SupportGetSpecificInfoValue(policy->support, participant, kNameNtt, &record->ntt);
    const uint32_t temperature = PassiveTargetTemperature(policy, participant);
    if (temperature != kNone &&
        NT_SUCCESS(SupportSetSpecificInfoValue(policy->support, participant, kNameDti, temperature))) {
        // From here on crossings are reported through _DTI instead of _TPT, and the band is
        // computed with the flag set.
        record->dtiAccepted = 1;
    }
    // If the reading above failed, kNone is passed on and PassiveSetThresholds tries once more to
    // read it.
    return PassiveSetThresholds(policy, participant, temperature, PassiveThresholdMode::Normal);
}

// The roles are bound separately, so a participant may end up with both, one or neither. A failed
// binding clears the flag left from an earlier one.
void PassiveBind(PassivePolicy* policy, uint32_t participant, PassiveParticipant* record, uint32_t etrmIndex) {
    record->isTarget = NT_SUCCESS(TrtObjectBindTarget(policy->trt, participant, etrmIndex)) ? 1 : 0;
    record->isSource = NT_SUCCESS(TrtObjectBindSource(policy->trt, participant, etrmIndex)) ? 1 : 0;
}

NTSTATUS PassiveAvailabilityChanged(PassivePolicy* policy, uint32_t participant, uint32_t eventData) {
    switch (eventData) {
    case kParticipantAvailable: {
        // Must come before the threshold call, which reports success without setting anything
        // while the participant is unavailable.
        SupportSetParticipantAvailable(policy->support, participant);
        NTSTATUS status = SetNormalThresholds(policy, participant);
        // Without a band the target is not evaluated, unlike after a crossing, where evaluation
        // goes ahead regardless.
        if (!NT_SUCCESS(status)) {
            return status;
        }
        return PassiveEvaluateTarget(policy, participant, kNone);
    }
    case kParticipantGoingAway:
        // Controls already applied to the participant's sources stay as they are.
        SupportClearParticipantAvailable(policy->support, participant);
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS PassiveTemperatureThresholdCrossed(PassivePolicy* policy, uint32_t participant) {
    PassiveParticipant* record = PassiveRecord(policy, participant);
    if (record == nullptr || record->isTarget == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    const uint32_t temperature = PassiveTargetTemperature(policy, participant);
    // Compared before the new band is set, because setting it overwrites aux0 and aux1. Both tests
    // are strict: with a band of 3200 to 3250, a reading of 3250 is still inside and 3251 is
    // above. A failed reading is the largest value and would count as above, so it is ruled out
    // before the report.
    const bool below = record->aux0 != kNone && temperature < record->aux0;
    const bool above = record->aux1 != kNone && temperature > record->aux1;
    if (temperature != kNone && (below || above)) {
        // The firmware hears of the crossing; a refusal changes nothing here.
        SupportSetSpecificInfoValue(policy->support, participant, record->dtiAccepted != 0 ? kNameDti : kNameTpt,
                                    temperature);
    }
    // A band that cannot be set is tried again on the next event.
    PassiveSetThresholds(policy, participant, temperature, PassiveThresholdMode::Normal);
    return PassiveEvaluateTarget(policy, participant, temperature);
}

NTSTATUS PassiveSpecificInfoChanged(PassivePolicy* policy, uint32_t participant, uint32_t eventData) {
    // kNone names no particular object and is handled as if _PSV had changed. An event for another
    // name ends here with success.
    if (eventData != kNamePsv && eventData != kNone) {
        return STATUS_SUCCESS;
    }
    // The trip point is read before the band is set because the band is built from it. Each step
    // runs only if the one before succeeded.
    NTSTATUS status = PassiveReadTripPoint(policy, participant);
    if (NT_SUCCESS(status)) {
        status = SetNormalThresholds(policy, participant);
    }
    if (NT_SUCCESS(status)) {
        status = PassiveEvaluateTarget(policy, participant, kNone);
    }
    return status;
}

NTSTATUS PassiveReloadTrt(PassivePolicy* policy) {
    // A table that cannot be read leaves the policy with none: nothing binds until the next reload.
    TrtObjectReload(policy->trt);
    for (uint32_t participant = 0; participant < kMaxParticipants; ++participant) {
        PassiveParticipant* record = policy->participants[participant];
        if (record == nullptr) {
            continue;
        }
        const SupportParticipant* tracked =
            SupportRefreshParticipant(policy->support, participant, kPassiveRecordAgeMs, kSupportMaskNone);
        if (tracked == nullptr) {
            continue;
        }
        // The table is bound by the participant's index in the ETRM, which is looked up by
        // identity. A participant without an entry there is passed over and not bound.
        const uint32_t etrmIndex = EtrmTableFindEntryByIdentity(policy->etrm, &tracked->properties.identity);
        if (etrmIndex == kEtrmNoEntry) {
            continue;
        }
        PassiveBind(policy, participant, record, etrmIndex);
        // A participant that cannot play a role stays out of the table; its flags keep what the
        // binding said.
        if (record->isTarget != 0 && (record->capabilityUnion & kPassiveTargetBits) != kPassiveTargetBits) {
            TrtObjectUnbindTarget(policy->trt, participant);
        }
        // One of the source capabilities is enough, whereas a target must have all of its bits.
        if (record->isSource != 0 && (record->capabilityUnion & kPassiveSourceBits) == 0) {
            TrtObjectUnbindSource(policy->trt, participant);
        }
    }
    // Runs after the loop so that each target is evaluated against the finished bindings. With
    // individual sampling on, the reload itself evaluates nothing.
    if (policy->settings.useIndividualSampling == 0) {
        return PassiveEvaluateEveryTarget(policy);
    }
    return STATUS_SUCCESS;
}
