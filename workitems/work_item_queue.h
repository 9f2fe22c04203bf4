// A work item queue: submitted items waiting for the worker thread. The immediate queue keeps
// items in priority order and wakes the worker through an auto-reset event; the delayed queue keeps
// them in due-time order and wakes the worker through a timer armed for its earliest item. Both
// are guarded by an in-stack queued spin lock, so items can be inserted from any thread while the
// worker removes them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/kernel.h"
#include "workitems/work_item_dispatch.h"
#include "workitems/work_item_list.h"

enum WorkItemQueueKind : uint32_t {
    WorkItemQueueKindImmediate = 0,
    WorkItemQueueKindDelayed = 1,
};

// Non-paged pool, tag " wiq".
struct WorkItemQueue {
    uint32_t kind;                             // WorkItemQueueKind
    WorkItemList* list;
    KTIMER wakeTimer;                          // delayed kind: notification timer
    const WorkItemDispatchTable* handlerTable; // the manager's table; only the release routines are used here
    KSPIN_LOCK lock;
    // The node of the item Remove head returned last, freed at the next Remove head (or at the
    // destruction) instead of before the item runs: the worker runs the item, and wakes its
    // synchronous submitter, first.
    WorkItemListNode* spentNode;
    uint8_t separation[64];
    // The submitters' line, 16-byte aligned (as every pool block) and 64 bytes past the lock and
    // the list that the worker writes: the wake event and the inbox, which a submitter writes
    // together and the worker reads together, so that one line moves each way, not two.
    KEVENT wakeEvent;                          // immediate kind: synchronization event
    // Immediate kind: items inserted and not yet linked into the list, newest first, chained by
    // their nodes' next (an atomic stack). Whoever next holds the lock (the worker taking the head,
    // a withdrawal, the destruction) links them in first, in insertion order, each where the
    // insertion would have put it: the order and what can be withdrawn are those of a list that
    // every insertion had linked itself. A submitter then touches this word and the wake event,
    // never the lock and the list that the worker has just written.
    WorkItemListNode* inbox;
};

// The submitters' 16 bytes never share a line with what the worker writes before them.
static_assert(offsetof(WorkItemQueue, inbox) == offsetof(WorkItemQueue, wakeEvent) + 8 &&
              offsetof(WorkItemQueue, wakeEvent) % 16 == 0 &&
              offsetof(WorkItemQueue, wakeEvent) >= offsetof(WorkItemQueue, spentNode) + sizeof(void*) + 63);

// A delayed item is taken up to this long (100 ns units, 50 ms) before it is due.
inline constexpr int64_t kDelayedItemEarlyWindow = 500000;
// The timer interval used for a head that is already due (100 ns units, 10 microseconds).
inline constexpr int64_t kDelayedItemMinimumInterval = 100;

NTSTATUS WorkItemQueueCreate(WorkItemQueue** queue, uint32_t kind, const WorkItemDispatchTable* handlerTable);
// Releases every queued item without executing it, then frees the queue.
void WorkItemQueueDestroy(WorkItemQueue* queue);

// Links the item in order. On failure the item stays with the caller.
NTSTATUS WorkItemQueueInsert(WorkItemQueue* queue, WorkItem* item);
// The next item to execute, or null (for the delayed queue also when its head is not yet due).
WorkItem* WorkItemQueueRemoveHead(WorkItemQueue* queue);
// Items queued (under the lock).
uint32_t WorkItemQueueQueuedCount(WorkItemQueue* queue);
// Releases, unexecuted, every queued item that concerns the participant.
NTSTATUS WorkItemQueueWithdrawParticipantItems(WorkItemQueue* queue, Participant* participant);
// Releases, unexecuted, the first queued item addressed to the policy with this unique ID; an ID
// that is not queued is not an error.
NTSTATUS WorkItemQueueWithdrawItem(WorkItemQueue* queue, Policy* targetPolicy, uint32_t uniqueId);
