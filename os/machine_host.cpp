// The Machine's side of the driver's life: loading it, adding its device, the PnP and power
// transitions and the queries other drivers send it.
#include <cstring>

#include "os/framework.h"
#include "os/machine.h"
#include "os/pnp_manager.h"

namespace os {
namespace {
// The path lives in a static array, so the returned string's Buffer stays valid after this
// function returns. sizeof counts the terminator: Length leaves out its two bytes, MaximumLength
// includes them.
UNICODE_STRING registryPath() {
    static char16_t path[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Plyra";
    return UNICODE_STRING{static_cast<USHORT>((sizeof path) - 2), static_cast<USHORT>(sizeof path), path};
}
}  // namespace

void Machine::logCallback(const std::string& name) {
    std::lock_guard lock(logMutex_);
    callbackLog_.push_back(name);
}

// Returns a copy taken under the lock, so the caller can walk it while further callbacks are being
// logged.
std::vector<std::string> Machine::callbackLog() const {
    std::lock_guard lock(logMutex_);
    return callbackLog_;
}

WDFDRIVER__* Machine::driver() const { return toHandle<WDFDRIVER__>(driver_); }
WDFDEVICE__* Machine::device() const { return toHandle<WDFDEVICE__>(device_); }

void Machine::attachDriver(FrameworkDriver* driver) { driver_ = driver; }
void Machine::attachDevice(FrameworkDevice* device) { device_ = device; }

// Runs the driver's entry routine with an object and path it can keep using during the call.
// driver_ is not set here but through attachDriver, so success alone does not prove that a
// framework driver exists; addDevice checks for that itself.
NTSTATUS Machine::loadDriver(PDRIVER_INITIALIZE driverEntry) {
    if (wdmDriver_ != nullptr) {
        fault("loadDriver: a driver is already loaded");
    }
    // The object must exist before the entry routine runs, which gets a plain pointer to it.
    // wdmDriver_ owns it until unloadDriver, or until a failed entry below.
    wdmDriver_ = std::make_unique<DRIVER_OBJECT>();
    *wdmDriver_ = DRIVER_OBJECT{4, sizeof(DRIVER_OBJECT), nullptr, UNICODE_STRING{}};
    UNICODE_STRING path = registryPath();
    logCallback("DriverEntry");
    NTSTATUS status = driverEntry(wdmDriver_.get(), &path);
    if (!NT_SUCCESS(status)) {
        // A driver whose entry fails is unloaded at once; it leaves nothing behind.
        if (driver_ != nullptr) {
            framework_->remove(driver_);
            driver_ = nullptr;
        }
        // An empty wdmDriver_ is what lets loadDriver be called again after a failure.
        wdmDriver_.reset();
    }
    return status;
}

NTSTATUS Machine::addDevice() {
    if (driver_ == nullptr || driver_->config.EvtDriverDeviceAdd == nullptr) {
        fault("addDevice: no driver with a device-add callback is loaded");
    }
    // The init object lives on this stack frame, so the handle made from it is good only until the
    // callback returns.
    FrameworkDeviceInit init;
    logCallback("EvtDriverDeviceAdd");
    NTSTATUS status = driver_->config.EvtDriverDeviceAdd(toHandle<WDFDRIVER__>(driver_),
                                                         reinterpret_cast<PWDFDEVICE_INIT>(&init));
    // A failure before any device was attached leaves nothing to undo here, hence the second test.
    if (!NT_SUCCESS(status) && device_ != nullptr) {
        // The framework deletes a device whose add callback failed after creating it.
        FrameworkDevice* device = device_;
        device_ = nullptr;
        // The device pointer serves as the key to its interface records. Interfaces still enabled
        // are reported as removed before the framework drops the device.
        pnp_->removeDeviceInterfaces(device);
        framework_->remove(device);
    }
    return status;
}

// A missing device or callback counts as success and leaves no log entry, so the log shows just
// the callbacks that really ran. The other transitions below follow the same rule.
NTSTATUS Machine::prepareHardware() {
    if (device_ == nullptr || device_->pnpPower.EvtDevicePrepareHardware == nullptr) {
        return STATUS_SUCCESS;
    }
    logCallback("EvtDevicePrepareHardware");
    return device_->pnpPower.EvtDevicePrepareHardware(device(), nullptr, nullptr);
}

NTSTATUS Machine::enterD0() {
    if (device_ == nullptr || device_->pnpPower.EvtDeviceD0Entry == nullptr) {
        return STATUS_SUCCESS;
    }
    logCallback("EvtDeviceD0Entry");
    // The first entry reports WdfPowerDeviceD3Final as the previous state, and later ones report
    // WdfPowerDeviceD3. The flag is set before the callback runs, so a failed first entry also
    // counts.
    WDF_POWER_DEVICE_STATE previous = d0Once_ ? WdfPowerDeviceD3 : WdfPowerDeviceD3Final;
    d0Once_ = true;
    return device_->pnpPower.EvtDeviceD0Entry(device(), previous);
}

NTSTATUS Machine::exitD0() {
    if (device_ == nullptr || device_->pnpPower.EvtDeviceD0Exit == nullptr) {
        return STATUS_SUCCESS;
    }
    logCallback("EvtDeviceD0Exit");
    return device_->pnpPower.EvtDeviceD0Exit(device(), WdfPowerDeviceD3);
}

NTSTATUS Machine::releaseHardware() {
    if (device_ == nullptr || device_->pnpPower.EvtDeviceReleaseHardware == nullptr) {
        return STATUS_SUCCESS;
    }
    logCallback("EvtDeviceReleaseHardware");
    return device_->pnpPower.EvtDeviceReleaseHardware(device(), nullptr);
}

void Machine::removeDevice() {
    if (device_ == nullptr) {
        return;
    }
    FrameworkDevice* device = device_;
    logCallback("DeviceCleanup");
    framework_->remove(device);
    // device_ keeps its value while the framework removes the device, so device() still returns
    // the handle to code that runs meanwhile.
    device_ = nullptr;
    pnp_->removeDeviceInterfaces(device);
}

// Tears down in reverse order of creation: device, framework driver, driver object. Each step
// tolerates absence, so calling this with nothing loaded does nothing.
void Machine::unloadDriver() {
    removeDevice();
    if (driver_ != nullptr) {
        logCallback("DriverCleanup");
        framework_->remove(driver_);
        driver_ = nullptr;
    }
    wdmDriver_.reset();
}

NTSTATUS Machine::queryManagerDevice(const GUID& type, INTERFACE* interface, USHORT size, USHORT version,
                                     PVOID interfaceSpecificData) {
    if (device_ == nullptr || interface == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    const QueryInterfaceEntry* entry = nullptr;
    // The search does not stop at a match, so when a type was added twice the later entry wins.
    for (const auto& candidate : device_->queryInterfaces) {
        if (candidate.type == type) {
            entry = &candidate;
        }
    }
    if (entry == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    // The requester's Size and Version stay as it sent them, so the device's callback can check
    // them; the rest of the template fills the requester's buffer as far as both reach.
    interface->Size = size;
    interface->Version = version;
    // Bounds the copy by both buffers. With a 64-byte template and a size of 40, reach is 40 and
    // 36 bytes are copied from offset 4, just past Size and Version.
    size_t reach = std::min<size_t>(entry->templateBytes.size(), size);
    // Without this test a reach below 4 would wrap around in the unsigned subtraction and ask for
    // a huge copy.
    if (reach > 4) {
        std::memcpy(reinterpret_cast<unsigned char*>(interface) + 4, entry->templateBytes.data() + 4, reach - 4);
    }
    // With no callback the template alone is the answer.
    if (entry->callback == nullptr) {
        return STATUS_SUCCESS;
    }
    GUID requested = type;
    return entry->callback(device(), &requested, interface, interfaceSpecificData);
}

// Replacing in place keeps one entry per type. Setting an empty handler withdraws the interface,
// because queryLowerInterface skips such entries and ends in STATUS_NOT_SUPPORTED.
void Machine::setLowerInterface(const GUID& type, LowerInterfaceHandler handler) {
    for (auto& entry : lowerInterfaces_) {
        if (entry.first == type) {
            entry.second = std::move(handler);
            return;
        }
    }
    lowerInterfaces_.push_back({type, std::move(handler)});
}

NTSTATUS Machine::queryLowerInterface(const GUID& type, INTERFACE* interface, USHORT size, USHORT version,
                                      PVOID interfaceSpecificData) {
    for (auto& entry : lowerInterfaces_) {
        if (entry.first == type && entry.second) {
            return entry.second(interface, size, version, interfaceSpecificData);
        }
    }
    return STATUS_NOT_SUPPORTED;
}

}  // namespace os
