// The default I/O queue, its requests, and a user-mode caller's device I/O control request.
#include <cstring>
#include <limits>
#include <memory>

#include "os/framework.h"
#include "os/irp.h"
#include "os/machine.h"
#include "os/pnp_manager.h"

namespace {

// Plays both sides of a device control request: it creates the queue and serves the driver's
// request calls, and it acts as the user-mode caller that sends the request. deviceIoControl
// builds a request around one buffer, runs the queue's callback on the calling thread, and reads
// back the status and byte count the callback left in the request. The caller's privileges travel
// beside the request in this thread-local pointer, which is set only while the callback runs, so a
// privilege check must be made on that same thread.
thread_local const std::vector<ULONG>* tlsCallerPrivileges = nullptr;

os::Framework& framework() { return os::Machine::current().framework(); }

os::FrameworkRequest* requestOf(WDFREQUEST handle) {
    return framework().as<os::FrameworkRequest>(handle, os::FrameworkKind::Request);
}

}  // namespace

NTSTATUS WdfIoQueueCreate(WDFDEVICE device, PWDF_IO_QUEUE_CONFIG config, PWDF_OBJECT_ATTRIBUTES queueAttributes,
                          WDFQUEUE* queue) {
    auto* owner = framework().as<os::FrameworkDevice>(device, os::FrameworkKind::Device);
    if (owner == nullptr || config == nullptr || config->Size != sizeof(WDF_IO_QUEUE_CONFIG) ||
        config->DispatchType == WdfIoQueueDispatchInvalid) {
        return STATUS_INVALID_PARAMETER;
    }
    if (NTSTATUS injected = framework().takeFailure(os::InjectableRoutine::WdfIoQueueCreate); !NT_SUCCESS(injected)) {
        return injected;
    }
    if (config->DefaultQueue && owner->defaultQueue != nullptr) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    auto* object = framework().create<os::FrameworkQueue>(owner, queueAttributes);
    object->config = *config;
    object->device = owner;
    if (config->DefaultQueue) {
        owner->defaultQueue = object;
    }
    if (queue != nullptr) {
        *queue = os::toHandle<WDFQUEUE__>(object);
    }
    return STATUS_SUCCESS;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue) {
    auto* object = framework().as<os::FrameworkQueue>(queue, os::FrameworkKind::Queue);
    return object != nullptr ? os::toHandle<WDFDEVICE__>(object->device) : nullptr;
}

IRP* WdfRequestWdmGetIrp(WDFREQUEST request) {
    auto* object = requestOf(request);
    return object != nullptr ? &object->irp : nullptr;
}

void WdfRequestSetInformation(WDFREQUEST request, ULONG_PTR information) {
    if (auto* object = requestOf(request)) {
        object->information = information;
        // The count is kept in the request and mirrored in the IRP, so code that reads either one
        // sees the same value.
        object->irp.IoStatus.Information = information;
    }
}

// Only records the outcome; the request object lives on until deviceIoControl has read it and
// removes it.
void WdfRequestComplete(WDFREQUEST request, NTSTATUS status) {
    auto* object = requestOf(request);
    if (object == nullptr) {
        os::Machine::current().fault("WdfRequestComplete of a handle that names no request");
    }
    if (object->completed) {
        os::Machine::current().fault("a request was completed twice");
    }
    object->completed = true;
    object->status = status;
    object->irp.IoStatus.Status = status;
}

