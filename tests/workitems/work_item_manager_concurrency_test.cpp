// Foreign threads submitting while the manager stops accepting and is destroyed. These tests check
// invariants, not traces: every item is released exactly once (by the manager, or by its producer
// after a refused submission), no item runs twice or after a refusal, nothing leaks, nothing hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tests/workitems/work_item_test_support.h"

namespace plyra::testing {
namespace {

// Races producer threads against a manager that stops accepting or is destroyed, then checks how
// often each item ran and was released. An item carries its index as its argument, and the
// handlers use it to find the item's counters here. A special gate item blocks inside its handler
// until the event is set, so that work piles up behind it first. The handlers are plain functions
// and reach the counters through gTally, which must therefore be set for as long as the manager
// can call them. Counts are compared only after the threads are joined and the manager is
// destroyed, since destruction releases the items still queued.
struct Tally {
    explicit Tally(size_t n) : executed(n), released(n) {}
    std::vector<std::atomic<int>> executed;
    std::vector<std::atomic<int>> released;
    KEVENT gate;
};
Tally* gTally = nullptr;

// No index can reach this value, as indices stay below kMaxItems; used as an index it would lie
// far outside the counters.
constexpr uint64_t kGate = ~0ULL;

NTSTATUS CountExecute(WorkItem* item) {
    if (item->argument == kGate) {
        // The wait has no timeout, so a test that submits the gate must set the event, or the
        // manager cannot get past it.
        KeWaitForSingleObject(&gTally->gate, Executive, KernelMode, FALSE, nullptr);
    } else {
        gTally->executed[item->argument].fetch_add(1);
    }
    return STATUS_SUCCESS;
}

// Called by the manager through the table and by SubmitOne for a refused item, so both kinds of
// release land in one counter. The counting comes first because the argument is read from the
// item, which is gone after WorkItemDestroy.
void CountRelease(WorkItem* item) {
    if (item->argument != kGate) {
        gTally->released[item->argument].fetch_add(1);
    }
    WorkItemDestroy(item);
}

WorkItemDispatchTable CountingTable() {
    WorkItemDispatchTable table{};
    for (uint32_t type = WITPolicyNotification; type <= WITPlyraDriverShutDown; ++type) {
        table.handlers[type] = {CountExecute, CountRelease};
    }
    return table;
}

enum class Kind { Immediate, Synchronous, Delayed };

class WorkItemManagerConcurrency : public WorkItemTest {
protected:
    // The counters and the event must exist before the manager starts, because its handlers use
    // them. A notification event stays set once signalled.
    void SetUp() override {
        WorkItemTest::SetUp();
        tally = std::make_unique<Tally>(kMaxItems);
        gTally = tally.get();
        KeInitializeEvent(&tally->gate, NotificationEvent, FALSE);
        StartManager(CountingTable());
    }

    void TearDown() override {
        // The base teardown goes first, so that a handler called during it still finds the
        // counters.
        WorkItemTest::TearDown();
        gTally = nullptr;
    }

    // Creates and submits item number index; a refused item is released by its producer, as every
    // producer does. Returns the submission's status.
    NTSTATUS SubmitOne(size_t index, Kind kind) {
        WorkItem* item = nullptr;
        NTSTATUS status = WorkItemCreate(&item, &device, WITPolicyNotification, 0, 0, index, nullptr, nullptr, 0);
        // An item that could not be created leaves its index unmarked, and the final check skips
        // it.
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (kind == Kind::Delayed) {
            WorkItemSetDelay(item, 3600 * 1000);  // virtual time does not move: never due
        }
        // Marked before the submission, so that a refused item is checked too.
        used[index].store(true);
        status = WorkItemManagerSubmit(manager, item, kind == Kind::Synchronous);
        // After a success the item belongs to the manager and may already be freed, so it is
        // touched only on refusal.
        if (!NT_SUCCESS(status)) {
            CountRelease(item);
        }
        return status;
    }

    void SubmitGate() {
        WorkItem* gate = nullptr;
        ASSERT_EQ(WorkItemCreate(&gate, &device, WITPolicyNotification, 0, 0, kGate, nullptr, nullptr, 0),
                  STATUS_SUCCESS);
        ASSERT_EQ(WorkItemManagerSubmit(manager, gate, false), STATUS_SUCCESS);
        // Until the worker has taken the gate it is counted among the queued items, and a test
        // that waits for a number of queued items would stop waiting one submission early.
        while (QueuedCount(manager->immediateQueue) != 0) {
            std::this_thread::yield();
        }
    }

    uint32_t QueuedCount(WorkItemQueue* queue) { return WorkItemQueueQueuedCount(queue); }

