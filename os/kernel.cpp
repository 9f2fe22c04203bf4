// The kernel routines the manager calls, answered by the current Machine's dispatcher.
#include "os/kernel.h"

#include <atomic>
#include <string>
#include <thread>

#include "os/dispatcher.h"
#include "os/irql.h"
#include "os/machine.h"
#include "os/spin.h"

namespace {

// Presents kernel calls for events, mutexes, timers, waits, threads and handles as thin wrappers
// that check their arguments and pass the work to the current Machine's dispatcher. Spin locks,
// the IRQL and the interlocked operations are handled here instead. The IRQL is simulated per
// thread: acquiring a spin lock raises it, releasing restores it, and RequirePassiveLevel reads it
// to fault routines called while it is raised. Each acquire must be matched by a release on the
// same thread, in reverse order, with the same queue handle.
thread_local KIRQL tlsIrql = PASSIVE_LEVEL;

// The in-stack queued spin locks the calling thread holds, most recent last: each release must be
// of the most recent one, or the IRQL it restores would be out of order.
constexpr int kMaxNestedSpinLocks = 16;
// A stack of the callers' own handles, compared by address at release, so a handle must stay in
// place until its lock is released. Entries at or beyond the count are stale and never read.
thread_local PKLOCK_QUEUE_HANDLE tlsSpinLocks[kMaxNestedSpinLocks];
thread_local int tlsSpinLockCount = 0;

os::Dispatcher& dispatcher() { return os::Machine::current().dispatcher(); }

}  // namespace

namespace os {

int SpinLocksHeldOnThisThread() { return tlsSpinLockCount; }

// Resets only this thread's bookkeeping. The lock words are untouched, so a lock still held keeps
// its owner value and other threads go on spinning on it.
void ForgetSpinLocksOnThisThread() {
    tlsSpinLockCount = 0;
    tlsIrql = PASSIVE_LEVEL;
}

void RequirePassiveLevel(const char* routine) {
    if (tlsIrql != PASSIVE_LEVEL) {
        Machine::current().fault(std::string(routine) + " called at DISPATCH_LEVEL (it must run at PASSIVE_LEVEL)");
    }
}

}  // namespace os

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
    // The caller's address tells the dispatcher which kind of event this is (see initializeHeader).
    dispatcher().initializeHeader(&event->Header,
                                  type == NotificationEvent ? DispatcherNotificationEvent : DispatcherSynchronizationEvent,
                                  state ? 1 : 0, __builtin_return_address(0));
}

LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN) { return dispatcher().setEvent(event); }
LONG KeResetEvent(PRKEVENT event) { return dispatcher().resetEvent(event, "KeResetEvent"); }
void KeClearEvent(PRKEVENT event) { dispatcher().resetEvent(event, "KeClearEvent"); }
// An atomic snapshot: the state may change on another thread before the caller uses the result.
LONG KeReadStateEvent(PRKEVENT event) { return std::atomic_ref<LONG>(event->Header.SignalState).load(); }

void KeInitializeMutex(PRKMUTEX mutex, ULONG) {
    mutex->OwnerThread = nullptr;
    mutex->RecursionCount = 0;
    // Signal state 1 means free, so the first wait can take the mutex. The level argument is
    // ignored.
    dispatcher().initializeHeader(&mutex->Header, DispatcherMutex, 1);
}

LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN) { return dispatcher().releaseMutex(mutex); }
LONG KeReadStateMutex(PRKMUTEX mutex) { return std::atomic_ref<LONG>(mutex->Header.SignalState).load(); }

void KeInitializeTimer(PKTIMER timer) { KeInitializeTimerEx(timer, NotificationTimer); }

void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
    dispatcher().initializeHeader(
        &timer->Header, type == NotificationTimer ? DispatcherNotificationTimer : DispatcherSynchronizationTimer, 0);
    timer->DueTime = 0;
    timer->Inserted = FALSE;
}

BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc) {
    if (dpc != nullptr) {
        os::Machine::current().fault("KeSetTimer with a DPC is not supported by the Machine");
    }
    return dispatcher().setTimer(timer, dueTime.QuadPart);
}

