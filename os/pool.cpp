/*
 * Forwards the kernel pool calls to the current Machine's pool object, and compares memory by
 * counting the equal bytes before the first difference.
 */
#include "os/pool.h"

#include <cstring>

#include "os/machine.h"
#include "os/pool_tracker.h"

PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag) {
    return os::Machine::current().pool().allocate(poolType, numberOfBytes, tag);
}

void ExFreePoolWithTag(PVOID block, ULONG tag) { os::Machine::current().pool().free(block, tag, true); }

// With no tag to compare, 0 is passed and the tag check is switched off.
void ExFreePool(PVOID block) { os::Machine::current().pool().free(block, 0, false); }

SIZE_T RtlCompareMemory(const void* source1, const void* source2, SIZE_T length) {
    auto* a = static_cast<const unsigned char*>(source1);
    auto* b = static_cast<const unsigned char*>(source2);
    SIZE_T same = 0;
    while (same < length && a[same] == b[same]) {
        ++same;
    }
    return same;
}
