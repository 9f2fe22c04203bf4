// The work item: the unit of work of the manager. Every producer creates one, fills it and hands it
// to the work item manager, which runs it on the single worker thread through the handler of its
// type. The operations on the record are in workitems/work_item.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/kernel.h"

struct DEVICE_EXTENSION;
struct Participant;
struct Policy;

enum WorkItemType : uint32_t {
    MinWorkItemType = 0,             // lower bound; never queued
    WITPolicyNotification = 1,       // a policy's own deferred or timed event
    WITParticipantNotification = 2,  // an event reported by a participant driver
    WITAcpiNotification = 3,         // an ACPI notification on the manager's own device
    WITIoctlNotification = 4,        // a device I/O control request from user mode
    WITPnpNotification = 5,          // arrival or removal of a participant's device interface
    WITPolicyCreate = 6,             // load one built-in policy
    WITDeviceD0Entry = 7,            // the device entered its working state
    WITDeviceD0Exit = 8,             // the device is leaving its working state
    WITParticipantDestroy = 9,       // tear down a participant that left the registry
    WITPlyraDriverShutDown = 10,     // final work before the manager is torn down
    MaxWorkItemType = 11,            // upper bound; never queued
};

inline constexpr uint32_t kWorkItemTypeCount = 12;

// Names of the work item types for diagnostics, indexed by value.
inline constexpr const char* WorkItemTypeNames[kWorkItemTypeCount] = {
    "MinWorkItemType",     "WITPolicyNotification", "WITParticipantNotification", "WITAcpiNotification",
    "WITIoctlNotification", "WITPnpNotification",   "WITPolicyCreate",            "WITDeviceD0Entry",
    "WITDeviceD0Exit",     "WITParticipantDestroy", "WITPlyraDriverShutDown",     "MaxWorkItemType",
};

// The name of a type; values outside the table read "UnknownWorkItemType".
constexpr const char* WorkItemTypeName(uint32_t type) {
    return type < kWorkItemTypeCount ? WorkItemTypeNames[type] : "UnknownWorkItemType";
}

// Subtype of a WITPnpNotification item.
enum PnpNotificationType : uint32_t {
    PnpNotificationTypeUnknown = 0,
    PnpNotificationTypeArrival = 1,
    PnpNotificationTypeRemoval = 2,
    PnpNotificationTypeMax = 3,
};

// Non-paged pool, tag "  wi", zero-filled before use. Written only by its producer before it is
// submitted; afterwards only by the worker thread and the queue code.
struct WorkItem {
    DEVICE_EXTENSION* deviceContext;
    uint32_t uniqueId;             // drawn from the device's unique ID counter at creation
    uint32_t type;                 // WorkItemType
    uint32_t subtype;              // type-specific code
    uint32_t parameter;            // type-specific value
    uint64_t argument;             // type-specific value or pointer
    Participant* participant;      // the participant the item concerns, or null
    Policy* targetPolicy;          // the policy the item is addressed to; null: every policy
    uint32_t completionRequested;  // 1 when completionEvent is attached
    KEVENT* completionEvent;       // the synchronous submitter's event, in its own frame
    uint32_t priority;             // order in the immediate queue; 0 marks a delayed item
    uint64_t creationTime;         // system time at creation (100 ns units since 1601)
    uint64_t dueTime;              // when a delayed item becomes due; 0 for an immediate item
    uint32_t dataSize;             // bytes in data, 0 when there is none
    void* data;                    // zero-filled data block (tag "WIE "), or null
};

static_assert(offsetof(WorkItem, deviceContext) == 0);
static_assert(offsetof(WorkItem, uniqueId) == 8);
static_assert(offsetof(WorkItem, type) == 12);
static_assert(offsetof(WorkItem, subtype) == 16);
static_assert(offsetof(WorkItem, parameter) == 20);
static_assert(offsetof(WorkItem, argument) == 24);
static_assert(offsetof(WorkItem, participant) == 32);
static_assert(offsetof(WorkItem, targetPolicy) == 40);
static_assert(offsetof(WorkItem, completionRequested) == 48);
static_assert(offsetof(WorkItem, completionEvent) == 56);
static_assert(offsetof(WorkItem, priority) == 64);
static_assert(offsetof(WorkItem, creationTime) == 72);
static_assert(offsetof(WorkItem, dueTime) == 80);
static_assert(offsetof(WorkItem, dataSize) == 88);
static_assert(offsetof(WorkItem, data) == 96);
static_assert(sizeof(WorkItem) == 104);
