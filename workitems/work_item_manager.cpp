/*
 * Routes submitted work items to one of two queues served by a single worker, or runs them on the
 * spot when the worker itself submits synchronously. A mutex guards the running flag and is held
 * through insertion, so stopping waits for submissions already past the check. The queues and the
 * worker receive a pointer to the handler table inside the manager, so the manager has to outlive
 * them. Teardown therefore stops submissions, then the worker, then destroys the queues, and frees
 * the manager last.
 */
#include "workitems/work_item_manager.h"

#include "os/pool.h"
#include "workitems/work_item.h"

namespace {

constexpr ULONG kManagerTag = PoolTag("wiqm");

void LockRunning(WorkItemManager* manager) {
    KeWaitForSingleObject(&manager->runningLock, Executive, KernelMode, FALSE, nullptr);
}

void UnlockRunning(WorkItemManager* manager) { KeReleaseMutex(&manager->runningLock, FALSE); }

// Only the types between the bounds with an execute routine in the table can be queued.
bool IsDispatchable(const WorkItemManager* manager, const WorkItem* item) {
    // The type indexes the handler array on the next step, so the range is checked first.
    if (item->type <= MinWorkItemType || item->type >= MaxWorkItemType) {
        return false;
    }
    const WorkItemHandler& handler = manager->handlerTable.handlers[item->type];
    return handler.execute != nullptr && handler.release != nullptr;
}

// The combined status of an operation applied to both queues: the delayed queue's failure first.
NTSTATUS Combine(NTSTATUS immediate, NTSTATUS delayed) {
    if (!NT_SUCCESS(delayed)) {
        return delayed;
    }
    return NT_SUCCESS(immediate) ? STATUS_SUCCESS : immediate;
}

}  // namespace

