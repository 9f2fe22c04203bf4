// The Machine's scheduler: the state behind every dispatcher object wait, the threads the driver
// creates, the clock and its timers. One lock (the dispatcher lock) guards it all; a thread that
// waits registers itself and sleeps on its own condition variable until a signal satisfies its
// wait, its deadline passes or the Machine shuts down.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os/kernel.h"

namespace os {

class Machine;
class Dispatcher;

// Thrown by PsTerminateSystemThread, and into a thread still waiting when the Machine goes away,
// to end a driver thread; caught by the thread's own entry.
struct ThreadExit {
    NTSTATUS status;
};

inline constexpr LONGLONG kNoDeadline = std::numeric_limits<LONGLONG>::max();

}  // namespace os

// The thread object. The driver only holds pointers to it; its first member is a dispatcher
// header so that a thread can be waited on (signalled when it has ended).
struct KTHREAD {
    DISPATCHER_HEADER Header{};
    os::Dispatcher* dispatcher = nullptr;
    bool machineThread = false;  // created through PsCreateSystemThread, or one of the Machine's own
    bool systemThread = false;   // the Machine's own (its power thread): not the driver's, no handle
    bool started = false;
    bool terminated = false;
    KPRIORITY priority = 8;
    LONG references = 0;         // object references and open handles
    uint64_t id = 0;
    // The wait in progress.
    bool waiting = false;
    ULONG waitCount = 0;
    PVOID* waitObjects = nullptr;
    WAIT_TYPE waitType = WaitAny;
    LONGLONG deadline = os::kNoDeadline;
    NTSTATUS waitStatus = STATUS_PENDING;
    uint64_t waitSequence = 0;   // orders waiters first come, first served
    std::vector<KMUTEX*> heldMutexes;  // in the order they were taken (lock-order checking)
    std::condition_variable wake;
    std::thread thread;
    PKSTART_ROUTINE routine = nullptr;
    PVOID context = nullptr;
};

namespace os {

class Dispatcher {
public:
    Dispatcher(Machine& machine, bool realTime, LONGLONG bootTime);
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    Machine& machine() { return machine_; }

    // Clock.
    LONGLONG now() const;
    LONGLONG bootTime() const { return bootTime_; }
    bool realTime() const { return realTime_; }

    void settle();
    void advance(uint64_t milliseconds);

    // Objects. Callers hold no dispatcher lock; these take it.
    void initializeHeader(DISPATCHER_HEADER* header, UCHAR type, LONG signalState);
    LONG setEvent(KEVENT* event);
    LONG resetEvent(KEVENT* event);
    LONG releaseMutex(KMUTEX* mutex);
    BOOLEAN setTimer(KTIMER* timer, LONGLONG dueTime);
    BOOLEAN cancelTimer(KTIMER* timer);
    NTSTATUS wait(ULONG count, PVOID* objects, WAIT_TYPE waitType, PLARGE_INTEGER timeout);

    // Threads.
    KTHREAD* currentThread();
    NTSTATUS createThread(PHANDLE handle, PKSTART_ROUTINE routine, PVOID context);
    // A thread of the Machine's own, standing for a thread of the operating system (the one that
    // delivers power notifications): scheduled like a driver thread, so settle() waits for it,
    // but without a handle, and neither counted nor reported by the leak check. It ends when its
    // routine returns or when the Machine goes away.
    NTSTATUS startSystemThread(PKSTART_ROUTINE routine, PVOID context);
    NTSTATUS referenceByHandle(HANDLE handle, PVOID* object);
    void reference(PVOID object);
    void dereference(PVOID object);
    NTSTATUS closeHandle(HANDLE handle);
    // A handle to an object the Machine owns (a named event); closing it releases nothing else.
    HANDLE openObjectHandle(PVOID object);
    bool isMachineThread() const;
    // Threads the driver created that have not ended (the Machine's own threads are not counted).
    size_t liveThreads() const;
    // Open handles and object references the driver still holds on thread objects.
    size_t openReferences() const;

    // What [begin, begin + size) still holds that the Machine is using: an armed timer, an object
    // a thread waits on, or a mutex a thread holds; empty when nothing. The lock order learnt for
    // mutexes in the range is forgotten (the memory is about to be reused).
    std::string releaseRange(const void* begin, size_t size);

private:
    using Lock = std::unique_lock<std::mutex>;

    bool satisfied(KTHREAD* thread, DISPATCHER_HEADER* header) const;
    void acquire(KTHREAD* thread, DISPATCHER_HEADER* header);
    bool trySatisfy(KTHREAD* thread, NTSTATUS* status);
    void wakeWaiters(Lock& lock);
    void finishWait(KTHREAD* thread, NTSTATUS status);
    void fireDue(Lock& lock);
    LONGLONG nextEvent() const;
    void threadMain(KTHREAD* thread);
    void clockMain();
    void validateObject(PVOID object) const;
    // Forgets the lock order of mutexes that are gone (freed or initialised again).
    void forgetMutexes(const std::function<bool(const void*)>& gone);

    Machine& machine_;
    const bool realTime_;
    const LONGLONG bootTime_;
    std::chrono::steady_clock::time_point realStart_;
    std::atomic<LONGLONG> virtualNow_;

    mutable std::mutex mutex_;
    std::condition_variable settled_;
    std::condition_variable clockWake_;
    int runnable_ = 0;  // machine threads started and not blocked in a wait
    bool shuttingDown_ = false;
    uint64_t waitSequence_ = 0;
    std::vector<KTHREAD*> waiters_;
    std::set<KTIMER*> armed_;
    // Lock order seen so far: (a, b) means some thread took mutex b while holding mutex a, with
    // the mutexes it held besides a every time (the gates). A thread that then waits for a while
    // holding b could deadlock with it, unless a gate held on both occasions serialises them:
    // that is a fault.
    std::map<std::pair<KMUTEX*, KMUTEX*>, std::vector<KMUTEX*>> lockOrder_;
    std::set<const void*> orderedMutexes_;  // every mutex that appears in lockOrder_
    std::vector<std::unique_ptr<KTHREAD>> threads_;
    std::map<HANDLE, KTHREAD*> handles_;
    std::map<HANDLE, PVOID> objectHandles_;
    uintptr_t nextHandle_ = 0x100;
    uint64_t nextThreadId_ = 1;
    std::thread clock_;
};

}  // namespace os
