// The two primitives of the Machine's waiting: a pause in a spin loop (for spin locks, held for a
// few instructions) and sleeping in the kernel on a word (a futex).
#pragma once

#include <atomic>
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

// Sleeps while *word holds expected (it may return early); FutexWake wakes every sleeper on word.
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected);
void FutexWake(std::atomic<uint32_t>* word);

}  // namespace os
