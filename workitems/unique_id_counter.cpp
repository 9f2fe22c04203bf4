/*
 * Hands out 32-bit IDs from one pool block that holds both the last value and the mutex that
 * serialises callers. The block has to outlive every call to UniqueIdCounterNext, because
 * destroying it takes no lock.
 */
#include "workitems/unique_id_counter.h"

#include "os/pool.h"

namespace {
constexpr ULONG kUniqueIdCounterTag = PoolTag("UNIQ");
}  // namespace

NTSTATUS UniqueIdCounterCreate(UniqueIdCounter** counter) {
    if (counter == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *counter = nullptr;
    auto* created = static_cast<UniqueIdCounter*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(UniqueIdCounter), kUniqueIdCounterTag));
    if (created == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(created, sizeof(UniqueIdCounter));
    KeInitializeMutex(&created->mutex, 0);
    *counter = created;
    return STATUS_SUCCESS;
}

void UniqueIdCounterDestroy(UniqueIdCounter* counter) {
    if (counter != nullptr) {
        ExFreePoolWithTag(counter, kUniqueIdCounterTag);
    }
}

uint32_t UniqueIdCounterNext(UniqueIdCounter* counter) {
    KeWaitForSingleObject(&counter->mutex, Executive, KernelMode, FALSE, nullptr);
    counter->counter += 1;
    // From 0xFFFFFFFE the increment gives 0xFFFFFFFF, which becomes 0 while the mutex is still
    // held.
    if (counter->counter == 0xFFFFFFFFu) {
        counter->counter = 0;
    }
    uint32_t id = counter->counter;
    KeReleaseMutex(&counter->mutex, FALSE);
    return id;
}
