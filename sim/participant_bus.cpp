/*
 * Connects a simulated driver to the manager through the machine's PnP manager. The registered
 * callback sends interface queries to the driver by reference, so the driver must outlive its
 * registration. The manager interface is kept in the driver only when its query succeeds, and
 * Arrive relies on that order because the driver's notify needs it.
 */
#include "sim/participant_bus.h"

#include "os/pnp_manager.h"

namespace sim {

void PlugIn(os::Machine& machine, ParticipantDriver& driver) {
    machine.pnp().addInterface(
        GUID_PARTICIPANT_DEVICE_INTERFACE_CLASS, driver.link(),
        [&driver](const GUID& type, INTERFACE* interface, USHORT size, USHORT version, PVOID) {
            return driver.queryInterface(type, size, version, interface);
        },
        true);
}

void Unplug(os::Machine& machine, ParticipantDriver& driver) { machine.pnp().setInterfaceEnabled(driver.link(), false); }

NTSTATUS QueryManagerInterface(os::Machine& machine, ParticipantDriver& driver, uint16_t version, uint16_t size) {
    ManagerInterface obtained = {};
    std::u16string link = driver.link();
    // Lengths are in bytes and the first leaves out the terminator: a 10-character link gives 20
    // and 22.
    UNICODE_STRING name{static_cast<USHORT>(link.size() * sizeof(char16_t)),
                        static_cast<USHORT>((link.size() + 1) * sizeof(char16_t)), link.data()};
    NTSTATUS status = machine.queryManagerDevice(GUID_MANAGER_INTERFACE, reinterpret_cast<INTERFACE*>(&obtained), size,
                                                 version, &name);
    if (NT_SUCCESS(status)) {
        driver.setManagerInterface(obtained);
    }
    return status;
}

NTSTATUS Arrive(os::Machine& machine, ParticipantDriver& driver) {
    PlugIn(machine, driver);
    NTSTATUS status = QueryManagerInterface(machine, driver);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return driver.notify(ParticipantEvent::ParticipantAvailabilityChanged, kParticipantAvailable, 0);
}

}  // namespace sim
