#include "driver/participant_arrival.h"

#include <cstring>

#include "driver/device_context.h"
#include "driver/in_flight.h"
#include "include/plyra/participant_interface.h"
#include "os/pool.h"
#include "os/rtl.h"
#include "participants/participant_registry.h"
#include "workitems/work_item.h"
#include "workitems/work_item_manager.h"

namespace {

constexpr ULONG kLinkNameTag = PoolTag("LMTE");
constexpr ACCESS_MASK kOpenAccess = 0x1F0000;  // standard rights, all

// The data block of a WITPnpNotification item: one pointer to a copy of the link name.
UNICODE_STRING** LinkNameSlot(WorkItem* item) { return static_cast<UNICODE_STRING**>(WorkItemGetData(item)); }

bool HasRequiredRoutines(const ParticipantDriverInterface& table) {
    // These three routines are tested by name because the walk below does not cover them.
    if (table.DriverPassThrough == nullptr || table.GetParticipantProperties == nullptr || table.GetDomainSet == nullptr) {
        return false;
    }
    // Every slot from GetTemperature (offset 88) to GetParticipantText (offset 288).
    const auto* first = reinterpret_cast<const unsigned char*>(&table.GetTemperature);
    const auto* last = reinterpret_cast<const unsigned char*>(&table.GetParticipantText);
    // With 8-byte pointers this reads (288 - 88) / 8 + 1 = 26 slots, the last one included. The
    // walk holds only while the range consists of nothing but pointers; a field of another kind
    // placed between them would be read as a routine.
    for (const unsigned char* slot = first; slot <= last; slot += sizeof(void*)) {
        void* routine = nullptr;
        std::memcpy(&routine, slot, sizeof routine);
        if (routine == nullptr) {
            return false;
        }
    }
    return true;
}

// Opens the participant's device by name, asks it for the participant driver interface and
// binds an acceptable answer to the participant. The target is closed and deleted in every case.
NTSTATUS BindParticipantInterface(DEVICE_EXTENSION* context, Participant* participant, PCUNICODE_STRING name) {
    WDFIOTARGET target = nullptr;
    NTSTATUS status = WdfIoTargetCreate(context->device, WDF_NO_OBJECT_ATTRIBUTES, &target);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_IO_TARGET_OPEN_PARAMS params;
    WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&params, name, kOpenAccess);
    // Zero share access asks for an exclusive open, so the open can fail while another handle to
    // the device exists.
    params.ShareAccess = 0;
    params.CreateDisposition = FILE_OPEN;
    params.CreateOptions = FILE_NON_DIRECTORY_FILE;
    status = WdfIoTargetOpen(target, &params);
    if (NT_SUCCESS(status)) {
        ParticipantDriverInterface table;
        // Starting from zero makes a slot that the participant driver leaves unfilled read as
        // null, which HasRequiredRoutines then catches.
        RtlZeroMemory(&table, sizeof table);
        status = WdfIoTargetQueryForInterface(target, &GUID_PARTICIPANT_DRIVER_INTERFACE,
                                              reinterpret_cast<INTERFACE*>(&table), kParticipantDriverInterfaceSize,
                                              kInterfaceVersion, nullptr);
        // A successful query is not enough: an answer that is too short, of another version or
        // missing a routine becomes STATUS_NOINTERFACE, and nothing is bound.
        if (NT_SUCCESS(status) && (table.size < kParticipantDriverInterfaceSize || table.version != kInterfaceVersion ||
                                   !HasRequiredRoutines(table))) {
            status = STATUS_NOINTERFACE;
        }
        if (NT_SUCCESS(status)) {
            ParticipantBindInterface(participant, &table);
            ParticipantSetDriverContext(participant, table.context);
        }
        WdfIoTargetClose(target);
    }
    // Also reached when the open failed. Without it the target would live on until its parent, the
    // manager device, is deleted.
    WdfObjectDelete(target);
    return status;
}

}  // namespace

// Interfaces that already exist are reported too, possibly before this call returns. The device
// context and its work item manager must be ready first, since the callback drops reports that
// arrive without them. The entry saved in gDriverState is what a later unregistration needs.
NTSTATUS PlyraRegisterForParticipantInterfaces(PDRIVER_OBJECT driverObject, WDFDEVICE device) {
    GUID interfaceClass = GUID_PARTICIPANT_DEVICE_INTERFACE_CLASS;
    return IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange,
                                          PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES, &interfaceClass,
                                          driverObject, PlyraInterfaceChangeCallback, device,
                                          &gDriverState.participantNotificationEntry);
}

