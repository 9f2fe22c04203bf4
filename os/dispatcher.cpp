#include "os/dispatcher.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "os/clock_arithmetic.h"
#include "os/machine.h"
#include "os/spin.h"

namespace os {

// Returns at once when the word no longer holds expected, and may also return early, so the caller
// must check its condition again in a loop.
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// INT32_MAX wakes every thread sleeping on the word; with no sleeper the call has no effect.
void FutexWake(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

namespace {

// The calling thread's record: a Machine thread's own, or a record made on first use for a
// foreign thread (the test, a PnP or WMI caller), tied to the dispatcher that made it.
// A thread that ended another's wait may still be waking it when that thread goes on and ends:
// a foreign thread's record outlives every such wake. (A Machine thread's record lives as long as
// the dispatcher.)
struct ForeignThreadDeleter {
    // wake() lowers pendingWakes as its last access to the record, so zero means that no waker
    // will touch the memory again. The acquire load pairs with the release there.
    void operator()(KTHREAD* thread) const {
        while (thread->pendingWakes.load(std::memory_order_acquire) != 0) {
            CpuRelax();
        }
        delete thread;
    }
};
struct CurrentThread {
    Dispatcher* owner = nullptr;
    KTHREAD* thread = nullptr;
    std::unique_ptr<KTHREAD, ForeignThreadDeleter> foreign;
};
thread_local CurrentThread tlsCurrent;
// The same owner and record, as plain pointers (constant-initialised, so that reading them needs no
// check that the thread's variables are initialised): set and cleared with tlsCurrent.
thread_local constinit const Dispatcher* tlsOwner = nullptr;
thread_local constinit KTHREAD* tlsThread = nullptr;
void ForgetCurrent() {
    tlsCurrent = {};
    tlsOwner = nullptr;
    tlsThread = nullptr;
}

constexpr UCHAR kInitialized = 1;

bool isTimer(UCHAR type) { return type == DispatcherNotificationTimer || type == DispatcherSynchronizationTimer; }

DISPATCHER_HEADER* headerOf(PVOID object) { return static_cast<DISPATCHER_HEADER*>(object); }

// The fields that change outside the dispatcher lock are accessed atomically everywhere.
std::atomic_ref<LONG> signalState(DISPATCHER_HEADER* header) { return std::atomic_ref<LONG>(header->SignalState); }
// Header.Reserved counts the threads registered as waiting on the object.
std::atomic_ref<USHORT> waiterCount(DISPATCHER_HEADER* header) { return std::atomic_ref<USHORT>(header->Reserved); }
std::atomic_ref<PKTHREAD> ownerOf(KMUTEX* mutex) { return std::atomic_ref<PKTHREAD>(mutex->OwnerThread); }

}  // namespace

uint64_t Dispatcher::mutexHash(const KMUTEX* mutex) {
    return (reinterpret_cast<uintptr_t>(mutex) >> 3) * 0x9E3779B97F4A7C15ull;
}

static_assert(KTHREAD::kWindowSlots == 256, "a mutex's first window slot is the top 8 bits of its hash");

[[gnu::always_inline]] inline void Dispatcher::noteTaken(KTHREAD* thread, KMUTEX* mutex) {
    const uint64_t hash = mutexHash(mutex);
    const KTHREAD::WindowSlot& slot = thread->windowSlots[hash >> 56];
    if (slot.mutex == mutex && slot.number == thread->windowNumber) [[likely]] {
        return;  // taken again in this window
    }
    noteTakenFirst(thread, mutex, hash);
}

void Dispatcher::noteTakenFirst(KTHREAD* thread, KMUTEX* mutex, uint64_t hash) {
    constexpr size_t kMask = KTHREAD::kWindowSlots - 1;
    bool placed = false;
    for (size_t probe = 0, index = hash >> 56; probe < KTHREAD::kWindowSlots; ++probe, index = (index + 1) & kMask) {
        KTHREAD::WindowSlot& slot = thread->windowSlots[index];
        if (slot.number != thread->windowNumber) {
            slot = KTHREAD::WindowSlot{mutex, thread->windowNumber};
            placed = true;
            break;
        }
        if (slot.mutex == mutex) {
            return;
        }
    }
    // A window of more mutexes than the table holds is looked through.
    if (!placed && std::find(thread->window.begin(), thread->window.end(), mutex) != thread->window.end()) {
        return;
    }
    thread->windowSignature += hash;
    thread->window.push_back(mutex);
}

void Dispatcher::beginWindow(KTHREAD* thread) {
    ++thread->windowNumber;
    thread->window.clear();
    thread->windowSignature = 0;
    for (KMUTEX* mutex : thread->heldMutexes) {
        noteTaken(thread, mutex);
    }
}

namespace {
size_t KnownSetSlot(const void* event) {
    return static_cast<size_t>(((reinterpret_cast<uintptr_t>(event) >> 3) * 0x9E3779B97F4A7C15ull) >> 60);
}
static_assert(KTHREAD::kKnownSets == 16, "KnownSetSlot gives 4 bits");
}  // namespace

inline bool Dispatcher::setIsKnown(const KTHREAD* thread, const KEVENT* event) const {
    const KTHREAD::KnownSet& known = thread->knownSets[KnownSetSlot(event)];
    return known.event == event && known.signature == thread->windowSignature &&
           known.epoch == eventEpochs_[known.epochSlot].load(std::memory_order_acquire);
}

// Only the real clock needs a thread to fire its timers; virtual time moves in advance(). The
// thread starts in the body, after every member has been constructed.
Dispatcher::Dispatcher(Machine& machine, bool realTime, LONGLONG bootTime)
    : machine_(machine), realTime_(realTime), bootTime_(bootTime), realStart_(std::chrono::steady_clock::now()),
      virtualNow_(bootTime), filter_(new std::atomic<uint32_t>[kFilterSlots]) {
    for (size_t i = 0; i < kFilterSlots; ++i) {
        filter_[i].store(0, std::memory_order_relaxed);
    }
    if (realTime_) {
        clock_ = std::thread([this] { clockMain(); });
    }
}

Dispatcher::~Dispatcher() {
    Wakeups wakeups;
    {
        Lock lock(mutex_);
        shuttingDown_.store(true);
        for (KTHREAD* waiter : waiters_) {
            waiter->pendingWakes.fetch_add(1);
            wakeups.add(waiter);
        }
        clockWake_.notify_all();
    }
    wake(wakeups);
    for (auto& thread : threads_) {
        if (thread->thread.joinable()) {
            thread->thread.join();
        }
    }
    if (clock_.joinable()) {
        clock_.join();
    }
    if (tlsCurrent.owner == this) {
        ForgetCurrent();
    }
}

// Real time is the boot time plus the steady clock's progress in 100 ns units, so 1 ms adds 10000
// and changes to the host's wall clock have no effect.
LONGLONG Dispatcher::now() const {
    if (realTime_) {
        auto elapsed = std::chrono::steady_clock::now() - realStart_;
        return bootTime_ + std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100;
    }
    return virtualNow_.load(std::memory_order_acquire);
}

bool Dispatcher::isMachineThread() const { return tlsCurrent.owner == this && tlsCurrent.thread != nullptr && tlsCurrent.thread->machineThread; }

KTHREAD* Dispatcher::currentThread() {
    if (tlsOwner == this && tlsThread != nullptr) {
        return tlsThread;
    }
    if (tlsCurrent.owner != this) {
        ForgetCurrent();
        tlsCurrent.owner = this;
    }
    tlsCurrent.foreign.reset(new KTHREAD());
    KTHREAD* thread = tlsCurrent.foreign.get();
    thread->dispatcher = this;
    thread->Header.Type = DispatcherThread;
    thread->Header.Initialized = kInitialized;
    thread->started = true;
    tlsCurrent.thread = thread;
    tlsOwner = this;
    tlsThread = thread;
    return thread;
}

void Dispatcher::settle() {
    if (isMachineThread()) {
        machine_.fault("settle() called on a thread of the driver");
    }
    // The caller (a test, the runner: the system's threads) waits for the Machine: what it does
    // next is a new request, which does not come after the mutexes it took before.
    if (tlsOwner == this && tlsThread != nullptr && tlsThread->window.size() != tlsThread->heldMutexes.size()) {
        beginWindow(tlsThread);
    }
    if (runnable_.load(std::memory_order_acquire) == 0) {
        return;  // nothing runs: no lock, no hand-off
    }
    {
        using Clock = std::chrono::steady_clock;
        const auto end = Clock::now() + std::chrono::microseconds(50);
        for (;;) {
            for (int i = 0; i < 32; ++i) {
                if (runnable_.load(std::memory_order_acquire) == 0) {
                    return;
                }
                CpuRelax();
            }
            if (Clock::now() >= end) {
                break;
            }
            std::this_thread::yield();
        }
    }
    Lock lock(mutex_);
    ++settlers_;
    settled_.wait(lock, [this] { return runnable_.load(std::memory_order_acquire) == 0; });
    --settlers_;
}

// Steps from event to event instead of jumping to the target. With timers due after 3 and 7 ms,
// advance(10) stops at 3, lets the woken threads finish, then goes to 7 and to 10. A timer set for
// 5 ms by a thread woken at 3 still fires in the same call.
void Dispatcher::advance(uint64_t milliseconds) {
    if (realTime_) {
        machine_.fault("advance() needs the virtual clock");
    }
    settle();
    const LONGLONG target = TimeAfterMilliseconds(virtualNow_.load(), milliseconds);
    for (;;) {
        Wakeups wakeups;
        {
            Lock lock(mutex_);
            LONGLONG next = nextEvent();
            // With nothing pending next is kNoDeadline, which lies beyond the latest time target
            // can be, so the loop ends here.
            if (next > target) {
                virtualNow_.store(target, std::memory_order_release);
                break;
            }
            // The maximum keeps the clock from running backwards when the event lies in the past.
            virtualNow_.store(std::max(virtualNow_.load(), next), std::memory_order_release);
            fireDue(wakeups);
        }
        wake(wakeups);
        settle();
    }
    settle();
}

// Addresses in one 64-byte line share a slot, which lets mayHoldObjects test memory line by line.
// The top 12 bits of the product give 0 to 4095, so filter_ needs at least 4096 slots.
size_t Dispatcher::filterSlot(uintptr_t address) {
    return static_cast<size_t>(((address >> 6) * 0x9E3779B97F4A7C15ull) >> 52);
}

// The top 8 bits give a slot from 0 to 255. Two objects that share one cost at most a needless
// pass over the waiters, as a count there only says that someone may be waiting.
size_t Dispatcher::waitedSlot(const void* object) {
    return static_cast<size_t>(((reinterpret_cast<uintptr_t>(object) >> 4) * 0x9E3779B97F4A7C15ull) >> 56);
}

void Dispatcher::initializeHeader(DISPATCHER_HEADER* header, UCHAR type, LONG signalState, const void* site) {
    const bool event = type == DispatcherNotificationEvent || type == DispatcherSynchronizationEvent;
    const void* kind = event ? (site != nullptr ? site : header) : nullptr;
    // An event made again where this thread made the same event last (a synchronous submitter's
    // completion event, in the same frame for each request), while no live object was changed or
    // released since and nothing waits on its slot, is what the record already holds: only its
    // state is set, without the lock.
    KTHREAD* self = tlsOwner == this ? tlsThread : nullptr;
    if (event && self != nullptr && self->knownEvent.header == header && self->knownEvent.type == type &&
        self->knownEvent.kind == kind &&
        self->knownEvent.generation == objectsGeneration_.load(std::memory_order_acquire) &&
        waitedOn_[waitedSlot(header)].load() == 0) {
        header->Type = type;
        header->Initialized = kInitialized;
        waiterCount(header).store(0, std::memory_order_relaxed);
        std::atomic_ref<LONG>(header->SignalState).store(signalState);
        return;
    }
    Lock lock(mutex_);
    if (isTimer(type) && armed_.count(reinterpret_cast<KTIMER*>(header)) != 0) {
        lock.unlock();
        machine_.fault("KeInitializeTimer: a timer was initialised while it was set");
    }
    for (KTHREAD* waiter : waiters_) {
        for (ULONG i = 0; i < waiter->waitCount; ++i) {
            if (waiter->waitObjects[i] == header) {
                lock.unlock();
                machine_.fault("an object was initialised while a thread waits on it");
            }
        }
    }
    released_.erase(header);
    auto [entry, inserted] = objects_.try_emplace(header, LiveObject{type, kind});
    if (inserted) {
        filter_[filterSlot(reinterpret_cast<uintptr_t>(header))].fetch_add(1, std::memory_order_release);
    } else {
        if (entry->second.type == DispatcherMutex) {
            auto* mutex = reinterpret_cast<KMUTEX*>(header);
            forgetMutexes([mutex](const void* object) { return object == mutex; });
            forgetEventMutexes([mutex](const void* object) { return object == mutex; });
        }
        // An event made again at the same place stays of its kind (a frame's event, made anew
        // for each request).
        if (entry->second.kind != nullptr && entry->second.kind != kind) {
            forgetEvent(header, entry->second.kind);
        }
        if (entry->second.type != type || entry->second.kind != kind) {
            objectsGeneration_.fetch_add(1, std::memory_order_release);
        }
        entry->second = LiveObject{type, kind};
    }
    if (event && self != nullptr) {
        self->knownEvent = KTHREAD::KnownEvent{header, type, kind, objectsGeneration_.load(std::memory_order_relaxed)};
    }
    header->Type = type;
    header->Initialized = kInitialized;
    waiterCount(header).store(0, std::memory_order_relaxed);
    std::atomic_ref<LONG>(header->SignalState).store(signalState);
}

void Dispatcher::validateObject(PVOID object, const char* operation) const {
    auto* header = headerOf(object);
    if (header == nullptr) {
        machine_.fault(std::string(operation) + " on a null object");
    }
    // The filter is looked at before the object: the memory of a destroyed object may be gone.
    if (filter_[filterSlot(reinterpret_cast<uintptr_t>(header))].load(std::memory_order_acquire) == 0 ||
        header->Initialized != kInitialized) {
        faultNotLive(object, operation);
    }
}

bool Dispatcher::isLive(const void* object) const {
    if (objects_.count(object) != 0) {
        return true;
    }
    // Thread objects are not initialised by the driver: a thread can be waited on until it ends.
    for (const auto& thread : threads_) {
        if (thread.get() == object) {
            return true;
        }
    }
    return tlsCurrent.owner == this && tlsCurrent.thread == object;
}

void Dispatcher::faultNotLive(const void* object, const char* operation) const {
    const char* why = "that was never initialised";
    {
        Lock lock(mutex_);
        if (isLive(object)) {
            why = "whose header was overwritten after it was initialised";
        } else if (released_.count(object) != 0) {
            why = "that was destroyed (the memory that held it was freed)";
        }
    }
    machine_.fault(std::string(operation) + " on an object " + why);
}

LONG Dispatcher::setEvent(KEVENT* event) {
    validateObject(event, "KeSetEvent");
    // A thread without a record here never took a mutex of this dispatcher: its window is empty.
    KTHREAD* self = tlsOwner == this ? tlsThread : nullptr;
    if (self != nullptr && !self->window.empty() && !setIsKnown(self, event)) {
        learnSet(self, event);
    }
    DISPATCHER_HEADER* header = &event->Header;
    // A set event stays set: there is nothing to change and nobody to wake.
    LONG previous = signalState(header).load();
    if (previous == 0) {
        previous = signalState(header).exchange(1);
        // A waiter counts itself before it looks at the state, so either it sees the event set or
        // this sees it counted. The count looked at is the dispatcher's slot for the event, never
        // the event's own: once the event is set, a waiter may take it and return, and the event
        // (a synchronous submitter's, in its frame) may already be gone.
        if (previous == 0 && waitedOn_[waitedSlot(header)].load() != 0) {
            Wakeups wakeups;
            {
                Lock lock(mutex_);
                wakeWaiters(wakeups);
            }
            wake(wakeups);
        }
    }
    machine_.onEventSet(event);
    return previous;
}

LONG Dispatcher::resetEvent(KEVENT* event, const char* operation) {
    if (event == nullptr) {
        machine_.fault(std::string(operation) + " on a null object");
    }
    Lock lock(mutex_);
    if (!isLive(event)) {
        lock.unlock();
        faultNotLive(event, operation);
    }
    return signalState(&event->Header).exchange(0);
}

LONG Dispatcher::releaseMutex(KMUTEX* mutex) {
    validateObject(mutex, "KeReleaseMutex");
    KTHREAD* self = currentThread();
    // Only the owner passes this test, so the recursion count and the thread's own list of held
    // mutexes can be changed below without the lock.
    if (ownerOf(mutex).load() != self || mutex->RecursionCount == 0) {
        machine_.fault("KeReleaseMutex: a mutex was released by a thread that does not own it");
    }
    DISPATCHER_HEADER* header = &mutex->Header;
    const LONG previous = signalState(header).load();
    if (--mutex->RecursionCount != 0) {
        return previous;
    }
    std::erase(self->heldMutexes, mutex);
    // The state is set before the owner is cleared. Once the owner is null another thread may take
    // the mutex and store 0, which a later store of 1 would overwrite.
    signalState(header).store(1);
    ownerOf(mutex).store(nullptr);
    // As for an event: a waiter counts itself before it tries to take the mutex, and once the
    // mutex is free another thread may take it and free its memory, so the dispatcher's slot for
    // it is the count looked at.
    if (waitedOn_[waitedSlot(header)].load() != 0) {
        Wakeups wakeups;
        {
            Lock lock(mutex_);
            wakeWaiters(wakeups);
        }
        wake(wakeups);
    }
    return previous;
}

BOOLEAN Dispatcher::setTimer(KTIMER* timer, LONGLONG dueTime) {
    if (timer == nullptr) {
        machine_.fault("KeSetTimer on a null object");
    }
    Wakeups wakeups;
    BOOLEAN wasSet;
    {
        Lock lock(mutex_);
        if (!isLive(timer)) {
            lock.unlock();
            faultNotLive(timer, "KeSetTimer");
        }
        wasSet = armed_.erase(timer) != 0 ? TRUE : FALSE;
        LONGLONG current = now();
        timer->DueTime = DueTime(current, dueTime);
        signalState(&timer->Header).store(0);
        timer->Inserted = TRUE;
        armed_.insert(timer);
        if (timer->DueTime <= current) {
            fireDue(wakeups);
        } else if (realTime_) {
            clockWake_.notify_all();
        }
    }
    wake(wakeups);
    return wasSet;
}

BOOLEAN Dispatcher::cancelTimer(KTIMER* timer) {
    if (timer == nullptr) {
        machine_.fault("KeCancelTimer on a null object");
    }
    Lock lock(mutex_);
    if (!isLive(timer)) {
        lock.unlock();
        faultNotLive(timer, "KeCancelTimer");
    }
    bool wasSet = armed_.erase(timer) != 0;
    timer->Inserted = FALSE;
    return wasSet ? TRUE : FALSE;
}

// Tries to consume one object for thread, which may be a waiter and not the caller. ownedNow tells
// a first acquisition of a mutex from a recursive one, which neither learnOrder nor a rollback may
// treat alike.
bool Dispatcher::take(KTHREAD* thread, DISPATCHER_HEADER* header, bool* ownedNow) {
    *ownedNow = false;
    switch (header->Type) {
    case DispatcherSynchronizationEvent:
    case DispatcherSynchronizationTimer:
        // The exchange both tests and consumes, so of two threads that look at a set event one
        // reads 1 and the other 0.
        return signalState(header).exchange(0) > 0;
    case DispatcherMutex: {
        auto* mutex = reinterpret_cast<KMUTEX*>(header);
        if (ownerOf(mutex).load() == thread) {
            mutex->RecursionCount++;
            return true;
        }
        PKTHREAD expected = nullptr;
        // The owner field decides who has the mutex, since wait() also takes it without the lock;
        // SignalState merely follows.
        if (!ownerOf(mutex).compare_exchange_strong(expected, thread)) {
            return false;
        }
        mutex->RecursionCount = 1;
        signalState(header).store(0);
        *ownedNow = true;
        return true;
    }
    default:
        // Notification events, notification timers and threads are only looked at, so one signal
        // satisfies any number of waits.
        return signalState(header).load() > 0;
    }
}

// Gives back what take() took when a wait for all objects fails halfway.
void Dispatcher::untake(KTHREAD*, DISPATCHER_HEADER* header, bool ownedNow) {
    switch (header->Type) {
    case DispatcherSynchronizationEvent:
    case DispatcherSynchronizationTimer:
        signalState(header).store(1);
        break;
    case DispatcherMutex: {
        auto* mutex = reinterpret_cast<KMUTEX*>(header);
        // A mutex the thread owned before the wait loses one level of recursion and stays owned.
        if (--mutex->RecursionCount == 0 && ownedNow) {
            signalState(header).store(1);
            ownerOf(mutex).store(nullptr);
        }
        break;
    }
    default:
        break;
    }
}

bool Dispatcher::learnOrder(KTHREAD* thread, KMUTEX* mutex) {
    bool changed = false;
    for (KMUTEX* held : thread->heldMutexes) {
        auto found = lockOrder_.find({held, mutex});
        if (found == lockOrder_.end()) {
            std::vector<KMUTEX*> gates;
            for (KMUTEX* other : thread->heldMutexes) {
                if (other != held) {
                    gates.push_back(other);
                }
            }
            auto entry = lockOrder_.emplace(std::make_pair(held, mutex), std::move(gates)).first;
            orderNodes_[held].successors.push_back(OrderSuccessor{mutex, &entry->second});
            orderedMutexes_.insert(held);
            orderedMutexes_.insert(mutex);
            changed = true;
        } else {
            // Only a gate held every time protects the order.
            changed |= std::erase_if(found->second, [thread](KMUTEX* gate) {
                return std::find(thread->heldMutexes.begin(), thread->heldMutexes.end(), gate) ==
                       thread->heldMutexes.end();
            }) != 0;
        }
    }
    if (changed) {
        orderGeneration_.fetch_add(1, std::memory_order_release);
    }
    thread->heldMutexes.push_back(mutex);
    noteTaken(thread, mutex);
    return changed;
}

// The top 6 bits of the product choose one of 64 sets in the thread's table.
size_t Dispatcher::knownOrderSet(const KMUTEX* mutex) {
    return static_cast<size_t>(((reinterpret_cast<uintptr_t>(mutex) >> 3) * 0x9E3779B97F4A7C15ull) >> 58);
}

// Matches only the same held mutexes in the same sequence and an unchanged generation, which
// together mean that checkOrder and learnOrder would find nothing new. The table is the thread's
// own, so no lock is needed.
bool Dispatcher::orderIsKnown(KTHREAD* thread, KMUTEX* mutex) const {
    const auto& held = thread->heldMutexes;
    const uint64_t generation = orderGeneration_.load(std::memory_order_acquire);
    for (const KTHREAD::KnownOrder& known : thread->knownOrders[knownOrderSet(mutex)]) {
        if (known.mutex == mutex && known.heldCount == held.size() && known.generation == generation &&
            std::equal(held.begin(), held.end(), known.held)) {
            return true;
        }
    }
    return false;
}

void Dispatcher::rememberOrder(KTHREAD* thread, KMUTEX* mutex) {
    // Called with the lock held, right after the thread took mutex (the last one it holds).
    const auto& held = thread->heldMutexes;
    const size_t before = held.size() - 1;
    // A mutex taken with none held needs no entry, as wait() skips the check for it anyway; a
    // longer list does not fit into held.
    if (before == 0 || before > std::size(KTHREAD::KnownOrder{}.held)) {
        return;
    }
    const size_t set = knownOrderSet(mutex);
    const uint64_t generation = orderGeneration_.load(std::memory_order_relaxed);
    // The way that holds this mutex over these held ones already (an older generation of it), or
    // else the next in turn.
    KTHREAD::KnownOrder* slot = nullptr;
    for (KTHREAD::KnownOrder& known : thread->knownOrders[set]) {
        if (known.mutex == mutex && known.heldCount == before &&
            std::equal(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(before), known.held)) {
            slot = &known;
        }
    }
    if (slot == nullptr) {
        uint8_t& next = thread->knownOrderNext[set];
        slot = &thread->knownOrders[set][next];
        // Ways are replaced in turn within the set, whatever their age or use.
        next = static_cast<uint8_t>((next + 1) % KTHREAD::kKnownOrderWays);
    }
    slot->mutex = mutex;
    slot->heldCount = before;
    std::copy(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(before), slot->held);
    slot->generation = generation;
}

// Tries the wait recorded in thread, for the thread itself or on its behalf, with the lock held.
// For WaitAny the lowest index wins: with objects 1 and 2 both signalled the status is
// STATUS_WAIT_0 + 1, and object 2 keeps its signal.
bool Dispatcher::trySatisfy(KTHREAD* thread, NTSTATUS* status) {
    const ULONG count = thread->waitCount;
    PVOID* objects = thread->waitObjects;
    bool ownedNow = false;
    if (thread->waitType == WaitAny) {
        for (ULONG i = 0; i < count; ++i) {
            if (take(thread, headerOf(objects[i]), &ownedNow)) {
                if (ownedNow) {
                    learnOrder(thread, static_cast<KMUTEX*>(objects[i]));
                }
                *status = STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
                return true;
            }
        }
        return false;
    }
    // Wait all: every object must be able to satisfy the wait before any is taken. Only a mutex
    // can be taken meanwhile by a thread that does not hold the lock; then what was taken goes
    // back, and the wait is not satisfied.
    for (ULONG i = 0; i < count; ++i) {
        auto* header = headerOf(objects[i]);
        // For a mutex the owner is asked and not the state, because wait() and releaseMutex change
        // the two in separate steps without the lock.
        const bool ready = header->Type == DispatcherMutex
                               ? ownerOf(static_cast<KMUTEX*>(objects[i])).load() == nullptr ||
                                     ownerOf(static_cast<KMUTEX*>(objects[i])).load() == thread
                               : signalState(header).load() > 0;
        if (!ready) {
            return false;
        }
    }
    uint64_t owned = 0;  // bit i: object i became owned by this wait
    for (ULONG i = 0; i < count; ++i) {
        if (!take(thread, headerOf(objects[i]), &ownedNow)) {
            // Undoes in reverse and skips the object that failed: if taking object 2 fails,
            // objects 1 and 0 are put back.
            while (i-- > 0) {
                untake(thread, headerOf(objects[i]), (owned >> i) & 1);
            }
            return false;
        }
        owned |= static_cast<uint64_t>(ownedNow) << i;
    }
    // Learnt only once everything is taken, so a wait that was rolled back leaves no order and no
    // held mutex behind.
    for (ULONG i = 0; i < count; ++i) {
        if ((owned >> i) & 1) {
            learnOrder(thread, static_cast<KMUTEX*>(objects[i]));
        }
    }
    *status = STATUS_WAIT_0;
    return true;
}

// A delta of -1 becomes the largest unsigned value and subtracts by wrapping. Two counts are kept:
// setters and releasers read the dispatcher's slot, while the quick path in wait() reads the exact
// count in the header.
void Dispatcher::countWaiter(KTHREAD* thread, int delta) {
    for (ULONG i = 0; i < thread->waitCount; ++i) {
        DISPATCHER_HEADER* header = headerOf(thread->waitObjects[i]);
        waitedOn_[waitedSlot(header)].fetch_add(static_cast<uint32_t>(delta));
        waiterCount(header).fetch_add(static_cast<USHORT>(delta));
    }
    if (thread->waitObjects != nullptr) {
        // The object list itself counts for the freed-memory check.
        filter_[filterSlot(reinterpret_cast<uintptr_t>(thread->waitObjects))].fetch_add(
            static_cast<uint32_t>(delta), std::memory_order_release);
    }
}

// Called with the lock held. The status is stored last because the waiter may be watching it and
// return at once, taking its object list with it; nothing after that store touches the list.
void Dispatcher::finishWait(KTHREAD* thread, NTSTATUS status, Wakeups& wakeups) {
    // Needs the object list and its count, so it comes before both are cleared.
    countWaiter(thread, -1);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), thread));
    thread->waitCount = 0;
    thread->waitObjects = nullptr;
    if (thread->machineThread) {
        // Raised on the waiter's behalf before it runs, otherwise settle() could see zero between
        // the end of the wait and the thread's first step.
        runnable_.fetch_add(1);
    }
    // From here until wake() is done with it, a foreign thread's record cannot be deleted.
    thread->pendingWakes.fetch_add(1);
    thread->waitStatus.store(status);
    wakeups.add(thread);
}

