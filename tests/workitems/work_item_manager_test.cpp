/*
 * Drives a complete work item manager, from creation through submission to shutdown, on a
 * simulated kernel whose clock moves when a test advances it. Items enter through a submit call,
 * wait in the immediate or the delayed queue, and are executed and released by the worker thread
 * through a table of recording handlers. The tests then compare the recorded events, with their
 * order, tags and virtual times, against what they expect. A gate can hold the worker inside one
 * item while others are queued, and settling the machine lets the worker finish before the log is
 * read. Accepted items belong to the manager; refused ones stay with the test, which destroys
 * them.
 */
#include <gtest/gtest.h>

#include "os/pool.h"
#include "tests/workitems/work_item_test_support.h"

namespace plyra::testing {
namespace {

using WorkItemManagers = WorkItemTest;

// A system thread that submits one item synchronously and keeps the result, as a foreign caller
// of the manager would (a device I/O control request waiting for its item).
struct SynchronousSubmitter {
    WorkItemManager* manager = nullptr;
    WorkItem* item = nullptr;
    NTSTATUS status = STATUS_PENDING;
    bool returned = false;

    static void Routine(PVOID context) {
        auto* self = static_cast<SynchronousSubmitter*>(context);
        self->status = WorkItemManagerSubmit(self->manager, self->item, true);
        self->returned = true;
    }

    void Start() {
        HANDLE handle = nullptr;
        ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Routine, this),
                  STATUS_SUCCESS);
        ZwClose(handle);
    }
};

TEST_F(WorkItemManagers, ImmediateItemsAreServedByPriorityWhileTheWorkerIsBusy) {
    StartManager();
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> submitted;  // type, subtype; the tag is the position
        // Positions in the order they should run. For priorities 18, 30, 28, 30 the two 30s go
        // first in submission order (1, 3), then 28 (2), then 18 (0).
        std::vector<uint64_t> served;
    };
    const Case cases[] = {
        {"1, 32, 1", {{WITPolicyNotification, 0}, {WITPolicyCreate, 0}, {WITPolicyNotification, 0}}, {1, 0, 2}},
        {"18, 30, 28, 30",
         {{WITParticipantNotification, 4}, {WITPnpNotification, 1}, {WITDeviceD0Entry, 0}, {WITPnpNotification, 2}},
         {1, 3, 2, 0}},
    };
    for (const Case& c : cases) {
        // The worker is held before anything is submitted, so the whole case is queued when it
        // next chooses. With a free worker the first item could run before a higher priority
        // arrived, and the order would prove nothing.
        CloseGate();
        for (size_t i = 0; i < c.submitted.size(); ++i) {
            // The tag is 100 plus the position, which is why 100 is added to each served position
            // below: position 3 is expected as tag 103.
            Submit(Make(c.submitted[i].first, 100 + i, c.submitted[i].second));
        }
        OpenGate();
        std::vector<uint64_t> expected;
        for (uint64_t position : c.served) {
            expected.push_back(100 + position);
        }
        EXPECT_EQ(recorder.executed(), expected) << c.name;
        // The next case compares the whole list of executed tags, so leftovers from this one would
        // make it fail.
        recorder.clear();
    }
}

TEST_F(WorkItemManagers, SynchronousSubmissionWaitsUntilTheItemIsReleased) {
    StartManager();
    WorkItem* item = Make(WITIoctlNotification, 1);
    item->parameter = static_cast<uint32_t>(STATUS_NOT_IMPLEMENTED);  // the execute routine fails
    // The log is read straight after this call, with no settling in between. Both events must
    // therefore be recorded before a synchronous submission returns, and its status reports
    // acceptance, not the failure of the execute routine.
    EXPECT_EQ(WorkItemManagerSubmit(manager, item, true), STATUS_SUCCESS);
    const auto events = recorder.snapshot();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, ItemEvent::Execute);
    EXPECT_TRUE(events[0].onWorker);
    EXPECT_EQ(events[1].kind, ItemEvent::Release);
    EXPECT_TRUE(events[1].executed) << "a failing execute routine still has its item released";
}

