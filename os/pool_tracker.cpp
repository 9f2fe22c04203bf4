#include "os/pool_tracker.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "os/kernel.h"
#include "os/machine.h"
#include "os/pool.h"
#include "os/pool_memory.h"
#include "os/spin.h"

namespace os {
namespace {
constexpr unsigned char kFreshPattern = 0xA5;  // new blocks: use before zeroing shows
constexpr unsigned char kFreedPattern = 0xDD;
constexpr uint64_t kLiveGuard = 0x4C4F4F50204B4C42ull;
constexpr uint64_t kFreedGuard = 0x44454552462D4B42ull;

// Mixing in the address ties the guard to one place: a header copied elsewhere with its block does
// not pass as live there.
uint64_t liveGuard(const PoolTracker::Header* header) { return kLiveGuard ^ reinterpret_cast<uintptr_t>(header); }

// Blocks freed on this thread, oldest first, kept (filled with the freed pattern, their guard
// saying so) before their memory goes back to the allocator.
class Quarantine {
public:
    ~Quarantine() {
        for (size_t i = 0; i < count_; ++i) {
            release(blocks_[(first_ + i) % kBlocks]);
        }
    }
    void add(PoolTracker::Header* header, size_t size) {
        // Only the bytes after the header are poisoned. The header stays readable, so a second
        // free can still look at the guard.
        ASAN_POISON_MEMORY_REGION(header + 1, size);
        // Evicts the oldest entries until the new one fits. A block larger than kBytes empties the
        // queue and is then held alone, since the byte limit is not applied to an empty queue.
        while (count_ == kBlocks || (count_ != 0 && bytes_ + size > kBytes)) {
            Entry& oldest = blocks_[first_];
            bytes_ -= oldest.size;
            release(oldest);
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
    static void release(const Entry& entry) {
        ASAN_UNPOISON_MEMORY_REGION(entry.header + 1, entry.size);
        PoolMemoryGive(entry.header, sizeof(PoolTracker::Header) + entry.size + kPoolGuardBytes, entry.header->home);
    }
    Entry blocks_[kBlocks];
    size_t first_ = 0;
    size_t count_ = 0;
    size_t bytes_ = 0;
};
thread_local Quarantine tlsQuarantine;

// The slots of the tags this thread allocated with last, by tracker: a tag keeps its slot for
// its tracker's life, so that an allocation need not probe the table of tags each time.
struct CachedSlot {
    uint64_t tracker;  // the tracker's id, 0 for an empty entry
    ULONG tag;
    uint32_t slot;
};
constexpr size_t kCachedSlots = 8;
static_assert(kCachedSlots == 8, "the index is the top 3 bits of the hash");
thread_local CachedSlot tlsCachedSlots[kCachedSlots] = {};
std::atomic<uint64_t> gNextTrackerId{1};

// The part of the live list this thread's allocations go to.
std::atomic<uint32_t> gNextShard{0};
// Taken modulo kShards where it is used, so the threads numbered 3 and 19 both work on shard 3.
thread_local uint32_t tlsShard = gNextShard.fetch_add(1, std::memory_order_relaxed);

}  // namespace

// A lock held for a few instructions: spins, and yields only when that takes long.
class SmallLock {
public:
    void lock() {
        int looks = 0;
        while (taken_.exchange(true, std::memory_order_acquire)) {
            // Waits with plain reads, which leave the cache line shared, and tries the exchange
            // again only once the lock looks free. After 1023 relaxed looks, each further one
            // yields the processor.
            while (taken_.load(std::memory_order_relaxed)) {
                if (++looks < 1024) {
                    CpuRelax();
                } else {
                    std::this_thread::yield();
                }
            }
        }
    }
    void unlock() { taken_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> taken_{false};
};

// The live blocks allocated by the threads of one shard, and what the shard's threads allocated
// and freed per tag (a shard's count may go below zero: a block can be freed on another thread).
//
// A freed block is marked freed and filled at once, but leaves its list later, with others: the
// shard's threads collect the blocks they free (pending, under their own shard's lock, which the
// allocating thread does not take) and unlink a full set at once. A block allocated on one thread
// and freed on another therefore does not take the allocating shard's lock, whose line that
// thread writes at every allocation, once per block but once per set. Until then the block stays
// in its list with its freed guard, and the leak check passes over it.
struct alignas(64) PoolTracker::Shard {
    SmallLock lock;
    Header head{};  // sentinel of a circular list
    alignas(64) SmallLock pendingLock;
    uint32_t pendingCount = 0;
    Header* pending[kPendingBlocks] = {};
    alignas(64) TagCount counts[kTagSlots];
};

// Reads the tag from its lowest byte up, the reverse of PoolTag: 0x69772020 gives "  wi". Bytes
// outside printable ASCII become '?'.
std::string tagText(ULONG tag) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    return text;
}

PoolTracker::PoolTracker(Machine& machine)
    : machine_(machine),
      id_(gNextTrackerId.fetch_add(1, std::memory_order_relaxed)),
      tagKeys_(new std::atomic<uint64_t>[kTagSlots]),
      shards_(new Shard[kShards]) {
    for (size_t i = 0; i < kTagSlots; ++i) {
        tagKeys_[i].store(0, std::memory_order_relaxed);
    }
    for (size_t i = 0; i < kShards; ++i) {
        shards_[i].head.previous = &shards_[i].head;
        shards_[i].head.next = &shards_[i].head;
    }
}

PoolTracker::~PoolTracker() {
    // What the driver leaked is reported by the Machine; the memory goes back here, with that of
    // the freed blocks still waiting to leave their lists.
    for (size_t i = 0; i < kShards; ++i) {
        Header* head = &shards_[i].head;
        for (Header* header = head->next; header != head;) {
            Header* next = header->next;
            header->guard = kFreedGuard;
            ASAN_UNPOISON_MEMORY_REGION(header + 1, header->size);
            PoolMemoryGive(header, sizeof(Header) + header->size + kPoolGuardBytes, header->home);
            header = next;
        }
    }
}

// Finds the tag's slot by linear probing, claiming a free one on first use. Slots are not released
// while the tracker lives, so a tag keeps its slot and a header can store the number.
size_t PoolTracker::slotFor(ULONG tag) const {
    // Bit 32 keeps the key of tag 0 apart from the 0 that marks a free slot.
    const uint64_t key = tag | (1ull << 32);
    size_t slot = (tag * 0x9E3779B1u) % kTagSlots;
    for (size_t probe = 0; probe < kTagSlots; ++probe, slot = (slot + 1) % kTagSlots) {
        uint64_t seen = tagKeys_[slot].load(std::memory_order_acquire);
        if (seen == key) {
            return slot;
        }
        // When the exchange loses, it loads the winner's key into seen, which the next test
        // compares with ours.
        if (seen == 0 && tagKeys_[slot].compare_exchange_strong(seen, key)) {
            return slot;
        }
        if (seen == key) {
            return slot;  // another thread claimed it for the same tag
        }
    }
    machine_.fault("the pool verifier cannot count more than 256 distinct tags");
}

uint32_t PoolTracker::cachedSlotFor(ULONG tag) const {
    CachedSlot& cached = tlsCachedSlots[static_cast<uint32_t>(tag * 0x9E3779B1u) >> 29];
    if (cached.tracker != id_ || cached.tag != tag) {
        cached = CachedSlot{id_, tag, static_cast<uint32_t>(slotFor(tag))};
    }
    return cached.slot;
}

// Looks the tag up without claiming a slot, so asking about an unknown tag uses none up. The
// shards are read one after another, so the total is no snapshot while other threads allocate or
// free.
int64_t PoolTracker::sum(ULONG tag, bool bytes) const {
    const uint64_t key = tag | (1ull << 32);
    for (size_t slot = 0; slot < kTagSlots; ++slot) {
        if (tagKeys_[slot].load() == key) {
            int64_t total = 0;
            for (size_t shard = 0; shard < kShards; ++shard) {
                const TagCount& count = shards_[shard].counts[slot];
                total += bytes ? count.bytes.load() : count.count.load();
            }
            return total;
        }
    }
    return -1;
}

bool PoolTracker::failsNow(ULONG tag) {
    const uint64_t attempt = attempts_.fetch_add(1) + 1;
    uint64_t at = failAt_.load();
    // Swapping failAt_ back to 0 makes the failure happen once.
    bool fail = at != 0 && attempt == at && failAt_.compare_exchange_strong(at, 0);
    // The flag spares allocations the mutex while no tag is set to fail.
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
    if (size > SIZE_MAX - sizeof(Header) - kPoolGuardBytes) {
        return nullptr;
    }
    uint32_t home = 0;
    auto* header = static_cast<Header*>(PoolMemoryTake(sizeof(Header) + size + kPoolGuardBytes, &home));
    if (header == nullptr) {
        return nullptr;
    }
    header->home = home;
    header->guard = liveGuard(header);
    header->size = size;
    header->tag = tag;
    header->shard = tlsShard % kShards;
    header->slot = cachedSlotFor(tag);
    void* block = header + 1;
    std::memset(block, kFreshPattern, size);
    if constexpr (kPoolGuardBytes != 0) {
        std::memcpy(static_cast<unsigned char*>(block) + size, kPoolGuardPattern, kPoolGuardBytes);
    }
    Shard& shard = shards_[header->shard];
    {
        std::lock_guard lock(shard.lock);
        header->next = shard.head.next;
        header->previous = &shard.head;
        shard.head.next->previous = header;
        shard.head.next = header;
    }
    TagCount& count = shard.counts[header->slot];
    count.count.fetch_add(1, std::memory_order_relaxed);
    count.bytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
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
    if (!guardIntact(header)) {
        machine_.fault(overrun(header, "ExFreePool"));
    }
    if (checkTag && header->tag != tag) {
        machine_.reportFault("ExFreePoolWithTag: a block of tag \"" + tagText(header->tag) + "\" was freed with tag \"" +
                             tagText(tag) + "\"");
    }
    if (std::string active = machine_.releaseMemory(block, size); !active.empty()) {
        machine_.fault("ExFreePool: a pool block holding " + active + " was freed");
    }
    if (guard.exchange(kFreedGuard) != liveGuard(header)) {
        machine_.fault("ExFreePool: a block that is not allocated was freed to the pool (a double free?)");
    }
    const uint32_t mine = tlsShard % kShards;
    TagCount& count = shards_[mine].counts[header->slot];
    count.count.fetch_sub(1, std::memory_order_relaxed);
    count.bytes.fetch_sub(static_cast<int64_t>(size), std::memory_order_relaxed);
    std::memset(block, kFreedPattern, size);
    Shard& own = shards_[mine];
    Header* leaving[kPendingBlocks];
    size_t leavingCount = 0;
    {
        std::lock_guard lock(own.pendingLock);
        own.pending[own.pendingCount++] = header;
        if (own.pendingCount == kPendingBlocks) {
            std::copy(own.pending, own.pending + kPendingBlocks, leaving);
            leavingCount = kPendingBlocks;
            own.pendingCount = 0;
        }
    }
    if (leavingCount != 0) {
        unlinkFreed(leaving, leavingCount);
    }
}

void PoolTracker::unlinkFreed(Header* const* headers, size_t count) {
    // One shard's lock at a time: a set mostly holds blocks of one or two shards.
    Shard* locked = nullptr;
    for (size_t i = 0; i < count; ++i) {
        Header* header = headers[i];
        Shard* shard = &shards_[header->shard];
        if (shard != locked) {
            if (locked != nullptr) {
                locked->lock.unlock();
            }
            shard->lock.lock();
            locked = shard;
        }
        header->previous->next = header->next;
        header->next->previous = header->previous;
    }
    if (locked != nullptr) {
        locked->lock.unlock();
    }
    for (size_t i = 0; i < count; ++i) {
        tlsQuarantine.add(headers[i], headers[i]->size);
    }
}

std::string PoolTracker::overrun(const Header* header, const char* operation) {
    if (guardIntact(header)) {
        return {};
    }
    if constexpr (kPoolGuardBytes != 0) {
        const auto* guard = reinterpret_cast<const unsigned char*>(header + 1) + header->size;
        size_t reach = kPoolGuardBytes;
        while (guard[reach - 1] == kPoolGuardPattern[reach - 1]) {
            --reach;
        }
        return std::string(operation) + ": a pool block of tag \"" + tagText(header->tag) + "\" and " +
               std::to_string(header->size) + " byte" + (header->size == 1 ? "" : "s") +
               " was written past its end, " +
               (reach == kPoolGuardBytes ? "over the whole " + std::to_string(reach) + "-byte guard after it (or further)"
                                         : "up to " + std::to_string(reach) + " byte" + (reach == 1 ? "" : "s") +
                                               " past it");
    }
    return {};
}

size_t PoolTracker::checkLiveGuards() const {
    std::vector<std::string> faults;
    for (size_t i = 0; i < kShards; ++i) {
        Shard& shard = shards_[i];
        std::lock_guard lock(shard.lock);
        for (const Header* header = shard.head.next; header != &shard.head; header = header->next) {
            // A freed block waiting to leave the list was checked at its free.
            if (std::atomic_ref<uint64_t>(const_cast<Header*>(header)->guard).load() != liveGuard(header)) {
                continue;
            }
            if (std::string written = overrun(header, "the leak check"); !written.empty()) {
                faults.push_back(std::move(written) + " (the block is still allocated)");
            }
        }
    }
    // Reported once the shards' locks are released: a handler may look at the pool.
    for (const std::string& fault : faults) {
        machine_.reportFault(fault);
    }
    return faults.size();
}

// With 10 attempts made, n = 1 stores 11, the number failsNow gives the next attempt; n = 0
// disarms it.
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

// The clamp turns the -1 of an unknown tag into 0 instead of a huge unsigned number.
size_t PoolTracker::liveCount(ULONG tag) const { return static_cast<size_t>(std::max<int64_t>(sum(tag, false), 0)); }

size_t PoolTracker::liveCount() const {
    int64_t count = 0;
    for (size_t shard = 0; shard < kShards; ++shard) {
        for (size_t slot = 0; slot < kTagSlots; ++slot) {
            count += shards_[shard].counts[slot].count.load();
        }
    }
    return static_cast<size_t>(count);
}

size_t PoolTracker::liveBytes(ULONG tag) const { return static_cast<size_t>(std::max<int64_t>(sum(tag, true), 0)); }

std::vector<PoolLeak> PoolTracker::live() const {
    std::map<std::string, PoolLeak> byTag;
    for (size_t slot = 0; slot < kTagSlots; ++slot) {
        const uint64_t key = tagKeys_[slot].load();
        if (key == 0) {
            continue;
        }
        const auto tag = static_cast<ULONG>(key & 0xFFFFFFFFu);
        const int64_t count = sum(tag, false);
        if (count <= 0) {
            continue;
        }
        // Keyed by the text, so tags that differ only in unprintable bytes share one entry, and
        // the result comes out sorted by text.
        PoolLeak& leak = byTag[tagText(tag)];
        leak.tag = tagText(tag);
        leak.count += static_cast<uint64_t>(count);
        leak.bytes += static_cast<uint64_t>(sum(tag, true));
    }
    std::vector<PoolLeak> result;
    for (auto& [text, leak] : byTag) {
        result.push_back(leak);
    }
    return result;
}

}  // namespace os
