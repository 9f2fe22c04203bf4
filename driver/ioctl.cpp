#include "driver/ioctl.h"

#include "driver/device_context.h"
#include "driver/in_flight.h"
#include "driver/pnp_power.h"
#include "include/plyra/ioctl_descriptor.h"
#include "os/irp.h"
#include "participants/snapshot.h"
#include "policies/framework/policy_manager.h"
#include "workitems/work_item.h"
#include "workitems/work_item_manager.h"

NTSTATUS PlyraCreateDefaultQueue(WDFDEVICE device) {
    WDF_IO_QUEUE_CONFIG config;
    // Sequential dispatch presents the next request only after the current one is completed, so
    // this queue has one control request at a time in PlyraEvtIoDeviceControl.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchSequential);
    config.PowerManaged = WdfUseDefault;
    config.AllowZeroLengthRequests = FALSE;
    config.EvtIoDeviceControl = PlyraEvtIoDeviceControl;
    return WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
}

NTSTATUS PlyraCreateUserInterface(WDFDEVICE device) {
    NTSTATUS status = WdfDeviceCreateDeviceInterface(device, &GUID_PLYRA_USER_INTERFACE_CLASS, nullptr);
    if (NT_SUCCESS(status)) {
        // PlyraDisableUserInterface must pass the same class and the same null reference string,
        // because the framework finds the interface instance by that pair.
        WdfDeviceSetDeviceInterfaceState(device, &GUID_PLYRA_USER_INTERFACE_CLASS, nullptr, TRUE);
    }
    return status;
}

void PlyraDisableUserInterface(WDFDEVICE device) {
    WdfDeviceSetDeviceInterfaceState(device, &GUID_PLYRA_USER_INTERFACE_CLASS, nullptr, FALSE);
}

void PlyraEvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t, size_t, ULONG) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (queue == nullptr || request == nullptr) {
        if (request != nullptr) {
            WdfRequestComplete(request, status);
        }
        return;
    }
    // A request is a call in flight: teardown waits for it before it stops the work item manager
    // and destroys the unique ID counter the request's item uses, and refuses one that comes later.
    InFlightCall call(WdfIoQueueGetDevice(queue));
    DEVICE_EXTENSION* context = call.deviceContext();
    IRP* irp = WdfRequestWdmGetIrp(request);
    if (context == nullptr || irp == nullptr) {
        WdfRequestComplete(request, status);
        return;
    }
    const BOOLEAN privileged =
        SeSinglePrivilegeCheck(RtlConvertLongToLuid(SE_AUDIT_PRIVILEGE), irp->RequestorMode) ||
        SeSinglePrivilegeCheck(RtlConvertLongToLuid(SE_SYSTEM_ENVIRONMENT_PRIVILEGE), irp->RequestorMode);
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    if (!privileged || stack == nullptr || stack->MajorFunction != IRP_MJ_DEVICE_CONTROL ||
        context->workItemManager == nullptr) {
        WdfRequestComplete(request, status);
        return;
    }
    irp->IoStatus.Information = 0;
    irp->IoStatus.Status = STATUS_NOT_IMPLEMENTED;
    // The output length the handler leaves is what the request returns.
    uint32_t outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;

    WorkItem* item = nullptr;
    if (!NT_SUCCESS(WorkItemCreate(&item, context, WITIoctlNotification, 0, 0, 0, nullptr, nullptr,
                                   sizeof(IoctlDescriptor)))) {
        irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
        WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
        return;
    }
    auto* descriptor = static_cast<IoctlDescriptor*>(WorkItemGetData(item));
    descriptor->controlCode = stack->Parameters.DeviceIoControl.IoControlCode;
    descriptor->inputBuffer = irp->AssociatedIrp.SystemBuffer;
    descriptor->inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    descriptor->outputBuffer = irp->AssociatedIrp.SystemBuffer;
    descriptor->outputLength = &outputLength;
    descriptor->statusBlock = &irp->IoStatus;
    item->argument = reinterpret_cast<uint64_t>(descriptor);

    status = WorkItemManagerSubmit(context->workItemManager, item, true);
    if (!NT_SUCCESS(status)) {
        irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
        WorkItemDestroy(item);
        WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
        return;
    }
    // A handler never reports more bytes than the output buffer holds.
    const uint32_t capacity = stack->Parameters.DeviceIoControl.OutputBufferLength;
    const uint32_t returned = outputLength <= capacity ? outputLength : capacity;
    WdfRequestSetInformation(request, returned);
    WdfRequestComplete(request, irp->IoStatus.Status);
}

NTSTATUS PlyraIoctlNotificationExecute(WorkItem* item) {
    auto* descriptor = static_cast<IoctlDescriptor*>(WorkItemGetData(item));
    if (descriptor == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    DEVICE_EXTENSION* context = WorkItemGetDeviceContext(item);
    const uint32_t code = descriptor->controlCode;
    // Tested before the switch, so a code in a policy group never reaches the manager's own cases,
    // even if its value matched one.
    if (IoctlGroupIsPolicyGroup(IoctlGroup(code))) {
        // Only the policy serving the group receives the request; with none, nothing writes the
        // status block and the request completes with STATUS_NOT_IMPLEMENTED.
        return context->policyManager != nullptr ? PolicyManagerDeliver(context->policyManager, item) : STATUS_SUCCESS;
    }
    switch (code) {
    case IOCTL_PLYRA_PARTICIPANT_COUNT:
        return context->participantRegistry != nullptr
                   ? ParticipantSnapshotCount(context->participantRegistry, descriptor)
                   : STATUS_UNSUCCESSFUL;
    case IOCTL_PLYRA_PARTICIPANT_SNAPSHOT:
        return context->participantRegistry != nullptr
                   ? ParticipantSnapshotGet(context->participantRegistry, descriptor)
                   : STATUS_UNSUCCESSFUL;
    case IOCTL_PLYRA_IS_POLICY_LISTED:
        return context->policyManager != nullptr ? PolicyManagerIsPolicyListed(context->policyManager, descriptor)
                                                 : STATUS_UNSUCCESSFUL;
    default:
        return STATUS_UNSUCCESSFUL;  // the status block keeps STATUS_NOT_IMPLEMENTED
    }
}
