// The Machine's kernel: dispatcher objects, waits, driver threads, virtual time.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "os/dispatcher.h"
#include "os/kernel.h"
#include "os/pool.h"
#include "os/pool_tracker.h"
#include "tests/machine_fixture.h"

namespace {

using plyra::testing::MachineTest;

// Calls the kernel API as a driver does, from the test's own thread and from driver threads, and
// checks wake-ups, object states and times. DriverThread runs a function on a system thread and
// joins it; settle lets such threads run until they block or end, and advance moves virtual time
// across due times. For misuse, ExpectFault makes the Machine's fault report throw, so the
// faulting call is abandoned midway. The pool tests build on the same helpers, and their blocks
// must be freed before the fixture's leak check runs.
struct Fault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A driver thread that runs a function and then ends, with its thread object referenced.
struct DriverThread {
    std::function<void()> body;
    PKTHREAD object = nullptr;

    // The new thread gets a pointer to this object and may run before the constructor ends, so the
    // object must stay in place and the body must not read the thread object field. The body
    // itself is already stored, because the initialiser list runs before the thread is created.
    explicit DriverThread(std::function<void()> work) : body(std::move(work)) {
        HANDLE handle = nullptr;
        EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, &Entry, this),
                  STATUS_SUCCESS);
        PVOID referenced = nullptr;
        EXPECT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &referenced, nullptr),
                  STATUS_SUCCESS);
        object = static_cast<PKTHREAD>(referenced);
        // The reference taken above keeps the thread object valid for Join once the handle is
        // closed.
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    }
    // Joining here ensures that the body has finished before test locals declared earlier, which
    // it may have captured, are destroyed. A body whose wait is never satisfied would block the
    // test at this point.
    ~DriverThread() { Join(); }
    // A thread object becomes signalled when its thread ends, so the wait needs no timeout. The
    // reference is dropped once and the pointer cleared, which makes the destructor harmless after
    // an explicit Join.
    void Join() {
        if (object != nullptr) {
            EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
            ObDereferenceObject(object);
            object = nullptr;
        }
    }
    static void Entry(PVOID context) {
        static_cast<DriverThread*>(context)->body();
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
};

// A negative due time is relative and counts 100 ns units, so 250 ms become -2500000.
LARGE_INTEGER Relative(LONGLONG milliseconds) {
    LARGE_INTEGER due;
    due.QuadPart = -milliseconds * 10000;
    return due;
}

LONGLONG Now() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

// One place that initialises events (not a tail call, so that every call is made from here), as a
// function whose frame's event is made anew at each call.
[[gnu::noinline]] LONG MakeEventHere(KEVENT* event) {
    KeInitializeEvent(event, NotificationEvent, FALSE);
    return KeReadStateEvent(event);
}

class DispatcherTest : public MachineTest {
protected:
    // The action must raise the fault on the calling thread, since the handler throws and only
    // this thread's catch can see it. The handler is taken out again whether or not a fault came,
    // so later misuse in the same test is not turned into a Fault by accident.
    void ExpectFault(const std::function<void()>& action, const std::string& fragment) {
        machine.setFaultHandler([](const std::string& message) { throw Fault(message); });
        try {
            action();
            ADD_FAILURE() << "no fault reported";
        } catch (const Fault& fault) {
            EXPECT_NE(std::string(fault.what()).find(fragment), std::string::npos) << fault.what();
        }
        machine.setFaultHandler(nullptr);
    }
};

TEST_F(DispatcherTest, NotificationEventReleasesAllWaitersAndStaysSignalled) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::atomic<int> woken{0};
    DriverThread a([&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr); ++woken; });
    DriverThread b([&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr); ++woken; });
    // Both threads are blocked before the event is set, so the test covers waking waiters and not
    // just finding an event already signalled.
    machine.settle();
    EXPECT_EQ(woken, 0);
    // KeSetEvent returns the previous state, which is 0 for an event not yet signalled.
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    a.Join();
    b.Join();
    EXPECT_EQ(woken, 2);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
}

