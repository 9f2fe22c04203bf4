#include "os/pool_tracker.h"

#include <cstdlib>
#include <cstring>
#include <map>

#include "os/dispatcher.h"
#include "os/machine.h"
#include "os/pool.h"

namespace os {
namespace {
constexpr unsigned char kFreshPattern = 0xA5;  // new blocks: use before zeroing shows
constexpr unsigned char kFreedPattern = 0xDD;
constexpr uint64_t kLiveGuard = 0x4C4F4F50204B4C42ull;
constexpr uint64_t kFreedGuard = 0x44454552462D4B42ull;

uint64_t liveGuard(const PoolTracker::Header* header) { return kLiveGuard ^ reinterpret_cast<uintptr_t>(header); }

// Blocks freed on this thread, oldest first, kept (filled with the freed pattern, their guard
// saying so) before their memory goes back to the allocator.
class Quarantine {
public:
    ~Quarantine() {
        for (size_t i = 0; i < count_; ++i) {
            std::free(blocks_[(first_ + i) % kBlocks].header);
        }
    }
    void add(PoolTracker::Header* header, size_t size) {
        while (count_ == kBlocks || (count_ != 0 && bytes_ + size > kBytes)) {
            Entry& oldest = blocks_[first_];
            bytes_ -= oldest.size;
            std::free(oldest.header);
            first_ = (first_ + 1) % kBlocks;
            --count_;
        }
        blocks_[(first_ + count_) % kBlocks] = Entry{header, size};
        ++count_;
        bytes_ += size;
    }

private:
    static constexpr size_t kBlocks = 1024;
    static constexpr size_t kBytes = 4u << 20;
    struct Entry {
        PoolTracker::Header* header;
        size_t size;
    };
    Entry blocks_[kBlocks];
    size_t first_ = 0;
    size_t count_ = 0;
    size_t bytes_ = 0;
};
thread_local Quarantine tlsQuarantine;

// The part of the live list this thread's allocations go to.
std::atomic<uint32_t> gNextShard{0};
thread_local uint32_t tlsShard = gNextShard.fetch_add(1, std::memory_order_relaxed);

}  // namespace

// Slot of the per-tag table: key is the tag with bit 32 set, 0 while the slot is free.
struct PoolTracker::TagCount {
    std::atomic<uint64_t> key{0};
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> bytes{0};
};

struct alignas(64) PoolTracker::Shard {
    std::mutex mutex;
    Header head{};  // sentinel of a circular list
};

std::string tagText(ULONG tag) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    return text;
}

PoolTracker::PoolTracker(Machine& machine)
    : machine_(machine), tags_(new TagCount[kTagSlots]), shards_(new Shard[kShards]) {
    for (size_t i = 0; i < kShards; ++i) {
        shards_[i].head.previous = &shards_[i].head;
        shards_[i].head.next = &shards_[i].head;
    }
}

PoolTracker::~PoolTracker() {
    // What the driver leaked is reported by the Machine; the memory goes back here.
    for (size_t i = 0; i < kShards; ++i) {
        Header* head = &shards_[i].head;
        for (Header* header = head->next; header != head;) {
            Header* next = header->next;
            header->guard = kFreedGuard;
            std::free(header);
            header = next;
        }
    }
}

PoolTracker::TagCount* PoolTracker::countFor(ULONG tag) const {
    const uint64_t key = tag | (1ull << 32);
    size_t slot = (tag * 0x9E3779B1u) % kTagSlots;
    for (size_t probe = 0; probe < kTagSlots; ++probe, slot = (slot + 1) % kTagSlots) {
        TagCount& entry = tags_[slot];
        uint64_t seen = entry.key.load(std::memory_order_acquire);
        if (seen == key) {
            return &entry;
        }
        if (seen == 0 && entry.key.compare_exchange_strong(seen, key)) {
            return &entry;
        }
        if (seen == key) {
            return &entry;  // another thread claimed it for the same tag
        }
    }
    machine_.fault("the pool verifier cannot count more than 1024 distinct tags");
}

bool PoolTracker::failsNow(ULONG tag) {
    const uint64_t attempt = attempts_.fetch_add(1) + 1;
    uint64_t at = failAt_.load();
    bool fail = at != 0 && attempt == at && failAt_.compare_exchange_strong(at, 0);
    if (!fail && hasFailTags_.load(std::memory_order_acquire)) {
        std::lock_guard lock(failMutex_);
        fail = failTags_.count(tag) != 0;
    }
    if (fail) {
        injected_.fetch_add(1);
    }
    return fail;
}

