#include "workitems/work_item_queue.h"

#include <atomic>
#include <limits>

#include "os/pool.h"

namespace {

constexpr ULONG kQueueTag = PoolTag(" wiq");

void Release(const WorkItemQueue* queue, WorkItem* item) { queue->handlerTable->handlers[item->type].release(item); }

// Arms the wake timer for the head item, or leaves it unarmed and not signalled when the queue is
// empty. Called with the lock held. The worker may be waiting on the timer at this moment, so the
// timer is never re-initialised here (that would tear the wait down under the worker): setting a
// timer clears its signal state, and a timer set and cancelled at once ends unarmed and not
// signalled.
void RearmTimer(WorkItemQueue* queue) {
    KeCancelTimer(&queue->wakeTimer);
    LARGE_INTEGER dueTime;
    WorkItem* head = WorkItemListPeekHead(queue->list);
    if (head == nullptr) {
        dueTime.QuadPart = std::numeric_limits<LONGLONG>::max();  // absolute, never reached
        KeSetTimer(&queue->wakeTimer, dueTime, nullptr);
        KeCancelTimer(&queue->wakeTimer);
        return;
    }
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LONGLONG interval = static_cast<LONGLONG>(head->dueTime) - now.QuadPart;
    if (interval < 1) {
        interval = kDelayedItemMinimumInterval;
    }
    dueTime.QuadPart = -interval;
    KeSetTimer(&queue->wakeTimer, dueTime, nullptr);
}

// Where a new item goes, under the lock: after the returned node.
WorkItemListNode* ImmediatePosition(const WorkItemQueue* queue, const WorkItem* item) {
    const WorkItemList* list = queue->list;
    if (item->priority == 1) {
        return list->tail->previous;
    }
    // Before the first item of strictly lower priority: equal priorities keep submission order.
    WorkItemListNode* after = list->head;
    while (after->next != list->tail && after->next->payload->priority >= item->priority) {
        after = after->next;
    }
    return after;
}

WorkItemListNode* DelayedPosition(const WorkItemQueue* queue, const WorkItem* item) {
    const WorkItemList* list = queue->list;
    const auto due = static_cast<int64_t>(item->dueTime);
    // Before the first item due strictly later: equal due times keep submission order.
    WorkItemListNode* after = list->head;
    while (after->next != list->tail && static_cast<int64_t>(after->next->payload->dueTime) <= due) {
        after = after->next;
    }
    return after;
}

std::atomic_ref<WorkItemListNode*> Inbox(WorkItemQueue* queue) { return std::atomic_ref<WorkItemListNode*>(queue->inbox); }

// Under the lock: links the items inserted since, oldest first, each where its insertion would
// have linked it.
void LinkInbox(WorkItemQueue* queue) {
    if (queue->kind != WorkItemQueueKindImmediate || Inbox(queue).load(std::memory_order_relaxed) == nullptr) {
        return;
    }
    WorkItemListNode* newest = Inbox(queue).exchange(nullptr, std::memory_order_acquire);
    WorkItemListNode* oldest = nullptr;
    while (newest != nullptr) {
        WorkItemListNode* next = newest->next;
        newest->next = oldest;
        oldest = newest;
        newest = next;
    }
    while (oldest != nullptr) {
        WorkItemListNode* next = oldest->next;
        WorkItem* item = oldest->payload;
        // The position is never the tail sentinel nor another list's node: linking cannot fail.
        static_cast<void>(WorkItemListLinkAfter(queue->list, ImmediatePosition(queue, item), oldest, item));
        oldest = next;
    }
}

// The lines of the item the worker runs next (its pool header, the record and the guard bytes
// after it), fetched while it runs the current one: the submitter wrote them.
void PrefetchItem(const WorkItem* item) {
    const char* bytes = reinterpret_cast<const char*>(item);
    __builtin_prefetch(bytes - 48, 1, 3);
    __builtin_prefetch(bytes + 16, 1, 3);
    __builtin_prefetch(bytes + 80, 1, 3);
    __builtin_prefetch(bytes + sizeof(WorkItem) + 8, 1, 3);
}

}  // namespace

NTSTATUS WorkItemQueueCreate(WorkItemQueue** queue, uint32_t kind, const WorkItemDispatchTable* handlerTable) {
    if (queue == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *queue = nullptr;
    if ((kind != WorkItemQueueKindImmediate && kind != WorkItemQueueKindDelayed) || handlerTable == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* created = static_cast<WorkItemQueue*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(WorkItemQueue), kQueueTag));
    if (created == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(created, sizeof(WorkItemQueue));
    created->kind = kind;
    created->handlerTable = handlerTable;
    if (kind == WorkItemQueueKindDelayed) {
        KeInitializeTimer(&created->wakeTimer);
    } else {
        KeInitializeEvent(&created->wakeEvent, SynchronizationEvent, FALSE);
    }
    KeInitializeSpinLock(&created->lock);
    NTSTATUS status = WorkItemListCreate(&created->list);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(created, kQueueTag);
        return status;
    }
    *queue = created;
    return STATUS_SUCCESS;
}

void WorkItemQueueDestroy(WorkItemQueue* queue) {
    if (queue == nullptr) {
        return;
    }
    if (queue->kind == WorkItemQueueKindDelayed) {
        KeCancelTimer(&queue->wakeTimer);
    }
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&queue->lock, &handle);
    LinkInbox(queue);
    while (WorkItem* item = WorkItemListPopHead(queue->list)) {
        Release(queue, item);
    }
    KeReleaseInStackQueuedSpinLock(&handle);
    if (queue->spentNode != nullptr) {
        WorkItemListNodeDestroy(queue->spentNode);
    }
    WorkItemListDestroy(queue->list);
    ExFreePoolWithTag(queue, kQueueTag);
}