TEST_F(DispatcherTest, SynchronizationEventReleasesOneWaiterPerSignal) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::atomic<int> woken{0};
    DriverThread a([&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr); ++woken; });
    DriverThread b([&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr); ++woken; });
    machine.settle();
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    // The first signal must be consumed before the second is sent: an event holds a single signal,
    // not a count, so setting it while still signalled would add nothing.
    machine.settle();
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(KeReadStateEvent(&event), 0) << "the signal was consumed by the waiter";
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    machine.settle();
    EXPECT_EQ(woken, 2);
}

TEST_F(DispatcherTest, WaitAnyReportsTheLowestSatisfiedIndex) {
    KEVENT events[3];
    for (auto& event : events) {
        KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    }
    PVOID objects[3] = {&events[0], &events[1], &events[2]};
    // Index 2 is signalled before index 1, so the first wait returning index 1 shows that position
    // in the array decides, not the order of signalling. That wait consumes its event, which
    // leaves index 2 for the next one.
    KeSetEvent(&events[2], IO_NO_INCREMENT, FALSE);
    KeSetEvent(&events[1], IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_WAIT_1);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_WAIT_2);
    // A timeout of zero polls without blocking. Both signals have been consumed by now, so nothing
    // is left to satisfy the wait.
    LARGE_INTEGER poll{};
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &poll, nullptr),
              STATUS_TIMEOUT);
}

TEST_F(DispatcherTest, MutexIsRecursiveForItsOwnerAndExcludesOthers) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    std::atomic<bool> acquired{false};
    DriverThread other([&] {
        KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        acquired = true;
        KeReleaseMutex(&mutex, FALSE);
    });
    // The other thread has to reach its wait before the first release, or the check that it is
    // still shut out would prove little.
    machine.settle();
    KeReleaseMutex(&mutex, FALSE);
    machine.settle();
    EXPECT_FALSE(acquired) << "one release of two acquisitions keeps the mutex";
    KeReleaseMutex(&mutex, FALSE);
    other.Join();
    EXPECT_TRUE(acquired);
    // State 1 means the mutex is free, so the other thread's release has taken effect too.
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST_F(DispatcherTest, TimerFiresExactlyAtItsDueTimeInVirtualTime) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    const LONGLONG start = Now();
    LONGLONG firedAt = 0;
    DriverThread waiter([&] {
        KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr);
        firedAt = Now();
    });
    KeSetTimer(&timer, Relative(7000), nullptr);
    machine.advance(6999);
    EXPECT_EQ(firedAt, 0);
    // The first advance stops 1 ms short of the due time and this one carries the clock on to
    // 11999 ms. The waiter must still read 7000 ms, so advance has to stop at the due time and let
    // the thread run before it goes on.
    machine.advance(5000);
    waiter.Join();
    EXPECT_EQ(firedAt - start, 7000LL * 10000);
    EXPECT_EQ(Now() - start, 11999LL * 10000) << "advance ends at its target";
}

TEST_F(DispatcherTest, TimerRearmCancelAndPastDueTime) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    // KeSetTimer returns whether the timer was already set, hence false for the first call and
    // true for the second.
    EXPECT_FALSE(KeSetTimer(&timer, Relative(100), nullptr));
    EXPECT_TRUE(KeSetTimer(&timer, Relative(300), nullptr)) << "setting a set timer replaces its due time";
    // 200 ms lies beyond the first due time of 100 and before its replacement at 300, so an
    // unsignalled timer proves that the first one is gone.
    machine.advance(200);
    EXPECT_FALSE(KeReadStateTimer(&timer));
    EXPECT_TRUE(KeCancelTimer(&timer));
    // This moves to 700 ms, past the due time that was cancelled.
    machine.advance(500);
    EXPECT_FALSE(KeReadStateTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer));
    LARGE_INTEGER past;
    // A positive value is an absolute time; this one lies 1 microsecond back.
    past.QuadPart = Now() - 10;
    KeSetTimer(&timer, past, nullptr);
    EXPECT_TRUE(KeReadStateTimer(&timer)) << "an absolute due time in the past expires at once";
}

