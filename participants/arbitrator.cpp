#include "participants/arbitrator.h"

#include <cstring>

#include "os/ntstatus.h"
#include "os/pool.h"

namespace {

constexpr ULONG kArbitratorTag = PoolTag(" arb");

// Copies the bytes because the buffers arrive as untyped pointers, with no promise of alignment.
uint32_t ReadU32(const void* base, size_t offset) {
    uint32_t value;
    std::memcpy(&value, static_cast<const uint8_t*>(base) + offset, sizeof(value));
    return value;
}

void WriteU32(void* base, size_t offset, uint32_t value) {
    std::memcpy(static_cast<uint8_t*>(base) + offset, &value, sizeof(value));
}

// The largest request that is not none, or fallback when every request is none.
uint32_t LargestGiven(const uint32_t (&requests)[kMaxPolicies], uint32_t fallback) {
    uint32_t result = fallback;
    // The flag lets the first real request replace the fallback whatever its value. Without it, a
    // fallback of kNone, the largest value, could never be replaced: requests 2, none and 5 would
    // give none instead of 5.
    bool found = false;
    for (uint32_t request : requests) {
        if (request != kNone && (!found || request > result)) {
            result = request;
            found = true;
        }
    }
    return result;
}

// The counterpart of LargestGiven: requests 3, none and 1 give 1, and the fallback is returned
// only when no policy has asked.
uint32_t SmallestGiven(const uint32_t (&requests)[kMaxPolicies], uint32_t fallback) {
    uint32_t result = fallback;
    bool found = false;
    for (uint32_t request : requests) {
        if (request != kNone && (!found || request < result)) {
            result = request;
            found = true;
        }
    }
    return result;
}

}  // namespace

// On success the caller owns the arbitrator and releases it with ArbitratorDestroy. On failure the
// output, if there is one, is null.
NTSTATUS ArbitratorCreate(Arbitrator** arbitrator, uint32_t fineGrained) {
    if (arbitrator == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *arbitrator = nullptr;
    auto* created = static_cast<Arbitrator*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Arbitrator), kArbitratorTag));
    if (created == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Pool memory runs no constructor, so the start state is written by hand. Zero is a real
    // request value, so the fields where nothing has been asked yet must be set to kNone after the
    // zeroing, and so must any such field added later.
    RtlZeroMemory(created, sizeof(Arbitrator));
    created->lastTemperature = kNone;
    created->combinedLowerThreshold = kNone;
    created->combinedUpperThreshold = kNone;
    for (uint32_t limitIndex = 0; limitIndex < kMaxPowerLimitEntries; ++limitIndex) {
        // Each entry carries its own index, which has to match its place in the array.
        created->combinedPowerLimits[limitIndex] = {limitIndex, kNone, kNone};
    }
    for (uint32_t policy = 0; policy < kMaxPolicies; ++policy) {
        created->thresholdRequests[policy] = {kNone, kNone};
        for (uint32_t limitIndex = 0; limitIndex < kMaxPowerLimitEntries; ++limitIndex) {
            created->powerLimitRequests[policy][limitIndex] = {limitIndex, kNone, kNone};
        }
        created->performanceRequests[policy] = kNone;
        created->activeRequests[policy] = kNone;
        created->coreRequests[policy] = {kNone, 0};
        created->configTdpRequests[policy] = kNone;
    }
    created->combinedPerformanceIndex = kNone;
    created->fineGrained = fineGrained;
    created->combinedActiveValue = kNone;
    created->combinedCoreRequest = {kNone, 0};
    created->combinedConfigTdpIndex = kNone;
    *arbitrator = created;
    return STATUS_SUCCESS;
}

// Accepts null, and frees with the same tag that ArbitratorCreate allocated with.
void ArbitratorDestroy(Arbitrator* arbitrator) {
    if (arbitrator != nullptr) {
        ExFreePoolWithTag(arbitrator, kArbitratorTag);
    }
}

