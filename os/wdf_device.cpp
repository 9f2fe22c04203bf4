// The framework's driver and device objects, device interfaces, query interfaces and remote
// I/O targets.
#include <cstring>

#include "os/framework.h"
#include "os/machine.h"
#include "os/pnp_manager.h"

namespace {

// Carries out driver, device, device-interface and remote-target calls on the objects of the
// current Machine. The status-returning calls check their arguments, then ask the framework for an
// injected failure, and only then create or change anything, so a failed call leaves no half-made
// object. Device interfaces are registered with the PnP manager; opening a target looks its name
// up there and keeps the query function found, which later interface queries call directly. The
// driver must exist before the device, and an interface must be enabled before a target can open
// it.
os::Machine& machine() { return os::Machine::current(); }
os::Framework& framework() { return machine().framework(); }

// Gives null for a handle that is not a device. Callers that return a status turn this into
// STATUS_INVALID_PARAMETER; the void setters quietly do nothing.
os::FrameworkDevice* deviceOf(WDFDEVICE handle) {
    return framework().as<os::FrameworkDevice>(handle, os::FrameworkKind::Device);
}

os::FrameworkIoTarget* targetOf(WDFIOTARGET handle) {
    return framework().as<os::FrameworkIoTarget>(handle, os::FrameworkKind::IoTarget);
}

// An init record has no kind to check, unlike the handles above, so the cast relies on the caller
// passing the pointer the framework gave it.
os::FrameworkDeviceInit* initOf(PWDFDEVICE_INIT init) { return reinterpret_cast<os::FrameworkDeviceInit*>(init); }

}  // namespace

NTSTATUS WdfDriverCreate(DRIVER_OBJECT* driverObject, PCUNICODE_STRING registryPath,
                         PWDF_OBJECT_ATTRIBUTES driverAttributes, PWDF_DRIVER_CONFIG driverConfig, WDFDRIVER* driver) {
    if (driverObject == nullptr || registryPath == nullptr || driverConfig == nullptr ||
        driverConfig->Size != sizeof(WDF_DRIVER_CONFIG)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (NTSTATUS injected = framework().takeFailure(os::InjectableRoutine::WdfDriverCreate); !NT_SUCCESS(injected)) {
        return injected;
    }
    auto* object = framework().create<os::FrameworkDriver>(nullptr, driverAttributes);
    object->wdm = driverObject;
    object->config = *driverConfig;
    machine().attachDriver(object);
    if (driver != nullptr) {
        *driver = os::toHandle<WDFDRIVER__>(object);
    }
    return STATUS_SUCCESS;
}

DRIVER_OBJECT* WdfDriverWdmGetDriverObject(WDFDRIVER driver) {
    auto* object = framework().as<os::FrameworkDriver>(driver, os::FrameworkKind::Driver);
    return object != nullptr ? object->wdm : nullptr;
}

void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT deviceInit, PWDF_PNPPOWER_EVENT_CALLBACKS callbacks) {
    initOf(deviceInit)->pnpPower = *callbacks;
}