// Called without the lock, so that a woken thread does not run straight into it. Threads still
// watching their status have sleeping at 0 and cost no system call.
void Dispatcher::wake(Wakeups& wakeups) {
    auto one = [](KTHREAD* thread) {
        if (thread->sleeping.exchange(0) != 0) {
            FutexWake(&thread->sleeping);
        }
        thread->pendingWakes.fetch_sub(1, std::memory_order_release);
    };
    for (size_t i = 0; i < wakeups.count; ++i) {
        one(wakeups.inline_[i]);
    }
    for (KTHREAD* thread : wakeups.more) {
        one(thread);
    }
    wakeups.count = 0;
    wakeups.more.clear();
}

void Dispatcher::wakeWaiters(Wakeups& wakeups) {
    // First come, first served: waiters_ is in the order the waits began. Satisfying one wait only
    // consumes signal state, so one pass finds every wait that can be satisfied now.
    for (size_t i = 0; i < waiters_.size();) {
        KTHREAD* waiter = waiters_[i];
        NTSTATUS status;
        if (trySatisfy(waiter, &status)) {
            // finishWait removes entry i, so the same index now names the next waiter.
            finishWait(waiter, status, wakeups);
        } else {
            ++i;
        }
    }
}

// Returns the earliest due time or deadline by looking at every armed timer and waiter, or
// kNoDeadline when nothing is timed. The caller holds the lock.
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

