#include "driver/manager_interface.h"

#include <atomic>

#include "driver/device_context.h"
#include "include/plyra/participant_interface.h"
#include "participants/participant_registry.h"
#include "workitems/work_item.h"
#include "workitems/work_item_manager.h"

namespace {

// The participant handle points to a cell that holds the device context.
DEVICE_EXTENSION* ContextOfHandle(PVOID handle) {
    return handle != nullptr ? *static_cast<DEVICE_EXTENSION**>(handle) : nullptr;
}

}  // namespace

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
    DEVICE_EXTENSION* context = GetDeviceContext(device);
    if (context == nullptr || context->participantRegistry == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    Participant* participant = nullptr;
    NTSTATUS status = ParticipantRegistryAddParticipant(context->participantRegistry, &participant, name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* exposed = reinterpret_cast<ManagerInterface*>(exposedInterface);
    exposed->context = ParticipantRegistryGetHandle(context->participantRegistry, participant);
    exposed->reference = PlyraManagerReference;
    exposed->dereference = PlyraManagerDereference;
    exposed->notify = PlyraManagerNotify;
    return STATUS_SUCCESS;
}

NTSTATUS PlyraManagerReference(PVOID context) {
    return ContextOfHandle(context) != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS PlyraManagerDereference(PVOID context) {
    DEVICE_EXTENSION* deviceContext = ContextOfHandle(context);
    if (deviceContext == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    ParticipantRegistry* registry = deviceContext->participantRegistry;
    Participant* participant = registry != nullptr ? ParticipantRegistryGetByHandle(registry, context) : nullptr;
    if (participant == nullptr) {
        return STATUS_SUCCESS;
    }
    return ParticipantRegistryRemoveParticipant(registry, participant);
}

NTSTATUS PlyraManagerNotify(PVOID participantHandle, uint32_t eventType, uint32_t eventData, uint64_t eventArgument) {
    DEVICE_EXTENSION* context = ContextOfHandle(participantHandle);
    if (context == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    // A report made during teardown leaves at once: teardown holds the device-context lock while
    // the worker destroys the participants, and a driver may report from inside those calls.
    if (std::atomic_ref<uint32_t>(context->stoppingFlag).load() != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    KeWaitForSingleObject(&context->lock, Executive, KernelMode, FALSE, nullptr);
    if (context->stoppingFlag != 0) {
        KeReleaseMutex(&context->lock, FALSE);
        return STATUS_UNSUCCESSFUL;
    }
    InterlockedIncrement(&context->inFlightNotifications);
    KeClearEvent(&context->idleEvent);
    KeReleaseMutex(&context->lock, FALSE);

    // Every path from here lowers the in-flight count again, so teardown never waits forever.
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
        status = WorkItemCreate(&item, context, WITParticipantNotification, eventType, eventData, eventArgument,
                                participant, nullptr, 0);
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

    KeWaitForSingleObject(&context->lock, Executive, KernelMode, FALSE, nullptr);
    if (InterlockedDecrement(&context->inFlightNotifications) == 0) {
        KeSetEvent(&context->idleEvent, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseMutex(&context->lock, FALSE);
    return status;
}
