// The work item manager: the single entry point through which work reaches the worker thread. It
// owns the immediate and delayed queues and the worker, holds the per-type handler table, and
// decides for each submission whether the item is queued, queued and waited for, run at once on
// the worker, or refused because the manager is shutting down.
#pragma once

#include <cstdint>

#include "os/kernel.h"
#include "workitems/work_item_dispatch.h"
#include "workitems/work_item_queue.h"
#include "workitems/worker.h"

// Non-paged pool, tag "wiqm".
struct WorkItemManager {
    DEVICE_EXTENSION* deviceContext;
    WorkItemQueue* immediateQueue;
    WorkItemQueue* delayedQueue;
    Worker* worker;
    WorkItemDispatchTable handlerTable;  // the owner's table, copied; read by the worker for every item
    // The gate every submission writes, 64 bytes past the table, so that the worker's reads of
    // the table do not wait for the line a submitter has just written.
    uint8_t separation[64];
    // 1 while submissions are accepted. A submission counts itself in entering before it looks
    // at running and leaves the count once its item is queued; Stop accepting clears running and
    // then waits for entering to drain, so that once it has returned no item is still on its way
    // into a queue. (Both sides write first and read second, sequentially consistent: either the
    // submission sees running cleared, or Stop accepting sees it counted.)
    uint32_t running;
    LONG entering;
};

// Builds both queues and starts the worker with a copy of the table. A type whose table entry has
// an execute routine but no release routine is released with WorkItemDestroy. On failure *manager
// holds null and nothing stays allocated.
NTSTATUS WorkItemManagerCreate(WorkItemManager** manager, DEVICE_EXTENSION* deviceContext,
                               const WorkItemDispatchTable* dispatchTable);
// Stops accepting, stops the worker and destroys the queues; items still queued are released
// without being executed (their synchronous submitters wake).
void WorkItemManagerDestroy(WorkItemManager* manager);

// From now on only a WITPlyraDriverShutDown item is accepted.
void WorkItemManagerStopAccepting(WorkItemManager* manager);
bool WorkItemManagerIsRunning(WorkItemManager* manager);
bool WorkItemManagerIsWorkerThread(const WorkItemManager* manager);

// Hands the item over. The returned status says whether the item was accepted, never what its
// execute routine returned; on failure the item stays with the caller, who releases it with the
// release routine of its type. A synchronous submission of an immediate item returns once the
// item has been released; on the worker thread it runs the item inline. Delayed items are never
// waited for.
NTSTATUS WorkItemManagerSubmit(WorkItemManager* manager, WorkItem* item, bool synchronous);

// Withdraws a pending item a policy posted, from both queues.
NTSTATUS WorkItemManagerWithdrawItem(WorkItemManager* manager, Policy* targetPolicy, uint32_t uniqueId);
// Withdraws every pending item that concerns the participant, from both queues.
NTSTATUS WorkItemManagerWithdrawParticipantItems(WorkItemManager* manager, Participant* participant);
