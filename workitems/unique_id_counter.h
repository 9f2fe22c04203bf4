// The device's unique ID counter: every work item draws its ID from it, so that a producer can
// later name a pending item to withdraw it.
#pragma once

#include <cstdint>

#include "os/kernel.h"

// Non-paged pool, tag "UNIQ".
struct UniqueIdCounter {
    uint32_t counter;  // the last ID issued; starts at 0. Changed only by a compare-and-exchange.
};

NTSTATUS UniqueIdCounterCreate(UniqueIdCounter** counter);
void UniqueIdCounterDestroy(UniqueIdCounter* counter);

// The next ID: 1, 2, ..., 0xFFFFFFFE, 0, 1, ...; 0xFFFFFFFF is never issued.
uint32_t UniqueIdCounterNext(UniqueIdCounter* counter);