void Dispatcher::fireDue(Wakeups& wakeups) {
    const LONGLONG current = now();
    // Collected first, as erasing from armed_ inside the loop would invalidate its iterator.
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
        signalState(&timer->Header).store(1);
    }
    // Deadlines come before signals: a thread whose timeout falls due together with the timer it
    // waits on gets STATUS_TIMEOUT, and a wait that timed out consumes no signal.
    for (size_t i = 0; i < waiters_.size();) {
        KTHREAD* waiter = waiters_[i];
        if (waiter->deadline <= current) {
            finishWait(waiter, STATUS_TIMEOUT, wakeups);
        } else {
            ++i;
        }
    }
    wakeWaiters(wakeups);
}

namespace {
bool Holds(const std::vector<KMUTEX*>& set, const KMUTEX* mutex) {
    return std::find(set.begin(), set.end(), mutex) != set.end();
}
bool HoldsAny(const std::vector<KMUTEX*>& set, const std::vector<KMUTEX*>& mutexes) {
    for (const KMUTEX* mutex : mutexes) {
        if (Holds(set, mutex)) {
            return true;
        }
    }
    return false;
}
// The cycle search stops after looking at this many pairs of the order, or at a path of this
// many mutexes: a lock order that large is beyond what it can tell.
constexpr size_t kCycleSearchSteps = size_t{1} << 16;
constexpr size_t kCycleLength = 64;
}  // namespace