void WdfDeviceInitSetExclusive(PWDFDEVICE_INIT deviceInit, BOOLEAN isExclusive) {
    initOf(deviceInit)->exclusive = isExclusive != 0;
}

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* deviceInit, PWDF_OBJECT_ATTRIBUTES deviceAttributes, WDFDEVICE* device) {
    if (deviceInit == nullptr || *deviceInit == nullptr || device == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (NTSTATUS injected = framework().takeFailure(os::InjectableRoutine::WdfDeviceCreate); !NT_SUCCESS(injected)) {
        return injected;
    }
    auto* driver = framework().as<os::FrameworkDriver>(machine().driver(), os::FrameworkKind::Driver);
    os::FrameworkDevice* object = machine().makeDevice(driver, deviceAttributes);
    object->pnpPower = initOf(*deviceInit)->pnpPower;
    object->exclusive = initOf(*deviceInit)->exclusive;
    machine().attachDevice(object);
    *deviceInit = nullptr;
    *device = os::toHandle<WDFDEVICE__>(object);
    return STATUS_SUCCESS;
}

void WdfDeviceSetPnpCapabilities(WDFDEVICE device, PWDF_DEVICE_PNP_CAPABILITIES capabilities) {
    if (auto* object = deviceOf(device)) {
        object->capabilities = *capabilities;
    }
}

void WdfDeviceSetDeviceState(WDFDEVICE device, PWDF_DEVICE_STATE deviceState) {
    if (auto* object = deviceOf(device)) {
        object->state = *deviceState;
    }
}

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE device, const GUID* interfaceClassGuid,
                                        PCUNICODE_STRING referenceString) {
    auto* object = deviceOf(device);
    if (object == nullptr || interfaceClassGuid == nullptr || referenceString != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (NTSTATUS injected = framework().takeFailure(os::InjectableRoutine::WdfDeviceCreateDeviceInterface); !NT_SUCCESS(injected)) {
        return injected;
    }
    return machine().pnp().addDeviceInterface(object, *interfaceClassGuid);
}

void WdfDeviceSetDeviceInterfaceState(WDFDEVICE device, const GUID* interfaceClassGuid, PCUNICODE_STRING,
                                      BOOLEAN isInterfaceEnabled) {
    if (auto* object = deviceOf(device); object != nullptr && interfaceClassGuid != nullptr) {
        machine().pnp().setDeviceInterfaceEnabled(object, *interfaceClassGuid, isInterfaceEnabled != 0);
    }
}

NTSTATUS WdfDeviceAddQueryInterface(WDFDEVICE device, PWDF_QUERY_INTERFACE_CONFIG interfaceConfig) {
    auto* object = deviceOf(device);
    if (object == nullptr || interfaceConfig == nullptr || interfaceConfig->Size != sizeof(WDF_QUERY_INTERFACE_CONFIG) ||
        interfaceConfig->Interface == nullptr || interfaceConfig->InterfaceType == nullptr ||
        interfaceConfig->Interface->Size < sizeof(INTERFACE)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (NTSTATUS injected = framework().takeFailure(os::InjectableRoutine::WdfDeviceAddQueryInterface); !NT_SUCCESS(injected)) {
        return injected;
    }
    os::QueryInterfaceEntry entry;
    entry.type = *interfaceConfig->InterfaceType;
    const auto* bytes = reinterpret_cast<const unsigned char*>(interfaceConfig->Interface);
    entry.templateBytes.assign(bytes, bytes + interfaceConfig->Interface->Size);
    entry.callback = interfaceConfig->EvtDeviceProcessQueryInterfaceRequest;
    entry.importInterface = interfaceConfig->ImportInterface != 0;
    object->queryInterfaces.push_back(std::move(entry));
    return STATUS_SUCCESS;
}

NTSTATUS WdfFdoQueryForInterface(WDFDEVICE fdo, const GUID* interfaceType, INTERFACE* interface, USHORT size,
                                 USHORT version, PVOID interfaceSpecificData) {
    if (deviceOf(fdo) == nullptr || interfaceType == nullptr || interface == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (NTSTATUS injected = framework().takeFailure(os::InjectableRoutine::WdfFdoQueryForInterface); !NT_SUCCESS(injected)) {
        return injected;
    }
    return machine().queryLowerInterface(*interfaceType, interface, size, version, interfaceSpecificData);
}

NTSTATUS WdfIoTargetCreate(WDFDEVICE device, PWDF_OBJECT_ATTRIBUTES ioTargetAttributes, WDFIOTARGET* ioTarget) {
    auto* object = deviceOf(device);
    if (object == nullptr || ioTarget == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (NTSTATUS injected = framework().takeFailure(os::InjectableRoutine::WdfIoTargetCreate); !NT_SUCCESS(injected)) {
        return injected;
    }
    auto* target = framework().create<os::FrameworkIoTarget>(object, ioTargetAttributes);
    *ioTarget = os::toHandle<WDFIOTARGET__>(target);
    return STATUS_SUCCESS;
}

NTSTATUS WdfIoTargetOpen(WDFIOTARGET ioTarget, PWDF_IO_TARGET_OPEN_PARAMS openParams) {
    auto* target = targetOf(ioTarget);
    if (target == nullptr || openParams == nullptr || openParams->Type != WdfIoTargetOpenByName ||
        openParams->TargetDeviceName.Buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (target->opened) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (NTSTATUS injected = framework().takeFailure(os::InjectableRoutine::WdfIoTargetOpen); !NT_SUCCESS(injected)) {
        return injected;
    }
    std::u16string name(openParams->TargetDeviceName.Buffer,
                        openParams->TargetDeviceName.Length / sizeof(char16_t));
    auto record = machine().pnp().find(name);
    if (!record || !record->enabled) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    target->opened = true;
    target->openedName = name;
    target->query = record->query;
    return STATUS_SUCCESS;
}

void WdfIoTargetClose(WDFIOTARGET ioTarget) {
    if (auto* target = targetOf(ioTarget)) {
        // Dropping the query function along with the flag makes later queries fail with
        // STATUS_INVALID_DEVICE_STATE. Closing a target that is already closed changes nothing.
        target->opened = false;
        target->query = nullptr;
    }
}

NTSTATUS WdfIoTargetQueryForInterface(WDFIOTARGET ioTarget, const GUID* interfaceType, INTERFACE* interface,
                                      USHORT size, USHORT version, PVOID interfaceSpecificData) {
    auto* target = targetOf(ioTarget);
    if (target == nullptr || interfaceType == nullptr || interface == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!target->opened || !target->query) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (NTSTATUS injected = framework().takeFailure(os::InjectableRoutine::WdfIoTargetQueryForInterface); !NT_SUCCESS(injected)) {
        return injected;
    }
    return target->query(*interfaceType, interface, size, version, interfaceSpecificData);
}
