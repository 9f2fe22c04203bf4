// The ART object: reading _ART through the policy's support object, and reloading.
#include "policies/tables/art_table.h"

#include <cstring>

#include "os/acpi.h"
#include "os/ntstatus.h"
#include "policies/tables/table_links.h"

namespace {

// Reads and parses _ART into a new table (tag " ART"); null on failure.
NTSTATUS LoadTable(Support* support, const EtrmTableHolder* etrm, ArtTable** table) {
    *table = nullptr;
    uint8_t* output = nullptr;
    size_t outputLength = 0;
    // The tag goes along because the returned buffer is freed here with the same one.
    NTSTATUS status = TableEvaluate(support, AcpiMethodName("_ART"), kArtTag, &output, &outputLength);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    size_t tableBytes = 0;
    ArtTable* parsed = nullptr;
    status = ArtTableParseSize(output, outputLength, &tableBytes);
    if (NT_SUCCESS(status)) {
        parsed = static_cast<ArtTable*>(ExAllocatePoolWithTag(NonPagedPoolNx, tableBytes, kArtTag));
        if (parsed == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (NT_SUCCESS(status)) {
        // Parsing needs zeroed memory: the path copies write no more than 63 characters and rely
        // on the last byte already being 0.
        std::memset(parsed, 0, tableBytes);
        status = ArtTableParse(output, outputLength, etrm, parsed, tableBytes);
        if (!NT_SUCCESS(status)) {
            ExFreePoolWithTag(parsed, kArtTag);
            parsed = nullptr;
        }
    }
    // Reached on success and failure alike. The entries hold copies of the paths and numbers, so
    // nothing in the table points into the output.
    ExFreePoolWithTag(output, kArtTag);
    *table = parsed;
    return status;
}

}  // namespace

NTSTATUS ArtObjectCreate(Support* support, const EtrmTableHolder* etrm, ArtObject** object) {
    if (object == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *object = nullptr;
    auto* created = static_cast<ArtObject*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ArtObject), kArtTag));
    if (created == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(created, 0, sizeof(*created));
    created->support = support;
    created->etrm = etrm;
    NTSTATUS status = LoadTable(support, etrm, &created->table);
    if (!NT_SUCCESS(status)) {
        // Freeing the object alone is enough, because LoadTable leaves the table pointer null when
        // it fails.
        ExFreePoolWithTag(created, kArtTag);
        return status;
    }
    *object = created;
    return STATUS_SUCCESS;
}

void ArtObjectDestroy(ArtObject* object) {
    if (object == nullptr) {
        return;
    }
    if (object->table != nullptr) {
        ExFreePoolWithTag(object->table, kArtTag);
    }
    ExFreePoolWithTag(object, kArtTag);
}

// The old table goes before the new one is read, so a failed load cannot fall back on it. Pointers
// obtained from ArtObjectGetTable are dead after this call whatever it returns, and participants
// have to be bound again.
NTSTATUS ArtObjectReload(ArtObject* object) {
    if (object == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (object->table != nullptr) {
        ExFreePoolWithTag(object->table, kArtTag);
        object->table = nullptr;
    }
    return LoadTable(object->support, object->etrm, &object->table);
}
