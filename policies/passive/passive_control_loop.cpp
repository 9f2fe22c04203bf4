// The Passive control loop: for one target at a time, which of its sources to throttle or release
// and when. An evaluation walks the target's sources in TRT influence (or priority) order, lets
// each chosen source take one control step, and schedules the next look at that pair one sampling
// period later through a sampling notification the policy queues to itself; the sampling step
// continues from there and, when a source is exhausted, moves on to the next sources.
#include "os/pool.h"
#include "policies/passive/passive_internal.h"
#include "policies/passive/passive_rules.h"

namespace {

constexpr uint64_t kSystemTimePerMs = 10000;  // 100 ns units
constexpr uint64_t kMsPerPeriodUnit = 100;    // sampling periods are tenths of a second

uint32_t DelayMs(uint64_t milliseconds) {
    return milliseconds > kNone ? kNone : static_cast<uint32_t>(milliseconds);
}

// The largest scale reading over the source's domains that report one (no cache); kNone when
// there is none or the largest is 0.
uint32_t SourceScale(PassivePolicy* policy, uint32_t source) {
    const SupportParticipant* tracked = SupportGetParticipant(policy->support, source);
    if (tracked == nullptr) {
        return kNone;
    }
    uint32_t largest = 0;
    const uint32_t count = tracked->domainCount < kMaxDomains ? tracked->domainCount : kMaxDomains;
    for (uint32_t domain = 0; domain < count; ++domain) {
        const DomainDescriptor* descriptor = SupportDomainDescriptor(tracked, domain);
        if (descriptor == nullptr || (descriptor->capabilities & CapabilityScale) == 0) {
            continue;
        }
        const SupportParticipant* refreshed =
            SupportRefreshDomain(policy->support, source, domain, kPassiveNoCache, SupportMask(SlotScaleReading));
        const uint32_t scale = SupportDomainValue(refreshed, domain, SlotScaleReading);
        if (scale != kNone && scale > largest) {
            largest = scale;
        }
    }
    return largest == 0 ? kNone : largest;
}

// The scale reading that weighs a source's influence, kNone when the source has none.
uint32_t WeighingScale(PassivePolicy* policy, uint32_t source, const PassiveParticipant* record) {
    return (record->capabilityUnion & CapabilityScale) != 0 ? SourceScale(policy, source) : kNone;
}

PassiveSourceList* AllocateList() {
    auto* list =
        static_cast<PassiveSourceList*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PassiveSourceList), kPassiveTag));
    if (list != nullptr) {
        RtlZeroMemory(list, sizeof(PassiveSourceList));
    }
    return list;
}

