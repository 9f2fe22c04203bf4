// Waiting without the scheduler where the wait is short: spinning with a pause between looks, for
// a bounded time, and sleeping in the kernel on a word (a futex) when that was not enough.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace os {

// Tells the processor that this is a spin loop (and lets a sibling hyperthread run).
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#else
    std::this_thread::yield();
#endif
}

// Looks at done() until it holds or the budget has passed; true when it held. After the first
// microsecond or so it also yields the processor between looks: the thread it waits for may be
// waiting for this very processor.
template <class Done>
bool SpinFor(std::chrono::nanoseconds budget, Done done) {
    if (done()) {
        return true;
    }
    if (budget.count() <= 0) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + budget;
    for (int round = 0;; ++round) {
        for (int i = 0; i < 64; ++i) {
            CpuRelax();
            if (done()) {
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        if (round >= 8) {
            std::this_thread::yield();
        }
    }
}

// Sleeps while *word holds expected (it may return early); FutexWake wakes every sleeper on word.
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected);
void FutexWake(std::atomic<uint32_t>* word);

}  // namespace os
