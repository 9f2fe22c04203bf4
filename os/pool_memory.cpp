#include "os/pool_memory.h"

#include <atomic>
#include <cstdlib>

namespace os {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRecycles = false;
#else
constexpr bool kRecycles = true;
#endif

// Blocks are kept in classes of 64-byte steps up to 1 KiB; a kept block holds its class's whole
// size, so any request of the class fits it.
constexpr size_t kGrain = 64;
constexpr uint32_t kClasses = 16;
constexpr uint32_t kKeptPerClass = 512;  // per thread; the rest goes back to the C library
constexpr uint32_t kHomes = 64;

// A block while it is kept: its first word stays the pool's guard.
struct KeptBlock {
    uint64_t guard;
    KeptBlock* next;
    uint32_t sizeClass;
};

// 0 for a block too large to keep.
uint32_t ClassOf(size_t bytes) {
    const size_t sizeClass = (bytes + kGrain - 1) / kGrain;
    return sizeClass <= kClasses ? static_cast<uint32_t>(sizeClass == 0 ? 1 : sizeClass) : 0;
}

// Blocks freed on other threads, waiting for a thread of their home to take them back. Pushed
// one at a time, taken all at once: no block is ever taken alone, so a list cannot be fooled by
// a block that left and came back.
struct alignas(64) ReturnList {
    std::atomic<KeptBlock*> head{nullptr};
};
ReturnList gReturned[kHomes];

std::atomic<uint32_t> gNextHome{0};
thread_local const uint32_t tlsHome = gNextHome.fetch_add(1, std::memory_order_relaxed) % kHomes;

// This thread's kept blocks by class. Trivially destructible, so that it can still be looked at
// while the thread's other objects are destroyed (a quarantine freeing what it holds).
struct ThreadBlocks {
    KeptBlock* lists[kClasses + 1];
    uint32_t counts[kClasses + 1];
    bool closing;
};
thread_local ThreadBlocks tlsBlocks{};

// Gives the kept blocks back to the C library as the thread ends; anything freed later goes
// there at once.
struct ThreadBlocksCloser {
    ~ThreadBlocksCloser() {
        tlsBlocks.closing = true;
        for (uint32_t sizeClass = 1; sizeClass <= kClasses; ++sizeClass) {
            while (KeptBlock* block = tlsBlocks.lists[sizeClass]) {
                tlsBlocks.lists[sizeClass] = block->next;
                std::free(block);
            }
            tlsBlocks.counts[sizeClass] = 0;
        }
    }
};
thread_local ThreadBlocksCloser tlsCloser;

void Keep(KeptBlock* block) {
    ThreadBlocks& blocks = tlsBlocks;
    const uint32_t sizeClass = block->sizeClass;
    if (blocks.closing || blocks.counts[sizeClass] >= kKeptPerClass) {
        std::free(block);
        return;
    }
    static_cast<void>(&tlsCloser);  // the thread's blocks are freed when it ends
    block->next = blocks.lists[sizeClass];
    blocks.lists[sizeClass] = block;
    ++blocks.counts[sizeClass];
}

KeptBlock* TakeKept(uint32_t sizeClass) {
    ThreadBlocks& blocks = tlsBlocks;
    if (blocks.lists[sizeClass] == nullptr) {
        KeptBlock* returned = gReturned[tlsHome].head.exchange(nullptr, std::memory_order_acquire);
        while (returned != nullptr) {
            KeptBlock* next = returned->next;
            Keep(returned);
            returned = next;
        }
    }
    KeptBlock* block = blocks.lists[sizeClass];
    if (block != nullptr) {
        blocks.lists[sizeClass] = block->next;
        --blocks.counts[sizeClass];
    }
    return block;
}

}  // namespace

void* PoolMemoryTake(size_t bytes, uint32_t* home) {
    *home = tlsHome;
    const uint32_t sizeClass = kRecycles ? ClassOf(bytes) : 0;
    if (sizeClass == 0) {
        return std::malloc(bytes);
    }
    if (KeptBlock* block = TakeKept(sizeClass)) {
        return block;
    }
    return std::malloc(sizeClass * kGrain);
}

void PoolMemoryGive(void* memory, size_t bytes, uint32_t home) {
    const uint32_t sizeClass = kRecycles ? ClassOf(bytes) : 0;
    if (sizeClass == 0 || home >= kHomes) {
        std::free(memory);
        return;
    }
    auto* block = static_cast<KeptBlock*>(memory);
    block->sizeClass = sizeClass;
    if (home == tlsHome) {
        Keep(block);
        return;
    }
    std::atomic<KeptBlock*>& head = gReturned[home].head;
    KeptBlock* first = head.load(std::memory_order_relaxed);
    do {
        block->next = first;
    } while (!head.compare_exchange_weak(first, block, std::memory_order_release, std::memory_order_relaxed));
}

}  // namespace os
