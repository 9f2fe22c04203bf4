#include "os/dispatcher.h"

#include <algorithm>
#include <cstdio>

#include "os/clock_arithmetic.h"
#include "os/machine.h"

namespace os {
namespace {

// The thread record of the calling thread: a Machine thread's own, or a record made on first use
// for a foreign thread (the test, a PnP or WMI caller), tied to the dispatcher that made it.
struct CurrentThread {
    Dispatcher* owner = nullptr;
    KTHREAD* thread = nullptr;
    std::unique_ptr<KTHREAD> foreign;
};
thread_local CurrentThread tlsCurrent;

constexpr UCHAR kInitialized = 1;

bool isTimer(UCHAR type) { return type == DispatcherNotificationTimer || type == DispatcherSynchronizationTimer; }

}  // namespace

Dispatcher::Dispatcher(Machine& machine, bool realTime, LONGLONG bootTime)
    : machine_(machine), realTime_(realTime), bootTime_(bootTime), realStart_(std::chrono::steady_clock::now()),
      virtualNow_(bootTime) {
    if (realTime_) {
        clock_ = std::thread([this] { clockMain(); });
    }
}

Dispatcher::~Dispatcher() {
    {
        Lock lock(mutex_);
        shuttingDown_ = true;
        for (KTHREAD* waiter : waiters_) {
            waiter->wake.notify_all();
        }
        clockWake_.notify_all();
    }
    for (auto& thread : threads_) {
        if (thread->thread.joinable()) {
            thread->thread.join();
        }
    }
    if (clock_.joinable()) {
        clock_.join();
    }
    if (tlsCurrent.owner == this) {
        tlsCurrent = {};
    }
}

LONGLONG Dispatcher::now() const {
    if (realTime_) {
        auto elapsed = std::chrono::steady_clock::now() - realStart_;
        return bootTime_ + std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100;
    }
    return virtualNow_.load(std::memory_order_acquire);
}

bool Dispatcher::isMachineThread() const { return tlsCurrent.owner == this && tlsCurrent.thread != nullptr && tlsCurrent.thread->machineThread; }

KTHREAD* Dispatcher::currentThread() {
    if (tlsCurrent.owner != this) {
        tlsCurrent = {};
        tlsCurrent.owner = this;
    }
    if (tlsCurrent.thread == nullptr) {
        tlsCurrent.foreign = std::make_unique<KTHREAD>();
        KTHREAD* thread = tlsCurrent.foreign.get();
        thread->dispatcher = this;
        thread->Header.Type = DispatcherThread;
        thread->Header.Initialized = kInitialized;
        thread->started = true;
        tlsCurrent.thread = thread;
    }
    return tlsCurrent.thread;
}

void Dispatcher::settle() {
    if (isMachineThread()) {
        machine_.fault("settle() called on a thread of the driver");
    }
    Lock lock(mutex_);
    settled_.wait(lock, [this] { return runnable_ == 0; });
}

void Dispatcher::advance(uint64_t milliseconds) {
    if (realTime_) {
        machine_.fault("advance() needs the virtual clock");
    }
    settle();
    const LONGLONG target = TimeAfterMilliseconds(virtualNow_.load(), milliseconds);
    for (;;) {
        {
            Lock lock(mutex_);
            LONGLONG next = nextEvent();
            if (next > target) {
                virtualNow_.store(target, std::memory_order_release);
                break;
            }
            virtualNow_.store(std::max(virtualNow_.load(), next), std::memory_order_release);
            fireDue(lock);
        }
        settle();
    }
    settle();
}

void Dispatcher::initializeHeader(DISPATCHER_HEADER* header, UCHAR type, LONG signalState) {
    Lock lock(mutex_);
    if (isTimer(type) && armed_.count(reinterpret_cast<KTIMER*>(header)) != 0) {
        lock.unlock();
        machine_.fault("a timer was initialised while it was set");
    }
    for (KTHREAD* waiter : waiters_) {
        for (ULONG i = 0; i < waiter->waitCount; ++i) {
            if (waiter->waitObjects[i] == header) {
                lock.unlock();
                machine_.fault("an object was initialised while a thread waits on it");
            }
        }
    }
    if (type == DispatcherMutex) {
        auto* mutex = reinterpret_cast<KMUTEX*>(header);
        forgetMutexes([mutex](const void* object) { return object == mutex; });
    }
    header->Type = type;
    header->Initialized = kInitialized;
    header->Reserved = 0;
    header->SignalState = signalState;
}

void Dispatcher::validateObject(PVOID object) const {
    auto* header = static_cast<DISPATCHER_HEADER*>(object);
    if (header == nullptr) {
        machine_.fault("a wait on a null object");
    }
    if (header->Initialized != kInitialized) {
        machine_.fault("a wait on an object that was never initialised");
    }
}

LONG Dispatcher::setEvent(KEVENT* event) {
    validateObject(event);
    LONG previous;
    {
        Lock lock(mutex_);
        previous = event->Header.SignalState;
        event->Header.SignalState = 1;
        wakeWaiters(lock);
    }
    machine_.onEventSet(event);
    return previous;
}

LONG Dispatcher::resetEvent(KEVENT* event) {
    validateObject(event);
    Lock lock(mutex_);
    LONG previous = event->Header.SignalState;
    event->Header.SignalState = 0;
    return previous;
}

LONG Dispatcher::releaseMutex(KMUTEX* mutex) {
    validateObject(mutex);
    KTHREAD* self = currentThread();
    Lock lock(mutex_);
    if (mutex->OwnerThread != self || mutex->RecursionCount == 0) {
        lock.unlock();
        machine_.fault("a mutex was released by a thread that does not own it");
    }
    LONG previous = mutex->Header.SignalState;
    if (--mutex->RecursionCount == 0) {
        std::erase(self->heldMutexes, mutex);
        mutex->OwnerThread = nullptr;
        mutex->Header.SignalState = 1;
        wakeWaiters(lock);
    }
    return previous;
}

BOOLEAN Dispatcher::setTimer(KTIMER* timer, LONGLONG dueTime) {
    validateObject(timer);
    Lock lock(mutex_);
    BOOLEAN wasSet = armed_.erase(timer) != 0 ? TRUE : FALSE;
    LONGLONG current = now();
    timer->DueTime = DueTime(current, dueTime);
    timer->Header.SignalState = 0;
    timer->Inserted = TRUE;
    armed_.insert(timer);
    if (timer->DueTime <= current) {
        fireDue(lock);
    } else if (realTime_) {
        clockWake_.notify_all();
    }
    return wasSet;
}

BOOLEAN Dispatcher::cancelTimer(KTIMER* timer) {
    validateObject(timer);
    Lock lock(mutex_);
    bool wasSet = armed_.erase(timer) != 0;
    timer->Inserted = FALSE;
    return wasSet ? TRUE : FALSE;
}

bool Dispatcher::satisfied(KTHREAD* thread, DISPATCHER_HEADER* header) const {
    if (header->Type == DispatcherMutex) {
        auto* mutex = reinterpret_cast<KMUTEX*>(header);
        return header->SignalState > 0 || mutex->OwnerThread == thread;
    }
    return header->SignalState > 0;
}

void Dispatcher::acquire(KTHREAD* thread, DISPATCHER_HEADER* header) {
    switch (header->Type) {
    case DispatcherSynchronizationEvent:
    case DispatcherSynchronizationTimer:
        header->SignalState = 0;
        break;
    case DispatcherMutex: {
        auto* mutex = reinterpret_cast<KMUTEX*>(header);
        if (mutex->RecursionCount == 0) {
            for (KMUTEX* held : thread->heldMutexes) {
                std::vector<KMUTEX*> gates;
                for (KMUTEX* other : thread->heldMutexes) {
                    if (other != held) {
                        gates.push_back(other);
                    }
                }
                auto [entry, inserted] = lockOrder_.try_emplace({held, mutex}, gates);
                orderedMutexes_.insert(held);
                orderedMutexes_.insert(mutex);
                if (!inserted) {
                    // Only a gate held every time protects the order.
                    std::erase_if(entry->second, [&gates](KMUTEX* gate) {
                        return std::find(gates.begin(), gates.end(), gate) == gates.end();
                    });
                }
            }
            thread->heldMutexes.push_back(mutex);
        }
        mutex->OwnerThread = thread;
        mutex->RecursionCount++;
        header->SignalState = 0;
        break;
    }
    default:
        break;
    }
}

bool Dispatcher::trySatisfy(KTHREAD* thread, NTSTATUS* status) {
    auto header = [thread](ULONG i) { return static_cast<DISPATCHER_HEADER*>(thread->waitObjects[i]); };
    if (thread->waitType == WaitAny) {
        for (ULONG i = 0; i < thread->waitCount; ++i) {
            if (satisfied(thread, header(i))) {
                acquire(thread, header(i));
                *status = STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
                return true;
            }
        }
        return false;
    }
    for (ULONG i = 0; i < thread->waitCount; ++i) {
        if (!satisfied(thread, header(i))) {
            return false;
        }
    }
    for (ULONG i = 0; i < thread->waitCount; ++i) {
        acquire(thread, header(i));
    }
    *status = STATUS_WAIT_0;
    return true;
}

void Dispatcher::finishWait(KTHREAD* thread, NTSTATUS status) {
    thread->waitStatus = status;
    thread->waiting = false;
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), thread));
    if (thread->machineThread) {
        ++runnable_;
    }
    thread->wake.notify_one();
}

