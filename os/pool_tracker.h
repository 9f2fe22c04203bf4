// The pool verifier behind ExAllocatePoolWithTag: every live block with its tag and size, counts
// per tag, the leak report, and injected allocation failures.
//
// Each block carries a header in front of it (a guard word, its tag and size, its place in the
// list of live blocks), so that a free finds what it needs without a global lookup, and guard
// bytes right after its last byte (kPoolGuardBytes of kPoolGuardPattern), so that a write past
// its end is seen when the block is freed, or at the leak check while it is still live. The
// address-sanitizer build has no guard bytes: its allocator's red zone follows the block, and the
// sanitizer reports the write itself. The list of
// live blocks and the counts per tag are split in shards by thread, each list under its own small
// lock, so that threads do not meet on one lock or one counter. Freed blocks wait in a quarantine
// of the freeing thread (unaddressable in the address-sanitizer build) before their memory goes
// back (pool_memory.h), so that a block freed twice still shows its freed guard.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "os/ntdef.h"

namespace os {

class Machine;
struct PoolLeak;

// The bytes that follow every pool block: distinct from the fresh and freed patterns, from zero
// and from each other, so that a fill or a copy that runs over the end changes them, and the last
// one changed tells how far it went.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kPoolGuardBytes = 0;
#else
inline constexpr size_t kPoolGuardBytes = 16;
#endif
inline constexpr unsigned char kPoolGuardPattern[16] = {0x9B, 0x3E, 0x71, 0xC8, 0x5D, 0xE2, 0x17, 0xA9,
                                                       0x64, 0xFB, 0x0C, 0x86, 0x4F, 0xB1, 0x2A, 0xD3};

std::string tagText(ULONG tag);

class PoolTracker {
public:
    explicit PoolTracker(Machine& machine);
    ~PoolTracker();
    PoolTracker(const PoolTracker&) = delete;
    PoolTracker& operator=(const PoolTracker&) = delete;

    void* allocate(ULONG poolType, size_t size, ULONG tag);
    // checkTag: the block must have been allocated with this tag.
    void free(void* block, ULONG tag, bool checkTag);

    // Fails the n-th allocation counted from now (1: the next one), once.
    void failNthAllocation(uint64_t n);
    // Fails every allocation with this tag until cleared.
    void failTag(ULONG tag);
    void clearFailures();
    // Allocation attempts (failed ones included) since the Machine started.
    uint64_t allocationCount() const;
    // Allocations that were failed on purpose.
    uint64_t injectedFailures() const;

    size_t liveCount(ULONG tag) const;
    size_t liveCount() const;
    size_t liveBytes(ULONG tag) const;
    std::vector<PoolLeak> live() const;
    // The guard bytes of every live block: each block written past its end is a fault (reported,
    // as at its free). Returns how many were.
    size_t checkLiveGuards() const;

    // What sits in front of every block the pool hands out.
    struct Header {
        uint64_t guard;  // liveGuard(this) while allocated
        Header* previous;
        Header* next;
        size_t size;
        ULONG tag;
        uint32_t shard;  // the shard whose list holds it
        uint32_t slot;   // the tag's slot in the tables of counts
        uint32_t home;   // where its memory goes back to (pool_memory.h)
    };
    static_assert(sizeof(Header) == 48, "a block's header is 48 bytes");
    static_assert(sizeof(Header) % 16 == 0, "blocks keep the allocator's 16-byte alignment");

private:
    struct Shard;
    struct TagCount {
        std::atomic<int64_t> count{0};
        std::atomic<int64_t> bytes{0};
    };
    // The slot of the tag in every shard's table of counts.
    size_t slotFor(ULONG tag) const;
    // Sums over the shards, or -1 when the tag never had a block.
    int64_t sum(ULONG tag, bool bytes) const;
    bool failsNow(ULONG tag);
    // Whether the guard bytes after the block hold their pattern (a comparison of 16 bytes that the
    // compiler makes inline).
    static bool guardIntact(const Header* header) {
        return kPoolGuardBytes == 0 || __builtin_memcmp(reinterpret_cast<const unsigned char*>(header + 1) + header->size,
                                                        kPoolGuardPattern, kPoolGuardBytes) == 0;
    }
    // Empty when the guard bytes after the block are intact, else the fault that says how far past
    // its end the block was written (operation names who looked).
    static std::string overrun(const Header* header, const char* operation);

    Machine& machine_;
    // Tells this tracker's entries in a thread's cache of tag slots from another's (a tracker made
    // later at the same address included): never 0, never used twice in the process.
    const uint64_t id_;
    // The tag's slot, from the calling thread's cache of the slots it looked up last.
    uint32_t cachedSlotFor(ULONG tag) const;
    static constexpr size_t kTagSlots = 256;
    // Slot keys: the tag with bit 32 set, 0 while the slot is free.
    std::unique_ptr<std::atomic<uint64_t>[]> tagKeys_;
    static constexpr size_t kShards = 16;
    // Freed blocks a shard collects before they leave their lists at once.
    static constexpr size_t kPendingBlocks = 32;
    // Takes freed blocks out of their lists and puts them in the calling thread's quarantine.
    void unlinkFreed(Header* const* headers, size_t count);
    std::unique_ptr<Shard[]> shards_;
    // Written by every allocation: kept off the line of the read-mostly members above, which
    // every free reads.
    alignas(64) std::atomic<uint64_t> attempts_{0};
    std::atomic<uint64_t> failAt_{0};  // the attempt number to fail, 0 for none
    std::atomic<uint64_t> injected_{0};
    std::atomic<bool> hasFailTags_{false};
    mutable std::mutex failMutex_;
    std::set<ULONG> failTags_;
};

}  // namespace os