BOOLEAN KeCancelTimer(PKTIMER timer) { return dispatcher().cancelTimer(timer); }
BOOLEAN KeReadStateTimer(PKTIMER timer) {
    return std::atomic_ref<LONG>(timer->Header.SignalState).load() > 0 ? TRUE : FALSE;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout) {
    PVOID objects[1] = {object};
    return dispatcher().wait(1, objects, WaitAny, timeout, "KeWaitForSingleObject");
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN, PLARGE_INTEGER timeout, PKWAIT_BLOCK waitBlockArray) {
    // Four objects with no wait block array fault, while three pass. The array is only checked for
    // presence and is not handed to the dispatcher.
    if (count > THREAD_WAIT_OBJECTS && waitBlockArray == nullptr) {
        os::Machine::current().fault(
            "KeWaitForMultipleObjects: a wait on more than THREAD_WAIT_OBJECTS objects without wait blocks");
    }
    return dispatcher().wait(count, objects, waitType, timeout, "KeWaitForMultipleObjects");
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
    // A delay is a wait on no objects, so running out of time is its normal end. That is why
    // STATUS_TIMEOUT is turned into STATUS_SUCCESS, while another status passes through.
    NTSTATUS status = dispatcher().wait(0, nullptr, WaitAny, interval, "KeDelayExecutionThread");
    return status == STATUS_TIMEOUT ? STATUS_SUCCESS : status;
}

void KeInitializeSpinLock(PKSPIN_LOCK lock) { *lock = 0; }

void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle) {
    // The lock word holds the owner's thread pointer, or 0 when free. A relaxed load is enough for
    // the check below, since only this thread ever stores its own pointer there.
    auto owner = reinterpret_cast<ULONG_PTR>(dispatcher().currentThread());
    std::atomic_ref<ULONG_PTR> word(*lock);
    if (word.load(std::memory_order_relaxed) == owner) {
        os::Machine::current().fault("KeAcquireInStackQueuedSpinLock: a spin lock was acquired again by its owner");
    }
    // Checked before the handle is stored, because a seventeenth entry would fall outside the
    // array.
    if (tlsSpinLockCount == kMaxNestedSpinLocks) {
        os::Machine::current().fault("KeAcquireInStackQueuedSpinLock: too many spin locks held at once");
    }
    handle->Lock = lock;
    // Nested locks unwind through these saved levels: the first handle saves PASSIVE_LEVEL and the
    // second DISPATCH_LEVEL, so releasing the second keeps the thread raised and releasing the
    // first lowers it.
    handle->OldIrql = tlsIrql;
    tlsIrql = DISPATCH_LEVEL;
    tlsSpinLocks[tlsSpinLockCount++] = handle;
    // A holder keeps a spin lock for a few hundred instructions: spin on it for a while before
    // giving the processor away.
    ULONG_PTR expected = 0;
    int looks = 0;
    while (!word.compare_exchange_weak(expected, owner, std::memory_order_acquire, std::memory_order_relaxed)) {
        // A failed exchange writes the value it saw into expected. Without this reset the next try
        // could match another owner's pointer and steal the lock.
        expected = 0;
        if (++looks < 4096) {
            os::CpuRelax();
        } else {
            std::this_thread::yield();
        }
    }
}

void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle) {
    std::atomic_ref<ULONG_PTR> word(*handle->Lock);
    if (word.load(std::memory_order_relaxed) != reinterpret_cast<ULONG_PTR>(dispatcher().currentThread())) {
        os::Machine::current().fault(
            "KeReleaseInStackQueuedSpinLock: a spin lock was released by a thread that does not hold it");
    }
    if (tlsSpinLockCount == 0 || tlsSpinLocks[tlsSpinLockCount - 1] != handle) {
        os::Machine::current().fault(
            "KeReleaseInStackQueuedSpinLock: an IRQL restored out of order (a spin lock released before one "
            "acquired after it)");
    }
    --tlsSpinLockCount;
    // The release store pairs with the acquire in the winning exchange, so the next owner sees the
    // writes made under the lock.
    word.store(0, std::memory_order_release);
    tlsIrql = handle->OldIrql;
}

KIRQL KeGetCurrentIrql() { return tlsIrql; }

