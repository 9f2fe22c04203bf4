// Binding the active relationship table's sources and targets to participants; no allocation
// (the fuzzer drives it).
#include "policies/tables/art_table.h"
#include "policies/tables/table_links.h"

// Points the source or target end of the table's entries at a participant index, or clears it
// again, by handing the object's entry array to the shared TableBind and TableUnbind with a flag
// that picks the end. Binding searches by ETRM entry index, unbinding by the participant index
// stored earlier. A null object or one without a table gives STATUS_UNSUCCESSFUL, the same status
// as when no entry matched.
const ArtTable* ArtObjectGetTable(const ArtObject* object) { return object != nullptr ? object->table : nullptr; }

NTSTATUS ArtObjectBindSource(ArtObject* object, uint32_t participant, uint32_t etrmIndex) {
    if (object == nullptr || object->table == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    return TableBind(ArtTableEntries(object->table), object->table->count, true, participant, etrmIndex);
}

NTSTATUS ArtObjectBindTarget(ArtObject* object, uint32_t participant, uint32_t etrmIndex) {
    if (object == nullptr || object->table == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    return TableBind(ArtTableEntries(object->table), object->table->count, false, participant, etrmIndex);
}

NTSTATUS ArtObjectUnbindSource(ArtObject* object, uint32_t participant) {
    if (object == nullptr || object->table == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    return TableUnbind(ArtTableEntries(object->table), object->table->count, true, participant);
}

NTSTATUS ArtObjectUnbindTarget(ArtObject* object, uint32_t participant) {
    if (object == nullptr || object->table == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    return TableUnbind(ArtTableEntries(object->table), object->table->count, false, participant);
}