// A worker that waited for an item in its own queue would wait forever, since no other thread
// serves that queue. The manager therefore runs a synchronous immediate item inside the call when
// the caller is the worker itself.
TEST_F(WorkItemManagers, SynchronousSubmissionOnTheWorkerRunsInline) {
    // Any non-null registry turns on the Begin and End steps, and pointing it at the recorder puts
    // those steps in the same log. It is set before the manager starts, so the first item already
    // has them.
    device.participantRegistry = reinterpret_cast<ParticipantRegistry*>(&recorder);
    StartManager();
    NTSTATUS inner = STATUS_PENDING;
    size_t innerReleasesBeforeReturn = 0;
    recorder.onExecute = [&](WorkItem* item) {
        // This callback also runs for the items submitted from within it. Without the early
        // return, item 2 would submit another item 2 inline, and so on without end.
        if (item->argument != 1) {
            return;
        }
        WorkItem* followUp = Make(WITPolicyNotification, 2);
        followUp->parameter = static_cast<uint32_t>(STATUS_UNSUCCESSFUL);
        inner = WorkItemManagerSubmit(manager, followUp, true);
        // Counted here, while item 1 is still executing, because after settling the count could
        // not tell a release inside the call from a later one.
        innerReleasesBeforeReturn = recorder.count(ItemEvent::Release, 2);

        // A delayed follow-up is queued, never run inline or waited for.
        EXPECT_EQ(WorkItemManagerSubmit(manager, MakeDelayed(3, 5), true), STATUS_SUCCESS);
        EXPECT_EQ(recorder.count(ItemEvent::Execute, 3), 0u);
    };
    Submit(Make(WITPolicyNotification, 1));
    machine.settle();
    EXPECT_EQ(inner, STATUS_SUCCESS) << "the status says the item was taken, not what it returned";
    EXPECT_EQ(innerReleasesBeforeReturn, 1u);
    const auto events = recorder.snapshot();
    // Guards the indexing below. It asks for at least six events, not exactly six, because events
    // of the delayed item 3 may follow the nested group of items 1 and 2.
    ASSERT_GE(events.size(), 6u);
    EXPECT_EQ(events[0].kind, ItemEvent::Begin);
    EXPECT_EQ(events[1].kind, ItemEvent::Execute);
    EXPECT_EQ(events[1].tag, 1u);
    EXPECT_EQ(events[2].kind, ItemEvent::Execute) << "the follow-up's registry steps are not repeated";
    EXPECT_EQ(events[2].tag, 2u);
    EXPECT_TRUE(events[2].onWorker);
    EXPECT_EQ(events[3].kind, ItemEvent::Release);
    EXPECT_EQ(events[3].tag, 2u);
    EXPECT_EQ(events[4].kind, ItemEvent::Release);
    EXPECT_EQ(events[4].tag, 1u);
    EXPECT_EQ(events[5].kind, ItemEvent::End);
    // Item 3 was created with a 5 ms delay, so 5 ms of virtual time is enough for it to have run,
    // and it must have run exactly once.
    machine.advance(5);
    EXPECT_EQ(recorder.count(ItemEvent::Execute, 3), 1u);
}

TEST_F(WorkItemManagers, RegistryStepsSurroundEveryItemButPolicyCreationAndShutdown) {
    device.participantRegistry = reinterpret_cast<ParticipantRegistry*>(&recorder);
    StartManager();
    struct Case {
        uint32_t type;
        bool steps;
        // The flag expected on both the Begin and the End event. It is compared when steps is true
        // and has no effect in the other rows.
        bool hold;
    };
    const Case cases[] = {
        {WITPolicyNotification, true, true}, {WITParticipantNotification, true, true},
        {WITAcpiNotification, true, true},   {WITIoctlNotification, true, true},
        {WITPnpNotification, true, false},   {WITPolicyCreate, false, false},
        {WITDeviceD0Entry, true, true},      {WITDeviceD0Exit, true, true},
        {WITParticipantDestroy, true, true}, {WITPlyraDriverShutDown, false, false},
    };
    for (const Case& c : cases) {
        // Each row must see the events of its own item alone, as the whole sequence of kinds is
        // compared.
        recorder.clear();
        Submit(Make(c.type, 7, c.type == WITParticipantNotification ? 3 : 0), true);
        machine.settle();  // the registry's closing step follows the release that woke us
        const auto events = recorder.snapshot();
        std::vector<ItemEvent::Kind> kinds;
        for (const auto& event : events) {
            kinds.push_back(event.kind);
        }
        if (c.steps) {
            // A fatal assertion, so that front and back below are not called on an empty log. It
            // also proves that End comes after the release, not between execution and release.
            ASSERT_EQ(kinds, (std::vector<ItemEvent::Kind>{ItemEvent::Begin, ItemEvent::Execute, ItemEvent::Release,
                                                           ItemEvent::End}))
                << WorkItemTypeName(c.type);
            EXPECT_EQ(events.front().hold, c.hold) << WorkItemTypeName(c.type);
            EXPECT_EQ(events.back().hold, c.hold) << WorkItemTypeName(c.type);
        } else {
            EXPECT_EQ(kinds, (std::vector<ItemEvent::Kind>{ItemEvent::Execute, ItemEvent::Release}))
                << WorkItemTypeName(c.type);
        }
    }

    // Without a registry (early in start-up, after shutdown) there are no steps.
    device.participantRegistry = nullptr;
    // The same type gave four events in the loop above; with no registry the two left are Execute
    // and Release.
    recorder.clear();
    Submit(Make(WITDeviceD0Entry, 8), true);
    machine.settle();
    EXPECT_EQ(recorder.snapshot().size(), 2u);
}