// A wait for mutex M while holding H1..Hn could deadlock when the lock order learnt so far has a
// path from M back to one of them, M -> X1 -> ... -> Hi: each pair taken by some thread, so that
// threads each holding one mutex of the cycle and waiting for the next would wait for ever. The
// threads of such a deadlock all hold their mutexes at once, so a cycle in which two steps held a
// common mutex (a gate held every time the pair was taken, or a mutex of the cycle itself) cannot
// happen: the search looks for a path whose steps, and this wait, hold nothing in common.
size_t Dispatcher::cycleClosedBy(const KTHREAD* self, KMUTEX* mutex) {
    const auto& held = self->heldMutexes;
    auto start = orderNodes_.find(mutex);
    if (start == orderNodes_.end()) {
        return 0;  // nothing was ever taken after it
    }
    // First, cheaply: is any held mutex reachable by pairs that the thread's own mutexes do not
    // gate? Most searches end here.
    const uint64_t mark = ++orderMark_;
    start->second.mark = mark;
    cycleStack_.assign(1, mutex);
    bool reachable = false;
    while (!cycleStack_.empty() && !reachable) {
        auto node = orderNodes_.find(cycleStack_.back());
        cycleStack_.pop_back();
        for (const OrderSuccessor& next : node->second.successors) {
            if (HoldsAny(held, *next.gates)) {
                continue;
            }
            if (Holds(held, next.mutex)) {
                reachable = true;
                break;
            }
            auto successor = orderNodes_.find(next.mutex);
            if (successor != orderNodes_.end() && successor->second.mark != mark) {
                successor->second.mark = mark;
                cycleStack_.push_back(next.mutex);
            }
        }
    }
    if (!reachable) {
        return 0;
    }
    // Then exactly, over the simple paths.
    cycleThread_ = self;
    cycleHeld_.assign(held.begin(), held.end());
    cyclePath_.assign(1, mutex);
    cycleBudget_ = kCycleSearchSteps;
    size_t length = 0;
    return cycleFrom(mutex, 0, &length) ? length : 0;
}

