// The device context as a framework object context, and the driver-wide state.
#pragma once

#include "include/plyra/device_extension.h"
#include "include/plyra/policy_interface.h"
#include "os/acpi.h"
#include "os/pnp.h"
#include "os/wdf.h"

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DEVICE_EXTENSION, GetDeviceContext)

// One instance for the whole driver; the design supports one manager device.
struct DriverState {
    PDRIVER_OBJECT driverObject;           // the WDM driver object handed to DriverEntry
    PVOID participantNotificationEntry;    // registration for participant interface arrivals
    ACPI_INTERFACE_STANDARD acpiInterface; // the ACPI driver's standard interface
    bool acpiNotificationsRegistered;      // this preparation registered through acpiInterface
};

// The null-terminated list of policies the driver loads at hardware preparation: the built-in
// factory table unless a harness (a test, a simulation) chose another before the driver loaded.
void PlyraUsePolicyFactory(const PFN_POLICY_FILL_TABLE* factory);
const PFN_POLICY_FILL_TABLE* PlyraPolicyFactory();

extern DriverState gDriverState;