    void ExpectEveryItemReleasedOnce(const std::vector<Kind>& kinds, const std::vector<NTSTATUS>& statuses) {
        for (size_t i = 0; i < kMaxItems; ++i) {
            if (!used[i].load()) {
                continue;
            }
            EXPECT_EQ(tally->released[i].load(), 1) << "item " << i;
            const bool accepted = NT_SUCCESS(statuses[i]);
            // One run for an accepted immediate or synchronous item, none for a delayed one, which
            // does not come due, and none for a refused one.
            const int expectedRuns = accepted && kinds[i] != Kind::Delayed ? 1 : 0;
            EXPECT_EQ(tally->executed[i].load(), expectedRuns) << "item " << i;
        }
    }

    static constexpr size_t kMaxItems = 20000;
    std::unique_ptr<Tally> tally;
    // Atomics can be neither copied nor moved, so the vector is built at its full size and cannot
    // grow.
    std::vector<std::atomic<bool>> used = std::vector<std::atomic<bool>>(kMaxItems);
};

TEST_F(WorkItemManagerConcurrency, NothingIsQueuedOnceStopAcceptingHasReturned) {
    constexpr size_t kThreads = 6;
    // 20000 / 6 is 3333, so the indices end at 19997 and the last two stay unused.
    constexpr size_t kPerThread = kMaxItems / kThreads;
    std::vector<Kind> kinds(kMaxItems, Kind::Immediate);
    std::vector<NTSTATUS> statuses(kMaxItems, STATUS_PENDING);
    std::atomic<size_t> attempts{0};

    SubmitGate();  // synchronous submitters pile up behind it
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (size_t i = 0; i < kPerThread; ++i) {
                const size_t index = t * kPerThread + i;
                kinds[index] = t < 2 ? Kind::Synchronous : (i % 2 == 0 ? Kind::Immediate : Kind::Delayed);
                // Each thread writes only to its own range of indices, so the vectors need no
                // lock, and they are read after the joins.
                statuses[index] = SubmitOne(index, kinds[index]);
                attempts.fetch_add(1);
                if (statuses[index] == STATUS_UNSUCCESSFUL) {
                    return;  // refused: the manager is stopping
                }
            }
        });
    }
    // Threads 0 and 1 wait behind the gate in their first submission, so the 1000 attempts come
    // from the other four.
    while (attempts.load() < 1000) {
        std::this_thread::yield();
    }
    std::thread opener([&] { KeSetEvent(&tally->gate, IO_NO_INCREMENT, FALSE); });
    WorkItemManagerStopAccepting(manager);
    // Delayed items do not come due, so this queue holds still once nothing more is accepted, and
    // a late arrival would show as a higher count below. The immediate queue drains and could hide
    // one.
    const uint32_t delayedAtStop = QueuedCount(manager->delayedQueue);
    opener.join();
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(QueuedCount(manager->delayedQueue), delayedAtStop);
    DestroyManager();
    ExpectEveryItemReleasedOnce(kinds, statuses);
}

TEST_F(WorkItemManagerConcurrency, DestroyWakesEverySynchronousSubmitter) {
    constexpr size_t kSynchronous = 8;
    constexpr size_t kAsynchronous = 4;
    constexpr size_t kPerAsyncThread = 500;
    std::vector<Kind> kinds(kMaxItems, Kind::Immediate);
    std::vector<NTSTATUS> statuses(kMaxItems, STATUS_PENDING);

    SubmitGate();
    std::vector<std::thread> threads;
    // Each synchronous submitter makes one submission and never touches the manager again, so it
    // may still be waiting while the manager is destroyed.
    for (size_t t = 0; t < kSynchronous; ++t) {
        kinds[t] = Kind::Synchronous;
        threads.emplace_back([&, t] { statuses[t] = SubmitOne(t, Kind::Synchronous); });
    }
    std::vector<std::thread> async;
    for (size_t t = 0; t < kAsynchronous; ++t) {
        async.emplace_back([&, t] {
            for (size_t i = 0; i < kPerAsyncThread; ++i) {
                const size_t index = kSynchronous + t * kPerAsyncThread + i;
                kinds[index] = i % 2 == 0 ? Kind::Immediate : Kind::Delayed;
                statuses[index] = SubmitOne(index, kinds[index]);
            }
        });
    }
    // These threads submit repeatedly, so they must be finished before the manager goes away.
    for (auto& thread : async) {
        thread.join();
    }
    // Every synchronous item is queued behind the gate once the immediate queue holds them all.
    const uint32_t immediate = kSynchronous + kAsynchronous * kPerAsyncThread / 2;
    // The target is 8 synchronous items plus 4 * 250 immediate ones, 1008 in all; the delayed half
    // goes to the other queue.
    while (QueuedCount(manager->immediateQueue) < immediate) {
        std::this_thread::yield();
    }
    // The gate is opened from another thread because this one goes straight into DestroyManager
    // while the gate item is still blocking.
    std::thread opener([&] { KeSetEvent(&tally->gate, IO_NO_INCREMENT, FALSE); });
    DestroyManager();
    opener.join();
    for (auto& thread : threads) {
        thread.join();
    }
    for (size_t t = 0; t < kSynchronous; ++t) {
        // Items queued before the destruction must still run and report success to their waiting
        // submitters, not be dropped.
        EXPECT_EQ(statuses[t], STATUS_SUCCESS);
    }
    ExpectEveryItemReleasedOnce(kinds, statuses);
}

