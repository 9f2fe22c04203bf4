// The TRT object: reading _TRT and TRTR through the policy's support object, and reloading.
#include "policies/tables/trt_table.h"

#include <cstring>

#include "os/acpi.h"
#include "os/ntstatus.h"
#include "policies/support/policy_support.h"
#include "policies/tables/table_links.h"

namespace {

// Reads and parses _TRT into a new table (tag " TRT"); null on failure.
NTSTATUS LoadTable(Support* support, const EtrmTableHolder* etrm, TrtTable** table) {
    *table = nullptr;
    // On success this buffer belongs to this function, which frees it below with the same tag.
    uint8_t* output = nullptr;
    size_t outputLength = 0;
    NTSTATUS status = TableEvaluate(support, AcpiMethodName("_TRT"), kTrtTag, &output, &outputLength);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    size_t tableBytes = 0;
    TrtTable* parsed = nullptr;
    status = TrtTableParseSize(output, outputLength, &tableBytes);
    if (NT_SUCCESS(status)) {
        parsed = static_cast<TrtTable*>(ExAllocatePoolWithTag(NonPagedPoolNx, tableBytes, kTrtTag));
        if (parsed == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (NT_SUCCESS(status)) {
        // TrtTableParse expects zeroed memory and does not clear it itself.
        std::memset(parsed, 0, tableBytes);
        status = TrtTableParse(output, outputLength, etrm, parsed, tableBytes);
        if (!NT_SUCCESS(status)) {
            // The half-filled table is freed here, so a failing status goes together with a null
            // table.
            ExFreePoolWithTag(parsed, kTrtTag);
            parsed = nullptr;
        }
    }
    // Freed whether or not parsing worked. The entries hold copies of the paths and integers and
    // do not point into it.
    ExFreePoolWithTag(output, kTrtTag);
    *table = parsed;
    return status;
}

void FreeTable(TrtObject* object) {
    if (object->table != nullptr) {
        ExFreePoolWithTag(object->table, kTrtTag);
        object->table = nullptr;
    }
    // The view points to the same allocation as the table, so it must be cleared with it.
    object->sortedView = nullptr;
}

}  // namespace

uint32_t TrtReadRevision(Support* support) {
    uint32_t revision = 0;
    if (!NT_SUCCESS(SupportEvaluateIntegerMethod(support, "TRTR", &revision))) {
        return 0;
    }
    return revision;
}

NTSTATUS TrtObjectCreate(Support* support, const EtrmTableHolder* etrm, TrtObject** object) {
    if (object == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *object = nullptr;
    auto* created = static_cast<TrtObject*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(TrtObject), kTrtTag));
    if (created == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Clearing matters for the reload below: it starts with FreeTable, which would otherwise free
    // an uninitialised pointer.
    std::memset(created, 0, sizeof(*created));
    created->support = support;
    created->etrm = etrm;
    // A _TRT that cannot be read leaves the object without a table; the policy lives on.
    (void)TrtObjectReload(created);
    *object = created;
    return STATUS_SUCCESS;
}

void TrtObjectDestroy(TrtObject* object) {
    if (object == nullptr) {
        return;
    }
    // The table goes first because its pointer is stored in the object.
    FreeTable(object);
    ExFreePoolWithTag(object, kTrtTag);
}

NTSTATUS TrtObjectReload(TrtObject* object) {
    if (object == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The old table goes before the new one is read, so a pointer from TrtObjectGetTable is
    // invalid after a reload even if the reload fails.
    FreeTable(object);
    NTSTATUS status = LoadTable(object->support, object->etrm, &object->table);
    // Runs after a failed load too: TrtTableSort ignores the null table and the view stays null.
    TrtObjectSort(object);
    return status;
}
