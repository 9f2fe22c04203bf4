// Loading the ETRM table from the firmware through the policy's support object.
#include "policies/tables/etrm_table.h"

#include <cstring>

#include "os/acpi.h"
#include "os/ntstatus.h"
#include "policies/tables/table_links.h"

// Evaluates ETRM, sizes and allocates a table from the output, parses into it and wraps it in a
// holder that owns it. The output buffer lives only for the duration of the parse. The holder is
// allocated last, once the table is known to be good, and EtrmTableDestroy releases both with the
// same tag.
NTSTATUS EtrmTableCreate(Support* support, EtrmTableHolder** holder) {
    if (holder == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *holder = nullptr;
    uint8_t* output = nullptr;
    size_t outputLength = 0;
    NTSTATUS status = TableEvaluate(support, AcpiMethodName("ETRM"), kEtrmTableTag, &output, &outputLength);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    size_t tableBytes = 0;
    EtrmTable* table = nullptr;
    status = EtrmTableParseSize(output, outputLength, &tableBytes);
    if (NT_SUCCESS(status)) {
        table = static_cast<EtrmTable*>(ExAllocatePoolWithTag(NonPagedPoolNx, tableBytes, kEtrmTableTag));
        if (table == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (NT_SUCCESS(status)) {
        // The string copies and their terminators rely on the memory being zero beforehand.
        std::memset(table, 0, tableBytes);
        status = EtrmTableParse(output, outputLength, table, tableBytes);
    }
    // Freed before the status is looked at, so both outcomes release it; the table holds its own
    // copies.
    ExFreePoolWithTag(output, kEtrmTableTag);
    EtrmTableHolder* created = nullptr;
    if (NT_SUCCESS(status)) {
        created = static_cast<EtrmTableHolder*>(
            ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(EtrmTableHolder), kEtrmTableTag));
        if (created == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    // Collects each failure after the evaluation. The table is null if sizing or its allocation
    // failed, and otherwise has to be released here because no holder owns it yet.
    if (!NT_SUCCESS(status)) {
        if (table != nullptr) {
            ExFreePoolWithTag(table, kEtrmTableTag);
        }
        return status;
    }
    created->table = table;
    *holder = created;
    return STATUS_SUCCESS;
}

void EtrmTableDestroy(EtrmTableHolder* holder) {
    if (holder == nullptr) {
        return;
    }
    if (holder->table != nullptr) {
        ExFreePoolWithTag(holder->table, kEtrmTableTag);
    }
    ExFreePoolWithTag(holder, kEtrmTableTag);
}