bool Dispatcher::cycleFrom(KMUTEX* node, size_t edges, size_t* length) {
    auto found = orderNodes_.find(node);
    if (found == orderNodes_.end() || cyclePath_.size() >= kCycleLength) {
        return false;
    }
    for (const OrderSuccessor& next : found->second.successors) {
        if (cycleBudget_ == 0) {
            return false;
        }
        --cycleBudget_;
        // The thread that took next.mutex after node held node and the gates meanwhile.
        if (Holds(cycleHeld_, node) || HoldsAny(cycleHeld_, *next.gates)) {
            continue;
        }
        if (Holds(cycleThread_->heldMutexes, next.mutex)) {
            *length = edges + 2;
            return true;
        }
        if (Holds(cyclePath_, next.mutex)) {
            continue;
        }
        const size_t before = cycleHeld_.size();
        cycleHeld_.push_back(node);
        cycleHeld_.insert(cycleHeld_.end(), next.gates->begin(), next.gates->end());
        cyclePath_.push_back(next.mutex);
        const bool closed = cycleFrom(next.mutex, edges + 1, length);
        cyclePath_.pop_back();
        cycleHeld_.resize(before);
        if (closed) {
            return true;
        }
    }
    return false;
}

void Dispatcher::checkOrder(KTHREAD* self, ULONG count, PVOID* objects, Lock& lock) {
    for (ULONG i = 0; i < count; ++i) {
        auto* header = headerOf(objects[i]);
        auto* mutex = reinterpret_cast<KMUTEX*>(header);
        if (header->Type != DispatcherMutex || ownerOf(mutex).load() == self) {
            continue;
        }
        const size_t length = cycleClosedBy(self, mutex);
        if (length == 2) {
            lock.unlock();
            machine_.fault("lock order inverted: a thread waits for a mutex while holding one that another "
                           "thread took after it (a possible deadlock)");
        }
        if (length != 0) {
            lock.unlock();
            machine_.fault("lock order cycle: a thread waits for a mutex while holding another, and the order in "
                           "which threads took mutexes leads from the first back to the second (a cycle of " +
                           std::to_string(length) + " mutexes, a possible deadlock)");
        }
    }
}

void Dispatcher::learnSet(KTHREAD* self, KEVENT* event) {
    bool deadlock = false;
    {
        Lock lock(mutex_);
        const void* kind = eventKind(event);
        EventRecord& record = eventRecords_[kind];
        for (KMUTEX* mutex : self->window) {
            if (auto live = objects_.find(mutex); live == objects_.end() || live->second.type != DispatcherMutex) {
                continue;  // its memory went since the thread took it
            }
            const MutexBy setter{mutex, self};
            if (std::find(record.setters.begin(), record.setters.end(), setter) == record.setters.end()) {
                record.setters.push_back(setter);
            }
            for (const MutexBy& waiter : record.waiters) {
                deadlock = deadlock || (waiter.mutex == mutex && waiter.thread != self);
            }
        }
        if (!deadlock) {
            KTHREAD::KnownSet& known = self->knownSets[KnownSetSlot(event)];
            known.event = event;
            known.signature = self->windowSignature;
            known.epochSlot = waitedSlot(kind);
            known.epoch = eventEpochs_[known.epochSlot].load(std::memory_order_relaxed);
        }
    }
    if (deadlock) {
        // The set itself goes on: the waiter may be waiting for it.
        machine_.reportFault("KeSetEvent: a thread sets an event after taking a mutex that another thread held while "
                             "it waited on the event without a time-out (a possible deadlock: the waiter holds the "
                             "mutex until the event is set)");
    }
}