TEST_F(DispatcherTest, WaitTimesOutOnTheVirtualClock) {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    NTSTATUS result = STATUS_PENDING;
    LONGLONG elapsed = 0;
    DriverThread waiter([&] {
        LONGLONG start = Now();
        LARGE_INTEGER timeout = Relative(250);
        result = KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
        elapsed = Now() - start;
        // This wait begins in the middle of the test's single advance. The delay ends 300 ms after
        // the start, so advance must also serve waits that appear while it is under way, or Join
        // would hang.
        LARGE_INTEGER delay = Relative(50);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    });
    machine.advance(1000);
    waiter.Join();
    EXPECT_EQ(result, STATUS_TIMEOUT);
    EXPECT_EQ(elapsed, 250LL * 10000);
}

TEST_F(DispatcherTest, SettleWaitsForEveryDriverThreadToBlock) {
    KEVENT go;
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    std::atomic<int> steps{0};
    DriverThread worker([&] {
        for (int i = 0; i < 1000; ++i) {
            ++steps;
        }
        KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
        ++steps;
    });
    // The thread is busy counting and not waiting at first, so settle has to hold until it reaches
    // the wait on the event; a partial count would show that it returned early.
    machine.settle();
    EXPECT_EQ(steps, 1000);
    KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
    machine.settle();
    EXPECT_EQ(steps, 1001);
}

TEST_F(DispatcherTest, ThreadPriorityAndIdentity) {
    PKTHREAD seen = nullptr;
    KPRIORITY before = -1;
    DriverThread thread([&] {
        seen = KeGetCurrentThread();
        before = KeSetPriorityThread(seen, LOW_REALTIME_PRIORITY);
    });
    // Join clears the field, so the pointer is kept for the comparisons below. It is compared but
    // not dereferenced after the reference is gone.
    PKTHREAD object = thread.object;
    thread.Join();
    EXPECT_EQ(seen, object);
    EXPECT_NE(before, LOW_REALTIME_PRIORITY);
    EXPECT_NE(KeGetCurrentThread(), object);
}

TEST_F(DispatcherTest, SpinLockRaisesToDispatchLevel) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KLOCK_QUEUE_HANDLE handle;
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KeAcquireInStackQueuedSpinLock(&lock, &handle);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // The event is unsignalled and the wait has no timeout, so it would have to block, which is
    // not allowed while the spin lock holds the level at DISPATCH_LEVEL. The lock stays held
    // across the fault and is released normally afterwards.
    ExpectFault([&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr); }, "DISPATCH_LEVEL");
    KeReleaseInStackQueuedSpinLock(&handle);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(DispatcherTest, MisuseIsReportedAsAFault) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    ExpectFault([&] { KeReleaseMutex(&mutex, FALSE); }, "does not own");
    KEVENT garbage;
    RtlZeroMemory(&garbage, sizeof garbage);
    ExpectFault([&] { KeWaitForSingleObject(&garbage, Executive, KernelMode, FALSE, nullptr); }, "never initialised");
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, Relative(10), nullptr);
    ExpectFault([&] { KeInitializeTimer(&timer); }, "while it was set");
    KeCancelTimer(&timer);
    // An event made again at the same place by the same thread, as a frame's event is, while a
    // thread waits on it.
    KEVENT event;
    auto makeEvent = [&] { MakeEventHere(&event); };
    makeEvent();
    makeEvent();
    DriverThread waiter([&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr); });
    machine.settle();
    ExpectFault(makeEvent, "while a thread waits on it");
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    waiter.Join();
}