TEST_F(WorkItemManagers, DelayedItemRunsAtItsVirtualDueTime) {
    StartManager();
    WorkItem* item = MakeDelayed(1, 7000);
    // Read before submission, because the item belongs to the manager afterwards and is gone once
    // it has run and been released.
    const LONGLONG due = static_cast<LONGLONG>(item->dueTime);
    EXPECT_EQ(WorkItemManagerSubmit(manager, item, true), STATUS_SUCCESS) << "never waited for";
    // One millisecond short of the due time the item has still not run, although it is well inside
    // the 50 ms early window. The window matters when the worker is already looking at the queue;
    // it does not wake a sleeping worker.
    machine.advance(6999);
    EXPECT_EQ(recorder.count(ItemEvent::Execute, 1), 0u);
    machine.advance(1);
    const auto events = recorder.snapshot();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].time, due);
    EXPECT_TRUE(events[0].onWorker);
}

// Item 1 wakes the worker at 100 ms. With a gap of 40, item 2 is due at 140, which is 40 ms away
// and within the 50 ms window, so it runs at 100 too. With a gap of 60 it is due at 160, outside
// the window, and waits for its own time.
TEST_F(WorkItemManagers, DelayedItemWithinTheEarlyWindowRunsWithTheItemBeforeIt) {
    struct Case {
        uint32_t gapMs;
        uint64_t runsAtMs;
    };
    StartManager();
    for (const Case& c : {Case{40, 100}, Case{60, 160}}) {
        const LONGLONG start = Now();
        Submit(MakeDelayed(1, 100));
        Submit(MakeDelayed(2, 100 + c.gapMs));
        // Long enough for the later of the two due times, 140 or 160 ms, so both items have
        // finished before the log is read.
        machine.advance(200);
        const auto events = recorder.snapshot();
        // Execute and Release for each of the two items, which makes index 0 the execution of item
        // 1 and index 2 that of item 2.
        ASSERT_EQ(events.size(), 4u);
        // Kernel times count units of 100 nanoseconds, so one millisecond is 10000 of them.
        EXPECT_EQ(events[0].time, start + 100 * 10000);
        EXPECT_EQ(events[2].tag, 2u);
        EXPECT_EQ(events[2].time, start + static_cast<LONGLONG>(c.runsAtMs) * 10000) << c.gapMs << " ms apart";
        recorder.clear();
    }
}

TEST_F(WorkItemManagers, DelayedItemDueInThePastRunsAfter10Microseconds) {
    StartManager();
    WorkItem* item = Make(WITPolicyNotification, 1);
    // Time passes between creation and the setting of the delay. Delays count from creation, so a
    // 10 ms delay set 100 ms later gives a due time 90 ms in the past.
    machine.advance(100);
    WorkItemSetDelay(item, 10);
    const LONGLONG submitted = Now();
    Submit(item);
    machine.settle();
    // Settling moves no virtual time, so the item is still waiting for its timer: being overdue
    // does not make it run at once.
    EXPECT_EQ(recorder.count(ItemEvent::Execute, 1), 0u);
    machine.advance(1);
    const auto events = recorder.snapshot();
    ASSERT_EQ(events.size(), 2u);
    // 100 units of 100 nanoseconds are 10 microseconds. The clock advanced a whole millisecond,
    // but the recorded time is the moment the timer expired within that step.
    EXPECT_EQ(events[0].time, submitted + 100);
}

