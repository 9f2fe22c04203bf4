// The pool verifier behind ExAllocatePoolWithTag: every live block with its tag and size, counts
// per tag, the leak report, and injected allocation failures.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>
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
    explicit PoolTracker(Machine& machine) : machine_(machine) {}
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

private:
    struct Block {
        ULONG tag;
        size_t size;
    };
    Machine& machine_;
    mutable std::mutex mutex_;
    std::unordered_map<void*, Block> blocks_;
    uint64_t attempts_ = 0;
    uint64_t failAt_ = 0;  // the attempt number to fail, 0 for none
    uint64_t injected_ = 0;
    std::set<ULONG> failTags_;
};

}  // namespace os