TEST_F(DispatcherTest, AnEventMadeAgainWhereItsMemoryWasReleasedIsLiveAgain) {
    // Made twice at one place (the second time the way a frame's event is made anew), then its
    // memory released as at a free, then made there again: it is an event to set and wait on.
    KEVENT event;
    MakeEventHere(&event);
    LARGE_INTEGER now{};
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &now), STATUS_TIMEOUT);  // a waiter already
    MakeEventHere(&event);
    EXPECT_EQ(machine.releaseMemory(&event, sizeof event), "");
    MakeEventHere(&event);
    machine.setFaultHandler([](const std::string& message) { throw Fault(message); });
    EXPECT_NO_THROW(KeSetEvent(&event, IO_NO_INCREMENT, FALSE));
    EXPECT_NO_THROW(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr));
    machine.setFaultHandler(nullptr);
}

TEST_F(DispatcherTest, InvertedLockOrderIsAFaultUnlessAGateSerialisesIt) {
    KMUTEX a, b, gate;
    for (KMUTEX* m : {&a, &b, &gate}) {
        KeInitializeMutex(m, 0);
    }
    auto take = [](KMUTEX* m) { KeWaitForSingleObject(m, Executive, KernelMode, FALSE, nullptr); };
    auto give = [](KMUTEX* m) { KeReleaseMutex(m, FALSE); };

    // a then b, and b then a, both while holding the gate: the gate keeps them apart.
    take(&gate);
    // Here the order a then b is seen for the first time; the gate is held through both this
    // sequence and its reverse below.
    take(&a);
    take(&b);
    give(&b);
    give(&a);
    take(&b);
    take(&a);
    give(&a);
    give(&b);
    give(&gate);

    // Without the gate the same inversion could deadlock two threads.
    take(&b);
    // Mutex a is free and no other thread is involved, so the fault comes from the order of
    // acquisition and not from a wait that actually blocks.
    ExpectFault([&] { take(&a); }, "lock order inverted");
    // The fault abandoned only the wait for a, so b is still owned and has to be released.
    give(&b);
    EXPECT_EQ(KeReadStateMutex(&a), 1) << "the faulting wait took nothing";
}

// Lock orders learnt one thread at a time, never two at once, and then a wait on the test thread
// that would close a cycle in them: a possible deadlock of as many threads as the cycle has
// mutexes, unless two of its steps held a common mutex (they could then not be in progress at
// once).
enum : int { A, B, C, D, G, kMutexes };

struct CycleCase {
    const char* name;
    std::vector<std::vector<int>> earlier;  // per thread, the mutexes it takes in turn (then releases)
    std::vector<int> last;                  // the test thread takes these in turn, waiting for the last
    const char* fault;                      // empty: none
};

void PrintTo(const CycleCase& cycle, std::ostream* out) { *out << cycle.name; }

const CycleCase kCycles[] = {
    {"TwoMutexes", {{A, B}}, {B, A}, "lock order inverted"},
    {"ThreeMutexesOnThreeThreads", {{A, B}, {B, C}}, {C, A}, "lock order cycle: a thread waits for a mutex while "
                                                             "holding another, and the order in which threads took "
                                                             "mutexes leads from the first back to the second (a "
                                                             "cycle of 3 mutexes, a possible deadlock)"},
    {"FourMutexesOnFourThreads", {{A, B}, {B, C}, {C, D}}, {D, A}, "(a cycle of 4 mutexes, a possible deadlock)"},
    {"ThreeMutexesTheLongWayRound", {{A, D}, {A, B}, {B, C}}, {C, A}, "(a cycle of 3 mutexes, a possible deadlock)"},
    {"ThreeMutexesAllUnderAGate", {{G, A, B}, {G, B, C}}, {G, C, A}, ""},
    {"ThreeMutexesTwoStepsUnderAGate", {{G, A, B}, {G, B, C}}, {C, A}, ""},
    {"ThreeMutexesOneStepAndTheWaitUnderAGate", {{G, A, B}, {B, C}}, {G, C, A}, ""},
    {"ThreeMutexesInOneOrder", {{A, B}, {B, C}}, {A, C}, ""},
};

class LockOrderCycles : public DispatcherTest, public ::testing::WithParamInterface<CycleCase> {};

