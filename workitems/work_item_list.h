// The work item list behind each queue: a doubly linked list of work item pointers between two
// permanent sentinel nodes. Every operation is called with the owning queue's spin lock held, so
// nothing here blocks; allocations come from non-paged pool. A queue that wants no pool operation
// under its lock makes the node before taking it (WorkItemListNodeCreate, WorkItemListLinkAfter)
// and frees it after releasing it (WorkItemListUnlinkHead, WorkItemListNodeDestroy).
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/plyra/work_item_record.h"

struct WorkItemList;

// Tag "LN  ", zero-filled on allocation and again before it is freed.
struct WorkItemListNode {
    WorkItemList* ownerList;
    WorkItemListNode* previous;
    WorkItemListNode* next;
    WorkItem* payload;
};

// Tag "LIST". head.previous is head itself and tail.next is tail itself; an empty list has
// head.next == tail and tail.previous == head.
struct WorkItemList {
    uint32_t count;
    WorkItemListNode* head;
    WorkItemListNode* tail;
};

// Tag "LE  ". Starts at the head sentinel.
struct WorkItemListCursor {
    WorkItemList* list;
    WorkItemListNode* current;
};

static_assert(offsetof(WorkItemListNode, ownerList) == 0 && offsetof(WorkItemListNode, previous) == 8 &&
              offsetof(WorkItemListNode, next) == 16 && offsetof(WorkItemListNode, payload) == 24 &&
              sizeof(WorkItemListNode) == 32);
static_assert(offsetof(WorkItemList, count) == 0 && offsetof(WorkItemList, head) == 8 &&
              offsetof(WorkItemList, tail) == 16 && sizeof(WorkItemList) == 24);
static_assert(offsetof(WorkItemListCursor, list) == 0 && offsetof(WorkItemListCursor, current) == 8 &&
              sizeof(WorkItemListCursor) == 16);

// The list and both sentinels; on failure *list holds null and nothing stays allocated.
NTSTATUS WorkItemListCreate(WorkItemList** list);
// Frees every remaining node (not the items), both sentinels and the list.
void WorkItemListDestroy(WorkItemList* list);

// Links a new node for item after node. STATUS_UNSUCCESSFUL when node belongs to another list or
// is the tail sentinel; STATUS_INSUFFICIENT_RESOURCES when no node can be allocated.
NTSTATUS WorkItemListInsertAfter(WorkItemList* list, WorkItemListNode* node, WorkItem* item);
// The two halves of Insert after: a node for the list, made without touching the list (null when
// none can be allocated), and linking it for item after node, which allocates nothing (the same
// STATUS_UNSUCCESSFUL cases; the new node then stays with the caller).
WorkItemListNode* WorkItemListNodeCreate(WorkItemList* list);
NTSTATUS WorkItemListLinkAfter(WorkItemList* list, WorkItemListNode* node, WorkItemListNode* created, WorkItem* item);
// Zeroes and frees a node that is not linked.
void WorkItemListNodeDestroy(WorkItemListNode* node);
// The first item's node, unlinked and not freed; null when the list is empty.
WorkItemListNode* WorkItemListUnlinkHead(WorkItemList* list);

// Unlinks and frees node. STATUS_UNSUCCESSFUL for a sentinel or a node of another list.
NTSTATUS WorkItemListRemove(WorkItemList* list, WorkItemListNode* node);
// The first item, unlinked; null when the list is empty.
WorkItem* WorkItemListPopHead(WorkItemList* list);
// The first item, left in place; null when the list is empty.
WorkItem* WorkItemListPeekHead(const WorkItemList* list);

NTSTATUS WorkItemListCursorCreate(WorkItemListCursor** cursor, WorkItemList* list);
void WorkItemListCursorDestroy(WorkItemListCursor* cursor);
// Moves to the next node; returns its item, or null (staying put) at the tail sentinel.
WorkItem* WorkItemListCursorAdvance(WorkItemListCursor* cursor);
// Unlinks the cursor's current node (not a sentinel) and steps back to the previous node, so that
// the next advance reaches the node that followed the removed one. Returns the removed item, or
// null when the cursor is on a sentinel.
WorkItem* WorkItemListCursorRemove(WorkItemListCursor* cursor);