NTSTATUS WorkItemManagerCreate(WorkItemManager** manager, DEVICE_EXTENSION* deviceContext,
                               const WorkItemDispatchTable* dispatchTable) {
    if (manager == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *manager = nullptr;
    if (dispatchTable == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* created =
        static_cast<WorkItemManager*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(WorkItemManager), kManagerTag));
    if (created == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(created, sizeof(WorkItemManager));
    created->deviceContext = deviceContext;
    KeInitializeMutex(&created->runningLock, 0);

    // The copy is completed before the queues and the worker are given its address. Later changes
    // to the caller's table have no effect here.
    created->handlerTable = *dispatchTable;
    WorkItemHandler& minimum = created->handlerTable.handlers[MinWorkItemType];
    WorkItemHandler& maximum = created->handlerTable.handlers[MaxWorkItemType];
    // Both bound entries are cleared whatever the caller supplied, so neither can name a routine.
    minimum = {};
    maximum = {};
    for (uint32_t type = MinWorkItemType + 1; type < MaxWorkItemType; ++type) {
        WorkItemHandler& handler = created->handlerTable.handlers[type];
        if (handler.execute != nullptr && handler.release == nullptr) {
            handler.release = WorkItemDestroy;
        }
    }

    // The worker takes both queue pointers, so it is created last, once they exist. Each step is
    // skipped after an earlier failure, which leaves its pointer null from the zero fill.
    NTSTATUS status = WorkItemQueueCreate(&created->immediateQueue, WorkItemQueueKindImmediate, &created->handlerTable);
    if (NT_SUCCESS(status)) {
        status = WorkItemQueueCreate(&created->delayedQueue, WorkItemQueueKindDelayed, &created->handlerTable);
    }
    if (NT_SUCCESS(status)) {
        status = WorkerCreate(&created->worker, created->immediateQueue, created->delayedQueue, &created->handlerTable);
    }
    if (!NT_SUCCESS(status)) {
        // Destroy can take a partly built manager because it skips null members, but it locks
        // runningLock, so that mutex must be initialised before this path can be reached.
        WorkItemManagerDestroy(created);
        return status;
    }
    LockRunning(created);
    created->running = 1;
    UnlockRunning(created);
    *manager = created;
    return STATUS_SUCCESS;
}

void WorkItemManagerDestroy(WorkItemManager* manager) {
    if (manager == nullptr) {
        return;
    }
    WorkItemManagerStopAccepting(manager);
    if (manager->worker != nullptr) {
        // The worker was given both queues, so it is stopped before either is destroyed.
        WorkerStop(manager->worker);
        manager->worker = nullptr;
    }
    if (manager->delayedQueue != nullptr) {
        WorkItemQueueDestroy(manager->delayedQueue);
        manager->delayedQueue = nullptr;
    }
    if (manager->immediateQueue != nullptr) {
        WorkItemQueueDestroy(manager->immediateQueue);
        manager->immediateQueue = nullptr;
    }
    ExFreePoolWithTag(manager, kManagerTag);
}

void WorkItemManagerStopAccepting(WorkItemManager* manager) {
    LockRunning(manager);
    manager->running = 0;
    UnlockRunning(manager);
}

bool WorkItemManagerIsRunning(WorkItemManager* manager) {
    LockRunning(manager);
    // The answer can be out of date once the lock is released. Submit does not rely on it and
    // tests the flag again under its own lock.
    bool running = manager->running != 0;
    UnlockRunning(manager);
    return running;
}

bool WorkItemManagerIsWorkerThread(const WorkItemManager* manager) {
    return manager != nullptr && WorkerIsCurrentThread(manager->worker);
}

NTSTATUS WorkItemManagerSubmit(WorkItemManager* manager, WorkItem* item, bool synchronous) {
    if (manager == nullptr || item == nullptr || !IsDispatchable(manager, item)) {
        return STATUS_INVALID_PARAMETER;
    }
    const WorkItemHandler& handler = manager->handlerTable.handlers[item->type];

    // Code that already runs inside a work item waits for a follow-up item by running it here: the
    // worker cannot wait for itself. The enclosing item has already taken the registry's steps.
    if (synchronous && WorkItemIsImmediate(item) && WorkItemManagerIsWorkerThread(manager)) {
        // This path comes before the running check, so follow-up items still run after submissions
        // have stopped. The execute status is dropped, and the item must not be used after its
        // release.
        static_cast<void>(handler.execute(item));
        handler.release(item);
        return STATUS_SUCCESS;
    }

    // The running lock is held from the check through the insertion, so that once Stop accepting
    // has returned no other item can still be on its way into a queue.
    LockRunning(manager);
    if (manager->running == 0 && item->type != WITPlyraDriverShutDown) {
        UnlockRunning(manager);
        return STATUS_UNSUCCESSFUL;
    }
    if (!WorkItemIsImmediate(item)) {
        NTSTATUS status = WorkItemQueueInsert(manager->delayedQueue, item);
        UnlockRunning(manager);
        return status;
    }
    KEVENT completion;
    if (synchronous) {
        KeInitializeEvent(&completion, NotificationEvent, FALSE);
        // The event is attached before insertion because the worker may take and release the item
        // as soon as it is queued. A notification event stays set, so a signal that comes before
        // the wait is not lost.
        WorkItemSetCompletionEvent(item, &completion);
    }
    NTSTATUS status = WorkItemQueueInsert(manager->immediateQueue, item);
    // The lock is released before waiting; otherwise other submitters and StopAccepting would
    // block until this item was finished.
    UnlockRunning(manager);
    if (!NT_SUCCESS(status)) {
        if (synchronous) {
            // The item goes back to the caller, whose release must not signal this frame's event.
            item->completionRequested = 0;
            item->completionEvent = nullptr;
        }
        return status;
    }
    if (synchronous) {
        // The event is on this stack frame, so the function cannot return before it is signalled.
        // There is no timeout: a type with its own release routine has to signal the event as
        // WorkItemDestroy does. The item may already be freed here.
        KeWaitForSingleObject(&completion, Executive, KernelMode, FALSE, nullptr);
    }
    return status;
}

NTSTATUS WorkItemManagerWithdrawItem(WorkItemManager* manager, Policy* targetPolicy, uint32_t uniqueId) {
    if (manager == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS immediate = WorkItemQueueWithdrawItem(manager->immediateQueue, targetPolicy, uniqueId);
    NTSTATUS delayed = WorkItemQueueWithdrawItem(manager->delayedQueue, targetPolicy, uniqueId);
    // Both queues are asked even when the first reports a failure, so success here means that both
    // calls succeeded.
    return Combine(immediate, delayed);
}

NTSTATUS WorkItemManagerWithdrawParticipantItems(WorkItemManager* manager, Participant* participant) {
    if (manager == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The running lock is not taken, so a submission made between the two calls can add another
    // item for this participant to a queue already searched.
    NTSTATUS immediate = WorkItemQueueWithdrawParticipantItems(manager->immediateQueue, participant);
    NTSTATUS delayed = WorkItemQueueWithdrawParticipantItems(manager->delayedQueue, participant);
    return Combine(immediate, delayed);
}
