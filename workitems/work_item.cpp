/*
 * Builds, adjusts and releases work items. Creation fills a zeroed record from its arguments,
 * draws an ID, derives a priority from type and subtype, and stamps the system time. A delay is
 * counted from that stamp and sets the priority to 0, the mark that separates delayed from
 * immediate items. Release also wakes a waiting submitter, so the event has to be attached before
 * the item is handed over.
 */
#include "workitems/work_item.h"

#include <iterator>

#include "include/plyra/device_extension.h"
#include "os/pool.h"
#include "workitems/unique_id_counter.h"

namespace {

constexpr ULONG kWorkItemTag = PoolTag("  wi");
constexpr ULONG kWorkItemDataTag = PoolTag("WIE ");

// Priority of a participant notification by its event type 0..13; a larger number is served
// earlier. Capability and control changes come before ordinary readings so that the policies see
// the new capabilities first.
constexpr uint32_t kParticipantEventPriority[14] = {
    1,   // Unknown
    20,  // ParticipantAvailabilityChanged
    19,  // DomainListChanged
    1,   // TempThresholdCrossed
    18,  // PowerControlCapabilityChanged
    18,  // PerformanceControlCapabilityChanged
    18,  // PerformanceControlsChanged
    18,  // ActiveControlsChanged
    18,  // CoreControlCapabilityChanged
    18,  // ConfigTdpCapabilityChanged
    18,  // ConfigTdpControlsChanged
    1,   // DomainPriorityChanged
    1,   // ParticipantSpecificInfoChanged
    1,   // Max
};

}  // namespace

// No case yields 0, since that value marks a delayed item. A participant notification with subtype
// 4 gets 18, while subtype 14 lies past the table and gets 1.
uint32_t WorkItemPriorityFor(uint32_t type, uint32_t subtype) {
    switch (type) {
    case WITParticipantNotification:
        // The event type comes from a participant driver: anything outside the table is ordinary.
        return subtype < std::size(kParticipantEventPriority) ? kParticipantEventPriority[subtype] : 1;
    case WITPnpNotification:
        return 30;
    case WITPolicyCreate:
        return 32;
    case WITDeviceD0Entry:
    case WITDeviceD0Exit:
        return 28;
    case WITParticipantDestroy:
        return 31;
    case WITPlyraDriverShutDown:
        return 32;
    default:
        return 1;
    }
}

NTSTATUS WorkItemCreate(WorkItem** item, DEVICE_EXTENSION* deviceContext, uint32_t type, uint32_t subtype,
                        uint32_t parameter, uint64_t argument, Participant* participant, Policy* targetPolicy,
                        uint32_t dataSize) {
    if (item == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *item = nullptr;
    if (deviceContext == nullptr || deviceContext->uniqueIdCounter == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* created = static_cast<WorkItem*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(WorkItem), kWorkItemTag));
    if (created == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(created, sizeof(WorkItem));
    created->deviceContext = deviceContext;
    // The ID is drawn before the data block is allocated, so a failure there uses up a number and
    // leaves a gap in the sequence.
    created->uniqueId = UniqueIdCounterNext(deviceContext->uniqueIdCounter);
    created->type = type;
    created->subtype = subtype;
    created->parameter = parameter;
    created->argument = argument;
    created->participant = participant;
    created->targetPolicy = targetPolicy;
    created->completionRequested = 0;
    created->priority = WorkItemPriorityFor(type, subtype);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    created->creationTime = static_cast<uint64_t>(now.QuadPart);
    created->dueTime = 0;
    created->dataSize = dataSize;
    if (dataSize != 0) {
        created->data = ExAllocatePoolWithTag(NonPagedPoolNx, dataSize, kWorkItemDataTag);
        if (created->data == nullptr) {
            ExFreePoolWithTag(created, kWorkItemTag);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(created->data, dataSize);
    }
    *item = created;
    return STATUS_SUCCESS;
}

void WorkItemDestroy(WorkItem* item) {
    if (item == nullptr) {
        return;
    }
    // The event may live on the waiter's stack, as it does in WorkItemManagerSubmit, so it must
    // not be touched once it has been set.
    if (item->completionRequested == 1 && item->completionEvent != nullptr) {
        KeSetEvent(item->completionEvent, IO_NO_INCREMENT, FALSE);
    }
    if (item->data != nullptr) {
        ExFreePoolWithTag(item->data, kWorkItemDataTag);
    }
    ExFreePoolWithTag(item, kWorkItemTag);
}

void WorkItemSetDelay(WorkItem* item, uint32_t milliseconds) {
    item->priority = 0;
    // System time counts units of 100 ns, so 250 ms adds 2,500,000. The cast widens before
    // multiplying; a 32-bit product would overflow from 429,497 ms.
    item->dueTime = item->creationTime + static_cast<uint64_t>(milliseconds) * 10000u;
}

void WorkItemSetCompletionEvent(WorkItem* item, KEVENT* event) {
    item->completionRequested = 1;
    item->completionEvent = event;
}

bool WorkItemIsImmediate(const WorkItem* item) { return item->priority != 0; }
