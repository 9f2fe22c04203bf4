#include "workitems/work_item_manager.h"

#include <atomic>
#include <thread>

#include "os/pool.h"
#include "workitems/work_item.h"

namespace {

constexpr ULONG kManagerTag = PoolTag("wiqm");

std::atomic_ref<uint32_t> Running(WorkItemManager* manager) { return std::atomic_ref<uint32_t>(manager->running); }

// A submission between its look at running and the end of its insertion: counted in entering
// from before the look until it leaves, on every path (a fault handler that throws included), so
// that Stop accepting never waits for ever.
class Entering {
public:
    explicit Entering(WorkItemManager* manager) : manager_(manager) { InterlockedIncrement(&manager_->entering); }
    ~Entering() { leave(); }
    Entering(const Entering&) = delete;
    Entering& operator=(const Entering&) = delete;
    void leave() {
        if (manager_ != nullptr) {
            InterlockedDecrement(&manager_->entering);
            manager_ = nullptr;
        }
    }

private:
    WorkItemManager* manager_;
};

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

    created->handlerTable = *dispatchTable;
    WorkItemHandler& minimum = created->handlerTable.handlers[MinWorkItemType];
    WorkItemHandler& maximum = created->handlerTable.handlers[MaxWorkItemType];
    minimum = {};
    maximum = {};
    for (uint32_t type = MinWorkItemType + 1; type < MaxWorkItemType; ++type) {
        WorkItemHandler& handler = created->handlerTable.handlers[type];
        if (handler.execute != nullptr && handler.release == nullptr) {
            handler.release = WorkItemDestroy;
        }
    }

    NTSTATUS status = WorkItemQueueCreate(&created->immediateQueue, WorkItemQueueKindImmediate, &created->handlerTable);
    if (NT_SUCCESS(status)) {
        status = WorkItemQueueCreate(&created->delayedQueue, WorkItemQueueKindDelayed, &created->handlerTable);
    }
    if (NT_SUCCESS(status)) {
        status = WorkerCreate(&created->worker, created->immediateQueue, created->delayedQueue, &created->handlerTable);
    }
    if (!NT_SUCCESS(status)) {
        WorkItemManagerDestroy(created);
        return status;
    }
    Running(created).store(1);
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
    Running(manager).store(0);
    // A submission counted now looked at running before it was cleared, or will see it cleared:
    // it neither blocks nor waits before it leaves, so this wait is short.
    while (std::atomic_ref<LONG>(manager->entering).load() != 0) {
        std::this_thread::yield();
    }
}

bool WorkItemManagerIsRunning(WorkItemManager* manager) { return Running(manager).load() != 0; }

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
        static_cast<void>(handler.execute(item));
        handler.release(item);
        return STATUS_SUCCESS;
    }

    // Counted from before the look at running until the item is queued (or refused), so that
    // once Stop accepting has returned no other item can still be on its way into a queue.
    Entering entering(manager);
    if (Running(manager).load() == 0 && item->type != WITPlyraDriverShutDown) {
        return STATUS_UNSUCCESSFUL;
    }
    if (!WorkItemIsImmediate(item)) {
        return WorkItemQueueInsert(manager->delayedQueue, item);
    }
    KEVENT completion;
    if (synchronous) {
        KeInitializeEvent(&completion, NotificationEvent, FALSE);
        WorkItemSetCompletionEvent(item, &completion);
    }
    NTSTATUS status = WorkItemQueueInsert(manager->immediateQueue, item);
    entering.leave();
    if (!NT_SUCCESS(status)) {
        if (synchronous) {
            // The item goes back to the caller, whose release must not signal this frame's event.
            item->completionRequested = 0;
            item->completionEvent = nullptr;
        }
        return status;
    }
    if (synchronous) {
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