void Dispatcher::wakeWaiters(Lock&) {
    // First come, first served: waiters_ is in the order the waits began. Satisfying one wait only
    // consumes signal state, so one pass finds every wait that can be satisfied now.
    for (size_t i = 0; i < waiters_.size();) {
        KTHREAD* waiter = waiters_[i];
        NTSTATUS status;
        if (trySatisfy(waiter, &status)) {
            finishWait(waiter, status);
        } else {
            ++i;
        }
    }
}

LONGLONG Dispatcher::nextEvent() const {
    LONGLONG next = kNoDeadline;
    for (KTIMER* timer : armed_) {
        next = std::min(next, timer->DueTime);
    }
    for (KTHREAD* waiter : waiters_) {
        next = std::min(next, waiter->deadline);
    }
    return next;
}

void Dispatcher::fireDue(Lock& lock) {
    const LONGLONG current = now();
    std::vector<KTIMER*> due;
    for (KTIMER* timer : armed_) {
        if (timer->DueTime <= current) {
            due.push_back(timer);
        }
    }
    std::stable_sort(due.begin(), due.end(), [](KTIMER* a, KTIMER* b) { return a->DueTime < b->DueTime; });
    for (KTIMER* timer : due) {
        armed_.erase(timer);
        timer->Inserted = FALSE;
        timer->Header.SignalState = 1;
    }
    for (size_t i = 0; i < waiters_.size();) {
        KTHREAD* waiter = waiters_[i];
        if (waiter->deadline <= current) {
            finishWait(waiter, STATUS_TIMEOUT);
        } else {
            ++i;
        }
    }
    wakeWaiters(lock);
}