void Dispatcher::learnEventWait(KTHREAD* self, ULONG count, PVOID* objects, WAIT_TYPE waitType, const char* operation,
                                Lock& lock) {
    // Only a wait that needs this very event: one object, or all of them. (A wait for any of
    // several may end by another.)
    if (count != 1 && waitType != WaitAll) {
        return;
    }
    bool deadlock = false;
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR type = headerOf(objects[i])->Type;
        if (type != DispatcherNotificationEvent && type != DispatcherSynchronizationEvent) {
            continue;
        }
        const void* kind = eventKind(objects[i]);
        EventRecord& record = eventRecords_[kind];
        bool learnt = false;
        for (KMUTEX* mutex : self->heldMutexes) {
            const MutexBy waiter{mutex, self};
            if (std::find(record.waiters.begin(), record.waiters.end(), waiter) == record.waiters.end()) {
                record.waiters.push_back(waiter);
                learnt = true;
            }
            for (const MutexBy& setter : record.setters) {
                deadlock = deadlock || (setter.mutex == mutex && setter.thread != self);
            }
        }
        if (learnt) {
            eventEpochs_[waitedSlot(kind)].fetch_add(1, std::memory_order_release);
        }
    }
    if (deadlock) {
        lock.unlock();
        machine_.fault(std::string(operation) +
                       ": a thread waits on an event without a time-out while holding a mutex that a thread which "
                       "sets the event took before setting it (a possible deadlock: the setter waits for the mutex "
                       "first)");
    }
}

void Dispatcher::forgetEvent(const void* object, const void* kind) {
    eventEpochs_[waitedSlot(kind)].fetch_add(1, std::memory_order_release);
    if (kind == object) {
        eventRecords_.erase(object);  // a kind of its own goes with it
    }
}

const void* Dispatcher::eventKind(const void* event) const {
    auto live = objects_.find(event);
    return live != objects_.end() && live->second.kind != nullptr ? live->second.kind : event;
}

void Dispatcher::forgetEventMutexes(const std::function<bool(const void*)>& gone) {
    for (auto& [event, record] : eventRecords_) {
        std::erase_if(record.waiters, [&](const MutexBy& waiter) { return gone(waiter.mutex); });
        std::erase_if(record.setters, [&](const MutexBy& setter) { return gone(setter.mutex); });
    }
}

// Called with the lock held. fetch_sub returns the old value, so 1 means the last running thread
// has stopped; the caller notifies after unlocking.
void Dispatcher::becameBlocked(bool* notifySettled) {
    if (runnable_.fetch_sub(1) == 1 && settlers_ > 0) {
        *notifySettled = true;
    }
}

NTSTATUS Dispatcher::wait(ULONG count, PVOID* objects, WAIT_TYPE waitType, PLARGE_INTEGER timeout,
                          const char* operation) {
    KTHREAD* self = currentThread();
    const bool polling = timeout != nullptr && timeout->QuadPart == 0;
    if (!polling && KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        machine_.fault(std::string(operation) + ": a thread waits at DISPATCH_LEVEL");
    }
    if (count > MAXIMUM_WAIT_OBJECTS) {
        machine_.fault(std::string(operation) + ": a wait on more than MAXIMUM_WAIT_OBJECTS objects");
    }
    for (ULONG i = 0; i < count; ++i) {
        if (objects[i] == nullptr) {
            machine_.fault(std::string(operation) + " on a null object");
        }
    }
    if (shuttingDown_.load() && self->machineThread) {
        throw ThreadExit{STATUS_UNSUCCESSFUL, true};
    }
    // A mutex taken while no other is held, or over the same held ones as before while the lock
    // order has not changed since, needs no lock-order check or bookkeeping: a free mutex that
    // nobody waits for is then taken by swapping in its owner. One already owned is taken again.
    // Only an object whose line in the filter holds a live object is looked at here; any other
    // goes the locked way, where it is looked up exactly.
    if (count == 1 &&
        filter_[filterSlot(reinterpret_cast<uintptr_t>(objects[0]))].load(std::memory_order_acquire) != 0 &&
        headerOf(objects[0])->Initialized == kInitialized && headerOf(objects[0])->Type == DispatcherMutex) {
        auto* mutex = static_cast<KMUTEX*>(objects[0]);
        if (ownerOf(mutex).load() == self) {
            mutex->RecursionCount++;
            return STATUS_WAIT_0;
        }
        PKTHREAD expected = nullptr;
        if ((self->heldMutexes.empty() || orderIsKnown(self, mutex)) && waiterCount(&mutex->Header).load() == 0 &&
            ownerOf(mutex).compare_exchange_strong(expected, self)) {
            mutex->RecursionCount = 1;
            signalState(&mutex->Header).store(0);
            self->heldMutexes.push_back(mutex);
            noteTaken(self, mutex);
            return STATUS_WAIT_0;
        }
    }

    // On the real-time clock, a thread whose waits lately ended within moments and that holds no
    // mutex first watches the objects' states itself, without registering as a waiter: a setter
    // that finds nobody registered changes the state alone, and nobody's lines move but the
    // object's (a stream of items handed to the worker, a synchronous submitter waiting for its
    // item). Under the virtual clock settle() would wait for such a thread to block, so there
    // every wait registers at once.
    if (realTime_ && timeout == nullptr && waitType == WaitAny && self->quickWaits && self->heldMutexes.empty() &&
        count != 0 && count <= kPolledObjects) {
        NTSTATUS status;
        if (pollBeforeWaiting(self, count, objects, &status)) {
            return status;
        }
    }

    Lock lock(mutex_);
    if (shuttingDown_.load() && self->machineThread) {
        throw ThreadExit{STATUS_UNSUCCESSFUL, true};
    }
    bool mutexesOnly = count != 0;
    for (ULONG i = 0; i < count; ++i) {
        if (!isLive(objects[i])) {
            lock.unlock();
            faultNotLive(objects[i], operation);
        }
        mutexesOnly = mutexesOnly && headerOf(objects[i])->Type == DispatcherMutex;
    }
    if (!self->heldMutexes.empty()) {
        checkOrder(self, count, objects, lock);
        if (timeout == nullptr) {
            learnEventWait(self, count, objects, waitType, operation, lock);
        }
    }
    // A wait for something else than mutexes (a sleep too) begins a new window. The held mutexes
    // are all in the window (each was there when it began, or taken since): a window no larger
    // holds them alone already.
    if (!polling && !mutexesOnly && self->window.size() != self->heldMutexes.size()) {
        beginWindow(self);
    }
    self->waitCount = count;
    self->waitObjects = objects;
    self->waitType = waitType;
    LONGLONG deadline = kNoDeadline;
    if (timeout != nullptr) {
        const LONGLONG current = now();
        deadline = DueTime(current, timeout->QuadPart);
    }
    // Counted as a waiter before looking: a setter or releaser that finds no waiter counted has
    // already changed the state this look sees.
    countWaiter(self, 1);
    NTSTATUS status = STATUS_PENDING;
    if (!trySatisfy(self, &status) && deadline != kNoDeadline && deadline <= now()) {
        status = STATUS_TIMEOUT;
    }
    if (status != STATUS_PENDING) {
        countWaiter(self, -1);
        if (count == 1 && status == STATUS_WAIT_0 && headerOf(objects[0])->Type == DispatcherMutex &&
            self->heldMutexes.size() > 1 && self->heldMutexes.back() == objects[0]) {
            rememberOrder(self, static_cast<KMUTEX*>(objects[0]));
        }
        self->waitCount = 0;
        self->waitObjects = nullptr;
        lock.unlock();
        return status;
    }
    self->waitStatus.store(STATUS_PENDING, std::memory_order_relaxed);
    self->deadline = deadline;
    waiters_.push_back(self);
    bool notifySettled = false;
    if (self->machineThread) {
        becameBlocked(&notifySettled);
    }
    if (deadline != kNoDeadline && realTime_) {
        clockWake_.notify_all();
    }
    lock.unlock();
    if (notifySettled) {
        settled_.notify_all();
    }
    return sleepUntilWoken(self);
}