// Kernel-mode callers pass without a lookup. For user mode the privilege must be in the caller's
// list; outside a device control callback there is no list and the answer is FALSE.
BOOLEAN SeSinglePrivilegeCheck(LUID privilegeValue, KPROCESSOR_MODE previousMode) {
    if (previousMode == KernelMode) {
        return TRUE;
    }
    if (tlsCallerPrivileges == nullptr) {
        return FALSE;
    }
    for (ULONG held : *tlsCallerPrivileges) {
        if (held == privilegeValue.LowPart && privilegeValue.HighPart == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

namespace os {

Machine::IoctlResult Machine::deviceIoControl(const GUID& interfaceClass, ULONG code,
                                              const std::vector<unsigned char>& input, size_t outputLength,
                                              const std::vector<ULONG>& privileges) {
    IoctlResult result;
    if (input.size() > std::numeric_limits<ULONG>::max() || outputLength > std::numeric_limits<ULONG>::max()) {
        result.status = STATUS_INVALID_PARAMETER;  // the request's lengths are 32 bits
        return result;
    }
    DeviceCallScope call(*this, DeviceCall{0, {}, DeviceCallKind::Request, code, {}});
    FrameworkDevice* device = call.device();
    if (device == nullptr) {
        result.status = call.removing() ? STATUS_DELETE_PENDING : STATUS_OBJECT_NAME_NOT_FOUND;
        return result;
    }
    bool open = false;
    for (const auto& record : pnp_->interfaces(interfaceClass)) {
        if (record.owner != nullptr && record.owner == device && record.enabled) {
            open = true;
        }
    }
    if (!open) {
        result.status = STATUS_OBJECT_NAME_NOT_FOUND;
        return result;
    }
    FrameworkQueue* queue = device->defaultQueue;
    if (queue == nullptr || queue->config.EvtIoDeviceControl == nullptr) {
        result.status = STATUS_INVALID_DEVICE_REQUEST;
        return result;
    }
    // Buffered I/O: one system buffer, exactly as large as the larger of the two lengths, holds
    // the input on the way in and the output on the way out.
    size_t systemLength = std::max(input.size(), outputLength);
    std::unique_ptr<unsigned char[]> systemBuffer(systemLength != 0 ? new unsigned char[systemLength] : nullptr);
    if (!input.empty()) {
        std::memcpy(systemBuffer.get(), input.data(), input.size());
    }
    if (systemLength > input.size()) {
        std::memset(systemBuffer.get() + input.size(), kRequestBufferPattern, systemLength - input.size());
    }
    auto* request = framework_->create<FrameworkRequest>(queue);
    request->stack.MajorFunction = IRP_MJ_DEVICE_CONTROL;
    request->stack.Parameters.DeviceIoControl.OutputBufferLength = static_cast<ULONG>(outputLength);
    request->stack.Parameters.DeviceIoControl.InputBufferLength = static_cast<ULONG>(input.size());
    request->stack.Parameters.DeviceIoControl.IoControlCode = code;
    request->irp.RequestorMode = UserMode;
    request->irp.AssociatedIrp.SystemBuffer = systemBuffer.get();
    request->irp.CurrentStackLocation = &request->stack;
    {
        std::lock_guard sequential(queue->sequential);
        // The caller's privileges are the thread's only while the callback runs, also when a
        // fault handler throws out of it.
        struct CallerPrivileges {
            explicit CallerPrivileges(const std::vector<ULONG>& held) { tlsCallerPrivileges = &held; }
            ~CallerPrivileges() { tlsCallerPrivileges = nullptr; }
            CallerPrivileges(const CallerPrivileges&) = delete;
            CallerPrivileges& operator=(const CallerPrivileges&) = delete;
        } caller(privileges);
        queue->config.EvtIoDeviceControl(toHandle<WDFQUEUE__>(queue), toHandle<WDFREQUEST__>(request), outputLength,
                                         input.size(), code);
    }
    if (!request->completed) {
        fault("a device I/O control request was not completed before its callback returned");
    }
    if (request->information > outputLength) {
        fault("a request reported more bytes returned than its output buffer holds");
    }
    result.status = request->status;
    result.bytes = request->information;
    // As the I/O manager does for buffered I/O, the output reaches the caller only when the
    // request did not fail; the byte count is reported either way.
    if (!NT_ERROR(request->status)) {
        result.output.assign(systemBuffer.get(), systemBuffer.get() + request->information);
    }
    framework_->remove(request);
    return result;
}

}  // namespace os
