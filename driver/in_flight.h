// The doors into the manager: every call that reaches it from outside its worker while teardown
// may be destroying what the call uses. A participant driver's Notify, Reference and Dereference
// and its query for the manager interface, the interface change callback, the ACPI notification
// callback, a device I/O control request and the WMI queries each count as in flight for as long
// as they run. Teardown sets the stopping flag and waits until nothing is in flight before it
// destroys anything; a call that begins once teardown has begun is refused.
//
// The doors are the driver's, not the device's: they name the device context whose doors are
// open, and a call passes them before it reads anything of the device. A participant driver holds
// its handle for as long as it likes, and a call it makes after the device is gone then finds no
// device instead of reading freed memory. Passing the doors takes a spin lock for a few
// instructions, never a lock that teardown holds while it waits, so a door never waits for
// teardown while teardown waits for it (the ACPI driver's unregistration waits for a notification
// in progress, and the device's removal for a request).
#pragma once

#include "include/plyra/device_extension.h"
#include "os/wdf.h"

// Hardware preparation, once the manager is built: calls from outside reach this device from now
// on (its stopping flag, lock, idle event and in-flight count are initialised).
void PlyraOpenDoors(DEVICE_EXTENSION* deviceContext);
// The start of teardown: sets the stopping flag and returns what it was. Calls that begin from now
// on are refused; the caller then waits for the idle event, which the last call in flight sets.
uint32_t PlyraCloseDoors(DEVICE_EXTENSION* deviceContext);
// The end of teardown, before the device's memory can go: no call finds this device any more.
// Null forgets whichever device the doors named (the driver is loaded again).
void PlyraForgetDoors(DEVICE_EXTENSION* deviceContext);

class InFlightCall {
public:
    // Through whichever device's doors are open: a participant handle names no device.
    InFlightCall();
    // Only through the doors of the device context given (a WMI instance names it).
    explicit InFlightCall(DEVICE_EXTENSION* deviceContext);
    // Only through the doors of this framework device (a framework or ACPI callback's context).
    explicit InFlightCall(WDFDEVICE device);
    ~InFlightCall();
    InFlightCall(const InFlightCall&) = delete;
    InFlightCall& operator=(const InFlightCall&) = delete;

    // False: the doors are closed (teardown has begun, or there is no such device), and the call
    // must leave without touching the manager.
    bool entered() const { return deviceContext_ != nullptr; }
    // The device context the call entered, null when it was refused.
    DEVICE_EXTENSION* deviceContext() const { return deviceContext_; }

private:
    void enter(DEVICE_EXTENSION* expectedContext, WDFDEVICE expectedDevice);

    DEVICE_EXTENSION* deviceContext_ = nullptr;
};