TEST_P(LockOrderCycles, AreAFaultUnlessTwoStepsShareAMutex) {
    const CycleCase& cycle = GetParam();
    KMUTEX mutexes[kMutexes];
    for (KMUTEX& mutex : mutexes) {
        KeInitializeMutex(&mutex, 0);
    }
    auto takeInTurn = [&mutexes](const std::vector<int>& order) {
        for (int index : order) {
            KeWaitForSingleObject(&mutexes[index], Executive, KernelMode, FALSE, nullptr);
        }
    };
    auto releaseAll = [&mutexes](const std::vector<int>& order) {
        for (auto index = order.rbegin(); index != order.rend(); ++index) {
            KeReleaseMutex(&mutexes[*index], FALSE);
        }
    };
    for (const std::vector<int>& order : cycle.earlier) {
        DriverThread thread([&] {
            takeInTurn(order);
            releaseAll(order);
        });
        thread.Join();
    }
    const std::vector<int> held(cycle.last.begin(), cycle.last.end() - 1);
    takeInTurn(held);
    std::string fault;
    machine.setFaultHandler([](const std::string& message) { throw Fault(message); });
    try {
        takeInTurn({cycle.last.back()});
        KeReleaseMutex(&mutexes[cycle.last.back()], FALSE);
    } catch (const Fault& caught) {
        fault = caught.what();
        EXPECT_EQ(KeReadStateMutex(&mutexes[cycle.last.back()]), 1) << "the faulting wait took nothing";
    }
    machine.setFaultHandler(nullptr);
    releaseAll(held);
    if (*cycle.fault == 0) {
        EXPECT_EQ(fault, "");
    } else {
        EXPECT_NE(fault.find(cycle.fault), std::string::npos) << fault;
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, LockOrderCycles, ::testing::ValuesIn(kCycles),
                         [](const ::testing::TestParamInfo<CycleCase>& param) { return std::string(param.param.name); });

// Waits on an event while holding a mutex that the event's setter takes before it sets it: the
// setter would wait for the mutex, the waiter for the event. Seen whichever comes first, the set
// (the wait is the fault) or the wait (a later set is).
class EventWaitTest : public DispatcherTest {
protected:
    EventWaitTest() {
        KeInitializeMutex(&mutex, 0);
        KeInitializeEvent(&event, NotificationEvent, FALSE);
    }
    void SetUp() override {
        // A fault on the test thread inside FaultOf is thrown to it; any other is a failure.
        machine.setFaultHandler([this](const std::string& text) {
            if (std::this_thread::get_id() == testThread_ && catching_) {
                throw Fault(text);
            }
            std::lock_guard lock(faultsMutex_);
            otherFaults_.push_back(text);
        });
    }
    void TearDown() override {
        machine.setFaultHandler(nullptr);
        std::lock_guard lock(faultsMutex_);
        EXPECT_EQ(otherFaults_, std::vector<std::string>{}) << "faults on other threads";
        DispatcherTest::TearDown();
    }
    void Take() { KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr); }
    void Give() { KeReleaseMutex(&mutex, FALSE); }
    // The fault the action raises on this thread, empty for none.
    std::string FaultOf(const std::function<void()>& action) {
        std::string message;
        catching_ = true;
        try {
            action();
        } catch (const Fault& fault) {
            message = fault.what();
        }
        catching_ = false;
        return message;
    }

    KMUTEX mutex;
    KEVENT event;

private:
    const std::thread::id testThread_ = std::this_thread::get_id();
    bool catching_ = false;
    std::mutex faultsMutex_;
    std::vector<std::string> otherFaults_;
};

constexpr const char* kWaitUnderSettersMutex =
    "KeWaitForSingleObject: a thread waits on an event without a time-out while holding a mutex that a thread which "
    "sets the event took before setting it (a possible deadlock: the setter waits for the mutex first)";
