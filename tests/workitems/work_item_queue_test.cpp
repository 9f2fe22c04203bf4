/*
 * Exercises the list, its cursor and the two kinds of queue directly, with no worker thread to
 * take items away. The immediate queue orders by priority and signals an event, while the delayed
 * queue orders by due time and keeps a timer set for its head. Tests insert items, then inspect
 * the order, the event or timer, and the recorded releases. A successful insertion hands the item
 * to the queue, removing the head hands it back, and withdrawing items or destroying the queue
 * releases them without execution.
 */
#include <gtest/gtest.h>

#include "os/pool.h"
#include "tests/workitems/work_item_test_support.h"
#include "workitems/work_item_list.h"
#include "workitems/work_item_queue.h"

namespace plyra::testing {
namespace {

// Adds one queue and its dispatch table to the common fixture. Tests that destroy the queue
// themselves set the pointer to null, so teardown does not destroy it a second time.
class WorkItemQueues : public WorkItemTest {
protected:
    void TearDown() override {
        // The queue goes before the base fixture, because releasing leftover items uses the
        // recorder and pool that the base provides. The pointer may be null here, which the call
        // has to accept.
        WorkItemQueueDestroy(queue);
        queue = nullptr;
        WorkItemTest::TearDown();
    }

    // A failed ASSERT leaves this helper but not the calling test, which would then continue with
    // a null queue.
    void CreateQueue(uint32_t kind) { ASSERT_EQ(WorkItemQueueCreate(&queue, kind, &table), STATUS_SUCCESS); }

    // Takes items until the queue offers none and returns their tags in order. On a delayed queue
    // this can stop early, at a head that is not yet within its window. Items are destroyed
    // directly, so no Release events are recorded.
    std::vector<uint64_t> Drain() {
        std::vector<uint64_t> tags;
        while (WorkItem* item = WorkItemQueueRemoveHead(queue)) {
            tags.push_back(item->argument);
            WorkItemDestroy(item);
        }
        return tags;
    }

