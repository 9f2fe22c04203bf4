// Binding the thermal relationship table's sources and targets to participants; no allocation
// (the fuzzer drives it).
#include "policies/tables/trt_table.h"
#include "policies/tables/table_links.h"

const TrtTable* TrtObjectGetTable(const TrtObject* object) { return object != nullptr ? object->table : nullptr; }

// The true passed to TableBind picks the source side. A missing table gives the same status as a
// table without a matching entry, so the caller cannot tell the two apart.
NTSTATUS TrtObjectBindSource(TrtObject* object, uint32_t participant, uint32_t etrmIndex) {
    if (object == nullptr || object->table == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    return TableBind(TrtTableEntries(object->table), object->table->count, true, participant, etrmIndex);
}

// Binds the target side (false). The target participant is the first sort key of TrtTableSort and
// this method does not call TrtObjectSort, so the caller has to sort afterwards.
NTSTATUS TrtObjectBindTarget(TrtObject* object, uint32_t participant, uint32_t etrmIndex) {
    if (object == nullptr || object->table == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    return TableBind(TrtTableEntries(object->table), object->table->count, false, participant, etrmIndex);
}

// Works by participant alone, so no ETRM index is needed here.
NTSTATUS TrtObjectUnbindSource(TrtObject* object, uint32_t participant) {
    if (object == nullptr || object->table == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    return TableUnbind(TrtTableEntries(object->table), object->table->count, true, participant);
}

// Changes the sort key just as binding a target does.
NTSTATUS TrtObjectUnbindTarget(TrtObject* object, uint32_t participant) {
    if (object == nullptr || object->table == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    return TableUnbind(TrtTableEntries(object->table), object->table->count, false, participant);
}