void KeQuerySystemTime(PLARGE_INTEGER currentTime) { currentTime->QuadPart = dispatcher().now(); }

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
    if (frequency != nullptr) {
        // Ten million ticks a second matches the 100 ns unit of the system clock, so the
        // difference below needs no scaling: 2.5 seconds after boot reads 25,000,000.
        frequency->QuadPart = 10000000;
    }
    LARGE_INTEGER counter;
    counter.QuadPart = dispatcher().now() - dispatcher().bootTime();
    return counter;
}

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG, POBJECT_ATTRIBUTES, HANDLE processHandle, PCLIENT_ID,
                              PKSTART_ROUTINE startRoutine, PVOID startContext) {
    os::RequirePassiveLevel("PsCreateSystemThread");
    // Only a null process handle is accepted. The access mask, attributes and client id are
    // ignored.
    if (threadHandle == nullptr || startRoutine == nullptr || processHandle != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return dispatcher().createThread(threadHandle, startRoutine, startContext);
}

void PsTerminateSystemThread(NTSTATUS exitStatus) {
    if (!dispatcher().isMachineThread()) {
        os::Machine::current().fault("PsTerminateSystemThread called on a thread the driver did not create");
    }
    // The thread ends by an exception, which unwinds its stack and runs destructors on the way.
    // Code in between must not swallow it, or the thread would carry on.
    throw os::ThreadExit{exitStatus};
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, POBJECT_TYPE, KPROCESSOR_MODE, PVOID* object,
                                   POBJECT_HANDLE_INFORMATION) {
    if (object == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS injected = os::Machine::current().takeRoutineFailure(os::InjectableRoutine::ObReferenceObjectByHandle);
    // An injected failure returns before the handle is looked up, leaving the output pointer
    // unwritten and no reference taken.
    if (!NT_SUCCESS(injected)) {
        return injected;
    }
    return dispatcher().referenceByHandle(handle, object);
}

void ObfReferenceObject(PVOID object) { dispatcher().reference(object); }
namespace os {
bool releasePowerObjectReference(Machine& machine, PVOID object);
}

void ObfDereferenceObject(PVOID object) {
    // Power object references are tried first. True means the reference was released there, so the
    // dispatcher must not count it down as well.
    if (os::releasePowerObjectReference(os::Machine::current(), object)) {
        return;
    }
    dispatcher().dereference(object);
}
NTSTATUS ZwClose(HANDLE handle) {
    os::RequirePassiveLevel("ZwClose");
    return dispatcher().closeHandle(handle);
}

NTSTATUS ZwWaitForSingleObject(HANDLE handle, BOOLEAN, PLARGE_INTEGER timeout) {
    os::RequirePassiveLevel("ZwWaitForSingleObject");
    PVOID object = dispatcher().objectOfHandle(handle);
    if (object == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    PVOID objects[1] = {object};
    return dispatcher().wait(1, objects, WaitAny, timeout, "ZwWaitForSingleObject");
}

PKTHREAD KeGetCurrentThread() { return dispatcher().currentThread(); }

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
    KPRIORITY old = thread->priority;
    thread->priority = priority;
    return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD thread) { return thread->priority; }

LONG InterlockedIncrement(volatile LONG* addend) {
    // fetch_add returns the value before the addition, so one is added to report the new value: 4
    // becomes 5 and 5 is returned.
    return std::atomic_ref<LONG>(*const_cast<LONG*>(addend)).fetch_add(1) + 1;
}

LONG InterlockedDecrement(volatile LONG* addend) {
    return std::atomic_ref<LONG>(*const_cast<LONG*>(addend)).fetch_sub(1) - 1;
}

LONG InterlockedExchange(volatile LONG* target, LONG value) {
    return std::atomic_ref<LONG>(*const_cast<LONG*>(target)).exchange(value);
}

LONG InterlockedCompareExchange(volatile LONG* destination, LONG exchange, LONG comparand) {
    // On failure the exchange writes the current value into comparand, and on success comparand
    // already equals the old value, so either way it holds what was there before. With 5 stored
    // and comparand 3, nothing is written and 5 is returned.
    std::atomic_ref<LONG>(*const_cast<LONG*>(destination)).compare_exchange_strong(comparand, exchange);
    return comparand;
}

LONG InterlockedExchangeAdd(volatile LONG* addend, LONG value) {
    // Unlike increment and decrement, this returns the value before the addition.
    return std::atomic_ref<LONG>(*const_cast<LONG*>(addend)).fetch_add(value);
}
