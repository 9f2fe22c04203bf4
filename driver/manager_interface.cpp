#include "driver/manager_interface.h"

#include "driver/device_context.h"
#include "driver/in_flight.h"
#include "include/plyra/participant_interface.h"
#include "participants/participant_registry.h"
#include "workitems/work_item.h"
#include "workitems/work_item_manager.h"

NTSTATUS PlyraPublishManagerInterface(WDFDEVICE device) {
    NTSTATUS status = WdfDeviceCreateDeviceInterface(device, &GUID_MANAGER_DEVICE_INTERFACE_CLASS, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ManagerInterface templateInterface = {};
    templateInterface.size = kManagerInterfaceSize;
    templateInterface.version = kInterfaceVersion;
    templateInterface.reference = PlyraManagerReference;
    templateInterface.dereference = PlyraManagerDereference;
    templateInterface.notify = PlyraManagerNotify;
    WDF_QUERY_INTERFACE_CONFIG config;
    WDF_QUERY_INTERFACE_CONFIG_INIT(&config, reinterpret_cast<INTERFACE*>(&templateInterface), &GUID_MANAGER_INTERFACE,
                                    PlyraManagerQueryInterface);
    config.SendQueryToParentStack = FALSE;
    config.ImportInterface = FALSE;
    return WdfDeviceAddQueryInterface(device, &config);
}

NTSTATUS PlyraManagerQueryInterface(WDFDEVICE device, LPGUID interfaceType, INTERFACE* exposedInterface,
                                    PVOID exposedInterfaceSpecificData) {
    if (device == nullptr || interfaceType == nullptr || exposedInterface == nullptr ||
        exposedInterfaceSpecificData == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!(*interfaceType == GUID_MANAGER_INTERFACE)) {
        return STATUS_NOINTERFACE;
    }
    if (exposedInterface->Size < kManagerInterfaceSize) {
        return STATUS_INVALID_PARAMETER;
    }
    if (exposedInterface->Version != kInterfaceVersion) {
        return STATUS_NOINTERFACE;
    }
    auto* name = static_cast<PUNICODE_STRING>(exposedInterfaceSpecificData);
    if (name->Buffer == nullptr || name->Length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // The query adds to the registry, which teardown destroys: it is a call in flight, and the
    // device's context is read only through the doors.
    InFlightCall call(device);
    DEVICE_EXTENSION* context = call.deviceContext();
    if (context == nullptr || context->participantRegistry == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    Participant* participant = nullptr;
    NTSTATUS status = ParticipantRegistryAddParticipant(context->participantRegistry, &participant, name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PVOID handle = ParticipantRegistryGetHandle(context->participantRegistry, participant);
    if (handle == nullptr) {
        // The participant left again before its handle could be read: a driver is never handed a
        // null handle as a success.
        return STATUS_UNSUCCESSFUL;
    }
    auto* exposed = reinterpret_cast<ManagerInterface*>(exposedInterface);
    exposed->context = handle;
    exposed->reference = PlyraManagerReference;
    exposed->dereference = PlyraManagerDereference;
    exposed->notify = PlyraManagerNotify;
    return STATUS_SUCCESS;
}

// A handle names the manager and one participant for that participant's whole life: it is checked
// through the doors against the registry before anything is read through it, so a handle that a
// departed participant, an earlier boot or a removed device issued names nobody.
NTSTATUS PlyraManagerReference(PVOID context) {
    if (context == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    InFlightCall call;
    ParticipantRegistry* registry = call.entered() ? call.deviceContext()->participantRegistry : nullptr;
    // The manager keeps no count of references: the answer only says whether the handle is good.
    return registry != nullptr && ParticipantRegistryGetByHandle(registry, context) != nullptr ? STATUS_SUCCESS
                                                                                               : STATUS_UNSUCCESSFUL;
}

NTSTATUS PlyraManagerDereference(PVOID context) {
    if (context == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    // A driver's last dereference may race teardown, which destroys the registry: it is a call in
    // flight, refused once teardown has begun (teardown removes every participant itself).
    InFlightCall call;
    if (!call.entered()) {
        return STATUS_UNSUCCESSFUL;
    }
    ParticipantRegistry* registry = call.deviceContext()->participantRegistry;
    Participant* participant = registry != nullptr ? ParticipantRegistryGetByHandle(registry, context) : nullptr;
    if (participant == nullptr) {
        return STATUS_SUCCESS;
    }
    return ParticipantRegistryRemoveParticipant(registry, participant);
}

NTSTATUS PlyraCreateParticipantReport(DEVICE_EXTENSION* context, Participant* participant, uint32_t eventType,
                                      uint32_t eventData, uint64_t eventArgument, WorkItem** item) {
    NTSTATUS status = WorkItemCreate(item, context, WITParticipantNotification, eventType, eventData, eventArgument,
                                     participant, nullptr, sizeof(uint64_t));
    if (NT_SUCCESS(status)) {
        *static_cast<uint64_t*>(WorkItemGetData(*item)) = participant->generation;
    }
    return status;
}

uint64_t PlyraParticipantReportGeneration(const WorkItem* item) {
    const void* data = WorkItemGetData(item);
    return data != nullptr && item->dataSize >= sizeof(uint64_t) ? *static_cast<const uint64_t*>(data) : 0;
}

NTSTATUS PlyraManagerNotify(PVOID participantHandle, uint32_t eventType, uint32_t eventData, uint64_t eventArgument) {
    if (participantHandle == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    InFlightCall call;
    DEVICE_EXTENSION* context = call.deviceContext();
    if (context == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }

    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ParticipantRegistry* registry = context->participantRegistry;
    // The registry lock is held from the lookup until the item holds the participant, so that a
    // removal running on the worker cannot destroy the participant while it is marked; an item
    // submitted after such a removal finds its participant gone from the registry and leaves it.
    if (registry != nullptr) {
        ParticipantRegistryLock(registry);
    }
    Participant* participant = registry != nullptr ? ParticipantRegistryGetByHandle(registry, participantHandle) : nullptr;
    WorkItem* item = nullptr;
    bool goingAway = false;
    if (participant != nullptr && context->workItemManager != nullptr && eventType >= ParticipantEvent::ParticipantAvailabilityChanged &&
        eventType <= ParticipantEvent::ParticipantSpecificInfoChanged) {
        goingAway = eventType == ParticipantEvent::ParticipantAvailabilityChanged && eventData == kParticipantGoingAway;
        if (goingAway) {
            // No domain data is read from a departing driver while its report waits in the queue.
            ParticipantMarkNotOpened(participant);
        }
        status = PlyraCreateParticipantReport(context, participant, eventType, eventData, eventArgument, &item);
    }
    if (registry != nullptr) {
        ParticipantRegistryUnlock(registry);
    }
    if (item != nullptr) {
        status = WorkItemManagerSubmit(context->workItemManager, item, goingAway);
        if (!NT_SUCCESS(status)) {
            WorkItemDestroy(item);
        }
    }
    return status;
}
