#include "driver/driver_entry.h"

#include "driver/device_context.h"
#include "driver/in_flight.h"
#include "driver/pnp_power.h"
#include "platform/os_version.h"
#include "platform/processor_info.h"
#include "os/system.h"
#include "policies/framework/policy_factory.h"

DriverState gDriverState = {};

namespace {
const PFN_POLICY_FILL_TABLE* gPolicyFactory = PolicyFactoryTable;
}  // namespace

// Null goes back to the built-in table. Only the pointer is kept, so a caller's table must stay
// alive for as long as the driver may read it.
void PlyraUsePolicyFactory(const PFN_POLICY_FILL_TABLE* factory) {
    gPolicyFactory = factory != nullptr ? factory : PolicyFactoryTable;
}

const PFN_POLICY_FILL_TABLE* PlyraPolicyFactory() { return gPolicyFactory; }

namespace {

void PlyraEvtDriverCleanup(WDFOBJECT) {
    // Software tracing would end here; the driver-wide state goes with the driver.
    gDriverState = {};
}

// The framework runs this while the device context still exists, so PlyraTeardown can still reach
// the DEVICE_EXTENSION.
void PlyraEvtDeviceCleanup(WDFOBJECT device) { PlyraTeardown(static_cast<WDFDEVICE>(device)); }

}  // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    gDriverState = {};
    // No device exists yet: doors that named one of an earlier load name nothing.
    PlyraForgetDoors(nullptr);
    gDriverState.driverObject = driverObject;

    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, PlyraEvtDriverDeviceAdd);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = PlyraEvtDriverCleanup;

    NTSTATUS status = WdfDriverCreate(driverObject, registryPath, &attributes, &config, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status)) {
        gDriverState = {};
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS PlyraEvtDriverDeviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT deviceInit) {
    UNREFERENCED_PARAMETER(driver);
    if (*InitSafeBootMode != 0) {
        return STATUS_SUCCESS;  // no device in safe mode
    }
    if (!PlatformIsSupportedSystem()) {
        return STATUS_UNSUCCESSFUL;
    }
    if (!PlatformIsMakersProcessor()) {
        return STATUS_UNSUCCESSFUL;
    }

    // Callbacks and attributes have to be in place before WdfDeviceCreate, which takes over
    // deviceInit; nothing may be set through it afterwards.
    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
    callbacks.EvtDevicePrepareHardware = PlyraEvtDevicePrepareHardware;
    callbacks.EvtDeviceReleaseHardware = PlyraEvtDeviceReleaseHardware;
    callbacks.EvtDeviceD0Entry = PlyraEvtDeviceD0Entry;
    callbacks.EvtDeviceD0Exit = PlyraEvtDeviceD0Exit;
    WdfDeviceInitSetPnpPowerEventCallbacks(deviceInit, &callbacks);
    WdfDeviceInitSetExclusive(deviceInit, FALSE);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DEVICE_EXTENSION);
    attributes.EvtCleanupCallback = PlyraEvtDeviceCleanup;
    WDFDEVICE device = nullptr;
    NTSTATUS status = WdfDeviceCreate(&deviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    WDF_DEVICE_PNP_CAPABILITIES capabilities;
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&capabilities);
    capabilities.Removable = WdfFalse;
    capabilities.SurpriseRemovalOK = WdfFalse;
    capabilities.Address = 0xFFFFFFFF;
    capabilities.UINumber = 0xFFFFFFFF;
    WdfDeviceSetPnpCapabilities(device, &capabilities);

    WDF_DEVICE_STATE state;
    WDF_DEVICE_STATE_INIT(&state);
    state.NotDisableable = WdfTrue;
    WdfDeviceSetDeviceState(device, &state);

    // A failure here fails the device-add, and the framework then deletes the device.
    // PlyraEvtDeviceCleanup can therefore run for a device whose hardware was never prepared.
    return PlyraCreateDefaultQueue(device);
}