NTSTATUS Dispatcher::wait(ULONG count, PVOID* objects, WAIT_TYPE waitType, PLARGE_INTEGER timeout) {
    KTHREAD* self = currentThread();
    const bool polling = timeout != nullptr && timeout->QuadPart == 0;
    if (!polling && KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        machine_.fault("a thread waits at DISPATCH_LEVEL");
    }
    if (count > MAXIMUM_WAIT_OBJECTS) {
        machine_.fault("a wait on more than MAXIMUM_WAIT_OBJECTS objects");
    }
    for (ULONG i = 0; i < count; ++i) {
        validateObject(objects[i]);
    }
    Lock lock(mutex_);
    if (shuttingDown_ && self->machineThread) {
        throw ThreadExit{STATUS_UNSUCCESSFUL};
    }
    for (ULONG i = 0; i < count; ++i) {
        auto* header = static_cast<DISPATCHER_HEADER*>(objects[i]);
        if (header->Type != DispatcherMutex || reinterpret_cast<KMUTEX*>(header)->OwnerThread == self) {
            continue;
        }
        for (KMUTEX* held : self->heldMutexes) {
            auto found = lockOrder_.find({reinterpret_cast<KMUTEX*>(header), held});
            if (found == lockOrder_.end()) {
                continue;
            }
            bool gated = false;
            for (KMUTEX* gate : found->second) {
                gated = gated || (gate != held && std::find(self->heldMutexes.begin(), self->heldMutexes.end(), gate) !=
                                                      self->heldMutexes.end());
            }
            if (!gated) {
                lock.unlock();
                machine_.fault("lock order inverted: a thread waits for a mutex while holding one that another "
                               "thread took after it (a possible deadlock)");
            }
        }
    }
    self->waitCount = count;
    self->waitObjects = objects;
    self->waitType = waitType;
    auto done = [self](NTSTATUS result) {
        self->waitCount = 0;
        self->waitObjects = nullptr;
        return result;
    };
    NTSTATUS status;
    if (trySatisfy(self, &status)) {
        return done(status);
    }
    const LONGLONG current = now();
    LONGLONG deadline = kNoDeadline;
    if (timeout != nullptr) {
        deadline = DueTime(current, timeout->QuadPart);
        if (deadline <= current) {
            return done(STATUS_TIMEOUT);
        }
    }
    self->waiting = true;
    self->waitStatus = STATUS_PENDING;
    self->deadline = deadline;
    self->waitSequence = ++waitSequence_;
    waiters_.push_back(self);
    if (self->machineThread && --runnable_ == 0) {
        settled_.notify_all();
    }
    if (deadline != kNoDeadline && realTime_) {
        clockWake_.notify_all();
    }
    while (self->waitStatus == STATUS_PENDING) {
        if (shuttingDown_ && self->machineThread) {
            waiters_.erase(std::find(waiters_.begin(), waiters_.end(), self));
            self->waiting = false;
            ++runnable_;
            done(STATUS_UNSUCCESSFUL);
            throw ThreadExit{STATUS_UNSUCCESSFUL};
        }
        self->wake.wait(lock);
    }
    return done(self->waitStatus);
}

