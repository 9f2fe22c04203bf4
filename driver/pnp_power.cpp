#include "driver/pnp_power.h"

#include <atomic>

#include "driver/acpi_notifications.h"
#include "driver/device_context.h"
#include "driver/in_flight.h"
#include "driver/ioctl.h"
#include "driver/manager_hooks.h"
#include "driver/manager_interface.h"
#include "driver/participant_arrival.h"
#include "driver/wmi.h"
#include "driver/work_item_handlers.h"
#include "os/acpi.h"
#include "participants/participant_registry.h"
#include "policies/framework/policy_manager.h"
#include "platform/acpi_eval.h"
#include "workitems/unique_id_counter.h"
#include "workitems/work_item.h"
#include "workitems/work_item_manager.h"

namespace {

// "SDBG" returns a non-zero integer on platforms that enable the debug settings.
uint32_t ReadDebugFlag(WDFDEVICE device) {
    ACPI_EVAL_INPUT_BUFFER input = {};
    input.Signature = ACPI_EVAL_INPUT_BUFFER_SIGNATURE;
    input.MethodNameAsUlong = AcpiMethodName("SDBG");
    ACPI_EVAL_OUTPUT_BUFFER output = {};
    NTSTATUS status = PlatformEvaluateAcpiMethod(device, &input, sizeof input, &output, sizeof output);
    // A successful call is not enough: the signature must match and at least one argument must be
    // present before the first is read. A platform without the method therefore reads as 0.
    if (!NT_SUCCESS(status) || output.Signature != ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE || output.Count == 0) {
        return 0;
    }
    ULONG value = 0;
    if (!NT_SUCCESS(PlatformAcpiArgumentAsInteger(&output.Argument[0], &value))) {
        return 0;
    }
    // Collapses the integer to a flag, so 5 is stored as 1.
    return value != 0 ? 1 : 0;
}

// Creates an item of a type without arguments and submits it; a failure leaves nothing behind.
// Returns whether the item was accepted.
bool SubmitDeviceItem(DEVICE_EXTENSION* context, uint32_t type, bool synchronous) {
    // The pointer is null once teardown has destroyed the manager, so a late power callback ends
    // here.
    if (context->workItemManager == nullptr) {
        return false;
    }
    WorkItem* item = nullptr;
    NTSTATUS status = WorkItemCreate(&item, context, type, 0, 0, 0, nullptr, nullptr, 0);
    if (!NT_SUCCESS(status)) {
        return false;
    }
    // Ownership depends on the result: a refused item is destroyed here, while an accepted one
    // must not be touched again.
    status = WorkItemManagerSubmit(context->workItemManager, item, synchronous);
    if (!NT_SUCCESS(status)) {
        WorkItemDestroy(item);
        return false;
    }
    return true;
}

}  // namespace

