/*
 * Answers two device control requests from the participant registry: how many participants there
 * are, and one participant flattened into a single buffer of offsets and data. The snapshot takes
 * the registry lock and then the participant lock, appends the existing domains behind one running
 * offset, and fills in the domain offsets and the total last. The running offset grows by full
 * sizes even where nothing fits, so one pass both writes what fits and measures what is needed. A
 * caller can thus send a small buffer, read the total from its first four bytes and ask again with
 * a larger one.
 */
#include "participants/snapshot.h"

#include <cstring>

#include "os/ntstatus.h"
#include "os/pool.h"
#include "participants/domain.h"
#include "participants/participant_registry.h"

namespace {

constexpr uint32_t kSnapshotRefreshAge = 200;

// Parts are laid end to end without padding, so a later block may start at an unaligned offset;
// copying bytes avoids a misaligned store.
void WriteU32(void* base, uint64_t offset, uint32_t value) {
    std::memcpy(static_cast<uint8_t*>(base) + offset, &value, sizeof(value));
}

// The status block is optional; without one the return value alone carries the outcome.
NTSTATUS Finish(IoctlDescriptor* descriptor, NTSTATUS status) {
    if (descriptor->statusBlock != nullptr) {
        descriptor->statusBlock->Status = status;
    }
    return status;
}

// Writes one domain's block at the running offset as far as the capacity allows; the offset
// advances by the full size of the block either way.
void AppendDomain(Participant* participant, uint32_t domainIndex, uint8_t* out, uint64_t capacity, uint64_t& offset,
                  uint32_t& domainOffsetField) {
    Domain* domain = participant->domains[domainIndex];
    const uint64_t blockStart = offset;
    // Without room for its header a domain gets none of its parts either, since there would be
    // nowhere to store their offsets; its entry in the snapshot header then stays kNone.
    const bool headerWritten = blockStart + sizeof(ParticipantSnapshotDomainBlock) <= capacity;
    if (headerWritten) {
        // Presets each part offset to 0xFFFFFFFF, which remains for a part that is empty or does
        // not fit.
        RtlFillMemory(out + blockStart, sizeof(ParticipantSnapshotDomainBlock), 0xFF);
        domainOffsetField = static_cast<uint32_t>(blockStart);
    }
    // For a block at 556, the offset of part 3 is stored at 556 + 3 * 4 = 568.
    auto partOffset = [&](uint32_t part) { return blockStart + part * sizeof(uint32_t); };
    offset += sizeof(ParticipantSnapshotDomainBlock);
    const DomainCacheSlot* descriptor = DomainGetSlot(domain, SlotDescriptor);
    if (headerWritten && offset + descriptor->size <= capacity) {
        RtlCopyMemory(out + offset, descriptor->buffer, descriptor->size);
        WriteU32(out, partOffset(SlotDescriptor), static_cast<uint32_t>(offset));
    }
    offset += descriptor->size;
    for (uint32_t slot = SlotTemperature; slot < SlotCount; ++slot) {
        // Failures only leave the part out.
        static_cast<void>(DomainGetData(participant, domainIndex, slot, kSnapshotRefreshAge, nullptr));
        const DomainCacheSlot* cached = DomainGetSlot(domain, slot);
        // A buffer kept from an unfinished reading (timestamp 0) holds no data.
        const uint32_t size = cached->buffer != nullptr && cached->timestamp != 0 ? cached->size : 0;
        // An empty part keeps the absent marker instead of an offset to zero bytes.
        if (size != 0 && headerWritten && offset + size <= capacity) {
            RtlCopyMemory(out + offset, cached->buffer, size);
            WriteU32(out, partOffset(slot), static_cast<uint32_t>(offset));
        }
        // Counts the part even when it was not copied. Because the offset never goes back, nothing
        // follows a part that was left out: with a capacity of 700, a 100-byte part at 628 would
        // end at 728, and the next one starts beyond the buffer.
        offset += size;
    }
}

}  // namespace

