// Passive source domains: for every domain of a source the policy keeps a record of its power,
// performance and core control capabilities and of the controls it last set. Building a record
// puts the domain at full performance (every power limit at its maximum, the performance state at
// the upper limit index); the capability-change handlers keep the records in step with what the
// participant reports.
//
// Domain data come from the participant driver: every count is checked against the size the
// datum came with before an entry is read.
#include <cstring>

#include "include/plyra/participant_interface.h"
#include "os/pool.h"
#include "policies/passive/passive_internal.h"
#include "policies/passive/passive_rules.h"

namespace {

// The entries of a variable-size datum whose count fits its size and a bound, or null.
template <class Entry>
const Entry* EntriesOf(const void* datum, uint32_t maximumCount, uint32_t* count) {
    const auto* header = static_cast<const VariableHeader*>(datum);
    // The null test comes first because the later tests read the header. Dividing the room behind
    // the header by the entry size, instead of multiplying the count, keeps a huge count from
    // overflowing. With 50 bytes of room and 20-byte entries the quotient is 2, so a count of 3 is
    // refused.
    if (header == nullptr || header->count > maximumCount ||
        header->count > (header->size - sizeof(VariableHeader)) / sizeof(Entry)) {
        return nullptr;
    }
    *count = header->count;
    // A count of zero still yields a non-null pointer, so callers can tell an empty datum from a
    // refused one; they must not read an entry without looking at the count.
    return reinterpret_cast<const Entry*>(header + 1);
}

// A performance control set whose states fit its size, or null.
const VariableHeader* PerformanceSetOf(const void* datum) {
    uint32_t count = 0;
    // Hands back the header, not the entries, because the copy needs the set's size and later
    // users need its count.
    return EntriesOf<PerformanceControlEntry>(datum, kNone, &count) != nullptr
               ? static_cast<const VariableHeader*>(datum)
               : nullptr;
}

// A private copy of a performance control set, of the set's own size.
VariableHeader* CopyPerformanceSet(const VariableHeader* set) {
    // The record that receives the copy owns it, and FreePerformanceSet releases it under the same
    // tag. Callers pass a set that PerformanceSetOf accepted, so the copied count fits the copied
    // bytes.
    auto* copy = static_cast<VariableHeader*>(ExAllocatePoolWithTag(NonPagedPool, set->size, kPassiveTag));
    if (copy != nullptr) {
        std::memcpy(copy, set, set->size);
    }
    return copy;
}

void FreePerformanceSet(PassiveDomain* record) {
    // Clearing the pointer makes a second call harmless and lets the handlers read null as "no
    // states held".
    if (record->performanceStates != nullptr) {
        ExFreePoolWithTag(record->performanceStates, kPassiveTag);
        record->performanceStates = nullptr;
    }
}

// The number of bytes copied comes from the type of the destination: passing the address of a
// two-element uint32_t array makes Record that array, so eight bytes are copied. When the datum is
// absent the destination keeps what the caller put there.
template <class Record>
bool ReadFixed(const SupportParticipant* tracked, uint32_t domain, DomainDataSlot slot, Record* out) {
    const void* datum = SupportDomainData(tracked, domain, slot);
    if (datum == nullptr) {
        return false;
    }
    std::memcpy(out, datum, sizeof(Record));
    return true;
}

// The data of one domain that its capabilities name.
uint32_t DataMask(uint32_t capabilities) {
    // The bits tested here are the ones BuildDomainRecord later uses to choose its build steps, so
    // each step finds its data requested beforehand. A domain with power control and priority
    // alone asks for three slots: power capabilities, power status and priority. A new build step
    // needs its slots added here too.
    uint32_t mask = 0;
    if ((capabilities & CapabilityPowerControl) != 0) {
        mask |= SupportMask(SlotPowerControlCapabilities) | SupportMask(SlotPowerControlStatus);
    }
    if ((capabilities & CapabilityPerformanceControl) != 0) {
        mask |= SupportMask(SlotPerformanceControlCapabilities) | SupportMask(SlotPerformanceControlStatus) |
                SupportMask(SlotPerformanceControlSet);
    }
    if ((capabilities & CapabilityCoreControl) != 0) {
        mask |= SupportMask(SlotCoreControlCapabilities) | SupportMask(SlotCoreControlStatus);
    }
    if ((capabilities & CapabilityPriority) != 0) {
        mask |= SupportMask(SlotDomainPriority);
    }
    return mask;
}

NTSTATUS BuildPower(PassivePolicy* policy, uint32_t participant, uint32_t domain, const SupportParticipant* tracked,
                    PassiveDomain* record) {
    uint32_t capabilityCount = 0;
    uint32_t statusCount = 0;
    const auto* capabilities = EntriesOf<PowerControlCapability>(
        SupportDomainData(tracked, domain, SlotPowerControlCapabilities), kPassivePowerLimits, &capabilityCount);
    const auto* status = EntriesOf<PowerLimitEntry>(SupportDomainData(tracked, domain, SlotPowerControlStatus),
                                                    kPassivePowerLimits, &statusCount);
    // Capabilities and status are paired by position, so differing counts would leave a limit
    // without its partner.
    if (capabilities == nullptr || status == nullptr || capabilityCount != statusCount) {
        return STATUS_UNSUCCESSFUL;
    }
    record->hasPowerControl = 1;
    record->powerLimitCount = capabilityCount;
    for (uint32_t j = 0; j < capabilityCount; ++j) {
        record->powerCaps[j] = capabilities[j];
        record->powerStatus[j] = status[j];
    }
    // Full performance: every limit at its maximum.
    for (uint32_t j = 0; j < capabilityCount; ++j) {
        // The recorded limit moves to the maximum only after the send succeeded. If the second of
        // three limits is refused, the first is recorded at its maximum while the second and third
        // keep the values the participant reported, and the build ends there.
        NTSTATUS sent = PassiveSendPowerLimit(policy, participant, domain, record->powerCaps[j].limitIndex,
                                              record->powerCaps[j].maximumLimit);
        if (!NT_SUCCESS(sent)) {
            return sent;
        }
        record->powerStatus[j].limit = record->powerCaps[j].maximumLimit;
    }
    return STATUS_SUCCESS;
}

NTSTATUS BuildPerformance(PassivePolicy* policy, uint32_t participant, uint32_t domain,
                          const SupportParticipant* tracked, PassiveDomain* record) {
    PerformanceControlCapabilities limits{};
    // This value is used only after the test below has confirmed that the status datum exists.
    const uint32_t inForce = SupportDomainValue(tracked, domain, SlotPerformanceControlStatus);
    const VariableHeader* set = PerformanceSetOf(SupportDomainData(tracked, domain, SlotPerformanceControlSet));
    if (!ReadFixed(tracked, domain, SlotPerformanceControlCapabilities, &limits) ||
        SupportDomainData(tracked, domain, SlotPerformanceControlStatus) == nullptr || set == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    record->hasPerformanceControl = 1;
    record->upperLimitIndex = limits.upperLimitIndex;
    record->lowerLimitIndex = limits.lowerLimitIndex;
    // The record keeps its own copy so that its indexes and the states they point into change
    // together, when PassivePerformanceControlsChanged replaces the set.
    record->performanceStates = CopyPerformanceSet(set);
    if (record->performanceStates == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const PerformanceControlEntry* states = PassiveStates(record->performanceStates);
    const uint32_t count = record->performanceStates->count;
    // The participant reports the state in force as a control value, while the record works with
    // positions, so the value is looked up and the first match wins. With control values 30, 20,
    // 10 and 20 in force, the index becomes 1. kNone doubles as the "not found yet" mark that
    // keeps the loop running.
    record->currentPerformanceIndex = kNone;
    for (uint32_t i = 0; i < count && record->currentPerformanceIndex == kNone; ++i) {
        if (states[i].controlValue == inForce) {
            record->currentPerformanceIndex = i;
        }
    }
    // A value in force that matches no state fails the build, since the record would have no valid
    // position to start from.
    if (record->currentPerformanceIndex == kNone) {
        return STATUS_UNSUCCESSFUL;
    }
    // Notes where the first throttling state sits. Without one, the flag stays zero and the index
    // stays kNone, as BuildDomainRecord set them.
    for (uint32_t i = 0; i < count; ++i) {
        if (states[i].throttling == 1) {
            record->hasThrottleStates = 1;
            record->firstThrottleState = i;
            break;
        }
    }
    // Full performance: the fastest state allowed.
    NTSTATUS sent = SupportSetPerformanceControl(policy->support, participant, domain, record->upperLimitIndex);
    // On a refusal the record keeps the index found in force above, not the one that was asked
    // for.
    if (!NT_SUCCESS(sent)) {
        return sent;
    }
    record->currentPerformanceIndex = record->upperLimitIndex;
    return STATUS_SUCCESS;
}

NTSTATUS BuildCore(PassivePolicy* policy, uint32_t participant, uint32_t domain, const SupportParticipant* tracked,
                   PassiveDomain* record, PassiveBuildMode mode) {
    uint32_t limits[2] = {};
    uint32_t status[2] = {};
    // Both data are read as two plain words: the capabilities hold the maximum and then the
    // minimum of active processors, the status holds the active count and then the offlining mode.
    if (!ReadFixed(tracked, domain, SlotCoreControlCapabilities, &limits) ||
        !ReadFixed(tracked, domain, SlotCoreControlStatus, &status)) {
        return STATUS_UNSUCCESSFUL;
    }
    record->hasCoreControl = 1;
    record->maximumActive = limits[0];
    record->minimumActive = limits[1];
    record->activeLogicalProcessors = status[0];
    record->offliningMode = status[1];
    // Core control is not pushed to its maximum as power and performance are: the record adopts
    // the count in force, and in any other mode nothing is sent.
    if (mode == PassiveBuildMode::DomainListChanged) {
        // The rebuilt domain's arbitration starts afresh: the policy asks again for what is in force.
        return PassiveSendCoreControl(policy, participant, domain, status[0], status[1]);
    }
    return STATUS_SUCCESS;
}

// Builds the record of one domain of a source and enters it at the domain's position.
NTSTATUS BuildDomainRecord(PassivePolicy* policy, uint32_t participant, PassiveParticipant* owner, uint32_t domain,
                           uint32_t capabilities, PassiveBuildMode mode) {
    // The refresh has to come before the build steps, which read their data from the participant
    // record it returns and do not fetch anything themselves.
    const SupportParticipant* tracked =
        SupportRefreshDomain(policy->support, participant, domain, kPassiveRecordAgeMs, DataMask(capabilities));
    if (tracked == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    auto* record = static_cast<PassiveDomain*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PassiveDomain), kPassiveTag));
    if (record == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(record, sizeof(PassiveDomain));
    // The record is entered before it is filled, so every failure below can simply return: the
    // owner already holds the record, and PassiveFreeDomainRecords releases it, finished or not.
    // The slot must be empty at this point, or the earlier record would be lost; RebuildDomains
    // frees the old records first for that reason.
    owner->domains[domain] = record;
    // Zeroing has cleared the has-flags, but zero is also a valid index or limit. Unknown values
    // are therefore marked kNone, which stays in place for the capabilities the domain lacks.
    for (uint32_t j = 0; j < kPassivePowerLimits; ++j) {
        record->powerCaps[j] = PowerControlCapability{kNone, kNone, kNone, {kNone, kNone}};
        record->powerStatus[j] = PowerLimitEntry{kNone, kNone, kNone};
    }
    record->powerLimitCount = kNone;
    record->upperLimitIndex = kNone;
    record->lowerLimitIndex = kNone;
    record->currentPerformanceIndex = kNone;
    record->firstThrottleState = kNone;
    record->maximumActive = kNone;
    record->minimumActive = kNone;
    record->activeLogicalProcessors = kNone;
    record->offliningMode = 0;
    record->domainPriority = kNone;

    NTSTATUS status = STATUS_SUCCESS;
    // The steps run in a fixed order and the first failure skips the rest, so a failed build can
    // leave a domain whose power limits were already raised.
    if ((capabilities & CapabilityPowerControl) != 0) {
        status = BuildPower(policy, participant, domain, tracked, record);
    }
    if (NT_SUCCESS(status) && (capabilities & CapabilityPerformanceControl) != 0) {
        status = BuildPerformance(policy, participant, domain, tracked, record);
    }
    if (NT_SUCCESS(status) && (capabilities & CapabilityCoreControl) != 0) {
        status = BuildCore(policy, participant, domain, tracked, record, mode);
    }
    if (NT_SUCCESS(status) && (capabilities & CapabilityPriority) != 0) {
        // The presence of the datum is tested separately, because the value alone does not show
        // whether the participant supplied one.
        if (SupportDomainData(tracked, domain, SlotDomainPriority) == nullptr) {
            return STATUS_UNSUCCESSFUL;
        }
        record->domainPriority = SupportDomainValue(tracked, domain, SlotDomainPriority);
    }
    return status;
}

// Refreshes the given data of every domain that has a record; the participant record, or null.
const SupportParticipant* RefreshRecordedDomains(PassivePolicy* policy, uint32_t participant,
                                                 const PassiveParticipant* owner, uint32_t maximumAgeMs,
                                                 uint32_t mask) {
    const SupportParticipant* tracked = SupportGetParticipant(policy->support, participant);
    if (tracked == nullptr) {
        return nullptr;
    }
    // The domain count comes from the participant and the array has its own size, so both bound
    // the loop. The result of each refresh is dropped; the handlers check the data of each domain
    // before using it.
    for (uint32_t domain = 0; domain < tracked->domainCount && domain < kMaxDomains; ++domain) {
        if (owner->domains[domain] != nullptr) {
            SupportRefreshDomain(policy->support, participant, domain, maximumAgeMs, mask);
        }
    }
    return tracked;
}

}  // namespace

NTSTATUS PassiveScanDomains(PassivePolicy* policy, uint32_t participant, PassiveParticipant* record,
                            PassiveBuildMode mode) {
    const SupportParticipant* tracked = SupportGetParticipant(policy->support, participant);
    if (tracked == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    const bool processor = record->participantType == kParticipantTypeProcessor;
    // The domain number indexes the fixed array of records, so domains beyond kMaxDomains are left
    // out.
    const uint32_t count = tracked->domainCount < kMaxDomains ? tracked->domainCount : kMaxDomains;
    for (uint32_t domain = 0; domain < count; ++domain) {
        const DomainDescriptor* descriptor = SupportDomainDescriptor(tracked, domain);
        // A domain without a descriptor is skipped without failing the scan; its slot stays empty,
        // and the handlers pass over empty slots.
        if (descriptor == nullptr) {
            continue;
        }
        const uint32_t capabilities = descriptor->capabilities;
        if (processor) {
            // If several domains share a type, the last one scanned is kept.
            switch (descriptor->domainType) {
            case kDomainTypePackage: record->packageDomain = domain; break;
            case kDomainTypeProcessor: record->processorDomain = domain; break;
            case kDomainTypeGraphics: record->graphicsDomain = domain; break;
            default: break;
            }
        }
        // The union is gathered for targets as well as sources, since PassiveCheckRoles judges
        // both by it. Bits are only ever added here, so a rescan must start from zero.
        record->capabilityUnion |= capabilities & kPassiveUnionBits;
        if (record->isSource != 0) {
            // The first failure ends the scan, and the records entered so far stay with the owner
            // until they are freed.
            NTSTATUS status = BuildDomainRecord(policy, participant, record, domain, capabilities, mode);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS PassiveCheckRoles(const PassiveParticipant* record) {
    // A target needs every one of its bits, whereas a source needs just one of its own. With
    // target bits 110 and a union of 010, the masked value 010 differs from 110 and the target is
    // refused. The check is meaningful only after a scan has filled the union; a participant with
    // neither role passes.
    if (record->isTarget != 0 && (record->capabilityUnion & kPassiveTargetBits) != kPassiveTargetBits) {
        return STATUS_UNSUCCESSFUL;
    }
    if (record->isSource != 0 && (record->capabilityUnion & kPassiveSourceBits) == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

void PassiveFreeDomainRecords(PassiveParticipant* record) {
    // The loop takes each pointer by reference so that setting it to null reaches the array
    // itself. The states go first because their pointer lives inside the record being freed.
    for (PassiveDomain*& domain : record->domains) {
        if (domain != nullptr) {
            FreePerformanceSet(domain);
            ExFreePoolWithTag(domain, kPassiveTag);
            domain = nullptr;
        }
    }
}

bool PassiveSourceEngaged(const PassiveParticipant* record) {
    // A single action still pending as throttled or released is enough. The power and performance
    // capability handlers take this answer once, before they change anything, and hand it to the
    // step plans.
    for (uint32_t pending : record->pendingActions) {
        if (pending == kPendingThrottle || pending == kPendingReleased) {
            return true;
        }
    }
    return false;
}

namespace {

NTSTATUS RebuildDomains(PassivePolicy* policy, uint32_t participant, PassiveParticipant* record) {
    // The domain list is refreshed before anything is freed, so a failure here returns with the
    // old records still in place.
    NTSTATUS status = SupportRefreshParticipantDomains(policy->support, participant);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The scan writes new pointers into the same slots, so the old records have to be gone first.
    PassiveFreeDomainRecords(record);
    if (SupportRefreshParticipant(policy->support, participant, kPassiveRecordAgeMs, kSupportMaskNone) == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    // The scan sets only the positions of domains it finds. Without this reset, a graphics domain
    // that has disappeared would leave its old number behind.
    if (record->participantType == kParticipantTypeProcessor) {
        record->packageDomain = kNone;
        record->processorDomain = kNone;
        record->graphicsDomain = kNone;
        record->cpuGraphicsToggle = 0;
    }
    record->capabilityUnion = 0;
    status = PassiveScanDomains(policy, participant, record, PassiveBuildMode::DomainListChanged);
    if (NT_SUCCESS(status)) {
        status = PassiveCheckRoles(record);
    }
    // Thresholds and evaluation wait until the scan and the role check have succeeded, and the
    // evaluation runs only if the thresholds could be set.
    if (NT_SUCCESS(status) && record->isTarget != 0) {
        status = PassiveSetThresholds(policy, participant, kNone, PassiveThresholdMode::Normal);
        if (NT_SUCCESS(status)) {
            status = PassiveEvaluateTarget(policy, participant, kNone);
        }
    }
    return status;
}

}  // namespace

NTSTATUS PassiveDomainListChanged(PassivePolicy* policy, uint32_t participant) {
    // The participant must have a record already, because the rebuild works on it in place. After
    // a failure, callers receive the status of the rebuild and must not go on using a record
    // pointer they obtained earlier.
    NTSTATUS status = RebuildDomains(policy, participant, policy->participants[participant]);
    if (!NT_SUCCESS(status)) {
        // A participant whose domains cannot be rebuilt is no longer tracked.
        PassiveParticipantDestroyed(policy, participant);
    }
    return status;
}

NTSTATUS PassivePowerCapabilityChanged(PassivePolicy* policy, uint32_t participant) {
    PassiveParticipant* owner = policy->participants[participant];
    const bool engaged = PassiveSourceEngaged(owner);
    const SupportParticipant* tracked = RefreshRecordedDomains(policy, participant, owner, kPassiveNoCache,
                                                               SupportMask(SlotPowerControlCapabilities));
    NTSTATUS status = STATUS_SUCCESS;
    // If the participant could not be found, the loop does not run and the records stay as they
    // were.
    for (uint32_t domain = 0; tracked != nullptr && domain < kMaxDomains; ++domain) {
        PassiveDomain* record = owner->domains[domain];
        if (record == nullptr || record->hasPowerControl == 0) {
            continue;
        }
        uint32_t count = 0;
        const auto* capabilities = EntriesOf<PowerControlCapability>(
            SupportDomainData(tracked, domain, SlotPowerControlCapabilities), kPassivePowerLimits, &count);
        // A changed number of limits would break the pairing of capabilities and status by
        // position, so such a domain keeps its earlier values.
        if (capabilities == nullptr || count != record->powerLimitCount) {
            continue;
        }
        for (uint32_t j = 0; j < count; ++j) {
            record->powerCaps[j] = capabilities[j];
            // The plan weighs the limit last recorded against the new range and whether the source
            // is engaged. Its value is recorded whether or not it calls for a send, unlike in the
            // performance handler, which records only what it sends.
            const PassiveStepPlan plan = PassivePowerCapabilityChange(
                record->powerStatus[j].limit, capabilities[j].minimumLimit, capabilities[j].maximumLimit, engaged);
            record->powerStatus[j].limit = plan.value;
            if (plan.send) {
                status = PassiveSendPowerLimit(policy, participant, domain, capabilities[j].limitIndex, plan.value);
            }
        }
    }
    return status;
}

NTSTATUS PassivePerformanceCapabilityChanged(PassivePolicy* policy, uint32_t participant) {
    PassiveParticipant* owner = policy->participants[participant];
    const bool engaged = PassiveSourceEngaged(owner);
    const SupportParticipant* tracked = RefreshRecordedDomains(policy, participant, owner, kPassiveNoCache,
                                                               SupportMask(SlotPerformanceControlCapabilities));
    for (uint32_t domain = 0; tracked != nullptr && domain < kMaxDomains; ++domain) {
        PassiveDomain* record = owner->domains[domain];
        PerformanceControlCapabilities limits{};
        // The order of these tests matters: the record is checked before its fields, the states
        // before their count, and the limits are read before they are judged. Limits that do not
        // suit the held states leave the domain unchanged.
        if (record == nullptr || record->hasPerformanceControl == 0 || record->performanceStates == nullptr ||
            !ReadFixed(tracked, domain, SlotPerformanceControlCapabilities, &limits) ||
            !PassivePerformanceLimitsUsable(limits.upperLimitIndex, limits.lowerLimitIndex,
                                            record->performanceStates->count)) {
            continue;
        }
        record->upperLimitIndex = limits.upperLimitIndex;
        record->lowerLimitIndex = limits.lowerLimitIndex;
        const PassiveStepPlan plan = PassivePerformanceCapabilityChange(
            record->currentPerformanceIndex, limits.upperLimitIndex, limits.lowerLimitIndex, engaged);
        if (plan.send) {
            record->currentPerformanceIndex = plan.value;
            // A refusal is the arbitration's business; the evaluation below decides what follows.
            SupportSetPerformanceControl(policy->support, participant, domain, plan.value);
        }
    }
    // Every target is evaluated even when no domain was updated, and the result of that evaluation
    // is what the caller gets.
    return PassiveEvaluateEveryTarget(policy);
}

NTSTATUS PassivePerformanceControlsChanged(PassivePolicy* policy, uint32_t participant) {
    PassiveParticipant* owner = policy->participants[participant];
    const SupportParticipant* tracked = RefreshRecordedDomains(
        policy, participant, owner, kPassiveNoCache,
        SupportMask(SlotPerformanceControlCapabilities) | SupportMask(SlotPerformanceControlSet));
    NTSTATUS status = STATUS_SUCCESS;
    for (uint32_t domain = 0; tracked != nullptr && domain < kMaxDomains; ++domain) {
        PassiveDomain* record = owner->domains[domain];
        PerformanceControlCapabilities limits{};
        const VariableHeader* set = PerformanceSetOf(SupportDomainData(tracked, domain, SlotPerformanceControlSet));
        // The new limits are judged against the count of the new set, not of the copy still held,
        // because the two are adopted together.
        if (record == nullptr || record->hasPerformanceControl == 0 || set == nullptr ||
            !ReadFixed(tracked, domain, SlotPerformanceControlCapabilities, &limits) ||
            !PassivePerformanceLimitsUsable(limits.upperLimitIndex, limits.lowerLimitIndex, set->count)) {
            continue;
        }
        // The old copy is released only once the new set and limits have passed, so unusable data
        // leave the domain with its previous states.
        FreePerformanceSet(record);
        record->performanceStates = CopyPerformanceSet(set);
        if (record->performanceStates == nullptr) {
            // Without a copy the domain's performance steps do nothing.
            continue;
        }
        record->upperLimitIndex = limits.upperLimitIndex;
        record->lowerLimitIndex = limits.lowerLimitIndex;
        // The index is a position, so after the exchange the same number may stand for a different
        // control value. It is fitted to the new limits and then sent even if the number did not
        // change.
        record->currentPerformanceIndex =
            PassiveClampIndex(record->currentPerformanceIndex, limits.upperLimitIndex, limits.lowerLimitIndex);
        status = SupportSetPerformanceControl(policy->support, participant, domain, record->currentPerformanceIndex);
    }
    return status;
}

NTSTATUS PassiveCoreCapabilityChanged(PassivePolicy* policy, uint32_t participant) {
    PassiveParticipant* owner = policy->participants[participant];
    const SupportParticipant* tracked = RefreshRecordedDomains(policy, participant, owner, kPassiveNoCache,
                                                               SupportMask(SlotCoreControlCapabilities));
    NTSTATUS status = STATUS_SUCCESS;
    for (uint32_t domain = 0; tracked != nullptr && domain < kMaxDomains; ++domain) {
        PassiveDomain* record = owner->domains[domain];
        const DomainDescriptor* descriptor = SupportDomainDescriptor(tracked, domain);
        uint32_t limits[2] = {};
        // The descriptor is needed here because its logical processor count is part of judging the
        // new limits.
        if (record == nullptr || record->hasCoreControl == 0 || descriptor == nullptr ||
            !ReadFixed(tracked, domain, SlotCoreControlCapabilities, &limits) ||
            !PassiveCoreLimitsUsable(limits[0], limits[1], descriptor->logicalProcessors)) {
            continue;
        }
        record->maximumActive = limits[0];
        record->minimumActive = limits[1];
        // Whether the source is engaged plays no part in this plan. If a new count is sent, it
        // goes out with the offlining mode already recorded, so a capability change does not alter
        // the mode.
        const PassiveStepPlan plan = PassiveCoreCapabilityChange(record->activeLogicalProcessors, limits[0], limits[1]);
        if (plan.send) {
            record->activeLogicalProcessors = plan.value;
            status = PassiveSendCoreControl(policy, participant, domain, plan.value, record->offliningMode);
        }
    }
    return status;
}

NTSTATUS PassiveDomainPriorityChanged(PassivePolicy* policy, uint32_t participant) {
    PassiveParticipant* owner = policy->participants[participant];
    const SupportParticipant* tracked = SupportGetParticipant(policy->support, participant);
    for (uint32_t domain = 0; tracked != nullptr && domain < tracked->domainCount && domain < kMaxDomains; ++domain) {
        const DomainDescriptor* descriptor = SupportDomainDescriptor(tracked, domain);
        PassiveDomain* record = owner->domains[domain];
        // The record has no flag for priority, so the descriptor's capability bit decides whether
        // the domain has one.
        if (record == nullptr || descriptor == nullptr || (descriptor->capabilities & CapabilityPriority) == 0) {
            continue;
        }
        const SupportParticipant* refreshed = SupportRefreshDomain(policy->support, participant, domain,
                                                                   kPassiveRecordAgeMs, SupportMask(SlotDomainPriority));
        // If no priority is available after the refresh, the last known one is kept. The handler
        // only updates the record: it sends nothing to the participant and starts no evaluation.
        if (SupportDomainData(refreshed, domain, SlotDomainPriority) != nullptr) {
            record->domainPriority = SupportDomainValue(refreshed, domain, SlotDomainPriority);
        }
    }
    return STATUS_SUCCESS;
}