void* PoolTracker::allocate(ULONG poolType, size_t size, ULONG tag) {
    if (poolType == PagedPool && KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        machine_.fault("ExAllocatePoolWithTag: paged pool allocated at DISPATCH_LEVEL");
    }
    if (failsNow(tag)) {
        return nullptr;
    }
    if (size == 0) {
        size = 1;  // a zero-byte block is still a distinct allocation
    }
    if (size > SIZE_MAX - sizeof(Header)) {
        return nullptr;
    }
    auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + size));
    if (header == nullptr) {
        return nullptr;
    }
    header->guard = liveGuard(header);
    header->size = size;
    header->tag = tag;
    header->shard = tlsShard % kShards;
    header->reserved = 0;
    void* block = header + 1;
    std::memset(block, kFreshPattern, size);
    Shard& shard = shards_[header->shard];
    {
        std::lock_guard lock(shard.mutex);
        header->next = shard.head.next;
        header->previous = &shard.head;
        shard.head.next->previous = header;
        shard.head.next = header;
    }
    TagCount* count = countFor(tag);
    count->count.fetch_add(1, std::memory_order_relaxed);
    count->bytes.fetch_add(size, std::memory_order_relaxed);
    return block;
}

void PoolTracker::free(void* block, ULONG tag, bool checkTag) {
    if (block == nullptr) {
        machine_.fault("ExFreePool: a null pointer was freed to the pool");
    }
    Header* header = static_cast<Header*>(block) - 1;
    std::atomic_ref<uint64_t> guard(header->guard);
    if (guard.load() != liveGuard(header)) {
        machine_.fault("ExFreePool: a block that is not allocated was freed to the pool (a double free?)");
    }
    const size_t size = header->size;
    if (checkTag && header->tag != tag) {
        machine_.reportFault("ExFreePoolWithTag: a block of tag \"" + tagText(header->tag) + "\" was freed with tag \"" +
                             tagText(tag) + "\"");
    }
    Dispatcher& dispatcher = machine_.dispatcher();
    if (dispatcher.mayHoldObjects(block, size)) {
        std::string active = dispatcher.releaseRange(block, size);
        if (!active.empty()) {
            machine_.fault("ExFreePool: a pool block holding " + active + " was freed");
        }
    }
    if (guard.exchange(kFreedGuard) != liveGuard(header)) {
        machine_.fault("ExFreePool: a block that is not allocated was freed to the pool (a double free?)");
    }
    {
        Shard& shard = shards_[header->shard];
        std::lock_guard lock(shard.mutex);
        header->previous->next = header->next;
        header->next->previous = header->previous;
    }
    TagCount* count = countFor(header->tag);
    count->count.fetch_sub(1, std::memory_order_relaxed);
    count->bytes.fetch_sub(size, std::memory_order_relaxed);
    std::memset(block, kFreedPattern, size);
    tlsQuarantine.add(header, size);
}

void PoolTracker::failNthAllocation(uint64_t n) { failAt_.store(n == 0 ? 0 : attempts_.load() + n); }

void PoolTracker::failTag(ULONG tag) {
    std::lock_guard lock(failMutex_);
    failTags_.insert(tag);
    hasFailTags_.store(true);
}

void PoolTracker::clearFailures() {
    std::lock_guard lock(failMutex_);
    failAt_.store(0);
    failTags_.clear();
    hasFailTags_.store(false);
}

uint64_t PoolTracker::allocationCount() const { return attempts_.load(); }

uint64_t PoolTracker::injectedFailures() const { return injected_.load(); }

size_t PoolTracker::liveCount(ULONG tag) const {
    const uint64_t key = tag | (1ull << 32);
    for (size_t slot = 0; slot < kTagSlots; ++slot) {
        if (tags_[slot].key.load() == key) {
            return tags_[slot].count.load();
        }
    }
    return 0;
}

size_t PoolTracker::liveCount() const {
    size_t count = 0;
    for (size_t slot = 0; slot < kTagSlots; ++slot) {
        count += tags_[slot].count.load();
    }
    return count;
}

size_t PoolTracker::liveBytes(ULONG tag) const {
    const uint64_t key = tag | (1ull << 32);
    for (size_t slot = 0; slot < kTagSlots; ++slot) {
        if (tags_[slot].key.load() == key) {
            return tags_[slot].bytes.load();
        }
    }
    return 0;
}

std::vector<PoolLeak> PoolTracker::live() const {
    std::map<std::string, PoolLeak> byTag;
    for (size_t slot = 0; slot < kTagSlots; ++slot) {
        const uint64_t key = tags_[slot].key.load();
        const uint64_t count = tags_[slot].count.load();
        if (key == 0 || count == 0) {
            continue;
        }
        const auto tag = static_cast<ULONG>(key & 0xFFFFFFFFu);
        PoolLeak& leak = byTag[tagText(tag)];
        leak.tag = tagText(tag);
        leak.count += count;
        leak.bytes += tags_[slot].bytes.load();
    }
    std::vector<PoolLeak> result;
    for (auto& [text, leak] : byTag) {
        result.push_back(leak);
    }
    return result;
}

}  // namespace os