    WorkItemDispatchTable table = RecordingTable();
    WorkItemQueue* queue = nullptr;
};

TEST_F(WorkItemQueues, ListCursorRemoveStepsBackSoTheWalkContinues) {
    WorkItemList* list = nullptr;
    WorkItemList* other = nullptr;
    ASSERT_EQ(WorkItemListCreate(&list), STATUS_SUCCESS);
    ASSERT_EQ(WorkItemListCreate(&other), STATUS_SUCCESS);
    // The list is bounded by two sentinel nodes whose outer links point to themselves, so walking
    // past either end stays on the sentinel and never meets a null.
    EXPECT_EQ(list->head->previous, list->head);
    EXPECT_EQ(list->tail->next, list->tail);
    EXPECT_EQ(list->head->next, list->tail);
    EXPECT_EQ(list->tail->previous, list->head);

    WorkItem* items[3];
    for (int i = 0; i < 3; ++i) {
        items[i] = Make(WITPolicyNotification, static_cast<uint64_t>(i));
        // Inserting after the node before the tail appends. On an empty list that node is the head
        // sentinel, so the first item needs no special case.
        ASSERT_EQ(WorkItemListInsertAfter(list, list->tail->previous, items[i]), STATUS_SUCCESS);
    }
    EXPECT_EQ(list->count, 3u);
    // Nothing may follow the tail sentinel, sentinels cannot be removed, and a node is accepted
    // only by the list that owns it. The refusals change nothing, so offering items[0] again does
    // not queue it twice.
    EXPECT_EQ(WorkItemListInsertAfter(list, list->tail, items[0]), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(WorkItemListInsertAfter(list, other->head, items[0]), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(WorkItemListRemove(list, list->head), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(WorkItemListRemove(list, list->tail), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(WorkItemListRemove(other, list->head->next), STATUS_UNSUCCESSFUL);

    WorkItemListCursor* cursor = nullptr;
    ASSERT_EQ(WorkItemListCursorCreate(&cursor, list), STATUS_SUCCESS);
    EXPECT_EQ(WorkItemListCursorRemove(cursor), nullptr);  // on the head sentinel
    EXPECT_EQ(WorkItemListCursorAdvance(cursor), items[0]);
    EXPECT_EQ(WorkItemListCursorAdvance(cursor), items[1]);
    // The cursor steps back to the node of items[0] when it removes items[1]. The next advance
    // therefore gives items[2]; stepping forward instead would skip it.
    EXPECT_EQ(WorkItemListCursorRemove(cursor), items[1]);
    EXPECT_EQ(WorkItemListCursorAdvance(cursor), items[2]);
    EXPECT_EQ(WorkItemListCursorAdvance(cursor), nullptr);
    WorkItemListCursorDestroy(cursor);
    EXPECT_EQ(list->count, 2u);
    EXPECT_EQ(WorkItemListPeekHead(list), items[0]);
    EXPECT_EQ(WorkItemListPopHead(list), items[0]);
    EXPECT_EQ(WorkItemListPopHead(list), items[2]);
    EXPECT_EQ(WorkItemListPopHead(list), nullptr);
    EXPECT_EQ(list->count, 0u);
    // Removing and popping free the nodes but not the items, so all three are still owned here,
    // including the one taken out through the cursor.
    for (WorkItem* item : items) {
        WorkItemDestroy(item);
    }
    WorkItemListDestroy(list);
    WorkItemListDestroy(other);
}

TEST_F(WorkItemQueues, ImmediateQueueServesHigherPrioritiesFirstAndEqualOnesInOrder) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> submitted;  // type, subtype; the tag is the position
        std::vector<uint64_t> served;
    };
    // In the last case the priorities rise with each submission, from 1 through 18, 19, 20, 28, 30
    // and 31 to 32. Each insertion goes to the front, and the items are served exactly backwards.
    const Case cases[] = {
        {"1, 32, 1", {{WITPolicyNotification, 0}, {WITPolicyCreate, 0}, {WITPolicyNotification, 0}}, {1, 0, 2}},
        {"18, 30, 28, 30",
         {{WITParticipantNotification, 4}, {WITPnpNotification, 1}, {WITDeviceD0Entry, 0}, {WITPnpNotification, 2}},
         {1, 3, 2, 0}},
        {"every level",
         {{WITPolicyNotification, 0}, {WITParticipantNotification, 6}, {WITParticipantNotification, 2},
          {WITParticipantNotification, 1}, {WITDeviceD0Exit, 0}, {WITPnpNotification, 1}, {WITParticipantDestroy, 0},
          {WITPlyraDriverShutDown, 0}},
         {7, 6, 5, 4, 3, 2, 1, 0}},
    };
    for (const Case& c : cases) {
        CreateQueue(WorkItemQueueKindImmediate);
        for (size_t i = 0; i < c.submitted.size(); ++i) {
            ASSERT_EQ(WorkItemQueueInsert(queue, Make(c.submitted[i].first, i, c.submitted[i].second)), STATUS_SUCCESS);
        }
        EXPECT_EQ(KeReadStateEvent(&queue->wakeEvent), 1) << c.name;
        EXPECT_EQ(Drain(), c.served) << c.name;
        WorkItemQueueDestroy(queue);
        queue = nullptr;
    }
}

TEST_F(WorkItemQueues, DelayedQueueOrdersByDueTimeAndKeepsTheTimerOnItsHead) {
    CreateQueue(WorkItemQueueKindDelayed);
    const LONGLONG start = Now();
    ASSERT_EQ(WorkItemQueueInsert(queue, MakeDelayed(1, 1000)), STATUS_SUCCESS);
    EXPECT_TRUE(queue->wakeTimer.Inserted);
    EXPECT_EQ(queue->wakeTimer.DueTime, start + 1000 * 10000);
    ASSERT_EQ(WorkItemQueueInsert(queue, MakeDelayed(2, 500)), STATUS_SUCCESS);
    EXPECT_EQ(queue->wakeTimer.DueTime, start + 500 * 10000) << "a new head re-arms the timer";
    // Due at the same moment as item 1, so it must be placed after it. The drain below confirms
    // this by expecting 2, 1, 3.
    ASSERT_EQ(WorkItemQueueInsert(queue, MakeDelayed(3, 1000)), STATUS_SUCCESS);
    EXPECT_EQ(queue->wakeTimer.DueTime, start + 500 * 10000) << "an item behind the head does not";
    EXPECT_EQ(queue->list->count, 3u);

    // All three items must be due before draining, otherwise removal would stop at the first one
    // that is too far ahead.
    machine.advance(1000);  // the queue's timer has nobody waiting on it
    EXPECT_EQ(Drain(), (std::vector<uint64_t>{2, 1, 3})) << "equal due times keep submission order";
    EXPECT_FALSE(queue->wakeTimer.Inserted);
    EXPECT_EQ(KeReadStateTimer(&queue->wakeTimer), FALSE) << "an empty queue leaves the timer not signalled";
}

TEST_F(WorkItemQueues, DelayedHeadIsTakenUpTo50MillisecondsEarly) {
    struct Case {
        uint32_t delayMs;
        bool taken;
    };
    // The limit is inclusive: 50 ms ahead is taken and 60 ms is not.
    for (const Case& c : {Case{40, true}, Case{50, true}, Case{60, false}}) {
        CreateQueue(WorkItemQueueKindDelayed);
        ASSERT_EQ(WorkItemQueueInsert(queue, MakeDelayed(c.delayMs, c.delayMs)), STATUS_SUCCESS);
        queue->wakeTimer.DueTime = 0;  // shows whether Remove head re-armed it
        WorkItem* item = WorkItemQueueRemoveHead(queue);
        EXPECT_EQ(item != nullptr, c.taken) << c.delayMs << " ms";
        if (item != nullptr) {
            WorkItemDestroy(item);
            EXPECT_FALSE(queue->wakeTimer.Inserted);
        } else {
            EXPECT_TRUE(queue->wakeTimer.Inserted);
            // The timer is set for the true due time, not for the start of the early window. No
            // time has passed since creation, so that is the present time plus the whole delay.
            EXPECT_EQ(queue->wakeTimer.DueTime, Now() + c.delayMs * 10000);
        }
        WorkItemQueueDestroy(queue);
        queue = nullptr;
    }
}

TEST_F(WorkItemQueues, DelayedItemDueInThePastArmsTheTimerFor10Microseconds) {
    CreateQueue(WorkItemQueueKindDelayed);
    WorkItem* item = Make(WITPolicyNotification, 1);
    machine.advance(100);
    WorkItemSetDelay(item, 10);
    ASSERT_EQ(WorkItemQueueInsert(queue, item), STATUS_SUCCESS);
    EXPECT_TRUE(queue->wakeTimer.Inserted);
    // The item is 90 ms overdue, so the timer is armed for 100 units of 100 nanoseconds, or 10
    // microseconds, from now and not for a past time.
    EXPECT_EQ(queue->wakeTimer.DueTime, Now() + 100);
}

TEST_F(WorkItemQueues, WithdrawReleasesMatchingItemsUnexecuted) {
    for (uint32_t kind : {WorkItemQueueKindImmediate, WorkItemQueueKindDelayed}) {
        CreateQueue(kind);
        auto insert = [&](uint64_t tag, Policy* policy, Participant* participant) {
            WorkItem* item = Make(WITPolicyNotification, tag, 0, participant, policy);
            if (kind == WorkItemQueueKindDelayed) {
                // The delay grows with the tag, so both kinds of queue hold the items in the order
                // 1, 2, 3, 4 and the same checks serve for both.
                WorkItemSetDelay(item, static_cast<uint32_t>(100 * tag));
            }
            EXPECT_EQ(WorkItemQueueInsert(queue, item), STATUS_SUCCESS);
            return item->uniqueId;
        };
        const uint32_t first = insert(1, FakePolicy(1), FakeParticipant(1));
        const uint32_t second = insert(2, FakePolicy(1), nullptr);
        insert(3, FakePolicy(2), FakeParticipant(1));
        const uint32_t fourth = insert(4, FakePolicy(2), FakeParticipant(2));

        EXPECT_EQ(WorkItemQueueWithdrawItem(queue, FakePolicy(1), fourth), STATUS_SUCCESS) << "another policy's ID";
        EXPECT_EQ(WorkItemQueueWithdrawItem(queue, FakePolicy(1), 0xABCDEF), STATUS_SUCCESS) << "an ID not queued";
        EXPECT_EQ(queue->list->count, 4u);
        // This takes item 2. The participant withdrawal that follows takes items 1 and 3, which
        // belong to different policies, and leaves item 4 alone in the queue.
        EXPECT_EQ(WorkItemQueueWithdrawItem(queue, FakePolicy(1), second), STATUS_SUCCESS);
        EXPECT_EQ(WorkItemQueueWithdrawParticipantItems(queue, FakeParticipant(1)), STATUS_SUCCESS);
        EXPECT_EQ(queue->list->count, 1u);
        EXPECT_EQ(recorder.count(ItemEvent::Release, 1) + recorder.count(ItemEvent::Release, 2) +
                      recorder.count(ItemEvent::Release, 3),
                  3u);
        EXPECT_EQ(recorder.count(ItemEvent::Execute, 1), 0u);
        if (kind == WorkItemQueueKindDelayed) {
            // Item 4, delayed by 400 ms, has become the head after the head due at 100 ms was
            // withdrawn.
            EXPECT_EQ(queue->wakeTimer.DueTime, static_cast<LONGLONG>(WorkItemListPeekHead(queue->list)->dueTime))
                << "withdrawing the head re-arms the timer for the new head";
        }
        static_cast<void>(first);

        // A cursor that cannot be allocated changes nothing.
        machine.pool().failTag(PoolTag("LE  "));
        EXPECT_EQ(WorkItemQueueWithdrawItem(queue, FakePolicy(2), fourth), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(WorkItemQueueWithdrawParticipantItems(queue, FakeParticipant(2)), STATUS_INSUFFICIENT_RESOURCES);
        machine.pool().clearFailures();
        EXPECT_EQ(queue->list->count, 1u);

        WorkItemQueueDestroy(queue);  // releases item 4
        queue = nullptr;
        EXPECT_EQ(recorder.count(ItemEvent::Release, 4), 1u);
        // The second kind of queue uses the same tags, so its release counts must start from zero.
        recorder.clear();
    }
}

TEST_F(WorkItemQueues, DestroyWakesTheSynchronousSubmitterOfAnItemItNeverRan) {
    CreateQueue(WorkItemQueueKindImmediate);
    KEVENT completion;
    KeInitializeEvent(&completion, NotificationEvent, FALSE);
    WorkItem* item = Make(WITIoctlNotification, 7);
    // The event is attached by hand because no manager is involved. It lives on this test's stack,
    // so the item has to be released before the test returns.
    WorkItemSetCompletionEvent(item, &completion);
    ASSERT_EQ(WorkItemQueueInsert(queue, item), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&completion), 0);
    WorkItemQueueDestroy(queue);
    queue = nullptr;
    EXPECT_EQ(KeReadStateEvent(&completion), 1) << "the release woke the submitter";
    EXPECT_EQ(recorder.count(ItemEvent::Release, 7), 1u);
    EXPECT_EQ(recorder.count(ItemEvent::Execute, 7), 0u);
}

TEST_F(WorkItemQueues, InsertionThatCannotAllocateANodeLeavesTheItemWithTheCaller) {
    for (uint32_t kind : {WorkItemQueueKindImmediate, WorkItemQueueKindDelayed}) {
        CreateQueue(kind);
        WorkItem* item = kind == WorkItemQueueKindDelayed ? MakeDelayed(1, 10) : Make(WITPolicyNotification, 1);
        // The item already exists at this point, so the next allocation is the one that insertion
        // makes.
        machine.pool().failNthAllocation(1);
        EXPECT_EQ(WorkItemQueueInsert(queue, item), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(queue->list->count, 0u);
        if (kind == WorkItemQueueKindImmediate) {
            EXPECT_EQ(KeReadStateEvent(&queue->wakeEvent), 0) << "the worker is not woken for nothing";
        } else {
            EXPECT_FALSE(queue->wakeTimer.Inserted);
        }
        // After a failed insertion the item still belongs to the caller. Destroying the queue
        // would not free it, as the queue holds nothing.
        WorkItemDestroy(item);
        WorkItemQueueDestroy(queue);
        queue = nullptr;
    }
}

TEST_F(WorkItemQueues, EachAllocationOfCreateCanFail) {
    for (uint32_t kind : {WorkItemQueueKindImmediate, WorkItemQueueKindDelayed}) {
        // Both kinds take four allocations, which is the figure the manager's own allocation count
        // builds on.
        EXPECT_EQ(ExpectEachAllocationFailureIsClean([&] {
                      NTSTATUS status = WorkItemQueueCreate(&queue, kind, &table);
                      if (!NT_SUCCESS(status)) {
                          EXPECT_EQ(queue, nullptr);
                      }
                      return status;
                  }),
                  4u);
        // The last run of the lambda succeeded and left a queue behind, which has to go before the
        // next kind is created in the same variable.
        WorkItemQueueDestroy(queue);
        queue = nullptr;
    }
}

}  // namespace
}  // namespace plyra::testing
