// Teardown undoes only the ACPI notification registration its own preparation made: a later
// preparation that fails before registering does not unregister through the interface an earlier
// one obtained.
#include <gtest/gtest.h>

#include "os/acpi.h"
#include "os/pool.h"
#include "os/pool_tracker.h"
#include "tests/driver/driver_harness.h"

namespace {

using plyra::testing::DriverTest;

// The ACPI driver's standard interface, counting registrations and unregistrations.
struct CountingAcpi {
    static inline int registered = 0;
    static inline int unregistered = 0;
    static inline int context = 0;
    static NTSTATUS Register(PVOID, PDEVICE_NOTIFY_CALLBACK, PVOID) {
        ++registered;
        return STATUS_SUCCESS;
    }
    static void Unregister(PVOID, PDEVICE_NOTIFY_CALLBACK) { ++unregistered; }
    static NTSTATUS Query(INTERFACE* interface, USHORT size, USHORT, PVOID) {
        if (size < sizeof(ACPI_INTERFACE_STANDARD)) {
            return STATUS_INVALID_PARAMETER;
        }
        auto* acpi = reinterpret_cast<ACPI_INTERFACE_STANDARD*>(interface);
        acpi->Size = sizeof(ACPI_INTERFACE_STANDARD);
        acpi->Version = 1;
        acpi->Context = &context;
        acpi->RegisterForDeviceNotifications = Register;
        acpi->UnregisterForDeviceNotifications = Unregister;
        return STATUS_SUCCESS;
    }
};

TEST_F(DriverTest, APreparationThatFailsBeforeRegisteringUnregistersNothing) {
    CountingAcpi::registered = 0;
    CountingAcpi::unregistered = 0;
    machine.setLowerInterface(GUID_ACPI_INTERFACE_STANDARD, CountingAcpi::Query);
    ASSERT_EQ(Boot(false), STATUS_SUCCESS);
    EXPECT_EQ(CountingAcpi::registered, 1);
    EXPECT_EQ(machine.releaseHardware(), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(CountingAcpi::unregistered, 1);

    // The next preparation fails at its unique ID counter, before the ACPI registration.
    machine.pool().failTag(PoolTag("UNIQ"));
    EXPECT_EQ(machine.prepareHardware(), STATUS_INSUFFICIENT_RESOURCES);
    machine.pool().clearFailures();
    machine.settle();
    EXPECT_EQ(CountingAcpi::registered, 1);
    EXPECT_EQ(CountingAcpi::unregistered, 1) << "the failed preparation's teardown unregistered the earlier one";

    // A preparation that does register is undone again.
    ASSERT_EQ(machine.prepareHardware(), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(machine.releaseHardware(), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(CountingAcpi::registered, 2);
    EXPECT_EQ(CountingAcpi::unregistered, 2);
}

}  // namespace
