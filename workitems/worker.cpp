#include "workitems/worker.h"

#include "include/plyra/device_extension.h"
#include "os/pool.h"

namespace {

constexpr ULONG kWorkerTag = PoolTag(" wit");
constexpr ULONG kWaitBlockTag = PoolTag(" WIT");
constexpr ULONG kWaitObjectCount = 3;

// Runs one item with the participant registry's steps around it: every item apart from policy
// creation and the final shutdown item runs with the registry locked and the participants' cached
// domain data discarded, and (apart from PnP notifications) with temperature readings held for the
// rest of the item, so that every policy sees the same reading.
void RunItem(const WorkItemDispatchTable* table, WorkItem* item) {
    const uint32_t type = item->type;
    ParticipantRegistry* registry = item->deviceContext != nullptr ? item->deviceContext->participantRegistry : nullptr;
    const bool registrySteps = registry != nullptr && type != WITPlyraDriverShutDown && type != WITPolicyCreate;
    const bool hold = type != WITPnpNotification;
    if (registrySteps && table->beginItem != nullptr) {
        table->beginItem(registry, hold);
    }
    // The status is not used: a failing item is released all the same.
    static_cast<void>(table->handlers[type].execute(item));
    table->handlers[type].release(item);
    if (registrySteps && table->endItem != nullptr) {
        table->endItem(registry, hold);
    }
}

void ProcessQueue(const Worker* worker, WorkItemQueue* queue) {
    while (WorkItem* item = WorkItemQueueRemoveHead(queue)) {
        RunItem(worker->handlerTable, item);
    }
}

void WorkerThreadRoutine(PVOID context) {
    auto* worker = static_cast<Worker*>(context);
    KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
    KWAIT_BLOCK* waitBlocks = worker->waitBlocks;
    // Wait-any reports the lowest satisfied index, so queued immediate work is served before a stop.
    PVOID objects[kWaitObjectCount] = {&worker->immediateQueue->wakeEvent, &worker->delayedQueue->wakeTimer,
                                       &worker->stopEvent};
    for (;;) {
        NTSTATUS status = KeWaitForMultipleObjects(kWaitObjectCount, objects, WaitAny, Executive, KernelMode, FALSE,
                                                   nullptr, waitBlocks);
        if (status == STATUS_WAIT_0) {
            ProcessQueue(worker, worker->immediateQueue);
        } else if (status == STATUS_WAIT_1) {
            ProcessQueue(worker, worker->delayedQueue);
        } else if (status == STATUS_WAIT_2) {
            break;
        }
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

}  // namespace

NTSTATUS WorkerCreate(Worker** worker, WorkItemQueue* immediateQueue, WorkItemQueue* delayedQueue,
                      const WorkItemDispatchTable* handlerTable) {
    if (worker == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *worker = nullptr;
    if (immediateQueue == nullptr || delayedQueue == nullptr || handlerTable == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* created = static_cast<Worker*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Worker), kWorkerTag));
    if (created == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(created, sizeof(Worker));
    created->waitBlocks = static_cast<KWAIT_BLOCK*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KWAIT_BLOCK) * kWaitObjectCount, kWaitBlockTag));
    if (created->waitBlocks == nullptr) {
        ExFreePoolWithTag(created, kWorkerTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(created->waitBlocks, sizeof(KWAIT_BLOCK) * kWaitObjectCount);
    KeInitializeEvent(&created->stopEvent, NotificationEvent, FALSE);
    created->immediateQueue = immediateQueue;
    created->delayedQueue = delayedQueue;
    created->handlerTable = handlerTable;

    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    NTSTATUS status =
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, WorkerThreadRoutine, created);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(created->waitBlocks, kWaitBlockTag);
        ExFreePoolWithTag(created, kWorkerTag);
        return status;
    }
    PVOID thread = nullptr;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr);
    if (!NT_SUCCESS(status)) {
        // The thread runs, with the record and the queues' event and timer, but cannot be named by
        // an object: it is told to stop and waited for by its handle, and only once it has ended is
        // what this Create allocated freed (the caller then frees the queues).
        KeSetEvent(&created->stopEvent, IO_NO_INCREMENT, FALSE);
        ZwWaitForSingleObject(handle, FALSE, nullptr);
        ZwClose(handle);
        ExFreePoolWithTag(created->waitBlocks, kWaitBlockTag);
        ExFreePoolWithTag(created, kWorkerTag);
        return status;
    }
    ZwClose(handle);
    created->thread = static_cast<PKTHREAD>(thread);
    *worker = created;
    return STATUS_SUCCESS;
}

void WorkerStop(Worker* worker) {
    if (worker == nullptr) {
        return;
    }
    KeSetEvent(&worker->stopEvent, IO_NO_INCREMENT, TRUE);
    KeWaitForSingleObject(worker->thread, Executive, KernelMode, FALSE, nullptr);
    ObfDereferenceObject(worker->thread);
    ExFreePoolWithTag(worker->waitBlocks, kWaitBlockTag);
    ExFreePoolWithTag(worker, kWorkerTag);
}

bool WorkerIsCurrentThread(const Worker* worker) {
    return worker != nullptr && worker->thread == KeGetCurrentThread();
}
