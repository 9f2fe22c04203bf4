// The work item manager's handler table: per work item type, the routine that executes an item
// and the routine that releases it, plus the participant registry's steps around every item. The
// table is supplied by the manager's owner, because the handlers belong to the subsystems that
// the items concern (policy delivery, participant registry, device I/O control ...).
#pragma once

#include "include/plyra/work_item_record.h"

struct ParticipantRegistry;

using PFN_WORK_ITEM_EXECUTE = NTSTATUS (*)(WorkItem* item);
using PFN_WORK_ITEM_RELEASE = void (*)(WorkItem* item);

struct WorkItemHandler {
    PFN_WORK_ITEM_EXECUTE execute;
    PFN_WORK_ITEM_RELEASE release;
};

struct WorkItemDispatchTable {
    WorkItemHandler handlers[kWorkItemTypeCount];  // indexed by WorkItemType 0..11; 0 and 11 stay null
    // The participant registry's steps around each item the worker runs: lock the registry,
    // discard every participant's cached domain data and, when holdTemperatures is true, set the
    // temperature hold; endItem undoes them. May be null.
    void (*beginItem)(ParticipantRegistry* registry, bool holdTemperatures);
    void (*endItem)(ParticipantRegistry* registry, bool holdTemperatures);
};
