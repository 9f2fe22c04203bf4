// The work item manager's handler table as the driver fills it: per work item type the routine
// that executes an item and the one that releases it, and the participant registry's steps
// around every item.
#pragma once

#include "include/plyra/work_item_record.h"
#include "workitems/work_item_dispatch.h"

const WorkItemDispatchTable& PlyraWorkItemDispatchTable();

// The work item the calling thread is executing (the innermost, when one runs inside another), or
// null: what a participant call made on this thread is made for. Diagnostics only.
const WorkItem* PlyraRunningWorkItem();

// WITParticipantNotification: opens or re-enumerates the participant as the event requires, then
// delivers the event to the policies.
NTSTATUS PlyraParticipantNotificationExecute(WorkItem* item);
// WITPlyraDriverShutDown: destroys the participant registry, then the policy manager, so the
// policies hear of every participant's departure.
NTSTATUS PlyraShutdownExecute(WorkItem* item);
// What the shutdown item does, for the device context: the participant registry, then the policy
// manager.
void PlyraShutDownManager(DEVICE_EXTENSION* context);