TEST_F(WorkItemManagers, TimerFollowsTheDelayedHeadAndIdlesWhenTheQueueEmpties) {
    StartManager();
    const LONGLONG start = Now();
    Submit(MakeDelayed(1, 1000));
    WorkItem* early = MakeDelayed(2, 500, FakePolicy(1));
    // The ID is copied before submission, since the item may not be touched once the manager owns
    // it. Withdrawal needs this ID together with the policy the item was made for.
    const uint32_t earlyId = early->uniqueId;
    Submit(early);
    EXPECT_EQ(manager->delayedQueue->wakeTimer.DueTime, start + 500 * 10000);
    EXPECT_EQ(WorkItemManagerWithdrawItem(manager, FakePolicy(1), earlyId), STATUS_SUCCESS);
    // With the 500 ms head withdrawn, the timer must move back to the remaining item at 1000 ms;
    // left alone it would wake the worker for nothing.
    EXPECT_EQ(manager->delayedQueue->wakeTimer.DueTime, start + 1000 * 10000);
    machine.advance(1000);
    EXPECT_EQ(recorder.executed(), (std::vector<uint64_t>{1}));
    // The timer that woke the worker fired; with nothing left it must not stay signalled, or the
    // worker would never block again (settle would not return).
    EXPECT_FALSE(manager->delayedQueue->wakeTimer.Inserted);
    EXPECT_EQ(KeReadStateTimer(&manager->delayedQueue->wakeTimer), FALSE);

    // The same for a head withdrawn after its timer fired but before the worker took it.
    WorkItem* last = MakeDelayed(3, 100, FakePolicy(1));
    const uint32_t lastId = last->uniqueId;
    Submit(last);
    EXPECT_EQ(WorkItemManagerWithdrawItem(manager, FakePolicy(1), lastId), STATUS_SUCCESS);
    EXPECT_FALSE(manager->delayedQueue->wakeTimer.Inserted);
    machine.advance(200);
    // Advancing past the 100 ms due time shows that the withdrawn item did not run, and the single
    // release shows that the withdrawal disposed of it once.
    EXPECT_EQ(recorder.count(ItemEvent::Execute, 3), 0u);
    EXPECT_EQ(recorder.count(ItemEvent::Release, 3), 1u);
}

TEST_F(WorkItemManagers, WithdrawnItemsAreReleasedWithoutRunning) {
    StartManager();
    // Holds the worker so that the immediate items are still queued when they are withdrawn. With
    // a free worker they could have run already.
    CloseGate();
    auto submit = [&](WorkItem* item) {
        const uint32_t id = item->uniqueId;
        Submit(item);
        return id;
    };
    const uint32_t policyItem = submit(Make(WITPolicyNotification, 1, 0, nullptr, FakePolicy(1)));
    const uint32_t policyDelayed = submit(MakeDelayed(2, 100, FakePolicy(1)));
    submit(Make(WITPolicyNotification, 3, 0, nullptr, FakePolicy(2)));
    submit(Make(WITParticipantNotification, 4, 3, FakeParticipant(1)));
    submit(MakeDelayed(5, 100, nullptr, FakeParticipant(1)));
    submit(Make(WITParticipantNotification, 6, 3, FakeParticipant(2)));

    // Policy and ID must both match. A mismatch still reports success and removes nothing, so the
    // status cannot tell a caller whether an item was found.
    EXPECT_EQ(WorkItemManagerWithdrawItem(manager, FakePolicy(2), policyItem), STATUS_SUCCESS) << "not its item";
    EXPECT_EQ(WorkItemManagerWithdrawItem(manager, FakePolicy(1), policyItem), STATUS_SUCCESS);
    // Item 2 waits in the delayed queue and item 1 in the immediate one, yet the same call
    // withdraws either, so a caller need not know where its item is.
    EXPECT_EQ(WorkItemManagerWithdrawItem(manager, FakePolicy(1), policyDelayed), STATUS_SUCCESS);
    EXPECT_EQ(WorkItemManagerWithdrawParticipantItems(manager, FakeParticipant(1)), STATUS_SUCCESS);
    // Checked while the gate still holds the worker, so the releases must have happened within the
    // withdrawing calls themselves.
    for (uint64_t tag : {1, 2, 4, 5}) {
        EXPECT_EQ(recorder.count(ItemEvent::Release, tag), 1u) << tag;
    }
    OpenGate();
    machine.advance(200);
    // Item 3 belongs to another policy and item 6 to another participant, so both outlive the
    // withdrawals and run.
    EXPECT_EQ(recorder.executed(), (std::vector<uint64_t>{3, 6}));
}

