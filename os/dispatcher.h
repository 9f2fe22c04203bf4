// The Machine's scheduler: the state behind every dispatcher object wait, the threads the driver
// creates, the clock and its timers.
//
// One lock (the dispatcher lock) guards the waiters, the armed timers, the handles and the lock
// order learnt so far. The commonest operations stay off it: a mutex that is free is taken by an
// atomic swap of its owner, an event that is already set is left alone, and an event or mutex that
// no thread waits for changes state without the lock (each object counts its waiters, so a setter
// or a releaser knows whether it has anyone to wake); an event made again where its thread made it
// last (a frame's event, made for each request) only has its state set. A thread that must wait
// registers itself under the lock and sleeps on a word of its own (a futex) until its wait is
// satisfied; the thread that satisfies it sets its status under the lock and wakes it after the
// lock is released, and the woken thread needs the lock no more. A thread whose waits lately ended within moments looks
// at its status for a few microseconds, yielding the processor, before it sleeps: whoever ends
// the wait then needs no system call to wake it. It counts as blocked while it looks, so settle()
// never waits for the look, and the yields let a thread that shares its processor run (spinning
// without yielding was measured and left out: threads that hand work to each other are often
// placed on one processor, where a spinning thread only keeps the other from running).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "os/kernel.h"
#include "os/spin.h"

namespace os {

class Machine;
class Dispatcher;

// Thrown by PsTerminateSystemThread, and into a thread still waiting when the Machine goes away,
// to end a driver thread; caught by the thread's own entry.
struct ThreadExit {
    NTSTATUS status;
    bool machineGone = false;  // thrown because the Machine goes away, not by the thread itself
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
    // The wait in progress; written by the thread itself and, while it is registered as a waiter,
    // under the dispatcher lock.
    ULONG waitCount = 0;
    PVOID* waitObjects = nullptr;
    WAIT_TYPE waitType = WaitAny;
    LONGLONG deadline = os::kNoDeadline;
    std::atomic<NTSTATUS> waitStatus{STATUS_PENDING};  // set once by whoever ends the wait
    // The mutexes it owns, in the order they were taken (lock-order checking). Only the thread
    // itself touches it, or the thread that hands it a mutex while it waits.
    std::vector<KMUTEX*> heldMutexes;
    // Mutexes this thread took while holding others, where the lock order then in force had
    // nothing to object and nothing to learn: the same mutex taken again over the same held ones,
    // while the order has not changed since, needs neither the check nor the lesson.
    struct KnownOrder {
        KMUTEX* mutex = nullptr;
        size_t heldCount = 0;
        KMUTEX* held[4] = {};
        uint64_t generation = 0;
    };
    // By a hash of the mutex's address, a few ways to a set: a mutex is often taken over two or
    // three different sets of held ones in turn (a participant's lock under the registry lock
    // alone, then under a policy's too), and each of them is remembered.
    static constexpr size_t kKnownOrderWays = 4;
    KnownOrder knownOrders[64][kKnownOrderWays];
    uint8_t knownOrderNext[64] = {};  // per set, the way the next new order replaces
    // The mutexes the thread held when its latest wait for something other than a mutex began (or
    // its latest settle()), and every mutex it took since: what a set of an event it makes now
    // comes after. Each is also in windowSlots, an open-addressed table by its hash whose slots
    // are marked with the window's number: a mutex taken again is found at a look or two, and a
    // new window needs only a new number. The sum of their hashes is the window's signature.
    // Touched as heldMutexes is.
    std::vector<KMUTEX*> window;
    struct WindowSlot {
        KMUTEX* mutex = nullptr;
        uint64_t number = 0;
    };
    static constexpr size_t kWindowSlots = 256;
    WindowSlot windowSlots[kWindowSlots];
    uint64_t windowNumber = 1;
    uint64_t windowSignature = 0;
    // Events this thread set with a window where nothing was to be learnt or checked: a set of the
    // same event with the same window needs neither, while the event's record (its epoch) has not
    // changed since. Direct-mapped by the event's address.
    struct KnownSet {
        const void* event = nullptr;
        uint64_t signature = 0;
        size_t epochSlot = 0;  // the slot of the event's kind
        uint32_t epoch = 0;
    };
    static constexpr size_t kKnownSets = 16;
    KnownSet knownSets[kKnownSets];
    // The event this thread initialised last, as the record of live objects then held it (see
    // Dispatcher::initializeHeader); generation is the record's count of changes at the time.
    struct KnownEvent {
        const void* header = nullptr;
        UCHAR type = 0;
        const void* kind = nullptr;
        uint64_t generation = 0;
    };
    KnownEvent knownEvent;
    // 1 while the thread sleeps in the kernel for its wait to end.
    std::atomic<uint32_t> sleeping{0};
    // Its last blocking wait ended within the idle look (see Dispatcher::sleepUntilWoken): the
    // next one looks again before it sleeps.
    bool quickWaits = true;
    // Threads that ended its wait and have not finished waking it: the record is not freed before 0.
    std::atomic<uint32_t> pendingWakes{0};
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

