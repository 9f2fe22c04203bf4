// The device context as a framework object context, and the driver-wide state.
#pragma once

#include "include/plyra/device_extension.h"
#include "os/acpi.h"
#include "os/pnp.h"
#include "os/wdf.h"

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DEVICE_EXTENSION, GetDeviceContext)

// One instance for the whole driver; the design supports one manager device.
struct DriverState {
    PDRIVER_OBJECT driverObject;           // the WDM driver object handed to DriverEntry
    PVOID participantNotificationEntry;    // registration for participant interface arrivals
    ACPI_INTERFACE_STANDARD acpiInterface; // the ACPI driver's standard interface
};

extern DriverState gDriverState;