NTSTATUS Dispatcher::createThread(PHANDLE handle, PKSTART_ROUTINE routine, PVOID context) {
    Lock lock(mutex_);
    if (shuttingDown_) {
        return STATUS_UNSUCCESSFUL;
    }
    auto record = std::make_unique<KTHREAD>();
    KTHREAD* thread = record.get();
    thread->dispatcher = this;
    thread->machineThread = true;
    thread->Header.Type = DispatcherThread;
    thread->Header.Initialized = kInitialized;
    thread->Header.SignalState = 0;
    thread->routine = routine;
    thread->context = context;
    thread->id = nextThreadId_++;
    thread->references = 1;  // the handle
    HANDLE value = reinterpret_cast<HANDLE>(nextHandle_);
    nextHandle_ += 4;
    handles_[value] = thread;
    *handle = value;
    ++runnable_;
    threads_.push_back(std::move(record));
    thread->thread = std::thread([this, thread] { threadMain(thread); });
    return STATUS_SUCCESS;
}

NTSTATUS Dispatcher::startSystemThread(PKSTART_ROUTINE routine, PVOID context) {
    Lock lock(mutex_);
    if (shuttingDown_) {
        return STATUS_UNSUCCESSFUL;
    }
    auto record = std::make_unique<KTHREAD>();
    KTHREAD* thread = record.get();
    thread->dispatcher = this;
    thread->machineThread = true;
    thread->systemThread = true;
    thread->Header.Type = DispatcherThread;
    thread->Header.Initialized = kInitialized;
    thread->Header.SignalState = 0;
    thread->routine = routine;
    thread->context = context;
    thread->id = nextThreadId_++;
    ++runnable_;
    threads_.push_back(std::move(record));
    thread->thread = std::thread([this, thread] { threadMain(thread); });
    return STATUS_SUCCESS;
}

void Dispatcher::threadMain(KTHREAD* thread) {
    tlsCurrent = {};
    tlsCurrent.owner = this;
    tlsCurrent.thread = thread;
    {
        Lock lock(mutex_);
        thread->started = true;
    }
    try {
        thread->routine(thread->context);
    } catch (const ThreadExit&) {
        // PsTerminateSystemThread, or the Machine going away.
    }
    Lock lock(mutex_);
    thread->terminated = true;
    thread->Header.SignalState = 1;
    if (--runnable_ == 0) {
        settled_.notify_all();
    }
    wakeWaiters(lock);
    tlsCurrent = {};
}