    // Objects. Callers hold no dispatcher lock. operation names the kernel routine in a fault.
    // An operation on an object that is not live (initialised, and not released with the memory
    // that held it) is a fault that says which: never initialised, or destroyed. The routines
    // that take the dispatcher lock look the object up exactly; the ones that may finish without
    // it (a set, a release, taking a free mutex) look at its line's count in the filter, so an
    // object freed while another live one shares that count may go unnoticed there.
    // site, for an event: where the driver initialised it (KeInitializeEvent's return address).
    // Events initialised at one site are one kind of event to the event-waiter rule, whose
    // instances (a frame's completion event, made anew for each request) share what was learnt
    // of their setters and waiters; without a site the event is a kind of its own.
    void initializeHeader(DISPATCHER_HEADER* header, UCHAR type, LONG signalState, const void* site = nullptr);
    LONG setEvent(KEVENT* event);
    LONG resetEvent(KEVENT* event, const char* operation);
    LONG releaseMutex(KMUTEX* mutex);
    BOOLEAN setTimer(KTIMER* timer, LONGLONG dueTime);
    BOOLEAN cancelTimer(KTIMER* timer);
    NTSTATUS wait(ULONG count, PVOID* objects, WAIT_TYPE waitType, PLARGE_INTEGER timeout, const char* operation);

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
    // Closing a handle that is not open (never opened, or closed already) is a fault.
    NTSTATUS closeHandle(HANDLE handle);
    // The object an open handle names; null when the handle is not open.
    PVOID objectOfHandle(HANDLE handle) const;
    // A handle to an object the Machine owns (a named event); closing it releases nothing else.
    HANDLE openObjectHandle(PVOID object);
    bool isMachineThread() const;
    // Threads the driver created that have not ended (the Machine's own threads are not counted).
    size_t liveThreads() const;
    // Open handles and object references the driver still holds on thread objects.
    size_t openReferences() const;

    // Something else of the Machine's uses the memory at address (the context of a registered
    // callback): counted, so that mayHoldObjects sends a free of it to the full check.
    void markInUse(const void* address, int delta);
    // Whether [begin, begin + size) may hold a dispatcher object that was initialised and not yet
    // released, or memory marked in use: false means no check at the free would find anything.
    // Takes no lock.
    bool mayHoldObjects(const void* begin, size_t size) const;
    // What [begin, begin + size) still holds that the Machine is using: an armed timer, an object
    // a thread waits on, or a mutex a thread owns; empty when nothing. The objects in the range
    // are forgotten, with the lock order learnt for mutexes among them (the memory is about to
    // be reused).
    std::string releaseRange(const void* begin, size_t size);

    // A thread that ends while it holds spin locks or mutexes: called on the ending thread.
    void checkThreadEnd(KTHREAD* thread, int spinLocksHeld);

private:
    // The dispatcher's lock is held for a few hundred instructions at a time: a thread that finds
    // it taken spins a little before it sleeps on it, since a sleep and a wake cost more than the
    // wait (two threads handing items to each other meet on it all the time).
    class Lock : public std::unique_lock<std::mutex> {
    public:
        explicit Lock(std::mutex& mutex) : std::unique_lock<std::mutex>(mutex, std::try_to_lock) {
            for (int spins = 0; !owns_lock() && spins < kLockSpins; ++spins) {
                CpuRelax();
                if ((spins & 15) == 15) {
                    static_cast<void>(try_lock());
                }
            }
            if (!owns_lock()) {
                lock();
            }
        }
    };
    static constexpr int kLockSpins = 256;
    // Threads whose waits ended under the lock, to be woken once it is released.
    struct Wakeups {
        KTHREAD* inline_[8];
        size_t count = 0;
        std::vector<KTHREAD*> more;
        void add(KTHREAD* thread) {
            if (count < 8) {
                inline_[count++] = thread;
            } else {
                more.push_back(thread);
            }
        }
    };

