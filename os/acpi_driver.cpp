// The ACPI driver below the manager's device: its standard interface, through which the manager
// registers for the device notifications that firmware raises with Notify.
#include "os/acpi.h"
#include "os/machine.h"
#include "os/pnp.h"

namespace os {

// The members are static because their addresses go into the interface table as plain function
// pointers. Register and Unregister therefore find their Machine through Machine::current(), while
// Query is handed it.
struct AcpiDriverInterface {
    static void Reference(PVOID) {}
    static void Dereference(PVOID) {}

    static NTSTATUS Register(PVOID deviceObject, PDEVICE_NOTIFY_CALLBACK handler, PVOID context) {
        Machine& machine = Machine::current();
        // The device object is the Machine's own address, so a registration that names anything
        // else is refused before the lock is taken.
        if (deviceObject != &machine || handler == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        std::lock_guard lock(machine.acpiMutex_);
        if (machine.acpiHandler_ != nullptr) {
            return STATUS_DEVICE_BUSY;  // one registration per device
        }
        machine.acpiHandler_ = handler;
        machine.acpiHandlerContext_ = context;
        return STATUS_SUCCESS;
    }

    // Returns nothing, so a device or handler that does not match the registration simply leaves
    // it in place.
    static void Unregister(PVOID deviceObject, PDEVICE_NOTIFY_CALLBACK handler) {
        Machine& machine = Machine::current();
        std::lock_guard lock(machine.acpiMutex_);
        if (deviceObject == &machine && machine.acpiHandler_ == handler) {
            machine.acpiHandler_ = nullptr;
            machine.acpiHandlerContext_ = nullptr;
        }
    }

    // The size check comes before the first write, since the assignment below clears the whole
    // 88-byte structure. The Gpe members stay null from that clearing.
    static NTSTATUS Query(Machine& machine, INTERFACE* interface, USHORT size, USHORT version) {
        if (interface == nullptr || size < sizeof(ACPI_INTERFACE_STANDARD) || version != 1) {
            return STATUS_INVALID_PARAMETER;
        }
        auto* acpi = reinterpret_cast<ACPI_INTERFACE_STANDARD*>(interface);
        *acpi = {};
        acpi->Size = sizeof(ACPI_INTERFACE_STANDARD);
        acpi->Version = 1;
        acpi->Context = &machine;
        acpi->InterfaceReference = Reference;
        acpi->InterfaceDereference = Dereference;
        acpi->RegisterForDeviceNotifications = Register;
        acpi->UnregisterForDeviceNotifications = Unregister;
        return STATUS_SUCCESS;
    }
};

void installAcpiDriverInterface(Machine& machine) {
    machine.setLowerInterface(GUID_ACPI_INTERFACE_STANDARD,
                              [&machine](INTERFACE* interface, USHORT size, USHORT version, PVOID) {
                                  return AcpiDriverInterface::Query(machine, interface, size, version);
                              });
}

// Handler and context are copied together under the lock and the call is made after it is
// released, so the handler may itself register or unregister without blocking on acpiMutex_.
bool Machine::acpiNotify(ULONG notifyValue) {
    void (*handler)(PVOID, ULONG) = nullptr;
    PVOID context = nullptr;
    {
        std::lock_guard lock(acpiMutex_);
        handler = acpiHandler_;
        context = acpiHandlerContext_;
    }
    if (handler == nullptr) {
        return false;
    }
    handler(context, notifyValue);
    return true;
}

bool Machine::acpiNotificationsRegistered() const {
    // Locking changes the mutex, which this const method could not do without the cast.
    std::lock_guard lock(const_cast<std::mutex&>(acpiMutex_));
    return acpiHandler_ != nullptr;
}

}  // namespace os
