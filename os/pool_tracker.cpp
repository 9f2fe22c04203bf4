#include "os/pool_tracker.h"

#include <cstdlib>
#include <cstring>

#include "os/dispatcher.h"
#include "os/machine.h"
#include "os/pool.h"

namespace os {
namespace {
constexpr unsigned char kFreshPattern = 0xA5;  // new blocks: use before zeroing shows
constexpr unsigned char kFreedPattern = 0xDD;
}  // namespace

std::string tagText(ULONG tag) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    return text;
}

PoolTracker::~PoolTracker() {
    // What the driver leaked is reported by the Machine; the memory goes back here.
    for (auto& [block, info] : blocks_) {
        std::free(block);
    }
}

void* PoolTracker::allocate(ULONG poolType, size_t size, ULONG tag) {
    if (poolType == PagedPool && KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        machine_.fault("paged pool allocated at DISPATCH_LEVEL");
    }
    {
        std::lock_guard lock(mutex_);
        ++attempts_;
        bool fail = (failAt_ != 0 && attempts_ == failAt_) || failTags_.count(tag) != 0;
        if (failAt_ != 0 && attempts_ == failAt_) {
            failAt_ = 0;
        }
        if (fail) {
            ++injected_;
            return nullptr;
        }
    }
    if (size == 0) {
        size = 1;  // a zero-byte block is still a distinct allocation
    }
    void* block = std::malloc(size);
    if (block == nullptr) {
        return nullptr;
    }
    std::memset(block, kFreshPattern, size);
    std::lock_guard lock(mutex_);
    blocks_[block] = Block{tag, size};
    return block;
}

void PoolTracker::free(void* block, ULONG tag, bool checkTag) {
    if (block == nullptr) {
        machine_.fault("a null pointer was freed to the pool");
    }
    Block info{};
    bool known = false;
    {
        std::lock_guard lock(mutex_);
        auto found = blocks_.find(block);
        if (found != blocks_.end()) {
            info = found->second;
            known = true;
        }
    }
    if (!known) {
        machine_.fault("a block that is not allocated was freed to the pool (a double free?)");
    }
    if (checkTag && info.tag != tag) {
        machine_.reportFault("a block of tag \"" + tagText(info.tag) + "\" was freed with tag \"" + tagText(tag) + "\"");
    }
    std::string active = machine_.dispatcher().releaseRange(block, info.size);
    if (active.empty()) {
        active = machine_.powerRangeInUse(block, info.size);
    }
    if (!active.empty()) {
        machine_.fault("a pool block holding " + active + " was freed");
    }
    {
        std::lock_guard lock(mutex_);
        blocks_.erase(block);
    }
    std::memset(block, kFreedPattern, info.size);
    std::free(block);
}

void PoolTracker::failNthAllocation(uint64_t n) {
    std::lock_guard lock(mutex_);
    failAt_ = n == 0 ? 0 : attempts_ + n;
}

void PoolTracker::failTag(ULONG tag) {
    std::lock_guard lock(mutex_);
    failTags_.insert(tag);
}

void PoolTracker::clearFailures() {
    std::lock_guard lock(mutex_);
    failAt_ = 0;
    failTags_.clear();
}

uint64_t PoolTracker::allocationCount() const {
    std::lock_guard lock(mutex_);
    return attempts_;
}

uint64_t PoolTracker::injectedFailures() const {
    std::lock_guard lock(mutex_);
    return injected_;
}

size_t PoolTracker::liveCount(ULONG tag) const {
    std::lock_guard lock(mutex_);
    size_t count = 0;
    for (const auto& [block, info] : blocks_) {
        count += info.tag == tag ? 1 : 0;
    }
    return count;
}

size_t PoolTracker::liveCount() const {
    std::lock_guard lock(mutex_);
    return blocks_.size();
}

size_t PoolTracker::liveBytes(ULONG tag) const {
    std::lock_guard lock(mutex_);
    size_t bytes = 0;
    for (const auto& [block, info] : blocks_) {
        bytes += info.tag == tag ? info.size : 0;
    }
    return bytes;
}

std::vector<PoolLeak> PoolTracker::live() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, PoolLeak> byTag;
    for (const auto& [block, info] : blocks_) {
        PoolLeak& leak = byTag[tagText(info.tag)];
        leak.tag = tagText(info.tag);
        leak.count++;
        leak.bytes += info.size;
    }
    std::vector<PoolLeak> result;
    for (auto& [tag, leak] : byTag) {
        result.push_back(leak);
    }
    return result;
}

}  // namespace os
