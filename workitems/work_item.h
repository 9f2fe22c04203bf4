// Operations on work items: creation with the type's priority, the default release routine, the
// delay and the completion event, and the read accessors.
#pragma once

#include <cstdint>

#include "include/plyra/work_item_record.h"

// Creates a zero-filled item of the given type, draws its unique ID from the device's counter
// and, when dataSize is not 0, attaches a zero-filled data block of that size. On failure *item
// holds null and nothing stays allocated.
NTSTATUS WorkItemCreate(WorkItem** item, DEVICE_EXTENSION* deviceContext, uint32_t type, uint32_t subtype,
                        uint32_t parameter, uint64_t argument, Participant* participant, Policy* targetPolicy,
                        uint32_t dataSize);

// The default release routine: signals the completion event when one is attached, then frees the
// data block and the item.
void WorkItemDestroy(WorkItem* item);

// Makes the item a delayed item due the given number of milliseconds after its creation.
void WorkItemSetDelay(WorkItem* item, uint32_t milliseconds);
void WorkItemSetCompletionEvent(WorkItem* item, KEVENT* event);
bool WorkItemIsImmediate(const WorkItem* item);

// The priority an item of this type (and, for participant notifications, this event type) gets.
uint32_t WorkItemPriorityFor(uint32_t type, uint32_t subtype);

inline DEVICE_EXTENSION* WorkItemGetDeviceContext(const WorkItem* item) { return item->deviceContext; }
inline uint32_t WorkItemGetUniqueId(const WorkItem* item) { return item->uniqueId; }
inline uint32_t WorkItemGetType(const WorkItem* item) { return item->type; }
inline uint32_t WorkItemGetSubtype(const WorkItem* item) { return item->subtype; }
inline uint32_t WorkItemGetParameter(const WorkItem* item) { return item->parameter; }
inline uint64_t WorkItemGetArgument(const WorkItem* item) { return item->argument; }
inline Participant* WorkItemGetParticipant(const WorkItem* item) { return item->participant; }
inline Policy* WorkItemGetTargetPolicy(const WorkItem* item) { return item->targetPolicy; }
inline uint32_t WorkItemGetPriority(const WorkItem* item) { return item->priority; }
inline uint64_t WorkItemGetDueTime(const WorkItem* item) { return item->dueTime; }
inline void* WorkItemGetData(const WorkItem* item) { return item->data; }
