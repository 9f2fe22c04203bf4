// The pool's memory: blocks freed on another thread go back to the thread that took them, and
// are handed out again there.
#include "os/pool_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRecycles = false;
#else
constexpr bool kRecycles = true;
#endif

struct Taken {
    void* memory;
    uint32_t home;
};

std::vector<Taken> TakeMany(size_t count, size_t bytes) {
    std::vector<Taken> taken;
    for (size_t i = 0; i < count; ++i) {
        Taken block{};
        block.memory = os::PoolMemoryTake(bytes, &block.home);
        EXPECT_NE(block.memory, nullptr);
        std::memset(block.memory, 0x5A, bytes);  // the whole size asked for is there
        taken.push_back(block);
    }
    return taken;
}

TEST(PoolMemory, BlocksFreedOnAnotherThreadComeBackToTheirHome) {
    if (!kRecycles) {
        GTEST_SKIP() << "the address-sanitizer build hands every block to the C library";
    }
    constexpr size_t kCount = 200;
    // Taken on a thread of its own, so that this thread's kept blocks do not interfere.
    std::vector<Taken> first;
    std::vector<Taken> second;
    std::thread owner([&] {
        first = TakeMany(kCount, 120);
        // Freed on another thread: they go to the owner's return list, not to this thread's.
        std::thread([&] {
            for (const Taken& block : first) {
                os::PoolMemoryGive(block.memory, 120, block.home);
            }
        }).join();
        second = TakeMany(kCount, 100);  // the same size class (128 bytes)
        for (const Taken& block : second) {
            os::PoolMemoryGive(block.memory, 100, block.home);
        }
    });
    owner.join();
    std::set<void*> before;
    for (const Taken& block : first) {
        before.insert(block.memory);
    }
    size_t reused = 0;
    for (const Taken& block : second) {
        reused += before.count(block.memory);
    }
    EXPECT_EQ(reused, kCount);
}

TEST(PoolMemory, LargeBlocksAndOtherClassesAreNotMixedUp) {
    // A block of another size class is not handed out for a request it could not hold.
    uint32_t home = 0;
    void* small = os::PoolMemoryTake(64, &home);
    os::PoolMemoryGive(small, 64, home);
    void* bigger = os::PoolMemoryTake(600, &home);
    EXPECT_NE(bigger, small);
    std::memset(bigger, 0, 600);
    os::PoolMemoryGive(bigger, 600, home);
    void* large = os::PoolMemoryTake(64 * 1024, &home);
    ASSERT_NE(large, nullptr);
    std::memset(large, 0, 64 * 1024);
    os::PoolMemoryGive(large, 64 * 1024, home);
}

}  // namespace
