// Framework I/O targets: the device's default target and synchronous device I/O control sent to
// it with buffer memory descriptors.
#include "os/framework.h"
#include "os/machine.h"
#include "os/wdf.h"

namespace {

// The buffer and length of an optional descriptor; false for a kind other than a plain buffer.
bool bufferOf(PWDF_MEMORY_DESCRIPTOR descriptor, PVOID* buffer, size_t* length) {
    *buffer = nullptr;
    *length = 0;
    if (descriptor == nullptr) {
        return true;
    }
    if (descriptor->Type != WdfMemoryDescriptorTypeBuffer) {
        return false;
    }
    *buffer = descriptor->u.BufferType.Buffer;
    *length = descriptor->u.BufferType.Length;
    return *buffer != nullptr || *length == 0;
}

}  // namespace

WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE device) {
    auto& machine = os::Machine::current();
    auto* found = machine.framework().as<os::FrameworkDevice>(device, os::FrameworkKind::Device);
    if (found == nullptr) {
        machine.fault("WdfDeviceGetIoTarget of a handle that names no device");
    }
    return os::toHandle<WDFIOTARGET__>(found->defaultTarget);
}

NTSTATUS WdfIoTargetSendIoctlSynchronously(WDFIOTARGET ioTarget, WDFREQUEST request, ULONG ioctlCode,
                                           PWDF_MEMORY_DESCRIPTOR inputBuffer, PWDF_MEMORY_DESCRIPTOR outputBuffer,
                                           PWDF_REQUEST_SEND_OPTIONS requestOptions, PULONG_PTR bytesReturned) {
    UNREFERENCED_PARAMETER(requestOptions);
    if (bytesReturned != nullptr) {
        *bytesReturned = 0;
    }
    auto* target = os::Machine::current().framework().as<os::FrameworkIoTarget>(ioTarget, os::FrameworkKind::IoTarget);
    PVOID input = nullptr;
    PVOID output = nullptr;
    size_t inputLength = 0;
    size_t outputLength = 0;
    // Requests the driver formats itself are not offered; the manager sends without one.
    if (target == nullptr || request != nullptr || !bufferOf(inputBuffer, &input, &inputLength) ||
        !bufferOf(outputBuffer, &output, &outputLength)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!target->ioctl) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    size_t returned = 0;
    NTSTATUS status = target->ioctl(ioctlCode, input, inputLength, output, outputLength, &returned);
    if (bytesReturned != nullptr) {
        *bytesReturned = returned;
    }
    return status;
}