NTSTATUS ParticipantSnapshotCount(ParticipantRegistry* registry, IoctlDescriptor* descriptor) {
    if (registry == nullptr || descriptor == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ParticipantRegistryLock(registry);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // The length is both input and output: the capacity on entry, the bytes produced on success.
    // With no room for the count it is left as it was and the status stays STATUS_UNSUCCESSFUL.
    if (descriptor->outputBuffer != nullptr && descriptor->outputLength != nullptr &&
        *descriptor->outputLength >= sizeof(uint32_t)) {
        WriteU32(descriptor->outputBuffer, 0, ParticipantRegistryGetCount(registry));
        *descriptor->outputLength = sizeof(uint32_t);
        status = STATUS_SUCCESS;
    }
    ParticipantRegistryUnlock(registry);
    return Finish(descriptor, status);
}

NTSTATUS ParticipantSnapshotGet(ParticipantRegistry* registry, IoctlDescriptor* descriptor) {
    if (registry == nullptr || descriptor == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Registry lock first, participant lock second, as the lock order demands. The registry lock
    // is held over the whole copy so that the participant found by index keeps its slot meanwhile.
    ParticipantRegistryLock(registry);
    Participant* participant = nullptr;
    if (descriptor->inputBuffer != nullptr && descriptor->inputLength >= sizeof(uint32_t)) {
        uint32_t index = 0;
        // The index is taken out before any output is written, so it would survive input and
        // output sharing one buffer.
        std::memcpy(&index, descriptor->inputBuffer, sizeof(index));
        participant = ParticipantRegistryGetByIndex(registry, index);
    }
    if (participant == nullptr) {
        ParticipantRegistryUnlock(registry);
        return Finish(descriptor, STATUS_UNSUCCESSFUL);
    }
    ParticipantLock(participant);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (descriptor->outputBuffer != nullptr && descriptor->outputLength != nullptr &&
        *descriptor->outputLength >= sizeof(uint32_t)) {
        auto* out = static_cast<uint8_t*>(descriptor->outputBuffer);
        const uint64_t capacity = *descriptor->outputLength;
        WriteU32(out, offsetof(ParticipantSnapshotHeader, totalSize), 0);
        // Each header field is written only if it fits whole, tested by the offset of the field
        // after it. A capacity of 538 receives the properties, which end at 536, but not the
        // domain count, which ends at 540.
        if (capacity >= offsetof(ParticipantSnapshotHeader, domainCount)) {
            RtlCopyMemory(out + offsetof(ParticipantSnapshotHeader, properties), &participant->properties,
                          sizeof(ParticipantProperties));
        }
        if (capacity >= offsetof(ParticipantSnapshotHeader, domainOffsets)) {
            WriteU32(out, offsetof(ParticipantSnapshotHeader, domainCount), participant->domainCount);
        }
        // Collected in a local array because the output may be too short for the header's own
        // array.
        uint32_t domainOffsets[kMaxDomains] = {kNone, kNone, kNone, kNone};
        uint64_t offset = sizeof(ParticipantSnapshotHeader);
        // Walks all the slots and not just the first domainCount, so an empty slot in between
        // leaves its own entry at kNone and shifts no other.
        for (uint32_t i = 0; i < kMaxDomains; ++i) {
            if (participant->domains[i] != nullptr) {
                AppendDomain(participant, i, out, capacity, offset, domainOffsets[i]);
            }
        }
        if (capacity >= sizeof(ParticipantSnapshotHeader)) {
            std::memcpy(out + offsetof(ParticipantSnapshotHeader, domainOffsets), domainOffsets, sizeof(domainOffsets));
        }
        // Every reading is capped at 64 KiB, so the total stays far below 4 GiB.
        WriteU32(out, offsetof(ParticipantSnapshotHeader, totalSize), static_cast<uint32_t>(offset));
        // On overflow only the total is reported as output. A capacity of 4 always ends here,
        // since the header alone takes 556 bytes even for a participant without domains.
        if (offset > capacity) {
            *descriptor->outputLength = sizeof(uint32_t);
            status = STATUS_BUFFER_OVERFLOW;
        } else {
            *descriptor->outputLength = static_cast<uint32_t>(offset);
            status = STATUS_SUCCESS;
        }
    }
    ParticipantUnlock(participant);
    ParticipantRegistryUnlock(registry);
    return Finish(descriptor, status);
}
