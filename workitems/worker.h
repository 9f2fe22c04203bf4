// The worker thread: the one system thread that runs every work item. It sleeps on the immediate
// queue's wake event, the delayed queue's wake timer and its own stop event, and runs items one at
// a time through the work item manager's handler table.
#pragma once

#include "os/kernel.h"
#include "workitems/work_item_dispatch.h"
#include "workitems/work_item_queue.h"

// Non-paged pool, tag " wit".
struct Worker {
    PKTHREAD thread;                            // the referenced thread object
    KEVENT stopEvent;                           // notification event
    WorkItemQueue* immediateQueue;
    WorkItemQueue* delayedQueue;
    const WorkItemDispatchTable* handlerTable;
    // The three wait blocks of the thread's multi-object wait (tag " WIT"). They are allocated
    // with the record, so that a worker that could not get them is never started: a running
    // manager without a worker would leave every synchronous submitter waiting forever.
    KWAIT_BLOCK* waitBlocks;
};

// Starts the worker thread. On failure *worker holds null and nothing stays allocated.
NTSTATUS WorkerCreate(Worker** worker, WorkItemQueue* immediateQueue, WorkItemQueue* delayedQueue,
                      const WorkItemDispatchTable* handlerTable);
// Signals the stop event, waits until the thread has ended, drops the thread object and frees the
// record. Items the thread finds in the immediate queue before it next waits still run.
void WorkerStop(Worker* worker);
// True when the calling thread is the worker's thread.
bool WorkerIsCurrentThread(const Worker* worker);