// The target's TRT entries whose sources are bound, weighed and sorted. A bound source the policy
// does not track as a source fails the list; entries past the list's capacity are left out.
NTSTATUS BuildSourceList(PassivePolicy* policy, uint32_t target, PassiveSourceList* list) {
    const TrtTable* table = TrtObjectGetTable(policy->trt);
    if (table == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    list->count = 0;
    const TrtEntry* entries = TrtTableEntries(table);
    for (uint32_t i = 0; i < table->count && list->count < kSourceListCapacity; ++i) {
        const TrtEntry& entry = entries[i];
        if (entry.targetParticipant != target || entry.sourceParticipant == kNone) {
            continue;
        }
        const PassiveParticipant* source = PassiveRecord(policy, entry.sourceParticipant);
        if (source == nullptr || source->isSource == 0) {
            return STATUS_UNSUCCESSFUL;
        }
        list->entries[list->count] = entry;
        list->weights[list->count] =
            PassiveEntryWeight(entry.influence, WeighingScale(policy, entry.sourceParticipant, source));
        ++list->count;
    }
    PassiveSortSourceList(list, policy->trtRevision);
    return STATUS_SUCCESS;
}

// Queues the sampling notification of the pair and keeps its id.
NTSTATUS QueueSampling(PassivePolicy* policy, uint32_t target, uint32_t source, uint32_t delayMs) {
    uint32_t id = kNone;
    NTSTATUS status = SupportStartParticipantTimer(policy->support, target, source, delayMs, &id);
    if (NT_SUCCESS(status)) {
        policy->participants[target]->timerIds[source] = id;
    }
    return status;
}

// The control step: one throttle step on a source for a hot target, or one release step for a
// target that has cooled, unless another target still wants the source throttled.
NTSTATUS ControlStep(PassivePolicy* policy, uint32_t source, uint32_t target, bool hot, bool notSelf,
                     uint32_t* result) {
    *result = kStepUnchanged;
    PassiveParticipant* record = PassiveRecord(policy, source);
    if (!PassiveEnabled(policy) || !PassiveAvailable(policy, source) || record == nullptr || record->isSource == 0) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status;
    if (hot) {
        record->pendingActions[target] = kPendingThrottle;
        status = PassiveThrottleStep(policy, source, notSelf, result);
    } else {
        record->pendingActions[target] = kPendingReleased;
        for (uint32_t other = 0; other < kMaxParticipants; ++other) {
            if (record->pendingActions[other] == kPendingThrottle) {
                return STATUS_SUCCESS;
            }
        }
        status = PassiveReleaseStep(policy, source, result);
    }
    if (NT_SUCCESS(status) && (*result & kStepBitChanged) != 0) {
        record->lastActionTime = PassiveNow();
    }
    return status;
}

// Steps a pair unless its source changed less than one sampling period ago and every source is to
// wait that long (UseIndividualSampling off); then re-queues the pair's sampling notification
// unless the source reached its limit. *result is the control step's, 2 for a deferral.
NTSTATUS DeferOrStep(PassivePolicy* policy, uint32_t target, uint32_t source, bool hot, uint32_t periodTenths,
                     uint32_t* result) {
    *result = kStepUnchanged;
    PassiveParticipant* record = policy->participants[source];
    const uint64_t periodMs = uint64_t{periodTenths} * kMsPerPeriodUnit;
    const uint64_t due = record->lastActionTime + periodMs * kSystemTimePerMs;
    const uint64_t now = PassiveNow();
    if (policy->settings.useIndividualSampling == 0 && now < due) {
        record->pendingActions[target] = hot ? kPendingThrottle : kPendingReleased;
        return QueueSampling(policy, target, source, DelayMs((due - now) / kSystemTimePerMs));
    }
    NTSTATUS status = ControlStep(policy, source, target, hot, source != target, result);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const uint32_t limitBit = hot ? kStepBitThrottled : kStepBitReleased;
    if ((*result & limitBit) == 0) {
        return QueueSampling(policy, target, source, DelayMs(periodMs));
    }
    return status;
}

// Evaluate target step 5 for one list entry (a pair already waiting is left to its notification,
// and a cooled target gives back only what it took). *last takes the status of what was done.
void StepEntry(PassivePolicy* policy, uint32_t target, const TrtEntry& entry, bool hot, NTSTATUS* last) {
    const uint32_t source = entry.sourceParticipant;
    PassiveParticipant* record = policy->participants[target];
    if (record->timerIds[source] != kNone) {
        return;
    }
    if (hot) {
        record->engaged[source] = 1;
    } else if (record->engaged[source] == 0) {
        return;
    }
    uint32_t result = kStepUnchanged;
    *last = DeferOrStep(policy, target, source, hot, entry.samplingPeriod, &result);
}

// The target's temperature state: hot at or above its trip point, with the excess above it.
struct Heat {
    bool hot;
    uint32_t excess;  // kNone when not hot
};
Heat HeatOf(const PassiveParticipant* record, uint32_t temperature) {
    const bool hot = temperature >= record->psv;
    return Heat{hot, hot ? temperature - record->psv : kNone};
}

const TrtEntry* FirstEntry(const PassivePolicy* policy, uint32_t source, uint32_t target) {
    const TrtTable* table = TrtObjectGetTable(policy->trt);
    if (table == nullptr) {
        return nullptr;
    }
    const TrtEntry* entries = TrtTableEntries(table);
    for (uint32_t i = 0; i < table->count; ++i) {
        if (entries[i].sourceParticipant == source && entries[i].targetParticipant == target) {
            return &entries[i];
        }
    }
    return nullptr;
}

// Sampling step 7: when the source stepped was exhausted, or the excess is not yet covered, the
// target's further sources take their steps.
NTSTATUS MoveOn(PassivePolicy* policy, uint32_t target, uint32_t source, Heat heat, uint32_t influence,
                uint32_t result) {
    const PassiveParticipant* record = policy->participants[source];
    const bool exhausted = result == kStepNowThrottled || result == kStepThrottled;
    const uint32_t weight = PassiveEntryWeight(influence, WeighingScale(policy, source, record)) & ~kUnscaledWeightBit;
    uint32_t excess = heat.excess;
    if (policy->trtRevision == 0 && !exhausted && excess != kNone) {
        excess = excess > weight ? excess - weight : 0;
    }
    const bool cascade = policy->trtRevision == 0 ? result == kStepThrottled : exhausted;

    PassiveSourceList* list = AllocateList();
    if (list == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = BuildSourceList(policy, target, list);
    if (NT_SUCCESS(status)) {
        const uint32_t positions =
            PassiveCascadePositions(*list, policy->trtRevision, source, excess, influence, cascade);
        for (uint32_t k = 0; k < list->count; ++k) {
            if ((positions & (1u << k)) != 0) {
                StepEntry(policy, target, list->entries[k], heat.hot, &status);
            }
        }
    }
    ExFreePoolWithTag(list, kPassiveTag);
    return status;
}

NTSTATUS EvaluateTracked(PassivePolicy* policy, uint32_t target) { return PassiveEvaluateTarget(policy, target, kNone); }

}  // namespace

NTSTATUS PassiveEvaluateTarget(PassivePolicy* policy, uint32_t target, uint32_t temperature) {
    const PassiveParticipant* record = PassiveRecord(policy, target);
    if (record == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!PassiveEnabled(policy) || !PassiveAvailable(policy, target) || record->isTarget == 0) {
        return STATUS_SUCCESS;
    }
    if (temperature == kNone) {
        temperature = PassiveTargetTemperature(policy, target);
        if (temperature == kNone) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    const Heat heat = HeatOf(record, temperature);
    PassiveSourceList* list = AllocateList();
    if (list == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = BuildSourceList(policy, target, list);
    if (NT_SUCCESS(status)) {
        const uint32_t reach = PassiveEvaluationReach(*list, policy->trtRevision, heat.excess, heat.hot,
                                                      policy->settings.useThermalInfluence != 0);
        for (uint32_t k = 0; k < reach; ++k) {
            StepEntry(policy, target, list->entries[k], heat.hot, &status);
        }
    }
    ExFreePoolWithTag(list, kPassiveTag);
    return status;
}

NTSTATUS PassiveEvaluateEveryTarget(PassivePolicy* policy) { return PassiveForEachTracked(policy, EvaluateTracked); }

NTSTATUS PassiveSamplingStep(PassivePolicy* policy, uint64_t targetIndex, uint32_t source) {
    PassiveParticipant* target = PassiveRecord(policy, targetIndex);
    if (target == nullptr || source >= kMaxParticipants) {
        return STATUS_INVALID_PARAMETER;
    }
    if (target->timerIds[source] == kNone) {
        // Stale: the pair has no notification pending (its target record was rebuilt, say).
        return STATUS_UNSUCCESSFUL;
    }
    target->timerIds[source] = kNone;
    const auto t = static_cast<uint32_t>(targetIndex);
    PassiveParticipant* record = PassiveRecord(policy, source);
    if (record == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!PassiveEnabled(policy) || !PassiveAvailable(policy, t) || !PassiveAvailable(policy, source) ||
        target->isTarget == 0 || record->isSource == 0) {
        return STATUS_SUCCESS;
    }
    const uint32_t temperature = PassiveTargetTemperature(policy, t);
    if (temperature == kNone) {
        return STATUS_UNSUCCESSFUL;
    }
    const Heat heat = HeatOf(target, temperature);
    const TrtEntry* entry = FirstEntry(policy, source, t);
    if (entry == nullptr) {
        return STATUS_SUCCESS;
    }
    const uint32_t influence = entry->influence;
    uint32_t result = kStepUnchanged;
    NTSTATUS status = DeferOrStep(policy, t, source, heat.hot, entry->samplingPeriod, &result);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!heat.hot && (result & kStepBitReleased) != 0) {
        // Fully given back: the pair is done.
        target->engaged[source] = 0;
        record->pendingActions[t] = kPendingNone;
    }
    if (policy->settings.useThermalInfluence == 0) {
        return status;
    }
    if (heat.excess == kNone && result != kStepNowThrottled && result != kStepThrottled) {
        return status;
    }
    return MoveOn(policy, t, source, heat, influence, result);
}