NTSTATUS WorkItemQueueInsert(WorkItemQueue* queue, WorkItem* item) {
    if (queue == nullptr || item == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The node is made before the lock is taken (and freed after it is released, when it could
    // not be linked): no pool operation runs under the spin lock.
    WorkItemListNode* node = WorkItemListNodeCreate(queue->list);
    if (node == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (queue->kind == WorkItemQueueKindImmediate) {
        // Into the inbox, where it is queued already: the next holder of the lock links it in
        // before it looks at the list.
        node->payload = item;
        WorkItemListNode* newest = Inbox(queue).load(std::memory_order_relaxed);
        do {
            node->next = newest;
        } while (!Inbox(queue).compare_exchange_weak(newest, node, std::memory_order_release,
                                                     std::memory_order_relaxed));
        KeSetEvent(&queue->wakeEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_SUCCESS;
    }
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&queue->lock, &handle);
    WorkItemListNode* after = DelayedPosition(queue, item);
    NTSTATUS status = WorkItemListLinkAfter(queue->list, after, node, item);
    if (NT_SUCCESS(status) && after == queue->list->head) {
        RearmTimer(queue);
    }
    KeReleaseInStackQueuedSpinLock(&handle);
    if (!NT_SUCCESS(status)) {
        WorkItemListNodeDestroy(node);
    }
    return status;
}

WorkItem* WorkItemQueueRemoveHead(WorkItemQueue* queue) {
    // The node of the item returned last goes back to the pool now, after that item ran.
    if (WorkItemListNode* spent = std::atomic_ref<WorkItemListNode*>(queue->spentNode).exchange(nullptr)) {
        WorkItemListNodeDestroy(spent);
    }
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&queue->lock, &handle);
    WorkItemListNode* node = nullptr;
    if (queue->kind == WorkItemQueueKindImmediate) {
        LinkInbox(queue);
        node = WorkItemListUnlinkHead(queue->list);
        if (WorkItem* next = WorkItemListPeekHead(queue->list)) {
            PrefetchItem(next);
        }
    } else {
        WorkItem* head = WorkItemListPeekHead(queue->list);
        if (head == nullptr) {
            // Nothing queued (the head may have been withdrawn): make sure the timer that woke the
            // worker does not stay signalled, or the worker would never block again.
            RearmTimer(queue);
        } else {
            LARGE_INTEGER now;
            KeQuerySystemTime(&now);
            if (now.QuadPart >= static_cast<int64_t>(head->dueTime) - kDelayedItemEarlyWindow) {
                node = WorkItemListUnlinkHead(queue->list);
            }
            RearmTimer(queue);
        }
    }
    KeReleaseInStackQueuedSpinLock(&handle);
    if (node == nullptr) {
        return nullptr;
    }
    // The node goes back to the pool at the next call, once the item has run: its free is not
    // between the worker's wake and the item.
    WorkItem* item = node->payload;
    std::atomic_ref<WorkItemListNode*>(queue->spentNode).store(node);
    return item;
}

uint32_t WorkItemQueueQueuedCount(WorkItemQueue* queue) {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&queue->lock, &handle);
    LinkInbox(queue);
    const uint32_t count = queue->list->count;
    KeReleaseInStackQueuedSpinLock(&handle);
    return count;
}

NTSTATUS WorkItemQueueWithdrawParticipantItems(WorkItemQueue* queue, Participant* participant) {
    if (queue == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The cursor starts at the head sentinel, which never moves: it is made before the lock is
    // taken and freed after it is released.
    WorkItemListCursor* cursor = nullptr;
    NTSTATUS status = WorkItemListCursorCreate(&cursor, queue->list);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&queue->lock, &handle);
    LinkInbox(queue);
    WorkItem* oldHead = WorkItemListPeekHead(queue->list);
    while (WorkItem* item = WorkItemListCursorAdvance(cursor)) {
        if (item->participant == participant) {
            WorkItemListCursorRemove(cursor);
            Release(queue, item);
        }
    }
    if (queue->kind == WorkItemQueueKindDelayed && WorkItemListPeekHead(queue->list) != oldHead) {
        RearmTimer(queue);
    }
    KeReleaseInStackQueuedSpinLock(&handle);
    WorkItemListCursorDestroy(cursor);
    return status;
}

NTSTATUS WorkItemQueueWithdrawItem(WorkItemQueue* queue, Policy* targetPolicy, uint32_t uniqueId) {
    if (queue == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The cursor starts at the head sentinel, which never moves: it is made before the lock is
    // taken and freed after it is released.
    WorkItemListCursor* cursor = nullptr;
    NTSTATUS status = WorkItemListCursorCreate(&cursor, queue->list);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&queue->lock, &handle);
    LinkInbox(queue);
    WorkItem* oldHead = WorkItemListPeekHead(queue->list);
    while (WorkItem* item = WorkItemListCursorAdvance(cursor)) {
        if (item->targetPolicy == targetPolicy && item->uniqueId == uniqueId) {
            WorkItemListCursorRemove(cursor);
            Release(queue, item);
            break;
        }
    }
    if (queue->kind == WorkItemQueueKindDelayed && WorkItemListPeekHead(queue->list) != oldHead) {
        RearmTimer(queue);
    }
    KeReleaseInStackQueuedSpinLock(&handle);
    WorkItemListCursorDestroy(cursor);
    return status;
}