// On the real-time clock, where waits watch their objects before they register: submitters
// streaming items without waiting and submitters waiting for each of theirs, at once. Every item
// runs once, in its submitter's order, and is released once.
struct StreamTally {
    static constexpr size_t kThreads = 4;
    static constexpr size_t kPerThread = 3000;
    std::atomic<int> executed[kThreads * kPerThread] = {};
    std::atomic<int> released[kThreads * kPerThread] = {};
    int64_t lastRun[kThreads] = {-1, -1, -1, -1};  // written by the worker only
    std::atomic<int> outOfOrder{0};
};
StreamTally* gStream = nullptr;

NTSTATUS StreamExecute(WorkItem* item) {
    const size_t index = item->argument;
    const size_t thread = index / StreamTally::kPerThread;
    if (static_cast<int64_t>(index) <= gStream->lastRun[thread]) {
        gStream->outOfOrder.fetch_add(1);
    }
    gStream->lastRun[thread] = static_cast<int64_t>(index);
    gStream->executed[index].fetch_add(1);
    return STATUS_SUCCESS;
}

void StreamRelease(WorkItem* item) {
    gStream->released[item->argument].fetch_add(1);
    WorkItemDestroy(item);
}

os::MachineConfig RealTimeMachine() {
    os::MachineConfig config;
    config.clock = os::ClockMode::RealTime;
    return config;
}

class WorkItemManagerRealTimeConcurrency : public MachineTest {
protected:
    WorkItemManagerRealTimeConcurrency() : MachineTest(RealTimeMachine()) {}
};

TEST_F(WorkItemManagerRealTimeConcurrency, StreamsAndRoundTripsRunOnceInOrder) {
    auto tally = std::make_unique<StreamTally>();
    gStream = tally.get();
    DEVICE_EXTENSION device{};
    ASSERT_EQ(UniqueIdCounterCreate(&device.uniqueIdCounter), STATUS_SUCCESS);
    WorkItemDispatchTable table{};
    for (uint32_t type = WITPolicyNotification; type <= WITPlyraDriverShutDown; ++type) {
        table.handlers[type] = {StreamExecute, StreamRelease};
    }
    WorkItemManager* manager = nullptr;
    ASSERT_EQ(WorkItemManagerCreate(&manager, &device, &table), STATUS_SUCCESS);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < StreamTally::kThreads; ++t) {
        threads.emplace_back([&, t] {
            const bool waits = t % 2 == 1;
            for (size_t i = 0; i < StreamTally::kPerThread; ++i) {
                WorkItem* item = nullptr;
                const size_t index = t * StreamTally::kPerThread + i;
                ASSERT_EQ(WorkItemCreate(&item, &device, WITPolicyNotification, 0, 0, index, nullptr, nullptr, 0),
                          STATUS_SUCCESS);
                const bool synchronous = waits || i + 1 == StreamTally::kPerThread;
                ASSERT_EQ(WorkItemManagerSubmit(manager, item, synchronous), STATUS_SUCCESS);
                if (synchronous) {
                    EXPECT_EQ(tally->released[index].load(), 1) << "a synchronous submission returns after the release";
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    WorkItemManagerDestroy(manager);
    UniqueIdCounterDestroy(device.uniqueIdCounter);
    EXPECT_EQ(tally->outOfOrder.load(), 0);
    for (size_t i = 0; i < StreamTally::kThreads * StreamTally::kPerThread; ++i) {
        ASSERT_EQ(tally->executed[i].load(), 1) << "item " << i;
        ASSERT_EQ(tally->released[i].load(), 1) << "item " << i;
    }
    gStream = nullptr;
}

}  // namespace
}  // namespace plyra::testing