constexpr const char* kSetAfterWaitersMutex =
    "KeSetEvent: a thread sets an event after taking a mutex that another thread held while it waited on the event "
    "without a time-out (a possible deadlock: the waiter holds the mutex until the event is set)";

TEST_F(EventWaitTest, AWaitUnderAMutexTheSetterTookBeforeSettingIsAFault) {
    DriverThread setter([this] {
        Take();
        Give();
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    });
    setter.Join();
    Take();
    LARGE_INTEGER timeout = Relative(10);
    EXPECT_EQ(FaultOf([&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout); }), "")
        << "a wait with a time-out ends by itself";
    EXPECT_EQ(FaultOf([&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr); }),
              kWaitUnderSettersMutex);
    Give();
    EXPECT_EQ(FaultOf([&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr); }), "")
        << "holding nothing";
}

TEST_F(EventWaitTest, ASetAfterTakingAMutexAWaiterHeldIsAFault) {
    DriverThread waiter([this] {
        Take();
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        Give();
    });
    machine.settle();  // waiting, holding the mutex
    EXPECT_EQ(FaultOf([&] { KeSetEvent(&event, IO_NO_INCREMENT, FALSE); }), "") << "the set took no mutex first";
    waiter.Join();
    KeResetEvent(&event);
    Take();
    Give();
    EXPECT_EQ(FaultOf([&] { KeSetEvent(&event, IO_NO_INCREMENT, FALSE); }), kSetAfterWaitersMutex);
}

// A worker as the driver's: it waits for work, runs the item (which takes the item's mutexes in
// turn) and sets the item's completion event, if it has one. A synchronous submitter waits on a
// completion event of its frame, initialised at one place for every submission, as the driver's
// is: what was learnt of one submission's event holds for the next one's.
class EventWorkerTest : public EventWaitTest {
protected:
    struct Item {
        std::vector<KMUTEX*> takes;
        KEVENT* completion = nullptr;
    };
    EventWorkerTest() {
        KeInitializeMutex(&itemMutex, 0);
        KeInitializeEvent(&work, SynchronizationEvent, FALSE);
    }
    void SetUp() override {
        EventWaitTest::SetUp();
        worker.emplace([this] { Run(); });  // once what it waits on is initialised
    }
    void TearDown() override {
        stop = true;
        KeSetEvent(&work, IO_NO_INCREMENT, FALSE);
        worker->Join();
        EventWaitTest::TearDown();
    }
    void Run() {
        for (;;) {
            KeWaitForSingleObject(&work, Executive, KernelMode, FALSE, nullptr);
            if (stop) {
                return;
            }
            for (KMUTEX* taken : item.takes) {
                KeWaitForSingleObject(taken, Executive, KernelMode, FALSE, nullptr);
                KeReleaseMutex(taken, FALSE);
            }
            if (item.completion != nullptr) {
                KeSetEvent(item.completion, IO_NO_INCREMENT, FALSE);
            }
        }
    }
    // An item that nobody waits for.
    void Post(std::vector<KMUTEX*> takes) {
        item = Item{std::move(takes), nullptr};
        KeSetEvent(&work, IO_NO_INCREMENT, FALSE);
        machine.settle();
    }
    // An item waited for, holding mutex while it is submitted and waited for when holding (as
    // teardown holds its device's mutex); the fault the wait raised, empty for none.
    std::string Submit(std::vector<KMUTEX*> takes, bool holding) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        item = Item{std::move(takes), &done};
        if (holding) {
            Take();
        }
        KeSetEvent(&work, IO_NO_INCREMENT, FALSE);
        std::string fault = FaultOf([&] { KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr); });
        if (holding) {
            Give();
        }
        if (!fault.empty()) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);  // the item still ends
        }
        machine.settle();
        return fault;
    }

    KMUTEX itemMutex;
    KEVENT work;
    Item item;
    std::atomic<bool> stop{false};
    std::optional<DriverThread> worker;
};

TEST_F(EventWorkerTest, AWaitForAnItemUnderAMutexTheWorkerNeverTakesIsNoFault) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Submit({&itemMutex}, true), "");
    }
}

