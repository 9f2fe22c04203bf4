#include "sim/driver_lock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace sim {
namespace {

// Threads that take the lock in turn, each holding it across a read and a write of a plain
// counter, lose no increment, and every waiter is woken: the run ends.
TEST(DriverLock, HoldersExcludeEachOtherAndWaitersWake) {
    DriverLock lock;
    uint64_t counter = 0;
    constexpr int kThreads = 4;
    constexpr int kIncrements = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kIncrements; ++i) {
                std::lock_guard<DriverLock> hold(lock);
                const uint64_t seen = counter;
                if (i % 64 == 0) {
                    std::this_thread::yield();  // held while others try: they wait on the word
                }
                counter = seen + 1;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, uint64_t{kThreads} * kIncrements);
}

}  // namespace
}  // namespace sim
