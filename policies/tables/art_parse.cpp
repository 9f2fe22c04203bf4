// Parsing and binding of the active relationship table; no allocation (the fuzzer drives it).
#include "os/acpi.h"
#include "policies/tables/art_table.h"
#include "policies/tables/table_links.h"

namespace {

// Source and target paths and eleven integers.
inline constexpr uint16_t kArtPackageMinimum = 104;

// Compares the two index lists pairwise, at most three by three. An ETRM entry in both lists would
// let one participant bind to both ends of the relationship; a side without matches shares
// nothing.
bool SharesEtrmEntry(const ArtEntry& entry) {
    for (uint32_t s = 0; s < entry.sourceMatchCount; ++s) {
        if (TableIndicesContain(entry.targetMatchCount, entry.targetEtrmIndices, entry.sourceEtrmIndices[s])) {
            return true;
        }
    }
    return false;
}

// The elements are read through one cursor that each call advances, so the order of the calls is
// the package layout: source, target, weight, speeds. Elements after the thirteenth are ignored.
NTSTATUS ParseEntry(const AeobRange& topLevel, const AeobArgument& element, const EtrmTableHolder* etrm,
                    ArtEntry* entry) {
    // Thirteen elements of at least 8 bytes each make the 104. Longer paths take more, so every
    // later read still checks the range itself.
    if (element.type != ACPI_METHOD_ARGUMENT_PACKAGE || element.dataLength < kArtPackageMinimum) {
        return STATUS_DATA_ERROR;
    }
    AeobRange elements = AeobPackageElements(topLevel, element);
    NTSTATUS status =
        TableParsePath(&elements, etrm, entry->sourcePath, &entry->sourceMatchCount, entry->sourceEtrmIndices);
    if (NT_SUCCESS(status)) {
        status =
            TableParsePath(&elements, etrm, entry->targetPath, &entry->targetMatchCount, entry->targetEtrmIndices);
    }
    if (NT_SUCCESS(status) && SharesEtrmEntry(*entry)) {
        status = STATUS_DATA_ERROR;
    }
    // The table arrives zeroed, and 0 would read as a binding to participant 0, so both ends need
    // the explicit unbound mark.
    entry->sourceParticipant = kNone;
    entry->targetParticipant = kNone;
    if (NT_SUCCESS(status)) {
        status = TableParseInteger(&elements, &entry->weight);
    }
    for (uint32_t k = 0; k < kArtTripPoints && NT_SUCCESS(status); ++k) {
        status = TableParseInteger(&elements, &entry->fanSpeed[k]);
    }
    return status;
}

}  // namespace

NTSTATUS ArtTableParseSize(const void* output, size_t outputLength, size_t* tableBytes) {
    uint32_t count = 0;
    NTSTATUS status = AeobReadHeader(output, outputLength, &count, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The first element is the revision, so a count of 2 is the smallest that leaves an entry. The
    // fit test bounds the count by the buffer before it sizes an allocation.
    if (count < 2 || !AeobCountFits(outputLength, count)) {
        return STATUS_DATA_ERROR;
    }
    *tableBytes = ArtTableBytes(count - 1);
    return STATUS_SUCCESS;
}

NTSTATUS ArtTableParse(const void* output, size_t outputLength, const EtrmTableHolder* etrm, ArtTable* table,
                       size_t tableBytes) {
    size_t needed = 0;
    NTSTATUS status = ArtTableParseSize(output, outputLength, &needed);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (table == nullptr || tableBytes < needed) {
        return STATUS_INVALID_PARAMETER;
    }
    // Turns the byte size back into entries: 436 bytes less the 12-byte header, divided by 212,
    // gives 2.
    uint32_t count = static_cast<uint32_t>((needed - sizeof(ArtTable)) / sizeof(ArtEntry));
    table->size = static_cast<uint32_t>(needed);
    table->count = count;
    AeobRange topLevel = AeobTopLevel(output, outputLength);
    AeobArgument revision{};
    // Consuming the revision here leaves the cursor at the first relationship, so entry i comes
    // from element i + 1.
    status = AeobNext(&topLevel, &revision);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!AeobInteger(revision, &table->revision) || table->revision != 0) {
        return STATUS_DATA_ERROR;
    }
    ArtEntry* entries = ArtTableEntries(table);
    for (uint32_t i = 0; i < count; ++i) {
        AeobArgument element{};
        status = AeobNext(&topLevel, &element);
        if (NT_SUCCESS(status)) {
            status = ParseEntry(topLevel, element, etrm, &entries[i]);
        }
        if (!NT_SUCCESS(status)) {
            // A failure leaves the table partly filled with its count already set, so the caller
            // must discard it, as LoadTable does.
            return status;
        }
    }
    return STATUS_SUCCESS;
}
