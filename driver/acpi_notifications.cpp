#include "driver/acpi_notifications.h"

#include "driver/device_context.h"
#include "driver/in_flight.h"
#include "os/pool.h"
#include "workitems/work_item.h"
#include "workitems/work_item_manager.h"

namespace {
// The bound is inclusive: 0x7F is dropped and 0x80 is the first value queued.
constexpr ULONG kFirstDeviceSpecificNotify = 0x80;
}  // namespace

NTSTATUS PlyraRegisterAcpiNotifications(WDFDEVICE device) {
    ACPI_INTERFACE_STANDARD& acpi = gDriverState.acpiInterface;
    RtlZeroMemory(&acpi, sizeof acpi);
    // Cleared before the query, so that after any early return below, unregistration makes no call
    // through the interface.
    gDriverState.acpiNotificationsRegistered = false;
    NTSTATUS status = WdfFdoQueryForInterface(device, &GUID_ACPI_INTERFACE_STANDARD, reinterpret_cast<INTERFACE*>(&acpi),
                                              sizeof(ACPI_INTERFACE_STANDARD), 1, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (acpi.RegisterForDeviceNotifications == nullptr || acpi.UnregisterForDeviceNotifications == nullptr ||
        acpi.Context == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    status = acpi.RegisterForDeviceNotifications(acpi.Context, PlyraAcpiNotifyCallback, device);
    gDriverState.acpiNotificationsRegistered = NT_SUCCESS(status);
    return status;
}

void PlyraUnregisterAcpiNotifications() {
    // Only a registration this preparation made is undone: a preparation that failed before it
    // registered must not unregister through the interface an earlier one obtained.
    ACPI_INTERFACE_STANDARD& acpi = gDriverState.acpiInterface;
    if (gDriverState.acpiNotificationsRegistered && acpi.UnregisterForDeviceNotifications != nullptr) {
        acpi.UnregisterForDeviceNotifications(acpi.Context, PlyraAcpiNotifyCallback);
    }
    // With the flag and the pointers cleared, a repeated call does nothing.
    gDriverState.acpiNotificationsRegistered = false;
    RtlZeroMemory(&acpi, sizeof acpi);
}

void PlyraAcpiNotifyCallback(PVOID context, ULONG notifyValue) {
    if (context == nullptr || notifyValue < kFirstDeviceSpecificNotify) {
        return;  // bus check, device check and the other ACPI-defined notifications
    }
    // A notification is a call in flight: teardown waits for it before it destroys the unique ID
    // counter and the work item manager the item needs, and refuses one that comes later.
    InFlightCall call(static_cast<WDFDEVICE>(context));
    DEVICE_EXTENSION* deviceContext = call.deviceContext();
    if (deviceContext == nullptr || deviceContext->workItemManager == nullptr) {
        return;
    }
    WorkItem* item = nullptr;
    if (!NT_SUCCESS(WorkItemCreate(&item, deviceContext, WITAcpiNotification, notifyValue, 0xFFFFFFFF, 0, nullptr,
                                   nullptr, 0))) {
        return;
    }
    if (!NT_SUCCESS(WorkItemManagerSubmit(deviceContext->workItemManager, item, false))) {
        WorkItemDestroy(item);
    }
}