    bool take(KTHREAD* thread, DISPATCHER_HEADER* header, bool* ownedNow);
    void untake(KTHREAD* thread, DISPATCHER_HEADER* header, bool ownedNow);
    // Learns the order of taking mutex over the ones the thread holds; true when that changed it.
    bool learnOrder(KTHREAD* thread, KMUTEX* mutex);
    static size_t knownOrderSet(const KMUTEX* mutex);
    bool orderIsKnown(KTHREAD* thread, KMUTEX* mutex) const;
    void rememberOrder(KTHREAD* thread, KMUTEX* mutex);
    void checkOrder(KTHREAD* self, ULONG count, PVOID* objects, Lock& lock);
    // The event-waiter rule (see eventRecords_). A mutex the thread now owns joins its window.
    static uint64_t mutexHash(const KMUTEX* mutex);
    static void noteTaken(KTHREAD* thread, KMUTEX* mutex);
    static void noteTakenFirst(KTHREAD* thread, KMUTEX* mutex, uint64_t hash);
    // A wait for something other than a mutex begins (or the thread settles): the window starts
    // again from the mutexes it holds.
    static void beginWindow(KTHREAD* thread);
    bool setIsKnown(const KTHREAD* thread, const KEVENT* event) const;
    // Learns the set of event after the thread's window, and reports a waiter it could deadlock
    // with. Takes the lock; the caller holds none.
    void learnSet(KTHREAD* self, KEVENT* event);
    // With the lock held, for a wait without a time-out while holding mutexes: learns the wait and
    // faults when a setter of an event it needs took one of them.
    void learnEventWait(KTHREAD* self, ULONG count, PVOID* objects, WAIT_TYPE waitType, const char* operation,
                        Lock& lock);
    // The event at object, of kind, is no longer (initialised again, or its memory released): the
    // known sets of its kind are no longer known, and a kind of its own is forgotten. The mutexes
    // that are gone leave every kind's record.
    void forgetEvent(const void* object, const void* kind);
    void forgetEventMutexes(const std::function<bool(const void*)>& gone);
    // With the lock held: the kind of a live event.
    const void* eventKind(const void* event) const;
    // With the lock held: the number of mutexes in a cycle of the lock order that the thread would
    // close by waiting for mutex (a path in the order from mutex back to one it holds), 0 when
    // there is none that could deadlock.
    size_t cycleClosedBy(const KTHREAD* self, KMUTEX* mutex);
    bool cycleFrom(KMUTEX* node, size_t edges, size_t* length);
    bool trySatisfy(KTHREAD* thread, NTSTATUS* status);
    void countWaiter(KTHREAD* thread, int delta);
    void wakeWaiters(Wakeups& wakeups);
    void finishWait(KTHREAD* thread, NTSTATUS status, Wakeups& wakeups);
    void wake(Wakeups& wakeups);
    NTSTATUS sleepUntilWoken(KTHREAD* self);
    // Watches the objects of a wait for any (events, timers, threads) for a few microseconds
    // without registering; true, with the wait's status, when one of them satisfied it.
    static constexpr ULONG kPolledObjects = 4;
    bool pollBeforeWaiting(KTHREAD* self, ULONG count, PVOID* objects, NTSTATUS* status);
    bool lookBeforeSleeping(KTHREAD* self);
    void becameBlocked(bool* notifySettled);
    void fireDue(Wakeups& wakeups);
    LONGLONG nextEvent() const;
    void threadMain(KTHREAD* thread);
    void clockMain();
    // The lock-free check: a null object, an object whose line in the filter holds no live
    // object, or one whose header says it was never initialised, is a fault.
    void validateObject(PVOID object, const char* operation) const;
    // With the lock held: whether the object is live (in objects_, or a thread record).
    bool isLive(const void* object) const;
    // Reports an operation on an object that is not live, saying why as far as the dispatcher can
    // tell. Takes the lock; the caller holds none.
    [[noreturn]] void faultNotLive(const void* object, const char* operation) const;
    // Forgets the lock order of mutexes that are gone (freed or initialised again).
    void forgetMutexes(const std::function<bool(const void*)>& gone);
    static size_t filterSlot(uintptr_t address);

    Machine& machine_;
    const bool realTime_;
    const LONGLONG bootTime_;
    std::chrono::steady_clock::time_point realStart_;
    std::atomic<LONGLONG> virtualNow_;

