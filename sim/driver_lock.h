// The lock that guards a simulated participant driver's state: a word that is 0 when free, 1
// when held and 2 when held with a thread that may be waiting. Taking it free and releasing it
// without waiters are one atomic operation each (the plant takes the drivers' locks a dozen
// times per model step, on one thread, while the manager's threads mostly sleep); a thread that
// finds it held sleeps on the word (std::atomic::wait) until the holder releases it.
#pragma once

#include <atomic>
#include <cstdint>

namespace sim {

class DriverLock {
public:
    DriverLock() = default;
    DriverLock(const DriverLock&) = delete;
    DriverLock& operator=(const DriverLock&) = delete;

    void lock() {
        uint32_t free = 0;
        if (!state_.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            lockHeld(free);
        }
    }
    void unlock() {
        if (state_.exchange(0, std::memory_order_release) == 2) {
            state_.notify_one();
        }
    }

private:
    // Marks the lock as waited for and sleeps until it is free, then takes it (still marked: a
    // waiter taking it cannot know whether others wait, so that its release wakes one).
    void lockHeld(uint32_t seen) {
        if (seen != 2) {
            seen = state_.exchange(2, std::memory_order_acquire);
        }
        while (seen != 0) {
            state_.wait(2, std::memory_order_relaxed);
            seen = state_.exchange(2, std::memory_order_acquire);
        }
    }

    std::atomic<uint32_t> state_{0};
};

}  // namespace sim