TEST_F(WorkItemManagers, AfterStopAcceptingOnlyTheShutdownItemIsTaken) {
    StartManager();
    EXPECT_TRUE(WorkItemManagerIsRunning(manager));
    WorkItemManagerStopAccepting(manager);
    EXPECT_FALSE(WorkItemManagerIsRunning(manager));
    for (bool synchronous : {false, true}) {
        WorkItem* refused = Make(WITIoctlNotification, 1);
        EXPECT_EQ(WorkItemManagerSubmit(manager, refused, synchronous), STATUS_UNSUCCESSFUL);
        // A refused item must carry no completion request, or destroying it would try to signal an
        // event that went away with the refused call.
        EXPECT_EQ(refused->completionRequested, 0u);
        WorkItemDestroy(refused);  // the item stayed with the caller
    }
    Submit(Make(WITPlyraDriverShutDown, 2), true);
    EXPECT_EQ(recorder.executed(), (std::vector<uint64_t>{2}));
}

TEST_F(WorkItemManagers, RefusesItemsItHasNoHandlerFor) {
    WorkItemDispatchTable table = RecordingTable();
    // An empty entry makes this type one without a handler, although its value lies inside the
    // valid range.
    table.handlers[WITAcpiNotification] = {};
    table.handlers[WITIoctlNotification].release = nullptr;  // released with WorkItemDestroy
    StartManager(table);
    // Covers both bounding values, the type whose entry was emptied, and a value far beyond the
    // table, which must be rejected before it is used as an index.
    for (uint32_t type : {static_cast<uint32_t>(MinWorkItemType), static_cast<uint32_t>(MaxWorkItemType),
                          static_cast<uint32_t>(WITAcpiNotification), 0x1000u}) {
        WorkItem* item = Make(type, 1);
        EXPECT_EQ(WorkItemManagerSubmit(manager, item, true), STATUS_INVALID_PARAMETER) << type;
        WorkItemDestroy(item);
    }
    EXPECT_EQ(WorkItemManagerSubmit(manager, nullptr, false), STATUS_INVALID_PARAMETER);
    // The 16 byte data block gives the default release something more to free. The synchronous
    // call can still return without a release handler, because WorkItemDestroy signals the
    // completion event.
    Submit(Make(WITIoctlNotification, 2, 0, nullptr, nullptr, 16), true);
    EXPECT_EQ(recorder.executed(), (std::vector<uint64_t>{2}));
    EXPECT_EQ(recorder.count(ItemEvent::Release, 2), 0u);
}

TEST_F(WorkItemManagers, FailedInsertionReturnsTheItemWithoutItsCompletionEvent) {
    StartManager();
    for (bool delayed : {false, true}) {
        WorkItem* item = delayed ? MakeDelayed(1, 10) : Make(WITPolicyNotification, 1);
        // Set after the item has been created, so the failure strikes the allocation made while
        // queueing it.
        machine.pool().failTag(PoolTag("LN  "));
        EXPECT_EQ(WorkItemManagerSubmit(manager, item, true), STATUS_INSUFFICIENT_RESOURCES);
        machine.pool().clearFailures();
        EXPECT_EQ(item->completionRequested, 0u) << "the waiter's event is gone once Submit returns";
        EXPECT_EQ(item->completionEvent, nullptr);
        // The item is back with the caller. Had the event pointer stayed attached, this call would
        // signal an event that no longer exists.
        WorkItemDestroy(item);
    }
    // Passes the 10 ms delay of the second item, so a refused item left in the queue by mistake
    // would show up as executed.
    machine.advance(20);
    EXPECT_TRUE(recorder.executed().empty());
}

TEST_F(WorkItemManagers, DestroyReleasesQueuedDelayedItemsUnexecuted) {
    StartManager();
    Submit(MakeDelayed(2, 60000));
    Submit(MakeDelayed(3, 60000));
    // Gives the worker time to be waiting on the delayed queue, far short of the 60000 ms at which
    // the items are due.
    machine.advance(20);
    DestroyManager();
    machine.settle();
    EXPECT_TRUE(recorder.executed().empty());
    for (uint64_t tag : {2, 3}) {
        EXPECT_EQ(recorder.count(ItemEvent::Release, tag), 1u) << tag;
    }
}

