// Domains and their data: the domain records of a participant with the descriptor copy, a
// short-lived cache per kind of domain data and the arbitrator; enumeration, the cached getters
// and the copies of the properties and descriptors. Every operation runs under the participant lock.
#pragma once

#include <cstdint>

#include "include/plyra/domain_data.h"
#include "os/ntdef.h"

struct Arbitrator;
struct Participant;

struct DomainCacheSlot {
    void* buffer;        // tag "  DP" for slot 0, "  CD" for slots 1 to 17
    uint64_t timestamp;  // system time of the last fill; 0 = stale
    uint32_t size;       // bytes in buffer
};

// Non-paged pool, tag "  DD".
struct Domain {
    DomainCacheSlot slots[SlotCount];  // slot 0: the domain's own descriptor copy
    Arbitrator* arbitrator;
};

// Upper bound of a size a participant driver may ask for in a variable-size reply.
inline constexpr uint32_t kMaxDriverBufferSize = 64 * 1024;

// Fetches the domain set and builds the domains (1 to 4). On failure the participant has none.
NTSTATUS DomainEnumerate(Participant* participant);
// Discards the data caches and frees every domain; domain count := 0.
void DomainFreeAll(Participant* participant);
// Frees every cached reading of slots 1 to 17 of every domain; cache-filled := 0.
void DomainDiscardCaches(Participant* participant);
// Whether a data slot of some domain may hold a buffer (one was allocated since the caches were
// last discarded); false means DomainDiscardCaches would change nothing.
bool DomainCachesHoldBuffers(const Participant* participant);

// The domain at this index, or null when the index is not below the domain count.
Domain* DomainAt(Participant* participant, uint32_t domainIndex);
const DomainDescriptor* DomainGetDescriptor(const Domain* domain);
// Makes a cached reading stale; its buffer stays.
void DomainMakeStale(Domain* domain, uint32_t slot);
// The cached reading of a slot (null when empty).
const DomainCacheSlot* DomainGetSlot(const Domain* domain, uint32_t slot);

// The getter of cache slot 1 to 17: reuses a reading younger than maximumAgeMs, else asks the
// driver. A null out buffer only refreshes the cache. Variable-size readings are copied with their
// size word; a smaller out buffer gets STATUS_BUFFER_OVERFLOW and the size it needs.
NTSTATUS DomainGetData(Participant* participant, uint32_t domainIndex, uint32_t slot, uint32_t maximumAgeMs,
                       void* out);

NTSTATUS DomainGetTemperature(Participant* participant, uint32_t domainIndex, uint32_t maximumAgeMs, void* out);
NTSTATUS DomainGetTemperatureThresholds(Participant* participant, uint32_t domainIndex, uint32_t maximumAgeMs, void* out);
NTSTATUS DomainGetScaleReading(Participant* participant, uint32_t domainIndex, uint32_t maximumAgeMs, void* out);
NTSTATUS DomainGetPowerControlCapabilities(Participant* participant, uint32_t domainIndex, uint32_t maximumAgeMs, void* out);
NTSTATUS DomainGetPowerControlStatus(Participant* participant, uint32_t domainIndex, uint32_t maximumAgeMs, void* out);
NTSTATUS DomainGetPerformanceControlCapabilities(Participant* participant, uint32_t domainIndex, uint32_t maximumAgeMs,
                                                 void* out);
NTSTATUS DomainGetPerformanceControlStatus(Participant* participant, uint32_t domainIndex, uint32_t maximumAgeMs, void* out);
NTSTATUS DomainGetPerformanceControlSet(Participant* participant, uint32_t domainIndex, uint32_t maximumAgeMs, void* out);
NTSTATUS DomainGetActiveControlStatus(Participant* participant, uint32_t domainIndex, uint32_t maximumAgeMs, void* out);
NTSTATUS DomainGetActiveControlSet(Participant* participant, uint32_t domainIndex, uint32_t maximumAgeMs, void* out);
NTSTATUS DomainGetUtilization(Participant* participant, uint32_t domainIndex, uint32_t maximumAgeMs, void* out);
NTSTATUS DomainGetCoreControlCapabilities(Participant* participant, uint32_t domainIndex, uint32_t maximumAgeMs, void* out);
NTSTATUS DomainGetCoreControlStatus(Participant* participant, uint32_t domainIndex, uint32_t maximumAgeMs, void* out);
NTSTATUS DomainGetConfigTdpCapabilities(Participant* participant, uint32_t domainIndex, uint32_t maximumAgeMs, void* out);
NTSTATUS DomainGetConfigTdpStatus(Participant* participant, uint32_t domainIndex, uint32_t maximumAgeMs, void* out);
NTSTATUS DomainGetConfigTdpControlSet(Participant* participant, uint32_t domainIndex, uint32_t maximumAgeMs, void* out);
NTSTATUS DomainGetDomainPriority(Participant* participant, uint32_t domainIndex, uint32_t maximumAgeMs, void* out);

// The buffer starts with its capacity; receives the needed size 8 + 320 x count, then (when it
// fits) the count and the descriptors. STATUS_BUFFER_OVERFLOW when it does not fit.
NTSTATUS DomainCopyDescriptors(Participant* participant, void* buffer);
