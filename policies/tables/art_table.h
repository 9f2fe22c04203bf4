// The active relationship table (_ART of the manager's device): which fan (the source) cools
// which device (the target), with a weight and the fan speed in percent for each of the target's
// active trip points _AC0 to _AC9. The ART object holds the parsed table and binds its sources and
// targets to participant indices by ETRM entry index as participants come and go.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/ntdef.h"
#include "os/pool.h"
#include "policies/tables/etrm_table.h"
#include "policies/tables/trt_table.h"

inline constexpr ULONG kArtTag = PoolTag(" ART");
inline constexpr uint32_t kArtTripPoints = 10;
// A speed of all ones (or all ones minus one) gives no value for that trip point.
inline constexpr uint32_t kArtNoSpeed = kNone;
inline constexpr uint32_t kArtNoSpeedAlternate = 0xFFFFFFFE;

struct ArtEntry {
    char sourcePath[64];                          // the fan; 63 characters kept, terminated
    char targetPath[64];                          // the cooled device
    uint32_t sourceMatchCount;                    // 0 to 3
    uint32_t sourceEtrmIndices[kTableMaxMatches];
    uint32_t targetMatchCount;
    uint32_t targetEtrmIndices[kTableMaxMatches];
    uint32_t sourceParticipant;                   // 0xFFFFFFFF when none is bound
    uint32_t targetParticipant;
    uint32_t weight;                              // stored as read
    uint32_t fanSpeed[kArtTripPoints];            // percent for AC0 to AC9, as read
};
static_assert(sizeof(ArtEntry) == 212);
static_assert(offsetof(ArtEntry, targetPath) == 64 && offsetof(ArtEntry, sourceMatchCount) == 128 &&
              offsetof(ArtEntry, targetMatchCount) == 144 && offsetof(ArtEntry, sourceParticipant) == 160 &&
              offsetof(ArtEntry, targetParticipant) == 164 && offsetof(ArtEntry, weight) == 168 &&
              offsetof(ArtEntry, fanSpeed) == 172);

// One allocation (tag " ART"): this header, then count entries in package order.
struct ArtTable {
    uint32_t size;      // bytes of the allocation
    uint32_t revision;  // 0 in every accepted table
    uint32_t count;     // the number of _ART elements minus one
};
static_assert(sizeof(ArtTable) == 12);

inline ArtEntry* ArtTableEntries(ArtTable* table) {
    return reinterpret_cast<ArtEntry*>(reinterpret_cast<uint8_t*>(table) + sizeof(ArtTable));
}
inline const ArtEntry* ArtTableEntries(const ArtTable* table) {
    return reinterpret_cast<const ArtEntry*>(reinterpret_cast<const uint8_t*>(table) + sizeof(ArtTable));
}
constexpr size_t ArtTableBytes(uint32_t count) { return sizeof(ArtTable) + size_t{count} * sizeof(ArtEntry); }

// Tag " ART".
struct ArtObject {
    Support* support;       // the policy's, for ACPI evaluation
    const EtrmTableHolder* etrm;  // the policy's; not owned
    ArtTable* table;              // owned; null after a failed reload
};

// The object is returned only when _ART was read and parsed; on failure nothing is left
// allocated and *object is null.
NTSTATUS ArtObjectCreate(Support* support, const EtrmTableHolder* etrm, ArtObject** object);
// Frees the table (if any) and the object; null is ignored.
void ArtObjectDestroy(ArtObject* object);
// The table (read-only for the caller), or null.
const ArtTable* ArtObjectGetTable(const ArtObject* object);

// As for the TRT object: by ETRM entry index; a later binding of an entry overwrites an earlier.
NTSTATUS ArtObjectBindSource(ArtObject* object, uint32_t participant, uint32_t etrmIndex);
NTSTATUS ArtObjectBindTarget(ArtObject* object, uint32_t participant, uint32_t etrmIndex);
NTSTATUS ArtObjectUnbindSource(ArtObject* object, uint32_t participant);
NTSTATUS ArtObjectUnbindTarget(ArtObject* object, uint32_t participant);

// Frees the table, reads and parses _ART again. Every binding is lost; on failure the object has
// no table and the status is returned.
NTSTATUS ArtObjectReload(ArtObject* object);

// Parsing without allocation (what the object uses, and what the fuzzer drives): the header check
// (at least two elements) and the table's size, then the fill of a zeroed table of tableBytes
// bytes, resolving paths in etrm (null: no path matches). Nothing outside the output is read.
NTSTATUS ArtTableParseSize(const void* output, size_t outputLength, size_t* tableBytes);
NTSTATUS ArtTableParse(const void* output, size_t outputLength, const EtrmTableHolder* etrm, ArtTable* table,
                       size_t tableBytes);