namespace {
constexpr auto kPollBeforeWaiting = std::chrono::microseconds(10);
}  // namespace

bool Dispatcher::pollBeforeWaiting(KTHREAD* self, ULONG count, PVOID* objects, NTSTATUS* status) {
    for (ULONG i = 0; i < count; ++i) {
        // Only objects whose state a look can take: events, timers and threads, each live as far
        // as the filter tells (any other goes the locked way, where it is looked up exactly).
        auto* header = headerOf(objects[i]);
        if (filter_[filterSlot(reinterpret_cast<uintptr_t>(header))].load(std::memory_order_acquire) == 0 ||
            header->Initialized != kInitialized || header->Type == DispatcherMutex) {
            return false;
        }
    }
    // A wait for something other than a mutex begins a new window (as in the locked way).
    if (!self->window.empty()) {
        beginWindow(self);
    }
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + kPollBeforeWaiting;
    for (;;) {
        for (int pass = 0; pass < 16; ++pass) {
            // Wait-any reports the lowest index whose object can satisfy it.
            for (ULONG i = 0; i < count; ++i) {
                DISPATCHER_HEADER* header = headerOf(objects[i]);
                std::atomic_ref<LONG> state = signalState(header);
                if (state.load(std::memory_order_acquire) <= 0) {
                    continue;
                }
                const bool consumed =
                    header->Type == DispatcherSynchronizationEvent || header->Type == DispatcherSynchronizationTimer;
                if (!consumed || state.exchange(0) > 0) {
                    *status = STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
                    return true;
                }
            }
            CpuRelax();
        }
        if (shuttingDown_.load() || Clock::now() >= end) {
            return false;
        }
    }
}

// As an idle processor watches for the thread readied for it, a thread whose waits lately ended
// within moments looks at its status for a while before it sleeps in the kernel: whoever ends the
// wait then finds it awake and wakes it without a system call (a stream of items handed to the
// worker one at a time). It yields the processor as it looks, so that a thread sharing the
// processor runs (the one that will end the wait, often), and a wait that outlasts the look stops
// the looking until a wait ends quickly again. The thread already counts as blocked: settle() does
// not wait for the look.
namespace {
constexpr auto kIdleLook = std::chrono::microseconds(20);
}  // namespace

// True only when the status arrived during the look; the caller keeps the answer as quickWaits for
// the next wait.
bool Dispatcher::lookBeforeSleeping(KTHREAD* self) {
    if (!self->quickWaits) {
        return false;
    }
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + kIdleLook;
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            if (self->waitStatus.load(std::memory_order_acquire) != STATUS_PENDING) {
                return true;
            }
            CpuRelax();
        }
        // The clock is read once per 32 looks, which keeps the looking cheap.
        if (shuttingDown_.load() || Clock::now() >= end) {
            return false;
        }
        std::this_thread::yield();
    }
}

NTSTATUS Dispatcher::sleepUntilWoken(KTHREAD* self) {
    using Clock = std::chrono::steady_clock;
    NTSTATUS status;
    // A thread that no longer looks times its wait instead: one that ends within the look makes
    // the next wait look again.
    const bool looks = self->quickWaits;
    const Clock::time_point start = looks ? Clock::time_point{} : Clock::now();
    self->quickWaits = lookBeforeSleeping(self);
    for (;;) {
        status = self->waitStatus.load(std::memory_order_acquire);
        if (status != STATUS_PENDING) {
            break;
        }
        // The wait was not ended by anyone, so the thread has to take itself off the books before
        // it unwinds.
        if (shuttingDown_.load() && self->machineThread) {
            Lock lock(mutex_);
            // Checked again under the lock, since another thread may have ended the wait meanwhile
            // and removed it from waiters_ already; the loop then returns that status.
            if (self->waitStatus.load() == STATUS_PENDING) {
                countWaiter(self, -1);
                waiters_.erase(std::find(waiters_.begin(), waiters_.end(), self));
                self->waitCount = 0;
                self->waitObjects = nullptr;
                // Makes up for becameBlocked in wait(), as threadMain lowers the count once more
                // when the thread ends.
                runnable_.fetch_add(1);
                lock.unlock();
                throw ThreadExit{STATUS_UNSUCCESSFUL, true};
            }
            continue;
        }
        // Whoever ends the wait sets the status before it looks at sleeping: either it sees the
        // thread asleep and wakes it, or the thread sees the status and does not sleep.
        self->sleeping.store(1);
        if (self->waitStatus.load() == STATUS_PENDING && !(shuttingDown_.load() && self->machineThread)) {
            FutexWait(&self->sleeping, 1);
        }
        self->sleeping.store(0);
    }
    // A wait that slept but ended after 5 microseconds turns looking on for the next one; a wait
    // of 3 ms leaves it off.
    if (!looks && Clock::now() - start < kIdleLook) {
        self->quickWaits = true;
    }
    // The thread that ended the wait may not have finished waking this one yet; a late wake only
    // makes a later wait look at its status once more.
    return status;
}