TEST_F(WorkItemManagers, AWorkerWithoutWaitBlocksIsNeverStarted) {
    // Without its wait blocks the worker could not wait; the manager is not created at all rather
    // than left accepting items that nothing would run.
    machine.pool().failTag(PoolTag(" WIT"));
    WorkItemManager* failed = nullptr;
    const WorkItemDispatchTable table = RecordingTable();
    EXPECT_EQ(WorkItemManagerCreate(&failed, &device, &table), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(failed, nullptr);
    machine.pool().clearFailures();
}

TEST_F(WorkItemManagers, AWorkerWhoseThreadCannotBeReferencedIsStoppedAndFreed) {
    // The thread has started when its handle cannot be referenced: Create waits for it to end,
    // then frees the worker record and its wait blocks, and the manager frees its queues (which
    // the thread no longer waits on). The fixture's leak check sees nothing left, no thread running.
    machine.failKernelRoutine("ObReferenceObjectByHandle", STATUS_ACCESS_DENIED);
    WorkItemManager* failed = nullptr;
    const WorkItemDispatchTable table = RecordingTable();
    EXPECT_EQ(WorkItemManagerCreate(&failed, &device, &table), STATUS_ACCESS_DENIED);
    EXPECT_EQ(failed, nullptr);
    EXPECT_EQ(machine.pool().liveCount(PoolTag(" wit")), 0u);
    EXPECT_EQ(machine.pool().liveCount(PoolTag(" WIT")), 0u);
    EXPECT_EQ(machine.dispatcher().liveThreads(), 0u) << "Create returned before its thread ended";
}

TEST_F(WorkItemManagers, ImmediateWorkQueuedBeforeTheStopStillRuns) {
    StartManager();
    // The gate is a delayed item here, so the worker is held while serving the delayed queue and
    // finds both immediate work and a stop request when it comes back.
    WorkItem* gate = MakeDelayed(kGateTag, 10);
    gate->subtype = kGateSubtype;
    Submit(gate);
    machine.advance(10);  // the worker is inside the delayed gate item
    Submit(Make(WITPolicyNotification, 1));
    // The stop event is set directly instead of destroying the manager, so that the manager and
    // its queues can still be examined after the worker has ended.
    KeSetEvent(&manager->worker->stopEvent, IO_NO_INCREMENT, FALSE);  // the stop arrives at the same time
    Submit(MakeDelayed(2, 1000));
    OpenGate();
    EXPECT_EQ(recorder.executed(), (std::vector<uint64_t>{1}));
    EXPECT_EQ(manager->worker->thread->Header.SignalState, 1) << "the worker has ended";
    DestroyManager();
    // Item 2 was still queued when the worker ended, so destroying the manager is what releases
    // it, without running it.
    EXPECT_EQ(recorder.count(ItemEvent::Release, 2), 1u);
    EXPECT_EQ(recorder.count(ItemEvent::Execute, 2), 0u);
}

TEST_F(WorkItemManagers, WorkerRunsAtRealTimePriority) {
    StartManager();
    EXPECT_EQ(KeQueryPriorityThread(manager->worker->thread), LOW_REALTIME_PRIORITY);
    // The caller is the test's own thread. The manager relies on this distinction to choose
    // between waiting and running inline.
    EXPECT_FALSE(WorkItemManagerIsWorkerThread(manager));
}

TEST_F(WorkItemManagers, EachAllocationOfCreateCanFail) {
    const WorkItemDispatchTable table = RecordingTable();
    // The lambda is run repeatedly with a different allocation failing each time, until creation
    // succeeds. The result is the number of allocations a successful creation makes, and the
    // manager of that last run remains.
    uint64_t allocations = ExpectEachAllocationFailureIsClean([&] {
        NTSTATUS status = WorkItemManagerCreate(&manager, &device, &table);
        if (!NT_SUCCESS(status)) {
            EXPECT_EQ(manager, nullptr);
        }
        return status;
    });
    EXPECT_EQ(allocations, 11u);  // record, two queues of four blocks each, worker and its wait blocks
    EXPECT_NE(manager, nullptr);
}

}  // namespace
}  // namespace plyra::testing