TEST_F(EventWorkerTest, AMutexTheWorkerTookBeforeItsLatestWaitForWorkDoesNotCount) {
    Post({&mutex, &itemMutex});
    EXPECT_EQ(Submit({&itemMutex}, true), "");
}

TEST_F(EventWorkerTest, AWaitUnderAMutexThatAnItemTookBeforeCompletingIsAFault) {
    EXPECT_EQ(Submit({&itemMutex, &mutex}, false), "");
    // The next submission's event is of the same kind (its item does not take the mutex, so this
    // one completes): a wait on it holding the mutex could keep the worker from an item that
    // takes it, whether the worker has set the event yet or not.
    EXPECT_EQ(Submit({&itemMutex}, true), kWaitUnderSettersMutex);
    EXPECT_EQ(Submit({&itemMutex}, false), "") << "holding nothing";
}

TEST_F(DispatcherTest, InterlockedOperations) {
    volatile LONG value = 5;
    EXPECT_EQ(InterlockedIncrement(&value), 6);
    EXPECT_EQ(InterlockedDecrement(&value), 5);
    EXPECT_EQ(InterlockedExchange(&value, 9), 5);
    // The second argument is the new value and the third the one compared with. 9 differs from 8,
    // so nothing is stored; the next call matches 9 and stores 1. Both return the value found
    // before.
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 8), 9);
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 9), 9);
    EXPECT_EQ(value, 1);
    // This returns the old value 1 and leaves 5, whereas the increment and decrement above return
    // the new value.
    EXPECT_EQ(InterlockedExchangeAdd(&value, 4), 1);
    EXPECT_EQ(value, 5);
}

// A driver thread left waiting when the Machine goes away is ended, and reported.
TEST(MachineLifetime, ThreadsLeftRunningAreEndedAndReported) {
    std::string report;
    {
        os::Machine machine;
        // The thread is still waiting on the event when the Machine is destroyed, so the event
        // must outlive this block. Being static, it can also be used by a lambda without captures,
        // which is what converts to the plain function pointer a thread entry needs.
        static KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        HANDLE handle = nullptr;
        ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                       [](PVOID) { KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr); },
                                       nullptr),
                  STATUS_SUCCESS);
        machine.settle();
        // The report is copied out while the Machine exists, as the check happens after its
        // destruction.
        report = machine.leakReport();
        ZwClose(handle);
    }
    EXPECT_NE(report.find("1 driver thread still running"), std::string::npos) << report;
}

class PoolTest : public DispatcherTest {};

TEST_F(PoolTest, TagsAreCountedAndLeaksReported) {
    void* a = ExAllocatePoolWithTag(NonPagedPool, 24, PoolTag("  wi"));
    void* b = ExAllocatePoolWithTag(NonPagedPool, 8, PoolTag("  wi"));
    void* c = ExAllocatePoolWithTag(NonPagedPool, 100, PoolTag("part"));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(static_cast<unsigned char*>(a)[0], 0xA5) << "fresh pool is not zeroed";
    EXPECT_EQ(machine.pool().liveCount(PoolTag("  wi")), 2u);
    ExFreePoolWithTag(b, PoolTag("  wi"));
    // Live blocks are grouped by tag. The 8-byte block has been freed, so the first tag keeps one
    // block of 24 bytes.
    auto leaks = machine.leaks();
    ASSERT_EQ(leaks.size(), 2u);
    EXPECT_EQ(leaks[0].tag, "  wi");
    EXPECT_EQ(leaks[0].count, 1u);
    EXPECT_EQ(leaks[0].bytes, 24u);
    EXPECT_EQ(leaks[1].tag, "part");
    EXPECT_NE(machine.leakReport().find("tag \"part\": 1 allocation, 100 bytes"), std::string::npos);
    ExFreePoolWithTag(a, PoolTag("  wi"));
    ExFreePool(c);
}

