// The Machine's side of the driver's life: loading it, adding its device, the PnP and power
// transitions and the queries other drivers send it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "os/framework.h"
#include "os/machine.h"
#include "os/pnp_manager.h"

namespace os {
namespace {
// UNICODE_STRING only points at its characters, so the buffer is static to outlive the call.
// Length leaves out the two-byte terminator and MaximumLength includes it: a two-character path
// takes 6 bytes, giving 4 and 6.
UNICODE_STRING registryPath() {
    static char16_t path[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Plyra";
    return UNICODE_STRING{static_cast<USHORT>((sizeof path) - 2), static_cast<USHORT>(sizeof path), path};
}
}  // namespace

void Machine::logCallback(const std::string& name) {
    std::lock_guard lock(logMutex_);
    callbackLog_.push_back(name);
}

std::vector<std::string> Machine::callbackLog() const {
    std::lock_guard lock(logMutex_);
    return callbackLog_;
}

WDFDRIVER__* Machine::driver() const { return toHandle<WDFDRIVER__>(driver_); }

WDFDEVICE__* Machine::device() const {
    std::lock_guard lock(deviceMutex_);
    return toHandle<WDFDEVICE__>(device_);
}

void Machine::attachDriver(FrameworkDriver* driver) { driver_ = driver; }

// device() returns the device from here on, but enterDevice refuses calls until addDevice clears
// the flag.
void Machine::attachDevice(FrameworkDevice* device) {
    std::lock_guard lock(deviceMutex_);
    device_ = device;
    deviceInitializing_ = true;  // until its add callback has returned
}

std::string Machine::describe(const DeviceCall& call) {
    char text[96];
    if (call.kind == DeviceCallKind::Request) {
        std::snprintf(text, sizeof text, "a device I/O control request (control code 0x%08X)", call.code);
    } else {
        const GUID& g = call.type;
        std::snprintf(text, sizeof text, "%s {%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                      call.kind == DeviceCallKind::WmiQuery ? "a WMI query of class" : "a query for interface",
                      g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                      g.Data4[5], g.Data4[6], g.Data4[7]);
    }
    return text;
}

// The check and the entry in deviceCalls_ happen under one lock, so deleteDevice cannot start
// between them. The returned device stays alive until leaveDevice is called with the id. On
// refusal only removing is written.
FrameworkDevice* Machine::enterDevice(const DeviceCall& call, uint64_t* id, bool* removing) {
    std::lock_guard lock(deviceMutex_);
    *removing = deviceRemoving_;
    if (device_ == nullptr || deviceInitializing_ || deviceRemoving_) {
        return nullptr;
    }
    *id = nextDeviceCall_++;
    deviceCalls_.push_back(call);
    deviceCalls_.back().id = *id;
    deviceCalls_.back().thread = std::this_thread::get_id();
    return device_;
}

void Machine::leaveDevice(uint64_t id) {
    std::lock_guard lock(deviceMutex_);
    std::erase_if(deviceCalls_, [id](const DeviceCall& call) { return call.id == id; });
    if (deviceRemoving_) {
        deviceIdle_.notify_all();
    }
}

// Under the lock it stops new calls and waits out the running ones, then deletes the device
// unlocked, then locks again to clear the state for a later add. With no device it does nothing,
// which addDevice and unloadDriver rely on.
void Machine::deleteDevice(bool logCleanup) {
    FrameworkDevice* device = nullptr;
    std::string ownCall;
    std::string stillInside;
    {
        std::unique_lock lock(deviceMutex_);
        if (device_ == nullptr) {
            return;
        }
        device = device_;
        // A call by this thread could never leave while the thread waits here. It is looked for
        // before deviceRemoving_ is set, so if the fault handler throws, the device still accepts
        // calls.
        for (const DeviceCall& call : deviceCalls_) {
            if (call.thread == std::this_thread::get_id()) {
                ownCall = describe(call);
            }
        }
        if (ownCall.empty()) {
            // New calls fail from here on; the ones in progress are waited for.
            deviceRemoving_ = true;
            const auto bound = std::chrono::milliseconds(config_.deviceRemovalWaitMilliseconds);
            // The wait gives up the mutex so leaveDevice can get in, and returns at once when no
            // call is running. False means the bound passed, 10 seconds by default, with calls
            // still listed.
            if (!deviceIdle_.wait_for(lock, bound, [this] { return deviceCalls_.empty(); })) {
                for (const DeviceCall& call : deviceCalls_) {
                    stillInside += (stillInside.empty() ? "" : ", ") + describe(call);
                }
            }
        }
    }
    // Faults are raised after the lock is released because the handler may call device(), which
    // takes the same non-recursive mutex.
    if (!ownCall.empty()) {
        fault("the device was removed from inside " + ownCall +
              " on the same thread: the removal would wait for that call to leave the driver");
    }
    if (!stillInside.empty()) {
        fault("the device's removal waited " + std::to_string(config_.deviceRemovalWaitMilliseconds) +
              " ms for the calls into it to leave the driver, and the driver still holds " + stillInside);
    }
    if (logCleanup) {
        logCallback("DeviceCleanup");
    }
    // Cleanup callbacks run in here with the mutex free and device_ still set, so they can still
    // call device().
    framework_->remove(device);
    {
        std::lock_guard lock(deviceMutex_);
        device_ = nullptr;
        deviceInitializing_ = false;
        deviceRemoving_ = false;
    }
    pnp_->removeDeviceInterfaces(device);
}

// wdmDriver_ marks a driver as loaded, so a failed entry resets it and another load can follow.
// driver_ is set during DriverEntry through attachDriver, if the driver gets that far.
NTSTATUS Machine::loadDriver(PDRIVER_INITIALIZE driverEntry) {
    if (wdmDriver_ != nullptr) {
        fault("loadDriver: a driver is already loaded");
    }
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
        wdmDriver_.reset();
    }
    return status;
}

NTSTATUS Machine::addDevice() {
    if (driver_ == nullptr || driver_->config.EvtDriverDeviceAdd == nullptr) {
        fault("addDevice: no driver with a device-add callback is loaded");
    }
    // Lives only for the callback, which must not keep the pointer.
    FrameworkDeviceInit init;
    logCallback("EvtDriverDeviceAdd");
    NTSTATUS status = driver_->config.EvtDriverDeviceAdd(toHandle<WDFDRIVER__>(driver_),
                                                         reinterpret_cast<PWDFDEVICE_INIT>(&init));
    if (!NT_SUCCESS(status)) {
        // The framework deletes a device whose add callback failed after creating it.
        deleteDevice(false);
    } else {
        std::lock_guard lock(deviceMutex_);
        deviceInitializing_ = false;
    }
    return status;
}

// A missing device or callback counts as success and logs nothing, as in the other three
// transitions. The two nulls stand for empty resource lists. device_ is read unlocked because the
// thread running these steps is the one that writes it.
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
    // The first entry reports D3Final as the previous state and later ones D3. The flag is set
    // before the callback, so a failed first entry counts too.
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

void Machine::removeDevice() { deleteDevice(true); }

// The device goes first because its cleanup callback may still use the driver. Both steps skip
// what is absent, so this can be called with nothing loaded. Clearing driver_ also makes
// leakReport count leftover registrations.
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
    // Held until return, so removal waits for the driver's callback below as well. enterDevice
    // fills in the id and thread.
    DeviceCallScope call(*this, DeviceCall{0, {}, DeviceCallKind::InterfaceQuery, 0, type});
    FrameworkDevice* device = call.device();
    if (device == nullptr) {
        return call.removing() ? STATUS_DELETE_PENDING : STATUS_NO_SUCH_DEVICE;
    }
    if (interface == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    const QueryInterfaceEntry* entry = nullptr;
    // No early exit: when a type was added twice, the last entry wins.
    for (const auto& candidate : device->queryInterfaces) {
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
    // The first 4 bytes are Size and Version. With a 32-byte template and a size of 24, reach is
    // 24 and bytes 4 to 23 are copied. Below 4 the unsigned subtraction would wrap, hence the
    // test.
    size_t reach = std::min<size_t>(entry->templateBytes.size(), size);
    if (reach > 4) {
        std::memcpy(reinterpret_cast<unsigned char*>(interface) + 4, entry->templateBytes.data() + 4, reach - 4);
    }
    if (entry->callback == nullptr) {
        return STATUS_SUCCESS;
    }
    GUID requested = type;
    return entry->callback(toHandle<WDFDEVICE__>(device), &requested, interface, interfaceSpecificData);
}

// Keeps one handler per type. Setting an empty one withdraws the interface, since
// queryLowerInterface skips it and answers STATUS_NOT_SUPPORTED.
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
