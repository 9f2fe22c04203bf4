// The arbitrator of a domain: remembers the last request of each policy for each kind of control
// and combines them so that the most restrictive request wins. A policy withdraws a request by
// asking for 0xFFFFFFFF (none), which every rule ignores. Pure computation; the caller holds the
// participant lock.
#pragma once

#include <cstdint>

#include "include/plyra/domain_data.h"

struct ArbitratorThresholdRequest {
    uint32_t lower;
    uint32_t upper;
};

// Non-paged pool, tag " arb". Every field starts as none except the limit index fields and the
// core modes (0) and fineGrained.
struct Arbitrator {
    uint32_t lastTemperature;
    uint32_t combinedLowerThreshold;
    uint32_t combinedUpperThreshold;
    ArbitratorThresholdRequest thresholdRequests[kMaxPolicies];
    PowerLimitEntry combinedPowerLimits[2];
    PowerLimitEntry powerLimitRequests[kMaxPolicies][2];
    uint32_t combinedPerformanceIndex;
    uint32_t performanceRequests[kMaxPolicies];
    uint32_t fineGrained;
    uint32_t combinedActiveValue;
    uint32_t activeRequests[kMaxPolicies];
    CoreControlRequest combinedCoreRequest;
    CoreControlRequest coreRequests[kMaxPolicies];
    uint32_t combinedConfigTdpIndex;
    uint32_t configTdpRequests[kMaxPolicies];
};

inline constexpr uint32_t kMaxPowerLimitEntries = 2;

NTSTATUS ArbitratorCreate(Arbitrator** arbitrator, uint32_t fineGrained);
void ArbitratorDestroy(Arbitrator* arbitrator);

// Thresholds: the request is a threshold set (size, reserved, count, (kind, temperature) pairs).
// The combination is the tightest window around the current temperature.
NTSTATUS ArbitratorThresholds(Arbitrator* arbitrator, uint32_t policy, uint32_t currentTemperature,
                              const void* thresholdSet, bool* changed, uint32_t* combinedLower,
                              uint32_t* combinedUpper);
// Power limits: the request is a power limit request (size, count, 12-byte entries). The output
// (at least as large as the request) receives the combined entries for the limit indices named.
NTSTATUS ArbitratorPowerLimits(Arbitrator* arbitrator, uint32_t policy, const void* request, void* combined,
                               bool* changed);
NTSTATUS ArbitratorPerformance(Arbitrator* arbitrator, uint32_t policy, uint32_t index, bool* changed,
                               uint32_t* combinedIndex);
NTSTATUS ArbitratorActiveControl(Arbitrator* arbitrator, uint32_t policy, uint32_t value, bool* changed,
                                 uint32_t* combinedValue, uint32_t* fineGrained);
NTSTATUS ArbitratorCoreControl(Arbitrator* arbitrator, uint32_t policy, const CoreControlRequest* request,
                               bool* changed, CoreControlRequest* combined);
NTSTATUS ArbitratorConfigTdp(Arbitrator* arbitrator, uint32_t policy, uint32_t index, bool* changed,
                             uint32_t* combinedIndex);
