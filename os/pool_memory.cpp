#include "os/pool_memory.h"

#include <atomic>
#include <cstddef>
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

// A block while it is kept: its first word stays the pool's guard. Kept blocks are held by
// pointer, in arrays, never chained through their own memory: a block freed on another thread
// comes back with its lines in that thread's cache, and following a chain through such blocks
// would wait for each line in turn.
//
// Blocks go back to their home in batches: the freeing thread collects them per home and hands a
// full batch over at once, written into the first block of the batch (the carrier), which it has
// in its own cache already. Each pointer carries its block's class in its low bits (blocks are
// 16-byte aligned), so that the allocating side never reads a block before it hands it out.
// The carrier's pointers follow it: each is tagged (the block's address, its class less 1 in the
// low 4 bits).
struct Carrier {
    uint64_t guard;
    Carrier* next;
    uint64_t count;
};
constexpr size_t kCarrierHeader = sizeof(Carrier);
uintptr_t* CarriedBlocks(Carrier* carrier) {
    return reinterpret_cast<uintptr_t*>(reinterpret_cast<char*>(carrier) + kCarrierHeader);
}
constexpr uint32_t kBatchBlocks = 16;

uintptr_t Tagged(void* block, uint32_t sizeClass) { return reinterpret_cast<uintptr_t>(block) | (sizeClass - 1); }
void* Untagged(uintptr_t tagged) { return reinterpret_cast<void*>(tagged & ~uintptr_t{15}); }
uint32_t ClassOfTagged(uintptr_t tagged) { return static_cast<uint32_t>(tagged & 15) + 1; }

// 0 for a block too large to keep.
uint32_t ClassOf(size_t bytes) {
    const size_t sizeClass = (bytes + kGrain - 1) / kGrain;
    return sizeClass <= kClasses ? static_cast<uint32_t>(sizeClass == 0 ? 1 : sizeClass) : 0;
}

// Batches freed on other threads, waiting for a thread of their home to take them back. Pushed
// one at a time, taken all at once: no batch is ever taken alone, so a list cannot be fooled by
// a batch that left and came back.
struct alignas(64) ReturnList {
    std::atomic<Carrier*> head{nullptr};
};
ReturnList gReturned[kHomes];

std::atomic<uint32_t> gNextHome{0};
thread_local const uint32_t tlsHome = gNextHome.fetch_add(1, std::memory_order_relaxed) % kHomes;

// This thread's kept blocks by class, and the blocks it freed for each other home, not yet handed
// over. Trivially destructible, so that it can still be looked at while the thread's other
// objects are destroyed (a quarantine freeing what it holds).
struct Outgoing {
    uintptr_t blocks[kBatchBlocks];
    uint32_t count;
};
struct ThreadBlocks {
    void* kept[kClasses + 1][kKeptPerClass];
    uint32_t counts[kClasses + 1];
    Outgoing outgoing[kHomes];
    bool closing;
};
thread_local ThreadBlocks tlsBlocks{};

// The lines of a block that is about to be handed out, fetched for writing ahead of time: the
// allocation that takes it fills it at once.
void PrefetchForWrite(void* block, uint32_t sizeClass) {
    auto* bytes = static_cast<char*>(block);
    const uint32_t lines = sizeClass < 4 ? sizeClass + 1 : 4;
    for (uint32_t line = 0; line < lines; ++line) {
        __builtin_prefetch(bytes + line * kGrain, 1, 3);
    }
}

// Hands the thread's batch for home over to it.
void HandOver(uint32_t home) {
    Outgoing& outgoing = tlsBlocks.outgoing[home];
    if (outgoing.count == 0) {
        return;
    }
    auto* carrier = static_cast<Carrier*>(Untagged(outgoing.blocks[0]));
    carrier->count = outgoing.count;
    uintptr_t* carried = CarriedBlocks(carrier);
    for (uint32_t i = 0; i < outgoing.count; ++i) {
        carried[i] = outgoing.blocks[i];
    }
    outgoing.count = 0;
    std::atomic<Carrier*>& head = gReturned[home].head;
    Carrier* first = head.load(std::memory_order_relaxed);
    do {
        carrier->next = first;
    } while (!head.compare_exchange_weak(first, carrier, std::memory_order_release, std::memory_order_relaxed));
}

