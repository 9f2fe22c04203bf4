// The pool verifier behind ExAllocatePoolWithTag: every live block with its tag and size, counts
// per tag, the leak report, and injected allocation failures.
//
// Each block carries a header in front of it (a guard word, its tag and size, its place in the
// list of live blocks), so that a free finds what it needs without a global lookup; counts per tag
// are atomic; the list of live blocks is split by allocating thread, each part under its own lock.
// Freed blocks wait in a quarantine of the freeing thread before their memory goes back, so that a
// block freed twice still shows its freed guard.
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

    // What sits in front of every block the pool hands out.
    struct Header {
        uint64_t guard;  // liveGuard(this) while allocated
        Header* previous;
        Header* next;
        size_t size;
        ULONG tag;
        uint32_t shard;
        uint64_t reserved;
    };
    static_assert(sizeof(Header) % 16 == 0, "blocks keep the allocator's 16-byte alignment");

private:
    struct TagCount;
    struct Shard;
    TagCount* countFor(ULONG tag) const;
    bool failsNow(ULONG tag);

    Machine& machine_;
    static constexpr size_t kTagSlots = 1024;
    std::unique_ptr<TagCount[]> tags_;
    static constexpr size_t kShards = 16;
    std::unique_ptr<Shard[]> shards_;
    std::atomic<uint64_t> attempts_{0};
    std::atomic<uint64_t> failAt_{0};  // the attempt number to fail, 0 for none
    std::atomic<uint64_t> injected_{0};
    std::atomic<bool> hasFailTags_{false};
    mutable std::mutex failMutex_;
    std::set<ULONG> failTags_;
};

}  // namespace os
