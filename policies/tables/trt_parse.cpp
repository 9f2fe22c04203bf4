// Parsing, sorting and binding of the thermal relationship table; no allocation (the fuzzer drives
// it).
#include <cstring>
#include <utility>

#include "os/acpi.h"
#include "policies/tables/table_links.h"
#include "policies/tables/trt_table.h"

namespace {

// Source and target paths and six integers.
inline constexpr uint16_t kTrtPackageMinimum = 64;

// Reads the package strictly in order: source path, target path, six integers. The first failure
// stops the reading and leaves the entry partly filled, so the caller must discard it.
NTSTATUS ParseEntry(const AeobRange& topLevel, const AeobArgument& element, const EtrmTableHolder* etrm,
                    TrtEntry* entry) {
    if (element.type != ACPI_METHOD_ARGUMENT_PACKAGE || element.dataLength < kTrtPackageMinimum) {
        return STATUS_DATA_ERROR;
    }
    AeobRange elements = AeobPackageElements(topLevel, element);
    NTSTATUS status =
        TableParsePath(&elements, etrm, entry->sourcePath, &entry->sourceMatchCount, entry->sourceEtrmIndices);
    if (NT_SUCCESS(status)) {
        status =
            TableParsePath(&elements, etrm, entry->targetPath, &entry->targetMatchCount, entry->targetEtrmIndices);
    }
    // The table arrives zeroed, and a 0 left here would read as participant 0 instead of unbound.
    entry->sourceParticipant = kNone;
    entry->targetParticipant = kNone;
    // The order of these pointers is the order of the integers in the package.
    uint32_t* integers[] = {&entry->influence,   &entry->samplingPeriod, &entry->reserved[0],
                            &entry->reserved[1], &entry->reserved[2],    &entry->reserved[3]};
    for (uint32_t* integer : integers) {
        if (!NT_SUCCESS(status)) {
            break;
        }
        status = TableParseInteger(&elements, integer);
    }
    return status;
}

// Drops the entries with an influence or a sampling period of 0: the later entries move down in
// order and the freed slot at the end is zeroed.
void DropInactiveEntries(TrtTable* table) {
    TrtEntry* entries = TrtTableEntries(table);
    uint32_t i = 0;
    while (i < table->count) {
        // The index advances only past a kept entry. With A, B, C and B inactive, dropping B at
        // index 1 moves C to index 1, where the next round checks it.
        if (entries[i].influence != 0 && entries[i].samplingPeriod != 0) {
            ++i;
            continue;
        }
        // The ranges overlap, hence memmove. For the last entry the length is 0 and only the
        // clearing below has an effect.
        std::memmove(&entries[i], &entries[i + 1], sizeof(TrtEntry) * (table->count - i - 1));
        std::memset(&entries[table->count - 1], 0, sizeof(TrtEntry));
        --table->count;
    }
}

}  // namespace

NTSTATUS TrtTableParseSize(const void* output, size_t outputLength, size_t* tableBytes) {
    uint32_t count = 0;
    NTSTATUS status = AeobReadHeader(output, outputLength, &count, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The count comes from the firmware's output, so it is checked against the output's length
    // before it sizes an allocation.
    if (!AeobCountFits(outputLength, count)) {
        return STATUS_DATA_ERROR;
    }
    *tableBytes = TrtTableBytes(count);
    return STATUS_SUCCESS;
}

NTSTATUS TrtTableParse(const void* output, size_t outputLength, const EtrmTableHolder* etrm, TrtTable* table,
                       size_t tableBytes) {
    size_t needed = 0;
    NTSTATUS status = TrtTableParseSize(output, outputLength, &needed);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (table == nullptr || tableBytes < needed) {
        return STATUS_INVALID_PARAMETER;
    }
    // Recovers the element count from the byte size: 392 bytes give (392 - 8) / 192 = 2 entries.
    uint32_t count = static_cast<uint32_t>((needed - sizeof(TrtTable)) / sizeof(TrtEntry));
    table->size = static_cast<uint32_t>(needed);
    table->count = count;
    TrtEntry* entries = TrtTableEntries(table);
    AeobRange topLevel = AeobTopLevel(output, outputLength);
    // One bad element fails the whole table. The count is already set by then, so a caller must
    // not use the table after a failure.
    for (uint32_t i = 0; i < count; ++i) {
        AeobArgument element{};
        status = AeobNext(&topLevel, &element);
        if (NT_SUCCESS(status)) {
            status = ParseEntry(topLevel, element, etrm, &entries[i]);
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    DropInactiveEntries(table);
    return STATUS_SUCCESS;
}

// The second pass swaps only entries with equal targets, so it keeps the grouping of the first.
// Target and influence pairs (1, 5), (none, 2), (1, 9) become (none, 2), (1, 5), (1, 9) and then
// (none, 2), (1, 9), (1, 5).
void TrtTableSort(TrtTable* table) {
    if (table == nullptr) {
        return;
    }
    TrtEntry* entries = TrtTableEntries(table);
    uint32_t count = table->count;
    for (uint32_t i = 0; i < count; ++i) {
        for (uint32_t j = i + 1; j < count; ++j) {
            if (entries[i].targetParticipant < entries[j].targetParticipant) {
                std::swap(entries[i], entries[j]);
            }
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        for (uint32_t j = i + 1; j < count; ++j) {
            if (entries[i].influence < entries[j].influence &&
                entries[i].targetParticipant == entries[j].targetParticipant) {
                std::swap(entries[i], entries[j]);
            }
        }
    }
}

void TrtObjectSort(TrtObject* object) {
    if (object == nullptr) {
        return;
    }
    TrtTableSort(object->table);
    // Also clears the view when there is no table.
    object->sortedView = object->table;
}