NTSTATUS PlyraInterfaceChangeCallback(PVOID notificationStructure, PVOID context) {
    auto* notification = static_cast<DEVICE_INTERFACE_CHANGE_NOTIFICATION*>(notificationStructure);
    if (notification == nullptr || context == nullptr) {
        return STATUS_SUCCESS;
    }
    // An arrival or removal is a call in flight: teardown waits for it before it destroys what the
    // item needs, and one that comes once teardown has begun is ignored.
    InFlightCall call(static_cast<WDFDEVICE>(context));
    DEVICE_EXTENSION* deviceContext = call.deviceContext();
    PUNICODE_STRING name = notification->SymbolicLinkName;
    if (deviceContext == nullptr || name == nullptr || name->Length == 0 || name->Buffer == nullptr ||
        !(notification->InterfaceClassGuid == GUID_PARTICIPANT_DEVICE_INTERFACE_CLASS)) {
        return STATUS_SUCCESS;
    }
    uint32_t subtype;
    if (notification->Event == GUID_DEVICE_INTERFACE_ARRIVAL) {
        subtype = PnpNotificationTypeArrival;
    } else if (notification->Event == GUID_DEVICE_INTERFACE_REMOVAL) {
        subtype = PnpNotificationTypeRemoval;
    } else {
        return STATUS_SUCCESS;
    }
    if (deviceContext->workItemManager == nullptr) {
        return STATUS_SUCCESS;
    }
    WorkItem* item = nullptr;
    if (!NT_SUCCESS(WorkItemCreate(&item, deviceContext, WITPnpNotification, subtype, 0, 0, nullptr, nullptr,
                                   sizeof(UNICODE_STRING*)))) {
        return STATUS_SUCCESS;
    }
    auto* copy = static_cast<UNICODE_STRING*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(UNICODE_STRING), kLinkNameTag));
    if (copy == nullptr) {
        PlyraPnpNotificationRelease(item);
        return STATUS_SUCCESS;
    }
    RtlZeroMemory(copy, sizeof *copy);
    *LinkNameSlot(item) = copy;
    copy->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, name->MaximumLength, kLinkNameTag));
    if (copy->Buffer == nullptr) {
        PlyraPnpNotificationRelease(item);
        return STATUS_SUCCESS;
    }
    copy->MaximumLength = name->MaximumLength;
    RtlCopyUnicodeString(copy, name);
    if (!NT_SUCCESS(WorkItemManagerSubmit(deviceContext->workItemManager, item, false))) {
        PlyraPnpNotificationRelease(item);
    }
    return STATUS_SUCCESS;
}

// Only reads the name and never frees it, so the item still needs PlyraPnpNotificationRelease
// after this has run.
NTSTATUS PlyraPnpNotificationExecute(WorkItem* item) {
    UNICODE_STRING* name = WorkItemGetData(item) != nullptr ? *LinkNameSlot(item) : nullptr;
    DEVICE_EXTENSION* context = WorkItemGetDeviceContext(item);
    uint32_t subtype = WorkItemGetSubtype(item);
    if (name == nullptr || name->Buffer == nullptr || WorkItemGetType(item) != WITPnpNotification ||
        (subtype != PnpNotificationTypeArrival && subtype != PnpNotificationTypeRemoval) || context == nullptr ||
        context->participantRegistry == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ParticipantRegistry* registry = context->participantRegistry;
    if (subtype == PnpNotificationTypeRemoval) {
        Participant* participant = ParticipantRegistryGetByName(registry, name);
        // The participant may already be gone, for example through PlyraManagerDereference; the
        // removal then reports failure and changes nothing.
        if (participant == nullptr) {
            return STATUS_UNSUCCESSFUL;
        }
        return ParticipantRegistryRemoveParticipant(registry, participant);
    }
    Participant* participant = nullptr;
    NTSTATUS status = ParticipantRegistryAddParticipant(registry, &participant, name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // PlyraManagerQueryInterface adds participants through the same registry call, so one can
    // exist before its arrival is handled. One that is already bound keeps its interface and is
    // not opened again.
    if (ParticipantIsInterfaceBound(participant)) {
        return STATUS_SUCCESS;
    }
    return BindParticipantInterface(context, participant, name);
}

// Copes with an item at any stage of construction: no data block, no name, or a name without a
// buffer. The buffer goes before the structure that points to it, and the item goes last because
// it holds the slot.
void PlyraPnpNotificationRelease(WorkItem* item) {
    if (WorkItemGetData(item) != nullptr) {
        if (UNICODE_STRING* name = *LinkNameSlot(item)) {
            if (name->Buffer != nullptr) {
                ExFreePoolWithTag(name->Buffer, kLinkNameTag);
            }
            ExFreePoolWithTag(name, kLinkNameTag);
            *LinkNameSlot(item) = nullptr;
        }
    }
    WorkItemDestroy(item);
}