NTSTATUS PlyraEvtDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST) {
    if (device == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    DEVICE_EXTENSION* context = GetDeviceContext(device);
    if (context == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    // Read on other threads (the policy services' posting, called from power-setting callbacks).
    std::atomic_ref<uint32_t>(context->hardwarePrepared).store(0, std::memory_order_release);
    context->device = device;
    context->debugFlag = ReadDebugFlag(device);
    std::atomic_ref<uint32_t>(context->stoppingFlag).store(0);
    KeInitializeMutex(&context->lock, 0);
    KeInitializeEvent(&context->idleEvent, NotificationEvent, TRUE);
    context->inFlightNotifications = 0;

    // WMI is diagnostics: the manager works without it.
    PlyraWmiSetup(device);

    NTSTATUS status = UniqueIdCounterCreate(&context->uniqueIdCounter);
    if (NT_SUCCESS(status)) {
        status = WorkItemManagerCreate(&context->workItemManager, context, &PlyraWorkItemDispatchTable());
    }
    if (NT_SUCCESS(status)) {
        status = PolicyManagerCreate(&context->policyManager, context, PlyraPolicyFactory(), &PlyraPolicyManagerHooks());
    }
    if (NT_SUCCESS(status)) {
        status = ParticipantRegistryCreate(&context->participantRegistry, context, &PlyraParticipantRegistryHooks());
    }
    if (NT_SUCCESS(status)) {
        // The manager is built: from here on calls from outside may reach it (the ACPI driver,
        // user mode, participant drivers, WMI consumers).
        PlyraOpenDoors(context);
        status = PlyraRegisterAcpiNotifications(device);
    }
    if (NT_SUCCESS(status)) {
        status = PlyraCreateUserInterface(device);
    }
    if (NT_SUCCESS(status)) {
        status = PlyraRegisterForParticipantInterfaces(gDriverState.driverObject, device);
    }
    if (NT_SUCCESS(status)) {
        status = PlyraPublishManagerInterface(device);
    }
    if (!NT_SUCCESS(status)) {
        PlyraTeardown(device);
        return status;
    }
    std::atomic_ref<uint32_t>(context->hardwarePrepared).store(1, std::memory_order_release);
    return STATUS_SUCCESS;
}

NTSTATUS PlyraEvtDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST) {
    PlyraTeardown(device);
    return STATUS_SUCCESS;
}

NTSTATUS PlyraEvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE) {
    // A missing device or context skips the item, and the callback still reports success. The
    // submission result is ignored too, so a refused item does not fail the power transition.
    if (DEVICE_EXTENSION* context = device != nullptr ? GetDeviceContext(device) : nullptr) {
        SubmitDeviceItem(context, WITDeviceD0Entry, false);
    }
    return STATUS_SUCCESS;
}

NTSTATUS PlyraEvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE) {
    if (DEVICE_EXTENSION* context = device != nullptr ? GetDeviceContext(device) : nullptr) {
        // Unlike D0 entry, this asks for a synchronous submission.
        SubmitDeviceItem(context, WITDeviceD0Exit, true);
    }
    return STATUS_SUCCESS;
}

void PlyraTeardown(WDFDEVICE device) {
    if (device == nullptr) {
        return;
    }
    DEVICE_EXTENSION* context = GetDeviceContext(device);
    if (context == nullptr || context->device == nullptr) {
        return;  // hardware was never prepared: the lock and event were never initialised
    }
    KeWaitForSingleObject(&context->lock, Executive, KernelMode, FALSE, nullptr);
    uint32_t wasStopping = PlyraCloseDoors(context);
    KeReleaseMutex(&context->lock, FALSE);

    // Every call from outside already in progress finishes first; new ones see the flag.
    KeWaitForSingleObject(&context->idleEvent, Executive, KernelMode, FALSE, nullptr);

    KeWaitForSingleObject(&context->lock, Executive, KernelMode, FALSE, nullptr);
    if (wasStopping == 0) {
        if (context->workItemManager != nullptr) {
            WorkItemManagerStopAccepting(context->workItemManager);
        }
        if (gDriverState.participantNotificationEntry != nullptr) {
            IoUnregisterPlugPlayNotification(gDriverState.participantNotificationEntry);
            gDriverState.participantNotificationEntry = nullptr;
        }
        PlyraDisableUserInterface(device);
        PlyraUnregisterAcpiNotifications();
        if (context->workItemManager != nullptr) {
            const bool shutDown = SubmitDeviceItem(context, WITPlyraDriverShutDown, true);
            WorkItemManagerDestroy(context->workItemManager);
            context->workItemManager = nullptr;
            if (!shutDown) {
                // The shutdown item could not be made: its work runs here, once the worker has
                // stopped, so the participants and the policies are still destroyed, in the same
                // order, instead of being left allocated.
                PlyraShutDownManager(context);
            }
        }
        if (context->uniqueIdCounter != nullptr) {
            UniqueIdCounterDestroy(context->uniqueIdCounter);
            context->uniqueIdCounter = nullptr;
        }
    }
    KeReleaseMutex(&context->lock, FALSE);
    // The device's memory may go once teardown has returned (the framework frees the context after
    // its cleanup callback): no call finds it through the doors any more.
    PlyraForgetDoors(context);
}
