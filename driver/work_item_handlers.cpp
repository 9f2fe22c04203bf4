#include "driver/work_item_handlers.h"

#include "driver/participant_arrival.h"
#include "include/plyra/device_extension.h"
#include "include/plyra/participant_interface.h"
#include "driver/ioctl.h"
#include "driver/manager_interface.h"
#include "participants/participant_registry.h"
#include "policies/framework/policy_manager.h"
#include "workitems/work_item.h"

namespace {

// Delivery of an item to the policies that registered for it; with no policy manager there is
// nobody to tell.
NTSTATUS DeliverToPolicies(WorkItem* item) {
    PolicyManager* manager = WorkItemGetDeviceContext(item)->policyManager;
    return manager != nullptr ? PolicyManagerDeliver(manager, item) : STATUS_SUCCESS;
}

// The execute routine of each type; the table the work item manager gets runs them through
// ExecuteNamingTheItem.
PFN_WORK_ITEM_EXECUTE gExecute[kWorkItemTypeCount] = {};

// The item the calling thread is running: the worker's, or an item run inline inside another.
thread_local const WorkItem* tRunningItem = nullptr;

// Runs the item's execute routine with the item named as the thread's running item, for
// diagnostics (a harness tells what each participant call was made for).
NTSTATUS ExecuteNamingTheItem(WorkItem* item) {
    const WorkItem* enclosing = tRunningItem;
    tRunningItem = item;
    const NTSTATUS status = gExecute[item->type](item);
    tRunningItem = enclosing;
    return status;
}

WorkItemDispatchTable BuildTable() {
    WorkItemDispatchTable table = {};
    table.handlers[WITPolicyNotification] = {PolicyManagerDeliverItem, WorkItemDestroy};
    table.handlers[WITParticipantNotification] = {PlyraParticipantNotificationExecute, WorkItemDestroy};
    table.handlers[WITAcpiNotification] = {PolicyManagerDeliverItem, WorkItemDestroy};
    table.handlers[WITIoctlNotification] = {PlyraIoctlNotificationExecute, WorkItemDestroy};
    table.handlers[WITPnpNotification] = {PlyraPnpNotificationExecute, PlyraPnpNotificationRelease};
    table.handlers[WITPolicyCreate] = {PolicyManagerCreatePolicyItem, WorkItemDestroy};
    table.handlers[WITDeviceD0Entry] = {PolicyManagerEnableAllItem, WorkItemDestroy};
    table.handlers[WITDeviceD0Exit] = {PolicyManagerDisableAllItem, WorkItemDestroy};
    table.handlers[WITParticipantDestroy] = {ParticipantDestroyExecute, WorkItemDestroy};
    table.handlers[WITPlyraDriverShutDown] = {PlyraShutdownExecute, WorkItemDestroy};
    table.beginItem = ParticipantRegistryBeginItem;
    table.endItem = ParticipantRegistryEndItem;
    for (uint32_t type = 0; type < kWorkItemTypeCount; ++type) {
        gExecute[type] = table.handlers[type].execute;
        if (gExecute[type] != nullptr) {
            table.handlers[type].execute = ExecuteNamingTheItem;
        }
    }
    return table;
}

}  // namespace

const WorkItem* PlyraRunningWorkItem() { return tRunningItem; }

const WorkItemDispatchTable& PlyraWorkItemDispatchTable() {
    static const WorkItemDispatchTable table = BuildTable();
    return table;
}

NTSTATUS PlyraParticipantNotificationExecute(WorkItem* item) {
    Participant* participant = WorkItemGetParticipant(item);
    if (participant == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Notify looks the participant up and submits the report without holding the registry lock,
    // so a removal running on the worker in between can destroy the participant before its report
    // is queued, and a participant created later may take its address. The report names its
    // participant by pointer and generation: one no longer in the registry, or another at the same
    // address, is not touched. The worker holds the registry lock for the whole item, so a
    // participant found here stays alive until the item ends.
    ParticipantRegistry* registry = WorkItemGetDeviceContext(item)->participantRegistry;
    if (registry == nullptr ||
        !ParticipantRegistryHolds(registry, participant, PlyraParticipantReportGeneration(item))) {
        return STATUS_UNSUCCESSFUL;
    }
    const uint32_t event = WorkItemGetSubtype(item);
    const uint32_t value = WorkItemGetParameter(item);
    if (event == ParticipantEvent::ParticipantAvailabilityChanged) {
        if (value != kParticipantAvailable && value != kParticipantGoingAway) {
            return STATUS_UNSUCCESSFUL;
        }
        if (!ParticipantIsEnumerated(participant)) {
            NTSTATUS status = ParticipantOpen(participant);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        if (value == kParticipantAvailable) {
            ParticipantMarkOpened(participant);
        }
    }
    if (event == ParticipantEvent::DomainListChanged) {
        NTSTATUS status = ParticipantEnumerateDomainsAgain(participant);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    if (!ParticipantIsEnumerated(participant)) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = DeliverToPolicies(item);
    if (event == ParticipantEvent::ParticipantAvailabilityChanged && value == kParticipantGoingAway) {
        ParticipantMarkNotOpened(participant);
    }
    return status;
}

NTSTATUS PlyraShutdownExecute(WorkItem* item) {
    PlyraShutDownManager(WorkItemGetDeviceContext(item));
    return STATUS_SUCCESS;
}

void PlyraShutDownManager(DEVICE_EXTENSION* context) {
    if (context->participantRegistry != nullptr) {
        ParticipantRegistry* registry = context->participantRegistry;
        ParticipantRegistryDestroy(registry);
        context->participantRegistry = nullptr;
    }
    if (context->policyManager != nullptr) {
        PolicyManager* manager = context->policyManager;
        PolicyManagerDestroy(manager);
        context->policyManager = nullptr;
    }
}
