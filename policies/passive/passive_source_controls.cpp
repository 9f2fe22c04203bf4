// The one control step the loop takes on a source: lower or raise the package power limit by one
// step, move one performance state, and take logical processors offline or back online. An
// ordinary source moves through the performance states of its first performance-controlled
// domain. A processor is throttled in a fixed order (package power limit, then the CPU's
// performance states balanced against the graphics domain's), with logical processor offlining
// (LPO) following each change of the power limit and each step of the CPU, and released in the
// reverse order.
#include <cstddef>

#include "policies/passive/passive_internal.h"
#include "policies/passive/passive_rules.h"

namespace {

constexpr uint32_t kMovedLimitIndex = 0;  // the only power limit the steps move

// The power limit request of one limit.
struct PowerLimitRequest {
    VariableHeader header;
    PowerLimitEntry entry;
};
static_assert(sizeof(PowerLimitRequest) == 20 && offsetof(PowerLimitRequest, entry) == 8);

// The last entry with limit index 0 among the first count entries, or null.
template <class Entry>
Entry* LimitZeroEntry(Entry* entries, uint32_t count) {
    Entry* found = nullptr;
    for (uint32_t j = 0; j < count && j < kPassivePowerLimits; ++j) {
        if (entries[j].limitIndex == kMovedLimitIndex) {
            found = &entries[j];
        }
    }
    return found;
}

// The current limit of limit index 0 as the participant reports it now (no cache), or kNone.
uint32_t ReportedLimit(PassivePolicy* policy, uint32_t participant, uint32_t domain) {
    const SupportParticipant* tracked =
        SupportRefreshDomain(policy->support, participant, domain, kPassiveNoCache, SupportMask(SlotPowerControlStatus));
    const auto* status = static_cast<const VariableHeader*>(SupportDomainData(tracked, domain, SlotPowerControlStatus));
    if (status == nullptr || status->count > kPassivePowerLimits ||
        status->count > (status->size - sizeof(VariableHeader)) / sizeof(PowerLimitEntry)) {
        return kNone;
    }
    const auto* entries = reinterpret_cast<const PowerLimitEntry*>(status + 1);
    const PowerLimitEntry* entry = LimitZeroEntry(entries, status->count);
    return entry != nullptr ? entry->limit : kNone;
}

// The index of the first recorded state with the control value, or kNone.
uint32_t StateOfValue(const PassiveDomain* record, uint32_t value) {
    const PerformanceControlEntry* states = PassiveStates(record->performanceStates);
    for (uint32_t i = 0; i < record->performanceStates->count; ++i) {
        if (states[i].controlValue == value) {
            return i;
        }
    }
    return kNone;
}

// Power step on one domain, limit index 0.
NTSTATUS PowerStep(PassivePolicy* policy, uint32_t source, uint32_t domain, bool throttle, uint32_t* result) {
    *result = kStepUnchanged;
    PassiveDomain* record = PassiveDomainRecord(policy->participants[source], domain);
    if (record == nullptr || record->hasPowerControl == 0) {
        return STATUS_SUCCESS;
    }
    if (record->powerLimitCount == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    const PowerControlCapability* capability = LimitZeroEntry(record->powerCaps, record->powerLimitCount);
    PowerLimitEntry* status = LimitZeroEntry(record->powerStatus, record->powerLimitCount);
    if (capability == nullptr || status == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (throttle && policy->settings.useCurrentPassiveSettings != 0) {
        const uint32_t reported = ReportedLimit(policy, source, domain);
        if (reported == kNone) {
            return STATUS_UNSUCCESSFUL;
        }
        status->limit = reported;
    }
    const PassiveStepPlan plan = PassivePowerStepPlan(throttle, status->limit, capability->minimumLimit,
                                                      capability->maximumLimit, policy->settings.powerStepSize);
    if (!plan.send) {
        *result = plan.result;
        return STATUS_SUCCESS;
    }
    NTSTATUS sent = PassiveSendPowerLimit(policy, source, domain, kMovedLimitIndex, plan.value);
    if (!NT_SUCCESS(sent)) {
        *result = kStepFailed;
        return sent;
    }
    status->limit = plan.value;
    *result = plan.result;
    return STATUS_SUCCESS;
}

// The processor's CPU domain does not enter throttle states while its utilization is below
// UtilThreshold. STATUS_SUCCESS with *held set when it holds the step.
NTSTATUS UtilizationGate(PassivePolicy* policy, uint32_t source, uint32_t domain, const PassiveDomain* record,
                         uint32_t next, bool* held) {
    *held = false;
    const PassiveParticipant* participant = policy->participants[source];
    if (participant->participantType != kParticipantTypeProcessor || domain != participant->processorDomain ||
        record->hasThrottleStates == 0 || next < record->firstThrottleState) {
        return STATUS_SUCCESS;
    }
    const SupportParticipant* tracked = SupportRefreshDomain(policy->support, source, domain, kPassiveRecordAgeMs,
                                                             SupportMask(SlotUtilization));
    const uint32_t utilization = SupportDomainValue(tracked, domain, SlotUtilization);
    if (utilization == kNone) {
        return STATUS_UNSUCCESSFUL;
    }
    *held = utilization < policy->settings.utilThreshold;
    return STATUS_SUCCESS;
}

// Performance step on one domain.
NTSTATUS PerformanceStep(PassivePolicy* policy, uint32_t source, uint32_t domain, bool throttle, uint32_t* result) {
    *result = kStepUnchanged;
    PassiveDomain* record = PassiveDomainRecord(policy->participants[source], domain);
    if (record == nullptr || record->hasPerformanceControl == 0 || record->performanceStates == nullptr) {
        return STATUS_SUCCESS;
    }
    if (throttle && policy->settings.useCurrentPassiveSettings != 0) {
        const SupportParticipant* tracked = SupportRefreshDomain(policy->support, source, domain, kPassiveNoCache,
                                                                 SupportMask(SlotPerformanceControlStatus));
        const uint32_t value = SupportDomainValue(tracked, domain, SlotPerformanceControlStatus);
        const uint32_t index = value == kNone ? kNone : StateOfValue(record, value);
        if (index == kNone) {
            return STATUS_UNSUCCESSFUL;
        }
        record->currentPerformanceIndex = index;
    }
    const PassiveStepPlan plan =
        PassivePerformanceStepPlan(throttle, record->currentPerformanceIndex, record->upperLimitIndex,
                                   record->lowerLimitIndex, record->performanceStates->count);
    if (!plan.send) {
        *result = plan.result;
        return STATUS_SUCCESS;
    }
    if (throttle) {
        bool held = false;
        NTSTATUS gate = UtilizationGate(policy, source, domain, record, plan.value, &held);
        if (!NT_SUCCESS(gate)) {
            *result = kStepFailed;
            return gate;
        }
        if (held) {
            return STATUS_SUCCESS;
        }
    }
    NTSTATUS sent = SupportSetPerformanceControl(policy->support, source, domain, plan.value);
    if (!NT_SUCCESS(sent)) {
        *result = kStepFailed;
        return sent;
    }
    record->currentPerformanceIndex = plan.value;
    *result = plan.result;
    return STATUS_SUCCESS;
}

// Core control: mode 0 brings every logical processor online; another mode takes count (within
// the domain's limits). Its result never changes the calling step's; a refusal is only traced.
void CoreControl(PassivePolicy* policy, uint32_t source, uint32_t domain, uint32_t count, uint32_t mode) {
    PassiveDomain* record = PassiveDomainRecord(policy->participants[source], domain);
    if (record == nullptr || record->hasCoreControl == 0) {
        return;
    }
    uint32_t active = record->maximumActive;
    if (mode != 0) {
        active = count < record->minimumActive ? record->minimumActive : count;
        active = active > record->maximumActive ? record->maximumActive : active;
    }
    if (NT_SUCCESS(PassiveSendCoreControl(policy, source, domain, active, mode))) {
        record->activeLogicalProcessors = active;
        record->offliningMode = mode;
    }
}

// An LPO request after a step: half the CPU domain's logical processors, in the rule's mode.
void RequestLpo(PassivePolicy* policy, uint32_t source, PassiveLpoRule rule) {
    const PassiveParticipant* participant = policy->participants[source];
    const PassiveDomain* cpu = PassiveDomainRecord(participant, participant->processorDomain);
    if (cpu == nullptr) {
        return;
    }
    const uint32_t mode = PassiveLpoMode(policy->settings, rule, cpu->currentPerformanceIndex, cpu->upperLimitIndex);
    CoreControl(policy, source, participant->processorDomain, cpu->maximumActive >> 1, mode);
}

void RequestAllOnline(PassivePolicy* policy, uint32_t source) {
    const PassiveParticipant* participant = policy->participants[source];
    const PassiveDomain* cpu = PassiveDomainRecord(participant, participant->processorDomain);
    if (cpu != nullptr) {
        CoreControl(policy, source, participant->processorDomain, cpu->maximumActive, 0);
    }
}

// Offlining follows a CPU step that succeeded. A throttle step asks for the CPU rule's mode even
// when the states did not move (held below UtilThreshold, or throttled as far as they go): once the
// power limit is at its minimum, the mode follows the CPU domain. A release step asks only after a
// change, so that a release step that finds the states given back and raises the power limit asks
// for one mode only, the power step's.
bool LpoFollows(NTSTATUS status, uint32_t result, bool throttle) {
    return NT_SUCCESS(status) && (throttle || (result & kStepBitChanged) != 0);
}

// The processor's three domains as the steps use them.
struct ProcessorDomains {
    uint32_t package;
    uint32_t cpu;
    uint32_t graphics;
    bool usable;        // package power control, CPU performance and core control
    bool withGraphics;  // a graphics domain with performance control takes part
};
ProcessorDomains DomainsOf(const PassiveParticipant* participant) {
    ProcessorDomains d{participant->packageDomain, participant->processorDomain, participant->graphicsDomain, false,
                       false};
    const PassiveDomain* package = PassiveDomainRecord(participant, d.package);
    const PassiveDomain* cpu = PassiveDomainRecord(participant, d.cpu);
    const PassiveDomain* graphics = PassiveDomainRecord(participant, d.graphics);
    d.usable = package != nullptr && package->hasPowerControl != 0 && cpu != nullptr &&
               cpu->hasPerformanceControl != 0 && cpu->hasCoreControl != 0;
    d.withGraphics = graphics != nullptr && graphics->hasPerformanceControl != 0;
    return d;
}

NTSTATUS CpuOnlyStep(PassivePolicy* policy, uint32_t source, const ProcessorDomains& d, bool throttle,
                     uint32_t* result) {
    NTSTATUS status = PerformanceStep(policy, source, d.cpu, throttle, result);
    if (LpoFollows(status, *result, throttle)) {
        RequestLpo(policy, source, PassiveLpoRule::CpuOnly);
    }
    return status;
}

uint32_t DomainOf(const ProcessorDomains& d, PassiveDomainChoice choice) {
    return choice == PassiveDomainChoice::Cpu ? d.cpu : d.graphics;
}
uint32_t OtherOf(const ProcessorDomains& d, PassiveDomainChoice choice) {
    return choice == PassiveDomainChoice::Cpu ? d.graphics : d.cpu;
}

// Steps the CPU and then the graphics domain in one direction and combines their results.
NTSTATUS StepBoth(PassivePolicy* policy, uint32_t source, const ProcessorDomains& d, bool throttle,
                  uint32_t* result) {
    uint32_t cpuResult = kStepUnchanged;
    NTSTATUS status = PerformanceStep(policy, source, d.cpu, throttle, &cpuResult);
    if (!NT_SUCCESS(status)) {
        *result = cpuResult;
        return status;
    }
    uint32_t graphicsResult = kStepUnchanged;
    status = PerformanceStep(policy, source, d.graphics, throttle, &graphicsResult);
    if (!NT_SUCCESS(status)) {
        *result = graphicsResult;
        return status;
    }
    *result = PassiveCombineResults(cpuResult, graphicsResult, throttle ? kStepBitThrottled : kStepBitReleased);
    return STATUS_SUCCESS;
}

// Which domain a throttle step takes first when both are not fully released.
NTSTATUS ThrottleFirst(PassivePolicy* policy, uint32_t source, const ProcessorDomains& d, bool notSelf,
                       PassiveDomainChoice* first) {
    PassiveParticipant* participant = policy->participants[source];
    if (notSelf) {
        *first = PassiveThrottleFirstByPriority(participant->domains[d.cpu]->domainPriority,
                                                participant->domains[d.graphics]->domainPriority,
                                                &participant->cpuGraphicsToggle);
        return STATUS_SUCCESS;
    }
    // The processor is its own target: the hotter domain goes first.
    uint32_t temperatures[2] = {kNone, kNone};
    const uint32_t domains[2] = {d.cpu, d.graphics};
    for (int i = 0; i < 2; ++i) {
        const SupportParticipant* tracked = SupportRefreshDomain(policy->support, source, domains[i],
                                                                 kPassiveTemperatureAgeMs, kSupportMaskTemperature);
        temperatures[i] = SupportDomainValue(tracked, domains[i], SlotTemperature);
        if (temperatures[i] == kNone) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    *first = PassiveThrottleFirstByTemperature(temperatures[0], temperatures[1]);
    return STATUS_SUCCESS;
}

NTSTATUS CpuGraphicsThrottleStep(PassivePolicy* policy, uint32_t source, const ProcessorDomains& d, bool notSelf,
                                 uint32_t* result) {
    const PassiveParticipant* participant = policy->participants[source];
    const PassiveDomain* cpu = participant->domains[d.cpu];
    const PassiveDomain* graphics = participant->domains[d.graphics];
    NTSTATUS status;
    if (cpu->currentPerformanceIndex == cpu->upperLimitIndex &&
        graphics->currentPerformanceIndex == graphics->upperLimitIndex) {
        // Both fully released: both take their first step.
        status = StepBoth(policy, source, d, true, result);
    } else {
        PassiveDomainChoice first = PassiveDomainChoice::Cpu;
        status = ThrottleFirst(policy, source, d, notSelf, &first);
        if (!NT_SUCCESS(status)) {
            *result = kStepFailed;
            return status;
        }
        uint32_t firstResult = kStepUnchanged;
        status = PerformanceStep(policy, source, DomainOf(d, first), true, &firstResult);
        if (!NT_SUCCESS(status)) {
            *result = firstResult;
            return status;
        }
        if (firstResult == kStepThrottled) {
            status = PerformanceStep(policy, source, OtherOf(d, first), true, result);
        } else {
            *result = kStepChanged;
        }
    }
    if (LpoFollows(status, *result, true)) {
        RequestLpo(policy, source, PassiveLpoRule::CpuAndGraphics);
    }
    return status;
}

// More than one state away from the upper limit index.
bool FarFromUpper(const PassiveDomain* record) {
    return uint64_t{record->upperLimitIndex} + 1 < record->currentPerformanceIndex;
}

NTSTATUS CpuGraphicsReleaseStep(PassivePolicy* policy, uint32_t source, const ProcessorDomains& d,
                                uint32_t* result) {
    PassiveParticipant* participant = policy->participants[source];
    const PassiveDomainChoice preferred =
        PassiveReleasePreferred(participant->domains[d.cpu]->domainPriority,
                                participant->domains[d.graphics]->domainPriority, &participant->cpuGraphicsToggle);
    NTSTATUS status;
    if (FarFromUpper(participant->domains[DomainOf(d, preferred)])) {
        status = PerformanceStep(policy, source, DomainOf(d, preferred), false, result);
    } else if (FarFromUpper(participant->domains[OtherOf(d, preferred)])) {
        status = PerformanceStep(policy, source, OtherOf(d, preferred), false, result);
    } else {
        status = StepBoth(policy, source, d, false, result);
    }
    if (LpoFollows(status, *result, false)) {
        RequestLpo(policy, source, PassiveLpoRule::CpuAndGraphics);
    }
    return status;
}

NTSTATUS ProcessorThrottleStep(PassivePolicy* policy, uint32_t source, bool notSelf, uint32_t* result) {
    const ProcessorDomains d = DomainsOf(policy->participants[source]);
    *result = kStepUnchanged;
    if (!d.usable) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = PowerStep(policy, source, d.package, true, result);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if ((*result & kStepBitChanged) != 0) {
        RequestLpo(policy, source, PassiveLpoRule::PowerStep);
    }
    if (*result == kStepNowThrottled) {
        // The power limit reached its minimum; the performance states come next time.
        *result = kStepChanged;
    }
    if (*result == kStepThrottled || *result == kStepUnchanged) {
        status = d.withGraphics ? CpuGraphicsThrottleStep(policy, source, d, notSelf, result)
                                : CpuOnlyStep(policy, source, d, true, result);
    }
    return status;
}

NTSTATUS ProcessorReleaseStep(PassivePolicy* policy, uint32_t source, uint32_t* result) {
    const ProcessorDomains d = DomainsOf(policy->participants[source]);
    *result = kStepUnchanged;
    if (!d.usable) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = d.withGraphics ? CpuGraphicsReleaseStep(policy, source, d, result)
                                     : CpuOnlyStep(policy, source, d, false, result);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (*result == kStepNowReleased) {
        // The performance states are given back; the power limit comes next time.
        *result = kStepChanged;
    }
    if (*result != kStepReleased) {
        return status;
    }
    status = PowerStep(policy, source, d.package, false, result);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (*result == kStepChanged) {
        RequestLpo(policy, source, PassiveLpoRule::PowerStep);
    } else {
        RequestAllOnline(policy, source);
    }
    return status;
}

// An ordinary source: the first domain record with performance control.
NTSTATUS OrdinaryStep(PassivePolicy* policy, uint32_t source, bool throttle, uint32_t* result) {
    *result = kStepUnchanged;
    const PassiveParticipant* participant = policy->participants[source];
    for (uint32_t domain = 0; domain < kMaxDomains; ++domain) {
        const PassiveDomain* record = participant->domains[domain];
        if (record != nullptr && record->hasPerformanceControl != 0) {
            return PerformanceStep(policy, source, domain, throttle, result);
        }
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS PassiveThrottleStep(PassivePolicy* policy, uint32_t source, bool notSelf, uint32_t* result) {
    if (policy->participants[source]->participantType == kParticipantTypeProcessor) {
        return ProcessorThrottleStep(policy, source, notSelf, result);
    }
    return OrdinaryStep(policy, source, true, result);
}

NTSTATUS PassiveReleaseStep(PassivePolicy* policy, uint32_t source, uint32_t* result) {
    if (policy->participants[source]->participantType == kParticipantTypeProcessor) {
        return ProcessorReleaseStep(policy, source, result);
    }
    return OrdinaryStep(policy, source, false, result);
}

NTSTATUS PassiveSendPowerLimit(PassivePolicy* policy, uint32_t participant, uint32_t domain, uint32_t limitIndex,
                               uint32_t limit) {
    PowerLimitRequest request{{sizeof(PowerLimitRequest), 1}, {limitIndex, limit, kNone}};
    return SupportSetPowerControl(policy->support, participant, domain, &request);
}

NTSTATUS PassiveSendCoreControl(PassivePolicy* policy, uint32_t participant, uint32_t domain, uint32_t active,
                                uint32_t mode) {
    CoreControlRequest request{active, mode};
    return SupportSetCoreControl(policy->support, participant, domain, &request);
}