    mutable std::mutex mutex_;
    std::condition_variable settled_;
    std::condition_variable clockWake_;
    std::atomic<int> runnable_{0};  // machine threads started and not blocked in a wait
    // Waits counted by the objects they wait on, in slots by the object's address: a setter looks
    // at its object's slot after making the object available, since the object's own count may
    // already be gone with it (the slot outlives it; a wait on another object sharing the slot
    // only sends the setter the slow way).
    static constexpr size_t kWaitedSlots = 256;
    static size_t waitedSlot(const void* object);
    std::atomic<uint32_t> waitedOn_[kWaitedSlots] = {};
    int settlers_ = 0;              // threads blocked in settle()
    std::atomic<bool> shuttingDown_{false};
    std::vector<KTHREAD*> waiters_;  // in the order their waits began: first come, first served
    std::set<KTIMER*> armed_;
    // Lock order seen so far: (a, b) means some thread took mutex b while holding mutex a, with
    // the mutexes it held besides a every time (the gates). A thread that then waits for a while
    // holding b could deadlock with it, unless a gate held on both occasions serialises them:
    // that is a fault.
    struct PairHash {
        size_t operator()(const std::pair<KMUTEX*, KMUTEX*>& pair) const {
            return std::hash<const void*>()(pair.first) * 31 + std::hash<const void*>()(pair.second);
        }
    };
    std::unordered_map<std::pair<KMUTEX*, KMUTEX*>, std::vector<KMUTEX*>, PairHash> lockOrder_;
    std::set<const void*> orderedMutexes_;  // every mutex that appears in lockOrder_
    // lockOrder_ by its first mutex: for each, the mutexes taken after it, with the gates of each
    // pair (the vector in lockOrder_, whose address stays while the pair is known). The cycle
    // search walks it; mark says which search last saw the mutex.
    struct OrderSuccessor {
        KMUTEX* mutex;
        const std::vector<KMUTEX*>* gates;
    };
    struct OrderNode {
        std::vector<OrderSuccessor> successors;
        uint64_t mark = 0;
    };
    std::unordered_map<const KMUTEX*, OrderNode> orderNodes_;
    uint64_t orderMark_ = 0;
    // The search in progress (under the lock): the mutexes held by the thread or by a thread on
    // the path so far, which no other step of the cycle may need; the path's mutexes; the steps
    // left before the search gives up.
    std::vector<KMUTEX*> cycleHeld_;
    std::vector<KMUTEX*> cyclePath_;
    std::vector<KMUTEX*> cycleStack_;
    const KTHREAD* cycleThread_ = nullptr;
    size_t cycleBudget_ = 0;
    // What was learnt of each kind of event (see initializeHeader): the mutexes a thread held
    // while it waited on one without a time-out, and the mutexes in the window of a thread that
    // set one (held, or taken since its latest wait for something else), each with that thread. A
    // thread that waits on the event holding a mutex that another thread took before setting an
    // event of the kind could wait for ever (the setter would wait for the mutex first): that is
    // a fault, whichever of the wait and the set is seen first. A kind whose record changes in a
    // way that a known set must see (a new waiter's mutex, an event that stops being of the kind)
    // counts up its slot's epoch.
    struct MutexBy {
        KMUTEX* mutex;
        const KTHREAD* thread;
        bool operator==(const MutexBy&) const = default;
    };
    struct EventRecord {
        std::vector<MutexBy> waiters;
        std::vector<MutexBy> setters;
    };
    std::unordered_map<const void*, EventRecord> eventRecords_;  // by kind
    std::atomic<uint32_t> eventEpochs_[kWaitedSlots] = {};
    std::atomic<uint64_t> orderGeneration_{1};  // counts the changes of lockOrder_
    // Every object initialised and not yet released with the memory that holds it, with its type;
    // and per 64-byte line (hashed) how many of them start there, read without the lock.
    struct LiveObject {
        UCHAR type;
        const void* kind;  // an event's kind (see initializeHeader), else null
    };
    std::map<const void*, LiveObject> objects_;
    // Counts the changes of objects_ that a thread's known event must see: an entry released, or
    // made again as another type or kind (a new entry changes no known one). Written under the
    // lock, read without it.
    std::atomic<uint64_t> objectsGeneration_{1};
    static constexpr size_t kFilterSlots = 4096;
    std::unique_ptr<std::atomic<uint32_t>[]> filter_;
    // The addresses of the latest objects released with their memory (the newest kReleasedKept,
    // each with the sequence number of its release), so that a later operation on one is
    // reported as an operation on a destroyed object rather than on one never initialised.
    // Initialising an object there again takes its address out.
    static constexpr size_t kReleasedKept = 4096;
    std::unordered_map<const void*, uint64_t> released_;
    std::deque<std::pair<const void*, uint64_t>> releasedOrder_;
    uint64_t releasedSequence_ = 0;
    std::vector<std::unique_ptr<KTHREAD>> threads_;
    std::map<HANDLE, KTHREAD*> handles_;
    std::map<HANDLE, PVOID> objectHandles_;
    uintptr_t nextHandle_ = 0x100;
    uint64_t nextThreadId_ = 1;
    std::thread clock_;
};

}  // namespace os
