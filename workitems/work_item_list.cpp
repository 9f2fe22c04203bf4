/*
 * Keeps work item pointers in a doubly linked list whose two sentinels are allocated with it and
 * stay until it is destroyed. Because a real node has a neighbour on both sides, linking and
 * unlinking need no case for an empty list or an end. Nodes carry their list's address, which
 * insertion and removal check before changing links. The list owns its nodes but not the items,
 * and it takes no lock itself. Cursors walk from the head sentinel and can remove the node they
 * stand on.
 */
#include "workitems/work_item_list.h"

#include "os/pool.h"

namespace {

constexpr ULONG kListTag = PoolTag("LIST");
constexpr ULONG kNodeTag = PoolTag("LN  ");
constexpr ULONG kCursorTag = PoolTag("LE  ");

WorkItemListNode* AllocateNode(WorkItemList* list) {
    auto* node =
        static_cast<WorkItemListNode*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(WorkItemListNode), kNodeTag));
    if (node != nullptr) {
        RtlZeroMemory(node, sizeof(WorkItemListNode));
        // Set once here and tested by CanLinkAfter and WorkItemListRemove, so a node can be linked
        // only into the list it was made for to stay removable.
        node->ownerList = list;
    }
    return node;
}

void FreeNode(WorkItemListNode* node) {
    RtlZeroMemory(node, sizeof(WorkItemListNode));
    ExFreePoolWithTag(node, kNodeTag);
}

bool IsSentinel(const WorkItemList* list, const WorkItemListNode* node) {
    return node == list->head || node == list->tail;
}

// The head is accepted, which is how an item becomes the first one or enters an empty list. The
// tail is refused because walks stop there and would miss a node behind it.
bool CanLinkAfter(const WorkItemList* list, const WorkItemListNode* node) {
    return node != nullptr && node->ownerList == list && node != list->tail;
}

// The caller must rule out sentinels. The node keeps its own links and is not freed, so it can
// still be read afterwards.
void Unlink(WorkItemList* list, WorkItemListNode* node) {
    node->previous->next = node->next;
    node->next->previous = node->previous;
    list->count -= 1;
}

}  // namespace

NTSTATUS WorkItemListCreate(WorkItemList** list) {
    if (list == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *list = nullptr;
    auto* created = static_cast<WorkItemList*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(WorkItemList), kListTag));
    if (created == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(created, sizeof(WorkItemList));
    created->head = AllocateNode(created);
    if (created->head == nullptr) {
        ExFreePoolWithTag(created, kListTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    created->tail = AllocateNode(created);
    if (created->tail == nullptr) {
        FreeNode(created->head);
        ExFreePoolWithTag(created, kListTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    created->head->previous = created->head;
    created->head->next = created->tail;
    created->tail->previous = created->head;
    created->tail->next = created->tail;
    *list = created;
    return STATUS_SUCCESS;
}

void WorkItemListDestroy(WorkItemList* list) {
    if (list == nullptr) {
        return;
    }
    WorkItemListNode* node = list->head->next;
    while (node != list->tail) {
        // FreeNode zeroes the node, so its successor has to be read first.
        WorkItemListNode* next = node->next;
        FreeNode(node);
        node = next;
    }
    FreeNode(list->head);
    FreeNode(list->tail);
    ExFreePoolWithTag(list, kListTag);
}

WorkItemListNode* WorkItemListNodeCreate(WorkItemList* list) { return AllocateNode(list); }

void WorkItemListNodeDestroy(WorkItemListNode* node) { FreeNode(node); }

NTSTATUS WorkItemListLinkAfter(WorkItemList* list, WorkItemListNode* node, WorkItemListNode* created, WorkItem* item) {
    if (!CanLinkAfter(list, node)) {
        return STATUS_UNSUCCESSFUL;
    }
    created->payload = item;
    created->previous = node;
    created->next = node->next;
    // The old successor is reached through node->next, so its back link is set before that pointer
    // is overwritten. Linking A after the head of an empty list gives head, A, tail and a count of
    // 1.
    node->next->previous = created;
    node->next = created;
    list->count += 1;
    return STATUS_SUCCESS;
}

NTSTATUS WorkItemListInsertAfter(WorkItemList* list, WorkItemListNode* node, WorkItem* item) {
    if (!CanLinkAfter(list, node)) {
        return STATUS_UNSUCCESSFUL;
    }
    WorkItemListNode* created = AllocateNode(list);
    if (created == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The position was checked above and the caller holds the lock, so this link cannot be refused
    // and leave the new node without an owner.
    return WorkItemListLinkAfter(list, node, created, item);
}

NTSTATUS WorkItemListRemove(WorkItemList* list, WorkItemListNode* node) {
    // Sentinels carry this list's address too, so the owner test alone would let them through.
    if (node == nullptr || node->ownerList != list || IsSentinel(list, node)) {
        return STATUS_UNSUCCESSFUL;
    }
    Unlink(list, node);
    FreeNode(node);
    return STATUS_SUCCESS;
}

WorkItemListNode* WorkItemListUnlinkHead(WorkItemList* list) {
    WorkItemListNode* first = list->head->next;
    if (first == list->tail) {
        return nullptr;
    }
    Unlink(list, first);
    return first;
}

WorkItem* WorkItemListPopHead(WorkItemList* list) {
    WorkItemListNode* first = WorkItemListUnlinkHead(list);
    if (first == nullptr) {
        return nullptr;
    }
    WorkItem* item = first->payload;
    FreeNode(first);
    return item;
}

WorkItem* WorkItemListPeekHead(const WorkItemList* list) {
    WorkItemListNode* first = list->head->next;
    return first == list->tail ? nullptr : first->payload;
}

NTSTATUS WorkItemListCursorCreate(WorkItemListCursor** cursor, WorkItemList* list) {
    if (cursor == nullptr || list == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *cursor = nullptr;
    auto* created = static_cast<WorkItemListCursor*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(WorkItemListCursor), kCursorTag));
    if (created == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(created, sizeof(WorkItemListCursor));
    created->list = list;
    created->current = list->head;
    *cursor = created;
    return STATUS_SUCCESS;
}

void WorkItemListCursorDestroy(WorkItemListCursor* cursor) {
    if (cursor != nullptr) {
        ExFreePoolWithTag(cursor, kCursorTag);
    }
}

WorkItem* WorkItemListCursorAdvance(WorkItemListCursor* cursor) {
    WorkItemListNode* next = cursor->current->next;
    // At the end the cursor stays on the last real node rather than moving to the tail, so an item
    // linked behind it later is still found by the next advance.
    if (next == cursor->list->tail) {
        return nullptr;
    }
    cursor->current = next;
    return next->payload;
}

WorkItem* WorkItemListCursorRemove(WorkItemListCursor* cursor) {
    WorkItemListNode* node = cursor->current;
    if (IsSentinel(cursor->list, node)) {
        return nullptr;
    }
    WorkItem* item = node->payload;
    // The step back comes before the removal, which zeroes and frees the node. With A, B, C and
    // the cursor on B, it moves to A and the next advance returns C; a second removal without
    // advancing would take out A.
    cursor->current = node->previous;
    WorkItemListRemove(cursor->list, node);
    return item;
}