// A tag's slot in the table of counts is its own in each tracker: two tags whose first choice of
// slot is the same take the slots in the order they first come, which differs between trackers
// (a thread's cache of slots must not carry one tracker's slot to another).
TEST_F(PoolTest, EachTrackerCountsATagInItsOwnSlot) {
    auto firstChoice = [](ULONG tag) { return (tag * 0x9E3779B1u) % 256; };
    const ULONG first = PoolTag("tk00");
    ULONG second = 0;
    for (char c = '0'; c <= 'z' && second == 0; ++c) {
        for (char d = '0'; d <= 'z' && second == 0; ++d) {
            const char text[5] = {'t', 'k', c, d, 0};
            const ULONG tag = PoolTag(text);
            if (tag != first && firstChoice(tag) == firstChoice(first)) {
                second = tag;
            }
        }
    }
    ASSERT_NE(second, 0u);
    os::PoolTracker earlier(machine);
    void* a = earlier.allocate(NonPagedPool, 8, first);
    void* b = earlier.allocate(NonPagedPool, 8, second);  // the slot after first's
    os::PoolTracker later(machine);
    void* c = later.allocate(NonPagedPool, 8, second);  // its first choice
    EXPECT_EQ(later.liveCount(second), 1u);
    EXPECT_EQ(later.liveCount(first), 0u);
    EXPECT_EQ(earlier.liveCount(second), 1u);
    later.free(c, second, true);
    earlier.free(b, second, true);
    earlier.free(a, first, true);
    EXPECT_EQ(later.liveCount(), 0u);
    EXPECT_EQ(earlier.liveCount(), 0u);
}

TEST_F(PoolTest, InjectedFailures) {
    // The count starts from this call, so the second of the next three allocations fails.
    machine.pool().failNthAllocation(2);
    void* first = ExAllocatePoolWithTag(NonPagedPool, 4, PoolTag("abcd"));
    void* second = ExAllocatePoolWithTag(NonPagedPool, 4, PoolTag("abcd"));
    void* third = ExAllocatePoolWithTag(NonPagedPool, 4, PoolTag("abcd"));
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr) << "the n-th failure happens once";
    // A failing tag stays in force until clearFailures, so both allocations with it fail, while
    // one with another tag succeeds.
    machine.pool().failTag(PoolTag("efgh"));
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 4, PoolTag("efgh")), nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 4, PoolTag("efgh")), nullptr);
    void* other = ExAllocatePoolWithTag(NonPagedPool, 4, PoolTag("abcd"));
    EXPECT_NE(other, nullptr);
    machine.pool().clearFailures();
    void* now = ExAllocatePoolWithTag(NonPagedPool, 4, PoolTag("efgh"));
    EXPECT_NE(now, nullptr);
    // One numbered failure and two by tag make three; clearing the rules does not reset this
    // count.
    EXPECT_EQ(machine.pool().injectedFailures(), 3u);
    for (void* block : {first, third, other, now}) {
        ExFreePool(block);
    }
}

TEST_F(PoolTest, FreeingWrongBlocksIsAFault) {
    void* block = ExAllocatePoolWithTag(NonPagedPool, 16, PoolTag("abcd"));
    ExpectFault([&] { ExFreePoolWithTag(block, PoolTag("wxyz")); }, "freed with tag");
    // The refused free left the block allocated, so it can still be released under its own tag.
    ExFreePoolWithTag(block, PoolTag("abcd"));
    ExpectFault([&] { ExFreePoolWithTag(block, PoolTag("abcd")); }, "double free");
    auto* timer = static_cast<KTIMER*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KTIMER), PoolTag("tmr ")));
    KeInitializeTimer(timer);
    KeSetTimer(timer, Relative(10), nullptr);
    ExpectFault([&] { ExFreePool(timer); }, "timer that is still set");
    // The faulting free did not release the memory, so the timer is still valid to cancel, and
    // only then may its block be freed.
    KeCancelTimer(timer);
    ExFreePool(timer);
}

}  // namespace
