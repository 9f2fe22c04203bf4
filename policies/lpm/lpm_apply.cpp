/*
 * Turns an LPM mode into requests on the processor participant's CPU, package and graphics
 * domains. LpmApplyMode picks a configuration entry, or none, under the configuration lock and
 * passes it to ApplyEntry, which runs the core, CPU performance, package power and graphics
 * performance steps in that order. Counts and indexes worked out on the way are stored back in the
 * entry, so applying it again skips the calculation. The domain finders are separate entry points
 * that test a domain for the capabilities and data these steps depend on.
 */
#include "policies/lpm/lpm_apply.h"

#include <cmath>

#include "os/ntstatus.h"
#include "policies/lpm/lpm_internal.h"

namespace {

constexpr uint32_t kStepAgeMs = 100;

// The three slot masks serve two purposes: they tell a refresh which data to fetch, and they tell
// HasAll which slots must then be present.
constexpr uint32_t kPackageData = SupportMask(SlotScaleReading) | SupportMask(SlotPowerControlCapabilities) |
                                  SupportMask(SlotPowerControlStatus);
constexpr uint32_t kPerformanceData = SupportMask(SlotPerformanceControlCapabilities) |
                                      SupportMask(SlotPerformanceControlStatus) | SupportMask(SlotPerformanceControlSet);
constexpr uint32_t kCoreData = SupportMask(SlotCoreControlCapabilities) | SupportMask(SlotCoreControlStatus);

// The package power request: one entry for power limit index 0.
struct PackagePowerRequest {
    VariableHeader header;
    PowerLimitEntry entry;
};
// The header's size field is filled from sizeof this struct, so padding here would change the
// request's declared size.
static_assert(sizeof(PackagePowerRequest) == 20);

// Walks the slots from SlotTemperature up and fails on the first one that is in the mask but has
// no data. Slots outside the mask are ignored, so an empty mask gives true.
bool HasAll(const SupportParticipant* record, uint32_t domain, uint32_t mask) {
    for (uint32_t slot = SlotTemperature; slot < SlotCount; ++slot) {
        if ((mask & SupportMask(static_cast<DomainDataSlot>(slot))) != 0 &&
            SupportDomainData(record, domain, static_cast<DomainDataSlot>(slot)) == nullptr) {
            return false;
        }
    }
    return true;
}

// Refreshes twice: first with no data mask, to get the descriptors, then with the data mask for
// the one domain that matched. A first domain of the right type that lacks a capability or a slot
// ends the search with kNone, even if a later domain of that type would qualify.
uint32_t FindDomain(LpmPolicy* policy, uint32_t participant, uint32_t maximumAgeMs, uint32_t domainType,
                    uint32_t capabilities, uint32_t data) {
    const ParticipantProperties* properties = SupportGetParticipantProperties(policy->support, participant);
    if (properties == nullptr || properties->participantType != kParticipantTypeProcessor) {
        return kNone;
    }
    const SupportParticipant* record =
        SupportRefreshParticipant(policy->support, participant, maximumAgeMs, kSupportMaskNone);
    if (record == nullptr) {
        return kNone;
    }
    // The participant's own domain count is capped, so the loop never asks for a domain at or
    // beyond kMaxDomains.
    const uint32_t domains = record->domainCount < kMaxDomains ? record->domainCount : kMaxDomains;
    for (uint32_t domain = 0; domain < domains; ++domain) {
        const DomainDescriptor* descriptor = SupportDomainDescriptor(record, domain);
        if (descriptor == nullptr || descriptor->domainType != domainType) {
            continue;
        }
        // Only the first domain of the type is considered.
        if ((descriptor->capabilities & capabilities) != capabilities) {
            return kNone;
        }
        record = SupportRefreshDomain(policy->support, participant, domain, maximumAgeMs, data);
        return record != nullptr && HasAll(record, domain, data) ? domain : kNone;
    }
    return kNone;
}

// The core control step.
NTSTATUS ApplyCoreControl(LpmPolicy* policy, LpmModeEntry* entry) {
    const uint32_t participant = policy->processorParticipant;
    const SupportParticipant* record =
        SupportRefreshDomain(policy->support, participant, policy->cpuDomain, kStepAgeMs, kCoreData);
    const DomainDescriptor* descriptor = SupportDomainDescriptor(record, policy->cpuDomain);
    // Missing data skips the step and still reports success; no request is sent, so whatever was
    // requested before is not replaced.
    if (record == nullptr || descriptor == nullptr || !HasAll(record, policy->cpuDomain, kCoreData)) {
        return STATUS_SUCCESS;
    }
    const uint32_t logicalProcessors = descriptor->logicalProcessors;
    // The default asks for every logical processor with mode 0. It is also what an entry whose
    // cpuOffLiningMode is 0 sends, whatever its percentage.
    CoreControlRequest request{logicalProcessors, 0};
    if (entry != nullptr && entry->cpuOffLiningMode != 0) {
        // The count is worked out on first use and then kept in the entry. A fresh entry holds
        // kNone here, which falls in this range.
        if (entry->cpuCalculatedNumActiveLogicalProcessors >= 0xFFFFFFFE) {
            entry->cpuCalculatedNumActiveLogicalProcessors =
                LpmActiveLogicalProcessors(entry->cpuPercentageActiveLogicalProcessors, logicalProcessors);
        }
        request = CoreControlRequest{entry->cpuCalculatedNumActiveLogicalProcessors, entry->cpuOffLiningMode};
    }
    return SupportSetCoreControl(policy->support, participant, policy->cpuDomain, &request);
}

// The CPU and graphics performance steps: the target frequency as a performance state index,
// matched against the set once per entry.
NTSTATUS ApplyPerformance(LpmPolicy* policy, uint32_t domain, uint32_t targetMhz, bool allowThrottling,
                          uint32_t* calculatedIndex) {
    const uint32_t participant = policy->processorParticipant;
    const SupportParticipant* record =
        SupportRefreshDomain(policy->support, participant, domain, kStepAgeMs, kPerformanceData);
    if (record == nullptr || SupportDomainDescriptor(record, domain) == nullptr ||
        !HasAll(record, domain, kPerformanceData)) {
        return STATUS_SUCCESS;
    }
    // Index 0 is the request for no limit, used when the caller has no entry and so passes a null
    // calculatedIndex; targetMhz is then unused.
    uint32_t index = 0;
    if (calculatedIndex != nullptr) {
        // LpmForgetCalculatedValues sets the stored index back to kNone, which makes the next call
        // search the current set again.
        if (*calculatedIndex == kNone) {
            const auto* set = static_cast<const VariableHeader*>(SupportDomainData(record, domain, SlotPerformanceControlSet));
            *calculatedIndex = LpmPerformanceStateIndex(set, targetMhz, allowThrottling);
        }
        index = *calculatedIndex;
    }
    return SupportSetPerformanceControl(policy->support, participant, domain, index);
}

// Unlike the other steps, this one sends its request without refreshing the domain or checking its
// data. The entry's limit may itself be kNone, which asks for the same as having no entry.
NTSTATUS ApplyPackagePower(LpmPolicy* policy, const LpmModeEntry* entry) {
    PackagePowerRequest request{};
    request.header = VariableHeader{sizeof(PackagePowerRequest), 1};
    request.entry = PowerLimitEntry{0, entry != nullptr ? entry->packagePowerLimit : kNone, kNone};
    return SupportSetPowerControl(policy->support, policy->processorParticipant, policy->packageDomain, &request);
}

// The four steps with an entry, or without one (no limits).
NTSTATUS ApplyEntry(LpmPolicy* policy, LpmModeEntry* entry) {
    // An invalid entry is rejected before the first step, because its zeroed fields would
    // otherwise be sent as real limits, such as a package power limit of 0.
    if (entry != nullptr && entry->valid == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    // The first three steps' failures are traced only.
    ApplyCoreControl(policy, entry);
    ApplyPerformance(policy, policy->cpuDomain, entry != nullptr ? entry->cpuTargetFrequency : 0,
                     entry != nullptr && entry->cpuUseTStateThrottling == 1,
                     entry != nullptr ? &entry->cpuCalculatedPerformanceStateIndex : nullptr);
    ApplyPackagePower(policy, entry);
    // Without a graphics domain there is no last step to report, so the result is success even if
    // an earlier step failed.
    if (policy->gfxDomain == kNone) {
        return STATUS_SUCCESS;
    }
    return ApplyPerformance(policy, policy->gfxDomain, entry != nullptr ? entry->gfxTargetFrequency : 0, true,
                            entry != nullptr ? &entry->gfxCalculatedPerformanceStateIndex : nullptr);
}

}  // namespace

// For 30 percent of 8 the exact value is 2.4, which rounds up to 3; 0 percent of 8 gives 0, which
// is raised to 1. The upper clamp comes last, so 0 logical processors gives 0.
uint32_t LpmActiveLogicalProcessors(uint32_t percentage, uint32_t logicalProcessors) {
    const double exact = static_cast<double>(percentage) / 100.0 * static_cast<double>(logicalProcessors);
    const double rounded = std::ceil(exact);
    // Converting a double that does not fit uint32_t is undefined in C++, so large values are
    // replaced before the cast.
    uint32_t count = rounded >= 4294967295.0 ? 0xFFFFFFFF : static_cast<uint32_t>(rounded);
    if (count == 0) {
        count = 1;
    }
    return count > logicalProcessors ? logicalProcessors : count;
}

uint32_t LpmPerformanceStateIndex(const VariableHeader* set, uint32_t targetMhz, bool allowThrottling) {
    if (set == nullptr || set->size < sizeof(VariableHeader)) {
        return 0;
    }
    // The size check above keeps this subtraction from wrapping. The smaller of the declared count
    // and the room is used, so a count larger than the data cannot lead the loop past the end.
    const uint32_t room = (set->size - static_cast<uint32_t>(sizeof(VariableHeader))) / sizeof(PerformanceControlEntry);
    const uint32_t count = set->count < room ? set->count : room;
    const auto* entries = reinterpret_cast<const PerformanceControlEntry*>(set + 1);
    // With entries of 2400, 1600 and 800 MHz and a target of 1000, index 2 is too slow and index 1
    // is returned. The test before the decrement lets the unsigned counter reach 0 and stops at
    // once for an empty set.
    for (uint32_t i = count; i-- > 0;) {
        if (entries[i].frequencyMhz >= targetMhz && (entries[i].throttling == 0 || allowThrottling)) {
            return i;
        }
    }
    return 0;
}

uint32_t LpmFindPackageDomain(LpmPolicy* policy, uint32_t participant, uint32_t maximumAgeMs) {
    return FindDomain(policy, participant, maximumAgeMs, kDomainTypePackage, CapabilityScale | CapabilityPowerControl,
                      kPackageData);
}

uint32_t LpmFindCpuDomain(LpmPolicy* policy, uint32_t participant, uint32_t maximumAgeMs) {
    return FindDomain(policy, participant, maximumAgeMs, kDomainTypeProcessor, CapabilityPerformanceControl,
                      kPerformanceData | kCoreData);
}

uint32_t LpmFindGfxDomain(LpmPolicy* policy, uint32_t participant, uint32_t maximumAgeMs) {
    return FindDomain(policy, participant, maximumAgeMs, kDomainTypeGraphics, CapabilityPerformanceControl,
                      kPerformanceData);
}

NTSTATUS LpmApplyMode(LpmPolicy* policy, uint32_t mode) {
    if (SupportGetPolicyEnabled(policy->support) == 0 || policy->processorParticipant == kNone) {
        return STATUS_SUCCESS;
    }
    // The lock covers the whole application because the steps write calculated values into the
    // entry, and a reload frees the block that holds it. The mutex is recursive, so callers such
    // as SelectApplication may already hold it.
    plyra::lpm::ConfigurationLock lock(policy);
    LpmConfiguration* configuration = policy->configuration;
    switch (mode) {
    case LpmModeDisabled:
        return ApplyEntry(policy, nullptr);
    case LpmModeStandard:
        return configuration != nullptr ? ApplyEntry(policy, &configuration->standard) : STATUS_UNSUCCESSFUL;
    case LpmModeAppSpecific:
        // An applicationIndex of kNone, meaning no application is selected, also fails this
        // comparison and so leads to no limits.
        if (configuration != nullptr && policy->applicationIndex < configuration->applicationCount) {
            return ApplyEntry(policy, LpmApplicationEntry(configuration, policy->applicationIndex));
        }
        return ApplyEntry(policy, nullptr);
    default:
        return STATUS_UNSUCCESSFUL;
    }
}
