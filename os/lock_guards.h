// Scoped guards over the kernel's lock calls, for blocks with early returns. The kernel's names
// stay visible at the point of use: the guard calls KeWaitForSingleObject / KeReleaseMutex and
// KeAcquireInStackQueuedSpinLock / KeReleaseInStackQueuedSpinLock, nothing else.
#pragma once

#include "os/kernel.h"

class KMutexGuard {
public:
    explicit KMutexGuard(KMUTEX* mutex) : mutex_(mutex) {
        KeWaitForSingleObject(mutex_, Executive, KernelMode, FALSE, nullptr);
    }
    ~KMutexGuard() { KeReleaseMutex(mutex_, FALSE); }
    KMutexGuard(const KMutexGuard&) = delete;
    KMutexGuard& operator=(const KMutexGuard&) = delete;

private:
    KMUTEX* mutex_;
};

class KQueuedSpinLockGuard {
public:
    explicit KQueuedSpinLockGuard(KSPIN_LOCK* lock) { KeAcquireInStackQueuedSpinLock(lock, &handle_); }
    ~KQueuedSpinLockGuard() { KeReleaseInStackQueuedSpinLock(&handle_); }
    KQueuedSpinLockGuard(const KQueuedSpinLockGuard&) = delete;
    KQueuedSpinLockGuard& operator=(const KQueuedSpinLockGuard&) = delete;

private:
    KLOCK_QUEUE_HANDLE handle_{};
};