NTSTATUS ArbitratorThresholds(Arbitrator* arbitrator, uint32_t policy, uint32_t currentTemperature,
                              const void* thresholdSet, bool* changed, uint32_t* combinedLower,
                              uint32_t* combinedUpper) {
    if (arbitrator == nullptr || policy >= kMaxPolicies || thresholdSet == nullptr || changed == nullptr ||
        combinedLower == nullptr || combinedUpper == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const uint32_t count = ReadU32(thresholdSet, offsetof(ThresholdSetHeader, count));
    if (count > 2) {
        return STATUS_UNSUCCESSFUL;
    }
    ThresholdEntry entries[2] = {};
    for (uint32_t i = 0; i < count; ++i) {
        std::memcpy(&entries[i], static_cast<const uint8_t*>(thresholdSet) + sizeof(ThresholdSetHeader) + i * sizeof(ThresholdEntry),
                    sizeof(ThresholdEntry));
        if (entries[i].kind > kThresholdUpper) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    ArbitratorThresholdRequest& own = arbitrator->thresholdRequests[policy];
    for (uint32_t i = 0; i < count; ++i) {
        (entries[i].kind == kThresholdLower ? own.lower : own.upper) = entries[i].temperature;
    }
    // Requests on the wrong side of the current temperature are kept but do not count. An upper
    // request at the temperature does not count either: the driver reports a rise through the
    // upper threshold, and one already reached would never be reported, stalling every policy
    // that waits above it. A lower request at the temperature counts (the next fall is reported).
    uint32_t lower = kNone;
    uint32_t upper = kNone;
    for (const ArbitratorThresholdRequest& request : arbitrator->thresholdRequests) {
        if (request.lower != kNone && request.lower <= currentTemperature && (lower == kNone || request.lower > lower)) {
            lower = request.lower;
        }
        if (request.upper != kNone && request.upper > currentTemperature && (upper == kNone || request.upper < upper)) {
            upper = request.upper;
        }
    }
    arbitrator->lastTemperature = currentTemperature;
    *changed = lower != arbitrator->combinedLowerThreshold || upper != arbitrator->combinedUpperThreshold;
    arbitrator->combinedLowerThreshold = lower;
    arbitrator->combinedUpperThreshold = upper;
    *combinedLower = lower;
    *combinedUpper = upper;
    return STATUS_SUCCESS;
}

// The combined buffer must have room for the header and as many entries as the request holds. The
// request is fully read into locals before anything is written, so both pointers may name the same
// buffer.
NTSTATUS ArbitratorPowerLimits(Arbitrator* arbitrator, uint32_t policy, const void* request, void* combined,
                               bool* changed) {
    if (arbitrator == nullptr || policy >= kMaxPolicies || request == nullptr || combined == nullptr ||
        changed == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const uint32_t count = ReadU32(request, offsetof(VariableHeader, count));
    if (count > kMaxPowerLimitEntries) {
        return STATUS_UNSUCCESSFUL;
    }
    PowerLimitEntry entries[kMaxPowerLimitEntries] = {};
    for (uint32_t i = 0; i < count; ++i) {
        std::memcpy(&entries[i], static_cast<const uint8_t*>(request) + sizeof(VariableHeader) + i * sizeof(PowerLimitEntry),
                    sizeof(PowerLimitEntry));
        // The index is used as an array subscript below, so it has to be checked before any entry
        // is stored.
        if (entries[i].limitIndex >= kMaxPowerLimitEntries) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    // When an index appears twice, the later entry replaces the earlier one, and both output
    // entries then show the same combined values.
    for (uint32_t i = 0; i < count; ++i) {
        arbitrator->powerLimitRequests[policy][entries[i].limitIndex] = entries[i];
    }
    // Only the limit indices the request names are recombined; none is the largest value, so a
    // policy that never asked for an index never lowers it.
    *changed = false;
    WriteU32(combined, offsetof(VariableHeader, count), count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t limitIndex = entries[i].limitIndex;
        uint32_t limit = kNone;
        uint32_t second = kNone;
        // The two values are minimised separately and may come from different policies: {40, 10}
        // and {30, 20} combine to {30, 10}.
        for (const auto& requests : arbitrator->powerLimitRequests) {
            limit = requests[limitIndex].limit < limit ? requests[limitIndex].limit : limit;
            second = requests[limitIndex].second < second ? requests[limitIndex].second : second;
        }
        PowerLimitEntry& stored = arbitrator->combinedPowerLimits[limitIndex];
        // A change in any one of the named entries sets the flag for the whole call.
        if (stored.limit != limit || stored.second != second) {
            stored.limit = limit;
            stored.second = second;
            *changed = true;
        }
        const PowerLimitEntry out = {limitIndex, limit, second};
        std::memcpy(static_cast<uint8_t*>(combined) + sizeof(VariableHeader) + i * sizeof(PowerLimitEntry), &out,
                    sizeof(out));
    }
    return STATUS_SUCCESS;
}

NTSTATUS ArbitratorPerformance(Arbitrator* arbitrator, uint32_t policy, uint32_t index, bool* changed,
                               uint32_t* combinedIndex) {
    if (arbitrator == nullptr || policy >= kMaxPolicies || changed == nullptr || combinedIndex == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    arbitrator->performanceRequests[policy] = index;
    // The largest index wins: 3 and 7 give 7. With no request left the result is 0, not kNone. As
    // the stored result starts as kNone, the first successful call reports a change unless it
    // combines to kNone.
    const uint32_t combined = LargestGiven(arbitrator->performanceRequests, 0);
    *changed = combined != arbitrator->combinedPerformanceIndex;
    arbitrator->combinedPerformanceIndex = combined;
    *combinedIndex = combined;
    return STATUS_SUCCESS;
}

// The mode fixed at creation decides how requests compete. With fineGrained 1, requests of 40 and
// 70 give 70, and no requests give 0. With any other value, requests of 2 and 5 give 2, and no
// requests give kNone.
NTSTATUS ArbitratorActiveControl(Arbitrator* arbitrator, uint32_t policy, uint32_t value, bool* changed,
                                 uint32_t* combinedValue, uint32_t* fineGrained) {
    if (arbitrator == nullptr || policy >= kMaxPolicies || changed == nullptr || combinedValue == nullptr ||
        fineGrained == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    arbitrator->activeRequests[policy] = value;
    // A percentage: the fastest request wins. A table index: the lowest index (the fastest state) wins.
    const uint32_t combined = arbitrator->fineGrained == 1 ? LargestGiven(arbitrator->activeRequests, 0)
                                                           : SmallestGiven(arbitrator->activeRequests, kNone);
    *changed = combined != arbitrator->combinedActiveValue;
    arbitrator->combinedActiveValue = combined;
    *combinedValue = combined;
    *fineGrained = arbitrator->fineGrained;
    return STATUS_SUCCESS;
}

NTSTATUS ArbitratorCoreControl(Arbitrator* arbitrator, uint32_t policy, const CoreControlRequest* request,
                               bool* changed, CoreControlRequest* combined) {
    if (arbitrator == nullptr || policy >= kMaxPolicies || request == nullptr || changed == nullptr ||
        combined == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // A request whose activeCount is kNone withdraws the policy, whatever its mode says.
    arbitrator->coreRequests[policy] = *request;
    CoreControlRequest result = {kNone, 0};
    for (const CoreControlRequest& candidate : arbitrator->coreRequests) {
        // Strictly smaller, so that the lowest policy handle wins a tie.
        if (candidate.activeCount != kNone && (result.activeCount == kNone || candidate.activeCount < result.activeCount)) {
            // The whole request is taken, so the mode always belongs to the policy whose count won
            // and is never mixed from two policies.
            result = candidate;
        }
    }
    *changed = result.activeCount != arbitrator->combinedCoreRequest.activeCount ||
               result.mode != arbitrator->combinedCoreRequest.mode;
    // Stored only after the comparison above, which needs the previous result. A new mode with the
    // same count is a change as well.
    arbitrator->combinedCoreRequest = result;
    *combined = result;
    return STATUS_SUCCESS;
}

NTSTATUS ArbitratorConfigTdp(Arbitrator* arbitrator, uint32_t policy, uint32_t index, bool* changed,
                             uint32_t* combinedIndex) {
    if (arbitrator == nullptr || policy >= kMaxPolicies || changed == nullptr || combinedIndex == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    arbitrator->configTdpRequests[policy] = index;
    // The largest index wins, as in ArbitratorPerformance, but with no request the result is kNone
    // and not 0. A first call that passes kNone therefore reports no change.
    const uint32_t combined = LargestGiven(arbitrator->configTdpRequests, kNone);
    *changed = combined != arbitrator->combinedConfigTdpIndex;
    arbitrator->combinedConfigTdpIndex = combined;
    *combinedIndex = combined;
    return STATUS_SUCCESS;
}
