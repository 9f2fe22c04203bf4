// The thermal relationship table (_TRT of the manager's device): which source devices heat which
// target devices, with the source's influence (or, in table revision 1, its priority) and the
// sampling period at which the target is watched while the source is throttled. The TRT object
// holds the parsed table, binds its sources and targets to participant indices by ETRM entry
// index as participants come and go, and keeps the table sorted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/ntdef.h"
#include "os/pool.h"
#include "policies/tables/etrm_table.h"

inline constexpr ULONG kTrtTag = PoolTag(" TRT");
static_assert(kTrtTag == 0x54525420);

inline constexpr uint32_t kTableMaxMatches = 3;  // ETRM entries kept per source or target path

struct TrtEntry {
    char sourcePath[64];                          // 63 characters kept, terminated
    char targetPath[64];
    uint32_t sourceMatchCount;                    // 0 to 3
    uint32_t sourceEtrmIndices[kTableMaxMatches]; // in ETRM table order
    uint32_t targetMatchCount;
    uint32_t targetEtrmIndices[kTableMaxMatches];
    uint32_t sourceParticipant;                   // 0xFFFFFFFF when none is bound
    uint32_t targetParticipant;
    uint32_t influence;                           // revision 0 influence, revision 1 priority; tenths
    uint32_t samplingPeriod;                      // tenths of a second
    uint32_t reserved[4];                         // the entry's four trailing integers, as read
};
static_assert(sizeof(TrtEntry) == 192);
static_assert(offsetof(TrtEntry, targetPath) == 64 && offsetof(TrtEntry, sourceMatchCount) == 128 &&
              offsetof(TrtEntry, targetMatchCount) == 144 && offsetof(TrtEntry, sourceParticipant) == 160 &&
              offsetof(TrtEntry, targetParticipant) == 164 && offsetof(TrtEntry, influence) == 168 &&
              offsetof(TrtEntry, samplingPeriod) == 172 && offsetof(TrtEntry, reserved) == 176);

// One allocation (tag " TRT"): this header, then one entry slot per _TRT element.
struct TrtTable {
    uint32_t size;   // bytes of the allocation; kept when entries are dropped
    uint32_t count;  // valid entries
};
static_assert(sizeof(TrtTable) == 8);

inline TrtEntry* TrtTableEntries(TrtTable* table) {
    return reinterpret_cast<TrtEntry*>(reinterpret_cast<uint8_t*>(table) + sizeof(TrtTable));
}
inline const TrtEntry* TrtTableEntries(const TrtTable* table) {
    return reinterpret_cast<const TrtEntry*>(reinterpret_cast<const uint8_t*>(table) + sizeof(TrtTable));
}
constexpr size_t TrtTableBytes(uint32_t count) { return sizeof(TrtTable) + size_t{count} * sizeof(TrtEntry); }

// Tag " TRT".
struct TrtObject {
    Support* support;           // the policy's, for ACPI evaluation
    const EtrmTableHolder* etrm;      // the policy's; not owned
    TrtTable* table;                  // owned; null when _TRT could not be read
    const TrtTable* sortedView;       // the table as of the last sort (what the status text reads)
};

// The value of TRTR: 0 (influence) or 1 (priority) as the firmware gives it; 0 when it cannot be
// evaluated.
uint32_t TrtReadRevision(Support* support);

// Only a failed allocation of the object fails (STATUS_INSUFFICIENT_RESOURCES); a _TRT that cannot
// be read leaves the object without a table.
NTSTATUS TrtObjectCreate(Support* support, const EtrmTableHolder* etrm, TrtObject** object);
// Frees the table and the object; null is ignored.
void TrtObjectDestroy(TrtObject* object);
// The table, or null.
const TrtTable* TrtObjectGetTable(const TrtObject* object);

// Each entry whose source (target) ETRM indices contain etrmIndex gets the participant as its
// source (target); STATUS_UNSUCCESSFUL when there is no such entry.
NTSTATUS TrtObjectBindSource(TrtObject* object, uint32_t participant, uint32_t etrmIndex);
NTSTATUS TrtObjectBindTarget(TrtObject* object, uint32_t participant, uint32_t etrmIndex);
// Each entry bound to the participant as its source (target) becomes unbound on that side;
// STATUS_UNSUCCESSFUL when there was none.
NTSTATUS TrtObjectUnbindSource(TrtObject* object, uint32_t participant);
NTSTATUS TrtObjectUnbindTarget(TrtObject* object, uint32_t participant);

// Frees the table, reads and parses _TRT again and sorts. Every binding is lost; on failure the
// object has no table and the status says why.
NTSTATUS TrtObjectReload(TrtObject* object);
// Orders the entries by target participant, highest first (unbound targets lead), and within one
// target by influence, highest first; the sorted view is the table afterwards.
void TrtObjectSort(TrtObject* object);

// Parsing without allocation (what the object uses, and what the fuzzer drives). TrtTableParseSize
// checks the header and gives the bytes the table needs; TrtTableParse fills a zeroed table of
// tableBytes bytes, resolving paths in etrm (which may be null: no path then matches), and drops
// the entries with an influence or a sampling period of 0. TrtTableSort orders a table as
// TrtObjectSort does. Nothing outside the output is read.
NTSTATUS TrtTableParseSize(const void* output, size_t outputLength, size_t* tableBytes);
NTSTATUS TrtTableParse(const void* output, size_t outputLength, const EtrmTableHolder* etrm, TrtTable* table,
                       size_t tableBytes);
void TrtTableSort(TrtTable* table);
