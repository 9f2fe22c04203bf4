// The ETRM table: the firmware's map from the ACPI paths that the relationship tables use to the
// identities of the devices behind them (PCI vendor, device and class; ACPI hardware and unique
// id). A policy that uses relationship tables loads its own copy from the ETRM object of the
// manager's device, asks it which entries carry a table's path, and which entry describes a
// participant; a table entry and a participant belong together when the participant's entry
// index is among the indices that the table entry's path produced.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/plyra/domain_data.h"
#include "os/ntdef.h"
#include "os/pool.h"

struct Support;

inline constexpr ULONG kEtrmTableTag = PoolTag(" TRM");
static_assert(kEtrmTableTag == 0x4D525420);

inline constexpr int32_t kEtrmTypePci = 0;
inline constexpr int32_t kEtrmTypeAcpi = 6;  // 1 to 5 are kept and never match

// All strings are single-byte characters, zero-filled and terminated.
struct EtrmEntry {
    char devicePath[64];  // as the firmware writes it in the relationship tables; 63 kept
    char identity[16];    // PCI "VVVV_DDDD" (upper-case hex); ACPI the hardware id; 15 kept
    int32_t typeCode;     // 0 PCI, 6 ACPI
    char qualifier[64];   // PCI "0x" and eight upper-case hex digits of the class; ACPI the unique id in decimal
};
static_assert(sizeof(EtrmEntry) == 148);
static_assert(offsetof(EtrmEntry, identity) == 64 && offsetof(EtrmEntry, typeCode) == 80 &&
              offsetof(EtrmEntry, qualifier) == 84);

// One allocation (tag " TRM"): this header, then count entries in package order.
struct EtrmTable {
    uint32_t size;   // bytes of the whole allocation
    uint32_t count;  // never 0
};
static_assert(sizeof(EtrmTable) == 8);

inline EtrmEntry* EtrmTableEntries(EtrmTable* table) {
    return reinterpret_cast<EtrmEntry*>(reinterpret_cast<uint8_t*>(table) + sizeof(EtrmTable));
}
inline const EtrmEntry* EtrmTableEntries(const EtrmTable* table) {
    return reinterpret_cast<const EtrmEntry*>(reinterpret_cast<const uint8_t*>(table) + sizeof(EtrmTable));
}
constexpr size_t EtrmTableBytes(uint32_t count) { return sizeof(EtrmTable) + size_t{count} * sizeof(EtrmEntry); }

// Owns the table (tag " TRM").
struct EtrmTableHolder {
    EtrmTable* table;
};

// The answer of EtrmTableFindEntryByIdentity when no entry describes the device.
inline constexpr uint32_t kEtrmNoEntry = kNone;

// Evaluates ETRM through the policy's support object and parses it; the holder is returned only
// on success, and on failure nothing is left allocated (*holder is null).
NTSTATUS EtrmTableCreate(Support* support, EtrmTableHolder** holder);
// Frees the table and the holder; null is ignored.
void EtrmTableDestroy(EtrmTableHolder* holder);

// Appends to indices the index of every entry whose device path is a leading part of path, in
// table order. *capacity holds the array's length on input and the number written on success;
// more matches than that is STATUS_INSUFFICIENT_RESOURCES (*capacity unchanged). A missing
// capacity, array or path is STATUS_INVALID_PARAMETER; a holder without a table has no entries.
NTSTATUS EtrmTableFindEntriesByPath(const EtrmTableHolder* holder, PCSTR path, uint32_t* capacity,
                                    uint32_t* indices);

// The index of the first entry that describes the device, or kEtrmNoEntry.
uint32_t EtrmTableFindEntryByIdentity(const EtrmTableHolder* holder, const DeviceIdentity* identity);

// Parsing of an evaluation output, without allocation (what EtrmTableCreate uses, and what the
// fuzzer drives). EtrmTableParseSize checks the header (signature "AeoB", a non-zero count that the
// buffer can hold) and gives the bytes the table needs; EtrmTableParse fills a zeroed table of
// tableBytes bytes. Malformed output is STATUS_DATA_ERROR; nothing outside the output is read.
NTSTATUS EtrmTableParseSize(const void* output, size_t outputLength, size_t* tableBytes);
NTSTATUS EtrmTableParse(const void* output, size_t outputLength, EtrmTable* table, size_t tableBytes);