NTSTATUS Dispatcher::referenceByHandle(HANDLE handle, PVOID* object) {
    Lock lock(mutex_);
    auto found = handles_.find(handle);
    if (found == handles_.end()) {
        return STATUS_INVALID_HANDLE;
    }
    found->second->references++;
    *object = found->second;
    return STATUS_SUCCESS;
}

void Dispatcher::reference(PVOID object) {
    Lock lock(mutex_);
    static_cast<KTHREAD*>(object)->references++;
}

void Dispatcher::dereference(PVOID object) {
    Lock lock(mutex_);
    auto* thread = static_cast<KTHREAD*>(object);
    if (thread->references <= 0) {
        lock.unlock();
        machine_.fault("an object was dereferenced more often than it was referenced");
    }
    thread->references--;
}

HANDLE Dispatcher::openObjectHandle(PVOID object) {
    Lock lock(mutex_);
    HANDLE value = reinterpret_cast<HANDLE>(nextHandle_);
    nextHandle_ += 4;
    objectHandles_[value] = object;
    return value;
}

NTSTATUS Dispatcher::closeHandle(HANDLE handle) {
    Lock lock(mutex_);
    if (objectHandles_.erase(handle) != 0) {
        return STATUS_SUCCESS;
    }
    auto found = handles_.find(handle);
    if (found == handles_.end()) {
        return STATUS_INVALID_HANDLE;
    }
    found->second->references--;
    handles_.erase(found);
    return STATUS_SUCCESS;
}

size_t Dispatcher::liveThreads() const {
    Lock lock(mutex_);
    return static_cast<size_t>(std::count_if(threads_.begin(), threads_.end(),
                                             [](const auto& t) { return !t->terminated && !t->systemThread; }));
}

size_t Dispatcher::openReferences() const {
    Lock lock(mutex_);
    size_t total = objectHandles_.size();
    for (const auto& thread : threads_) {
        total += static_cast<size_t>(std::max<LONG>(thread->references, 0));
    }
    return total;
}

void Dispatcher::forgetMutexes(const std::function<bool(const void*)>& gone) {
    std::erase_if(orderedMutexes_, gone);
    std::erase_if(lockOrder_, [&](const auto& entry) { return gone(entry.first.first) || gone(entry.first.second); });
    for (auto& [pair, gates] : lockOrder_) {
        std::erase_if(gates, [&](KMUTEX* gate) { return gone(gate); });
    }
}

std::string Dispatcher::releaseRange(const void* begin, size_t size) {
    auto inside = [begin, size](const void* object) {
        auto* p = static_cast<const unsigned char*>(object);
        auto* b = static_cast<const unsigned char*>(begin);
        return p >= b && p < b + size;
    };
    auto* end = static_cast<const unsigned char*>(begin) + size;
    Lock lock(mutex_);
    // Both sets are ordered by address: only a block that holds one of their members costs more.
    auto mutexes = orderedMutexes_.lower_bound(begin);
    if (mutexes != orderedMutexes_.end() && static_cast<const unsigned char*>(*mutexes) < end) {
        forgetMutexes(inside);
    }
    auto timer = armed_.lower_bound(static_cast<KTIMER*>(const_cast<void*>(begin)));
    if (timer != armed_.end() && reinterpret_cast<const unsigned char*>(*timer) < end) {
        return "a timer that is still set";
    }
    for (KTHREAD* waiter : waiters_) {
        for (ULONG i = 0; i < waiter->waitCount; ++i) {
            if (inside(waiter->waitObjects[i])) {
                return "an object a thread is waiting on";
            }
        }
        if (waiter->waitObjects != nullptr && inside(waiter->waitObjects)) {
            return "the object list of a wait in progress";
        }
    }
    return {};
}

void Dispatcher::clockMain() {
    Lock lock(mutex_);
    while (!shuttingDown_) {
        LONGLONG next = nextEvent();
        if (next == kNoDeadline) {
            clockWake_.wait(lock);
        } else {
            LONGLONG delta = next - now();
            if (delta > 0) {
                clockWake_.wait_for(lock, std::chrono::nanoseconds(UnitsAsNanoseconds(delta)));
            }
        }
        if (!shuttingDown_) {
            fireDue(lock);
        }
    }
}

}  // namespace os