// How many pointers a batch carried by a block of this class holds.
uint32_t BatchCapacity(uint32_t carrierClass) {
    const size_t room = (carrierClass * kGrain - kCarrierHeader) / sizeof(uintptr_t);
    return room < kBatchBlocks ? static_cast<uint32_t>(room) : kBatchBlocks;
}

// Hands the batches over and gives the kept blocks back to the C library as the thread ends;
// anything freed later goes there at once.
struct ThreadBlocksCloser {
    ~ThreadBlocksCloser() {
        tlsBlocks.closing = true;
        for (uint32_t home = 0; home < kHomes; ++home) {
            HandOver(home);
        }
        for (uint32_t sizeClass = 1; sizeClass <= kClasses; ++sizeClass) {
            for (uint32_t i = 0; i < tlsBlocks.counts[sizeClass]; ++i) {
                std::free(tlsBlocks.kept[sizeClass][i]);
            }
            tlsBlocks.counts[sizeClass] = 0;
        }
    }
};
thread_local ThreadBlocksCloser tlsCloser;

void Keep(void* block, uint32_t sizeClass) {
    ThreadBlocks& blocks = tlsBlocks;
    if (blocks.closing || blocks.counts[sizeClass] >= kKeptPerClass) {
        std::free(block);
        return;
    }
    static_cast<void>(&tlsCloser);  // the thread's blocks are freed when it ends
    blocks.kept[sizeClass][blocks.counts[sizeClass]++] = block;
}

void* TakeKept(uint32_t sizeClass) {
    ThreadBlocks& blocks = tlsBlocks;
    if (blocks.counts[sizeClass] == 0) {
        Carrier* carrier = gReturned[tlsHome].head.exchange(nullptr, std::memory_order_acquire);
        while (carrier != nullptr) {
            Carrier* next = carrier->next;
            const uint64_t count = carrier->count;
            // The carrier is among its own blocks (the first), so it is read before it is kept.
            uintptr_t tagged[kBatchBlocks];
            const uintptr_t* carried = CarriedBlocks(carrier);
            for (uint64_t i = 0; i < count && i < kBatchBlocks; ++i) {
                tagged[i] = carried[i];
            }
            for (uint64_t i = 0; i < count && i < kBatchBlocks; ++i) {
                Keep(Untagged(tagged[i]), ClassOfTagged(tagged[i]));
            }
            carrier = next;
        }
    }
    uint32_t& count = blocks.counts[sizeClass];
    if (count == 0) {
        return nullptr;
    }
    void* block = blocks.kept[sizeClass][--count];
    if (count != 0) {
        PrefetchForWrite(blocks.kept[sizeClass][count - 1], sizeClass);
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
    if (void* block = TakeKept(sizeClass)) {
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
    if (home == tlsHome) {
        Keep(memory, sizeClass);
        return;
    }
    ThreadBlocks& blocks = tlsBlocks;
    if (blocks.closing) {
        // The thread's batches were handed over already: this block goes alone.
        blocks.outgoing[home].blocks[0] = Tagged(memory, sizeClass);
        blocks.outgoing[home].count = 1;
        HandOver(home);
        return;
    }
    static_cast<void>(&tlsCloser);  // the thread's batches are handed over when it ends
    Outgoing& outgoing = blocks.outgoing[home];
    outgoing.blocks[outgoing.count++] = Tagged(memory, sizeClass);
    if (outgoing.count == BatchCapacity(ClassOfTagged(outgoing.blocks[0]))) {
        HandOver(home);
    }
}

}  // namespace os
