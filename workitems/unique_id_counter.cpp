#include "workitems/unique_id_counter.h"

#include <atomic>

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
    *counter = created;
    return STATUS_SUCCESS;
}

void UniqueIdCounterDestroy(UniqueIdCounter* counter) {
    if (counter != nullptr) {
        ExFreePoolWithTag(counter, kUniqueIdCounterTag);
    }
}

uint32_t UniqueIdCounterNext(UniqueIdCounter* counter) {
    // One compare-and-exchange instead of a mutex around the increment: every item draws an ID,
    // and a mutex costs its taker a few hundred instructions.
    std::atomic_ref<uint32_t> last(counter->counter);
    uint32_t previous = last.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        next = previous + 1 == 0xFFFFFFFFu ? 0 : previous + 1;
    } while (!last.compare_exchange_weak(previous, next, std::memory_order_relaxed));
    return next;
}