// The record stays in threads_ until the dispatcher goes; references only counts and never frees
// it.
NTSTATUS Dispatcher::createThread(PHANDLE handle, PKSTART_ROUTINE routine, PVOID context) {
    Lock lock(mutex_);
    if (shuttingDown_.load()) {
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
    // Values only grow and are shared with openObjectHandle, so a closed handle is not issued
    // again and no value is in both tables.
    nextHandle_ += 4;
    handles_[value] = thread;
    *handle = value;
    // Counted before the host thread exists, so a settle() right after this call already waits for
    // the new thread.
    runnable_.fetch_add(1);
    threads_.push_back(std::move(record));
    // The new thread stops at the lock in threadMain until this function returns, so its routine
    // does not run before the record is complete.
    thread->thread = std::thread([this, thread] { threadMain(thread); });
    return STATUS_SUCCESS;
}

// Like createThread but without handle or reference. settle() and the destructor wait for such a
// thread too, while liveThreads() leaves it out.
NTSTATUS Dispatcher::startSystemThread(PKSTART_ROUTINE routine, PVOID context) {
    Lock lock(mutex_);
    if (shuttingDown_.load()) {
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
    runnable_.fetch_add(1);
    threads_.push_back(std::move(record));
    thread->thread = std::thread([this, thread] { threadMain(thread); });
    return STATUS_SUCCESS;
}

int SpinLocksHeldOnThisThread();
void ForgetSpinLocksOnThisThread();

void Dispatcher::checkThreadEnd(KTHREAD* thread, int spinLocksHeld) {
    if (spinLocksHeld != 0) {
        machine_.reportFault("a thread ended while it holds a spin lock (at DISPATCH_LEVEL)");
    }
    if (!thread->heldMutexes.empty()) {
        machine_.reportFault("a thread ended while it owns a mutex");
    }
}

void Dispatcher::threadMain(KTHREAD* thread) {
    ForgetCurrent();
    tlsCurrent.owner = this;
    tlsCurrent.thread = thread;
    tlsOwner = this;
    tlsThread = thread;
    {
        Lock lock(mutex_);
        thread->started = true;
    }
    bool machineGone = false;
    try {
        thread->routine(thread->context);
    } catch (const ThreadExit& exit) {
        // PsTerminateSystemThread, or the Machine going away.
        machineGone = exit.machineGone;
    }
    if (!machineGone) {
        checkThreadEnd(thread, SpinLocksHeldOnThisThread());
    }
    ForgetSpinLocksOnThisThread();
    Wakeups wakeups;
    bool notifySettled = false;
    {
        Lock lock(mutex_);
        thread->terminated = true;
        signalState(&thread->Header).store(1);
        becameBlocked(&notifySettled);
        wakeWaiters(wakeups);
    }
    wake(wakeups);
    if (notifySettled) {
        settled_.notify_all();
    }
    ForgetCurrent();
}

// Knows thread handles only; one from openObjectHandle gives STATUS_INVALID_HANDLE. The reference
// added here is the caller's to drop.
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
    // object must be a thread's record; the cast does not check it.
    static_cast<KTHREAD*>(object)->references++;
}

void Dispatcher::dereference(PVOID object) {
    Lock lock(mutex_);
    auto* thread = static_cast<KTHREAD*>(object);
    if (thread->references <= 0) {
        lock.unlock();
        machine_.fault("ObfDereferenceObject: an object was dereferenced more often than it was referenced");
    }
    thread->references--;
}

// Looks in both tables and adds no reference; an unknown handle gives null.
PVOID Dispatcher::objectOfHandle(HANDLE handle) const {
    Lock lock(mutex_);
    if (auto found = handles_.find(handle); found != handles_.end()) {
        return found->second;
    }
    auto found = objectHandles_.find(handle);
    return found != objectHandles_.end() ? found->second : nullptr;
}

// Keeps just the pointer. The open handle counts as one in openReferences() until closeHandle.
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
        lock.unlock();
        machine_.fault("ZwClose: the handle is not open (never opened, or closed already)");
    }
    // Drops the handle's own reference; the thread runs on and its record remains.
    found->second->references--;
    handles_.erase(found);
    return STATUS_SUCCESS;
}

size_t Dispatcher::liveThreads() const {
    Lock lock(mutex_);
    return static_cast<size_t>(std::count_if(threads_.begin(), threads_.end(),
                                             [](const auto& t) { return !t->terminated && !t->systemThread; }));
}

// Adds the open object handles to the references of every thread, ended ones included. A thread
// with its handle open and referenced once through it counts 2.
size_t Dispatcher::openReferences() const {
    Lock lock(mutex_);
    size_t total = objectHandles_.size();
    for (const auto& thread : threads_) {
        total += static_cast<size_t>(std::max<LONG>(thread->references, 0));
    }
    return total;
}

void Dispatcher::forgetMutexes(const std::function<bool(const void*)>& gone) {
    orderGeneration_.fetch_add(1, std::memory_order_release);
    std::erase_if(orderedMutexes_, gone);
    std::erase_if(lockOrder_, [&](const auto& entry) { return gone(entry.first.first) || gone(entry.first.second); });
    for (auto& [pair, gates] : lockOrder_) {
        std::erase_if(gates, [&](KMUTEX* gate) { return gone(gate); });
    }
    std::erase_if(orderNodes_, [&](const auto& node) { return gone(node.first); });
    for (auto& [mutex, node] : orderNodes_) {
        std::erase_if(node.successors, [&](const OrderSuccessor& next) { return gone(next.mutex); });
    }
}

void Dispatcher::markInUse(const void* address, int delta) {
    if (address != nullptr) {
        filter_[filterSlot(reinterpret_cast<uintptr_t>(address))].fetch_add(static_cast<uint32_t>(delta),
                                                                            std::memory_order_release);
    }
}

bool Dispatcher::mayHoldObjects(const void* begin, size_t size) const {
    const auto first = reinterpret_cast<uintptr_t>(begin) >> 6;
    // An empty range counts as one byte, since subtracting 1 from begin itself could give a line
    // before the first.
    const auto last = (reinterpret_cast<uintptr_t>(begin) + (size == 0 ? 1 : size) - 1) >> 6;
    if (last - first >= kFilterSlots) {
        return true;
    }
    for (uintptr_t line = first; line <= last; ++line) {
        if (filter_[filterSlot(line << 6)].load(std::memory_order_acquire) != 0) {
            return true;
        }
    }
    return false;
}

std::string Dispatcher::releaseRange(const void* begin, size_t size) {
    auto* b = static_cast<const unsigned char*>(begin);
    auto* end = b + size;
    auto inside = [b, end](const void* object) {
        auto* p = static_cast<const unsigned char*>(object);
        return p >= b && p < end;
    };
    Lock lock(mutex_);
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
    auto first = objects_.lower_bound(begin);
    auto last = first;
    bool mutexes = false;
    for (; last != objects_.end() && inside(last->first); ++last) {
        if (last->second.type == DispatcherMutex) {
            mutexes = true;
            auto* mutex = static_cast<KMUTEX*>(const_cast<void*>(last->first));
            if (ownerOf(mutex).load() != nullptr) {
                return "a mutex that a thread owns";
            }
        }
    }
    for (auto object = first; object != last; ++object) {
        if (object->second.kind != nullptr) {
            forgetEvent(object->first, object->second.kind);
        }
        filter_[filterSlot(reinterpret_cast<uintptr_t>(object->first))].fetch_sub(1, std::memory_order_release);
        const uint64_t sequence = ++releasedSequence_;
        released_[object->first] = sequence;
        releasedOrder_.emplace_back(object->first, sequence);
        if (releasedOrder_.size() > kReleasedKept) {
            // The oldest release is forgotten, unless its address was released again since.
            auto oldest = released_.find(releasedOrder_.front().first);
            if (oldest != released_.end() && oldest->second == releasedOrder_.front().second) {
                released_.erase(oldest);
            }
            releasedOrder_.pop_front();
        }
    }
    if (first != last) {
        objectsGeneration_.fetch_add(1, std::memory_order_release);
    }
    objects_.erase(first, last);
    if (mutexes) {
        forgetEventMutexes(inside);
        auto ordered = orderedMutexes_.lower_bound(begin);
        if (ordered != orderedMutexes_.end() && inside(*ordered)) {
            forgetMutexes(inside);
        }
    }
    return {};
}

// Sleeps until the earliest event, or until notified when there is none. A notification for a new
// timer or deadline ends the sleep early, and the loop works out the next event afresh.
void Dispatcher::clockMain() {
    Lock lock(mutex_);
    while (!shuttingDown_.load()) {
        LONGLONG next = nextEvent();
        if (next == kNoDeadline) {
            clockWake_.wait(lock);
        } else {
            LONGLONG delta = next - now();
            if (delta > 0) {
                clockWake_.wait_for(lock, std::chrono::nanoseconds(UnitsAsNanoseconds(delta)));
            }
        }
        if (!shuttingDown_.load()) {
            Wakeups wakeups;
            // Also runs after an early wakeup, when it fires only what is due by then, possibly
            // nothing.
            fireDue(wakeups);
            lock.unlock();
            wake(wakeups);
            lock.lock();
        }
    }
}

}  // namespace os
