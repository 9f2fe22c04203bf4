#include "participants/domain.h"

#include <atomic>
#include <cstring>

#include "os/kernel.h"
#include "os/ntstatus.h"
#include "os/pool.h"
#include "participants/arbitrator.h"
#include "participants/participant_registry.h"

namespace {

constexpr ULONG kDomainTag = PoolTag("  DD");
constexpr ULONG kDescriptorTag = PoolTag("  DP");
constexpr ULONG kDataTag = PoolTag("  CD");
constexpr ULONG kDomainSetTag = PoolTag("  DS");

// Room for the header and one descriptor. A driver with more domains answers with an overflow, and
// the fetch is repeated at the size it names.
constexpr uint32_t kInitialDomainSetSize = kDomainSetHeaderSize + sizeof(DomainDescriptor);  // 328
// In milliseconds this is about 49.7 days, so a held temperature is in practice not read again.
constexpr uint32_t kTemperatureHoldAge = 0xFFFFFFFF;

// What a cache slot holds. A variable-size reading starts with its size word and has a fixed
// header with an entry count at countOffset, followed by count entries of entrySize bytes.
struct SlotKind {
    // A pointer to member keeps the table constant while the routine itself comes from each
    // participant's own interface.
    PFN_DOMAIN_GET ParticipantDriverInterface::*getter;
    // Compared with the descriptor's capabilities; without a common bit the reading is refused
    // before the driver is called.
    uint32_t capability;
    // For a fixed-size reading this is the exact number of bytes copied to the caller. For a
    // variable one it is just the first buffer size, replaced when the driver asks for more.
    uint32_t defaultSize;
    bool variable;
    uint32_t headerSize;
    uint32_t countOffset;
    uint32_t entrySize;
};

// Indexed by slot number, so rows must follow the slot order; a misplaced row would call the wrong
// routine with the wrong buffer size. The threshold row starts at 20 bytes, a 12-byte header plus
// one 8-byte pair. The descriptor row has no routine and must not reach CachedFetch.
constexpr SlotKind kSlotKinds[SlotCount] = {
    {nullptr, 0, sizeof(DomainDescriptor), false, 0, 0, 0},
    {&ParticipantDriverInterface::GetTemperature, CapabilityTemperature, 4, false, 0, 0, 0},
    {&ParticipantDriverInterface::GetTemperatureThresholds, CapabilityTemperatureThresholds, 20, true,
     sizeof(ThresholdSetHeader), offsetof(ThresholdSetHeader, count), sizeof(ThresholdEntry)},
    {&ParticipantDriverInterface::GetScaleReading, CapabilityScale, 4, false, 0, 0, 0},
    {&ParticipantDriverInterface::GetPowerControlCapabilities, CapabilityPowerControl, 28, true,
     sizeof(VariableHeader), offsetof(VariableHeader, count), sizeof(PowerControlCapability)},
    {&ParticipantDriverInterface::GetPowerControlStatus, CapabilityPowerControl, 20, true, sizeof(VariableHeader),
     offsetof(VariableHeader, count), sizeof(PowerLimitEntry)},
    {&ParticipantDriverInterface::GetPerformanceControlCapabilities, CapabilityPerformanceControl, 8, false, 0, 0, 0},
    {&ParticipantDriverInterface::GetPerformanceControlStatus, CapabilityPerformanceControl, 4, false, 0, 0, 0},
    {&ParticipantDriverInterface::GetPerformanceControlSet, CapabilityPerformanceControl, 52, true,
     sizeof(VariableHeader), offsetof(VariableHeader, count), sizeof(PerformanceControlEntry)},
    {&ParticipantDriverInterface::GetActiveControlStatus, CapabilityActiveControl, 8, false, 0, 0, 0},
    {&ParticipantDriverInterface::GetActiveControlSet, CapabilityActiveControl, 28, true, sizeof(VariableHeader),
     offsetof(VariableHeader, count), sizeof(ActiveControlEntry)},
    {&ParticipantDriverInterface::GetUtilization, CapabilityUtilization, 4, false, 0, 0, 0},
    {&ParticipantDriverInterface::GetCoreControlCapabilities, CapabilityCoreControl, 8, false, 0, 0, 0},
    {&ParticipantDriverInterface::GetCoreControlStatus, CapabilityCoreControl, 8, false, 0, 0, 0},
    {&ParticipantDriverInterface::GetConfigTdpCapabilities, CapabilityConfigTdp, 8, false, 0, 0, 0},
    {&ParticipantDriverInterface::GetConfigTdpStatus, CapabilityConfigTdp, 4, false, 0, 0, 0},
    {&ParticipantDriverInterface::GetConfigTdpControlSet, CapabilityConfigTdp, 24, true, sizeof(ConfigTdpSetHeader),
     offsetof(ConfigTdpSetHeader, count), sizeof(ConfigTdpEntry)},
    {&ParticipantDriverInterface::GetDomainPriority, CapabilityPriority, 4, false, 0, 0, 0},
};

// Does no bounds check; the caller makes sure that four bytes at the offset lie inside the buffer.
uint32_t ReadU32(const void* base, size_t offset) {
    uint32_t value;
    std::memcpy(&value, static_cast<const uint8_t*>(base) + offset, sizeof(value));
    return value;
}

void WriteU32(void* base, size_t offset, uint32_t value) {
    std::memcpy(static_cast<uint8_t*>(base) + offset, &value, sizeof(value));
}

// Suits the reading slots alone: the descriptor is allocated under a different tag and is released
// by FreeDomain. An already empty slot may be cleared again.
void ClearSlot(DomainCacheSlot& slot) {
    if (slot.buffer != nullptr) {
        ExFreePoolWithTag(slot.buffer, kDataTag);
    }
    slot.buffer = nullptr;
    slot.timestamp = 0;
    slot.size = 0;
}

// A zeroed buffer of size bytes in the slot; a variable-size reading gets its size word. The
// participant then has caches to discard.
NTSTATUS AllocateSlot(Participant* participant, DomainCacheSlot& slot, uint32_t size, bool variable) {
    slot.buffer = ExAllocatePoolWithTag(NonPagedPoolNx, size, kDataTag);
    if (slot.buffer == nullptr) {
        slot.timestamp = 0;
        slot.size = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::atomic_ref<uint32_t>(participant->cacheBuffers).store(1, std::memory_order_relaxed);
    RtlZeroMemory(slot.buffer, size);
    slot.timestamp = 0;
    slot.size = size;
    if (variable) {
        WriteU32(slot.buffer, 0, size);
    }
    return STATUS_SUCCESS;
}

// A size a driver asks for must cover the record's fixed header and stay reasonable.
bool IsAcceptableNeededSize(uint32_t needed, uint32_t headerSize) {
    // The lower bound keeps later reads of the count word inside the buffer; the upper bound
    // limits how much pool a driver can make the participant allocate.
    return needed >= headerSize && needed <= kMaxDriverBufferSize;
}

// A variable-size reading as the driver returned it: its size word may not claim more than the
// buffer holds, and its count may not claim more entries than that size covers.
bool IsWellFormedReading(const DomainCacheSlot& slot, const SlotKind& kind) {
    // The driver may have rewritten the size word, so it is measured against slot.size, the number
    // of bytes really allocated.
    const uint32_t size = ReadU32(slot.buffer, 0);
    if (size < kind.headerSize || size > slot.size) {
        return false;
    }
    // Counted in 64 bits so that a huge count cannot wrap to a small product. For thresholds of 28
    // bytes, 2 entries give 12 + 16 = 28 and pass, while 3 give 36 and fail.
    const uint64_t count = ReadU32(slot.buffer, kind.countOffset);
    return kind.headerSize + count * kind.entrySize <= size;
}

// System time in units of 100 nanoseconds, counted from the year 1601.
LONGLONG Now() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

// Needs the participant lock and a slot other than the descriptor. A null out refreshes the slot
// without copying, which is how the setters use it before reading the buffer themselves.
NTSTATUS CachedFetch(Participant* participant, Domain* domain, uint32_t maximumAgeMs, uint32_t slotIndex, void* out) {
    DomainCacheSlot& slot = domain->slots[slotIndex];
    const SlotKind& kind = kSlotKinds[slotIndex];
    if (participant->opened != 1) {
        // A reading from before the participant was closed must not be served later, so it is
        // dropped, not just refused.
        ClearSlot(slot);
        return STATUS_UNSUCCESSFUL;
    }
    const PFN_DOMAIN_GET getter =
        participant->interfaceBound == 1 ? participant->driverInterface.*(kind.getter) : nullptr;
    if (getter == nullptr) {
        ClearSlot(slot);
        return STATUS_INVALID_PARAMETER;
    }
    // A new buffer has timestamp zero, so the age test below sends this same call on to the
    // driver.
    if (slot.buffer == nullptr) {
        NTSTATUS status = AllocateSlot(participant, slot, kind.defaultSize, kind.variable);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    const LONGLONG now = Now();
    // Both sides in 64 bits: the age may be 0xFFFFFFFF ms (the temperature hold). Strictly greater,
    // so that age 0 still reuses a reading of the same clock tick.
    const LONGLONG limit = static_cast<LONGLONG>(maximumAgeMs) * 10000;
    // An age of 200 ms gives a limit of 2,000,000 units: a reading 150 ms old is reused and one
    // 250 ms old is fetched. Timestamp zero lies centuries back and exceeds even the limit of the
    // temperature hold.
    if (now - static_cast<LONGLONG>(slot.timestamp) > limit) {
        // Marked stale before the driver writes into the buffer, so leaving early cannot make a
        // partly written reading look fresh.
        slot.timestamp = 0;
        const uint64_t handle = DomainGetDescriptor(domain)->handle;
        NTSTATUS status = getter(participant->driverContext, handle, slot.buffer);
        if (status == STATUS_BUFFER_OVERFLOW) {
            // A fixed-size record has no size word in which the driver could ask for more.
            if (!kind.variable) {
                return status;  // slot kept, still stale
            }
            // The driver leaves the size it needs in the first word, which has to be read before
            // the buffer is freed.
            const uint32_t needed = ReadU32(slot.buffer, 0);
            if (!IsAcceptableNeededSize(needed, kind.headerSize)) {
                ClearSlot(slot);
                return STATUS_INVALID_BUFFER_SIZE;
            }
            ClearSlot(slot);
            status = AllocateSlot(participant, slot, needed, true);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            // One retry at the requested size. If the driver overflows again, the larger buffer
            // stays for the next call.
            status = getter(participant->driverContext, handle, slot.buffer);
            if (status == STATUS_BUFFER_OVERFLOW) {
                return status;  // slot kept, still stale
            }
        }
        if (!NT_SUCCESS(status)) {
            ClearSlot(slot);
            return status;
        }
        if (kind.variable && !IsWellFormedReading(slot, kind)) {
            ClearSlot(slot);
            return STATUS_INVALID_BUFFER_SIZE;
        }
        // This is the time taken before the driver call, so the call's own duration counts towards
        // the reading's age.
        slot.timestamp = static_cast<uint64_t>(now);
        participant->cacheFilled = 1;
    }
    if (out != nullptr) {
        if (kind.variable) {
            const uint32_t size = ReadU32(slot.buffer, 0);
            // The caller's first word states its capacity. With 20 against a cached reading of 28
            // bytes, it receives 28 and an overflow status, and the cached reading remains
            // available for the retry.
            if (ReadU32(out, 0) < size) {
                WriteU32(out, 0, size);
                return STATUS_BUFFER_OVERFLOW;
            }
            RtlCopyMemory(out, slot.buffer, size);
        } else {
            // Fixed-size readings carry no capacity, so out must have room for defaultSize bytes.
            RtlCopyMemory(out, slot.buffer, kind.defaultSize);
        }
    }
    return STATUS_SUCCESS;
}

// Also handles a domain whose building stopped halfway, where the descriptor and arbitrator
// pointers may still be null from the initial zeroing.
void FreeDomain(Domain* domain) {
    for (uint32_t slot = SlotTemperature; slot < SlotCount; ++slot) {
        ClearSlot(domain->slots[slot]);
    }
    if (domain->slots[SlotDescriptor].buffer != nullptr) {
        ExFreePoolWithTag(domain->slots[SlotDescriptor].buffer, kDescriptorTag);
    }
    ArbitratorDestroy(domain->arbitrator);
    ExFreePoolWithTag(domain, kDomainTag);
}

// Builds one domain from its descriptor at the next position.
NTSTATUS AddDomain(Participant* participant, const DomainDescriptor* descriptor) {
    // The array has room for the new domain because enumeration starts from a count of zero and
    // refuses more than kMaxDomains.
    auto* domain = static_cast<Domain*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Domain), kDomainTag));
    if (domain == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(domain, sizeof(Domain));
    // Entered in the array before it is complete, so that after a later failure DomainFreeAll
    // finds and releases it.
    participant->domains[participant->domainCount] = domain;
    participant->domainCount += 1;
    void* copy = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(DomainDescriptor), kDescriptorTag);
    if (copy == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(copy, descriptor, sizeof(DomainDescriptor));
    domain->slots[SlotDescriptor] = {copy, 0, sizeof(DomainDescriptor)};
    // Both the active control capability and the option bit are required; the option alone gives
    // 0.
    const uint32_t fineGrained = (descriptor->capabilities & CapabilityActiveControl) != 0 &&
                                         (descriptor->activeControlOptions & kActiveControlFineGrained) != 0
                                     ? 1
                                     : 0;
    return ArbitratorCreate(&domain->arbitrator, fineGrained);
}

// Asks the driver for its domain set, growing the buffer once when it asks for more.
NTSTATUS FetchDomainSet(Participant* participant, void** set, uint32_t* setSize) {
    *set = nullptr;
    *setSize = 0;
    const PFN_PARTICIPANT_BUFFER getDomainSet =
        participant->interfaceBound == 1 ? participant->driverInterface.GetDomainSet : nullptr;
    if (getDomainSet == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    uint32_t size = kInitialDomainSetSize;
    void* buffer = ExAllocatePoolWithTag(NonPagedPoolNx, size, kDomainSetTag);
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(buffer, size);
    WriteU32(buffer, 0, size);
    NTSTATUS status = getDomainSet(participant->driverContext, buffer);
    if (status == STATUS_BUFFER_OVERFLOW) {
        // Read before the free, since the needed size exists only in this buffer.
        const uint32_t needed = ReadU32(buffer, 0);
        ExFreePoolWithTag(buffer, kDomainSetTag);
        if (!IsAcceptableNeededSize(needed, kDomainSetHeaderSize)) {
            return STATUS_INVALID_BUFFER_SIZE;
        }
        size = needed;
        buffer = ExAllocatePoolWithTag(NonPagedPoolNx, size, kDomainSetTag);
        if (buffer == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(buffer, size);
        WriteU32(buffer, 0, size);
        status = getDomainSet(participant->driverContext, buffer);
    }
    // STATUS_BUFFER_OVERFLOW does not count as success for NT_SUCCESS, so a second overflow ends
    // here and the buffer is released.
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(buffer, kDomainSetTag);
        return status;
    }
    *set = buffer;
    *setSize = size;
    return STATUS_SUCCESS;
}

}  // namespace

// All or nothing: either each reported domain is built or the participant is left with none.
NTSTATUS DomainEnumerate(Participant* participant) {
    if (participant == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ParticipantLock(participant);
    // Frees the old domains before the driver is asked, so a failed enumeration does not bring
    // them back. Domain pointers obtained earlier are invalid from here on.
    DomainFreeAll(participant);
    void* set = nullptr;
    uint32_t setSize = 0;
    NTSTATUS status = FetchDomainSet(participant, &set, &setSize);
    if (NT_SUCCESS(status)) {
        const uint32_t count = ReadU32(set, offsetof(DomainSetHeader, count));
        const uint32_t reported = ReadU32(set, offsetof(DomainSetHeader, size));
        // Trusts the smaller of the two sizes: a driver claiming 1000 bytes in a 328-byte buffer
        // is held to 328, which covers one descriptor, so a count of 2 is refused.
        const uint32_t covered = reported < setSize ? reported : setSize;
        if (count == 0 || count > kMaxDomains) {
            status = STATUS_UNSUCCESSFUL;
        } else if (kDomainSetHeaderSize + static_cast<uint64_t>(count) * sizeof(DomainDescriptor) > covered) {
            // More descriptors than the set's size word (or the buffer) holds.
            status = STATUS_INVALID_BUFFER_SIZE;
        } else {
            const auto* descriptors = reinterpret_cast<const DomainDescriptor*>(static_cast<const uint8_t*>(set) +
                                                                                kDomainSetHeaderSize);
            for (uint32_t i = 0; i < count && NT_SUCCESS(status); ++i) {
                DomainDescriptor descriptor;
                // Copied into a local first, so the descriptors need no particular alignment
                // inside the driver's buffer.
                std::memcpy(&descriptor, descriptors + i, sizeof(descriptor));
                status = AddDomain(participant, &descriptor);
            }
        }
        ExFreePoolWithTag(set, kDomainSetTag);
    }
    if (!NT_SUCCESS(status)) {
        DomainFreeAll(participant);
    }
    ParticipantUnlock(participant);
    return status;
}

void DomainFreeAll(Participant* participant) {
    if (participant == nullptr) {
        return;
    }
    ParticipantLock(participant);
    // Empties the reading slots and resets both cache flags; FreeDomain then finds those slots
    // already clear.
    DomainDiscardCaches(participant);
    // Walks the whole array instead of the first domainCount entries and clears each pointer, so a
    // second call does nothing.
    for (Domain*& domain : participant->domains) {
        if (domain != nullptr) {
            FreeDomain(domain);
            domain = nullptr;
        }
    }
    participant->domainCount = 0;
    ParticipantUnlock(participant);
}

void DomainDiscardCaches(Participant* participant) {
    if (participant == nullptr) {
        return;
    }
    ParticipantLock(participant);
    // Every slot is visited, not only when cache-filled is set: a slot can keep a buffer from a
    // reading that was never completed (a second STATUS_BUFFER_OVERFLOW).
    for (Domain* domain : participant->domains) {
        if (domain != nullptr) {
            for (uint32_t slot = SlotTemperature; slot < SlotCount; ++slot) {
                ClearSlot(domain->slots[slot]);
            }
        }
    }
    participant->cacheFilled = 0;
    std::atomic_ref<uint32_t>(participant->cacheBuffers).store(0, std::memory_order_relaxed);
    ParticipantUnlock(participant);
}

bool DomainCachesHoldBuffers(const Participant* participant) {
    return participant != nullptr &&
           std::atomic_ref<const uint32_t>(participant->cacheBuffers).load(std::memory_order_relaxed) == 1;
}

// Takes no lock itself. The pointer is good as long as the caller holds the participant lock,
// since enumeration frees domains under it.
Domain* DomainAt(Participant* participant, uint32_t domainIndex) {
    if (participant == nullptr || domainIndex >= participant->domainCount || domainIndex >= kMaxDomains) {
        return nullptr;
    }
    return participant->domains[domainIndex];
}

// Null for a domain whose descriptor was not stored; such a domain does not outlast the
// enumeration that created it.
const DomainDescriptor* DomainGetDescriptor(const Domain* domain) {
    return static_cast<const DomainDescriptor*>(domain->slots[SlotDescriptor].buffer);
}

// Keeps the buffer for reuse, and the next read with any age goes to the driver. The descriptor
// slot and numbers out of range are ignored.
void DomainMakeStale(Domain* domain, uint32_t slot) {
    if (domain != nullptr && slot > SlotDescriptor && slot < SlotCount) {
        domain->slots[slot].timestamp = 0;
    }
}

// The slot is returned even when it holds no reading, so the buffer has to be checked separately.
const DomainCacheSlot* DomainGetSlot(const Domain* domain, uint32_t slot) {
    return domain != nullptr && slot < SlotCount ? &domain->slots[slot] : nullptr;
}

NTSTATUS DomainGetData(Participant* participant, uint32_t domainIndex, uint32_t slot, uint32_t maximumAgeMs,
                       void* out) {
    if (participant == nullptr || slot <= SlotDescriptor || slot >= SlotCount) {
        return STATUS_INVALID_PARAMETER;
    }
    ParticipantLock(participant);
    NTSTATUS status;
    Domain* domain = DomainAt(participant, domainIndex);
    if (domain == nullptr) {
        status = STATUS_INVALID_PARAMETER;
    } else if ((DomainGetDescriptor(domain)->capabilities & kSlotKinds[slot].capability) == 0) {
        status = STATUS_NOT_IMPLEMENTED;
    } else {
        // Under the hold the first reading of the item serves every later reader.
        const uint32_t age =
            slot == SlotTemperature &&
                    std::atomic_ref<uint32_t>(participant->temperatureHold).load(std::memory_order_relaxed) == 1
                ? kTemperatureHoldAge
                : maximumAgeMs;
        status = CachedFetch(participant, domain, age, slot, out);
    }
    ParticipantUnlock(participant);
    return status;
}

#define PLYRA_DOMAIN_GETTER(name, slot)                                                                       \
    NTSTATUS DomainGet##name(Participant* participant, uint32_t domainIndex, uint32_t maximumAgeMs, void* out) { \
        return DomainGetData(participant, domainIndex, slot, maximumAgeMs, out);                               \
    }

PLYRA_DOMAIN_GETTER(Temperature, SlotTemperature)
PLYRA_DOMAIN_GETTER(TemperatureThresholds, SlotTemperatureThresholds)
PLYRA_DOMAIN_GETTER(ScaleReading, SlotScaleReading)
PLYRA_DOMAIN_GETTER(PowerControlCapabilities, SlotPowerControlCapabilities)
PLYRA_DOMAIN_GETTER(PowerControlStatus, SlotPowerControlStatus)
PLYRA_DOMAIN_GETTER(PerformanceControlCapabilities, SlotPerformanceControlCapabilities)
PLYRA_DOMAIN_GETTER(PerformanceControlStatus, SlotPerformanceControlStatus)
PLYRA_DOMAIN_GETTER(PerformanceControlSet, SlotPerformanceControlSet)
PLYRA_DOMAIN_GETTER(ActiveControlStatus, SlotActiveControlStatus)
PLYRA_DOMAIN_GETTER(ActiveControlSet, SlotActiveControlSet)
PLYRA_DOMAIN_GETTER(Utilization, SlotUtilization)
PLYRA_DOMAIN_GETTER(CoreControlCapabilities, SlotCoreControlCapabilities)
PLYRA_DOMAIN_GETTER(CoreControlStatus, SlotCoreControlStatus)
PLYRA_DOMAIN_GETTER(ConfigTdpCapabilities, SlotConfigTdpCapabilities)
PLYRA_DOMAIN_GETTER(ConfigTdpStatus, SlotConfigTdpStatus)
PLYRA_DOMAIN_GETTER(ConfigTdpControlSet, SlotConfigTdpControlSet)
PLYRA_DOMAIN_GETTER(DomainPriority, SlotDomainPriority)

#undef PLYRA_DOMAIN_GETTER

NTSTATUS DomainCopyDescriptors(Participant* participant, void* buffer) {
    if (participant == nullptr || buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ParticipantLock(participant);
    // Saved first, because the same word is overwritten with the needed size.
    const uint32_t capacity = ReadU32(buffer, 0);
    const uint32_t count = participant->domainCount;
    const uint32_t needed = kDomainSetHeaderSize + count * static_cast<uint32_t>(sizeof(DomainDescriptor));
    // Written on success as well, so the caller learns the exact length. With no domains it is the
    // header size alone, and the copy succeeds with a count of zero.
    WriteU32(buffer, 0, needed);
    NTSTATUS status = STATUS_SUCCESS;
    if (capacity < needed) {
        status = STATUS_BUFFER_OVERFLOW;
    } else {
        WriteU32(buffer, offsetof(DomainSetHeader, count), count);
        for (uint32_t i = 0; i < count; ++i) {
            RtlCopyMemory(static_cast<uint8_t*>(buffer) + kDomainSetHeaderSize + i * sizeof(DomainDescriptor),
                          DomainGetDescriptor(participant->domains[i]), sizeof(DomainDescriptor));
        }
    }
    ParticipantUnlock(participant);
    return status;
}
