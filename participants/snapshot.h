// The participant count and the participant snapshot for device I/O control: one participant
// with its properties, every domain's descriptor and every kind of domain data, freshly read
// where older than 200 ms. Both run on the worker thread with the registry lock held; each sets
// the request's status as well as returning it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/plyra/domain_data.h"
#include "include/plyra/ioctl_descriptor.h"

struct ParticipantRegistry;

// Snapshot output: total size, properties, domain count, the four domain block offsets
// (0xFFFFFFFF when absent), then the domain blocks.
struct ParticipantSnapshotHeader {
    uint32_t totalSize;
    ParticipantProperties properties;
    uint32_t domainCount;
    uint32_t domainOffsets[kMaxDomains];
};
static_assert(offsetof(ParticipantSnapshotHeader, totalSize) == 0);
static_assert(offsetof(ParticipantSnapshotHeader, properties) == 4);
static_assert(offsetof(ParticipantSnapshotHeader, domainCount) == 536);
static_assert(offsetof(ParticipantSnapshotHeader, domainOffsets) == 540);
static_assert(sizeof(ParticipantSnapshotHeader) == 556);

// Domain block header: the offsets of part 0 (the descriptor) and parts 1 to 17 (the data of cache
// slots 1 to 17), each from the start of the output; the parts follow in part order.
struct ParticipantSnapshotDomainBlock {
    uint32_t partOffsets[SlotCount];
};
static_assert(sizeof(ParticipantSnapshotDomainBlock) == 72);

NTSTATUS ParticipantSnapshotCount(ParticipantRegistry* registry, IoctlDescriptor* descriptor);
NTSTATUS ParticipantSnapshotGet(ParticipantRegistry* registry, IoctlDescriptor* descriptor);
