// The ACPI driver below the manager's device: its standard interface, through which the manager
// registers for the device notifications that firmware raises with Notify.
#include "os/acpi.h"
#include "os/machine.h"
#include "os/pnp.h"

namespace os {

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

    // As the ACPI driver does, returns once no other thread runs the handler any more: the
    // caller may then free what the handler uses. A handler that unregisters itself does not wait
    // for its own call.
    static void Unregister(PVOID deviceObject, PDEVICE_NOTIFY_CALLBACK handler) {
        Machine& machine = Machine::current();
        std::unique_lock lock(machine.acpiMutex_);
        if (deviceObject == &machine && machine.acpiHandler_ == handler) {
            machine.acpiHandler_ = nullptr;
            machine.acpiHandlerContext_ = nullptr;
            machine.acpiIdle_.wait(lock, [&machine] { return machine.acpiInFlight_ == tlsNotifying; });
        }
    }

    // Notifications the calling thread is delivering.
    static thread_local int tlsNotifying;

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

thread_local int AcpiDriverInterface::tlsNotifying = 0;

bool Machine::acpiNotify(ULONG notifyValue) {
    void (*handler)(PVOID, ULONG) = nullptr;
    PVOID context = nullptr;
    {
        std::lock_guard lock(acpiMutex_);
        handler = acpiHandler_;
        context = acpiHandlerContext_;
        if (handler == nullptr) {
            return false;
        }
        ++acpiInFlight_;
    }
    // The call counts as in progress until it returns, also when a fault handler throws out of it.
    struct InFlight {
        Machine& machine;
        explicit InFlight(Machine& m) : machine(m) { ++AcpiDriverInterface::tlsNotifying; }
        ~InFlight() {
            --AcpiDriverInterface::tlsNotifying;
            std::lock_guard lock(machine.acpiMutex_);
            --machine.acpiInFlight_;
            machine.acpiIdle_.notify_all();
        }
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;
    } inFlight(*this);
    handler(context, notifyValue);
    return true;
}

bool Machine::acpiNotificationsRegistered() const {
    std::lock_guard lock(acpiMutex_);
    return acpiHandler_ != nullptr;
}

}  // namespace os
