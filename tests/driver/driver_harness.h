// A Machine with the driver loaded on it and simulated participant drivers around it.
#pragma once

#include <memory>
#include <vector>

#include "driver/device_context.h"
#include "driver/driver_entry.h"
#include "driver/ioctl.h"
#include "os/machine.h"
#include "sim/participant_bus.h"
#include "sim/participant_driver.h"
#include "tests/machine_fixture.h"

namespace plyra::testing {

// A participant with one temperature domain that accepts thresholds.
inline sim::ParticipantDescription SensorDescription(const std::u16string& link, uint32_t temperature = 3000) {
    sim::ParticipantDescription description;
    description.link = link;
    description.identity = sim::Identity::acpi("VXL0003", 1);
    description.type = 6;
    description.name = u"Skin sensor";
    description.text = u"sensor status";
    sim::DomainDescription domain;
    domain.type = 6;
    domain.capabilities = CapabilityTemperature | CapabilityTemperatureThresholds;
    // In tenths of a kelvin: the default 3000 is 26.8 degrees Celsius.
    domain.temperature = temperature;
    domain.thresholds = std::vector<ThresholdEntry>{};
    description.domains.push_back(domain);
    return description;
}

// A sensor with the trip points _HOT and _CRT: the Critical policy arms its thresholds again on
// every crossing report it receives, so the count of SetTemperatureThresholds calls tells whether
// a report reached it.
inline sim::ParticipantDescription HotSensor(const std::u16string& link) {
    auto description = SensorDescription(link, 3000);
    description.specificInfo["_HOT"] = {3632};
    description.specificInfo["_CRT"] = {3732};
    return description;
}

class DriverTest : public MachineTest {
protected:
    explicit DriverTest(os::MachineConfig config = {}) : MachineTest(std::move(config)) {}

    // DriverEntry, device add, prepare hardware and (optionally) D0 entry, then settle.
    NTSTATUS Boot(bool d0 = true) {
        // Set before the first step, so that a boot that fails halfway is still released at
        // teardown.
        loaded_ = true;
        NTSTATUS status = machine.loadDriver(DriverEntry);
        if (NT_SUCCESS(status)) {
            status = machine.addDevice();
        }
        if (NT_SUCCESS(status)) {
            status = machine.prepareHardware();
        }
        // A failed step skips the ones after it, and its status is what Boot returns. The settle
        // below runs in either case, so the caller sees a quiet machine.
        if (NT_SUCCESS(status) && d0) {
            status = machine.enterD0();
        }
        machine.settle();
        return status;
    }

    // Release hardware, device cleanup, driver cleanup.
    void Release() {
        if (!loaded_) {
            return;
        }
        // Cleared first, which makes a second call do nothing. A test can therefore call Release()
        // itself and TearDown() may call it again.
        loaded_ = false;
        // This runs even if the test has already released the hardware, so the driver's release
        // callback has to tolerate being called twice.
        machine.releaseHardware();
        machine.removeDevice();
        machine.unloadDriver();
        machine.settle();
    }

    void TearDown() override {
        // The driver has to be off the machine before the base class does its own teardown.
        Release();
        MachineTest::TearDown();
    }

    // Usable only once the device add has created the device, and no longer after Release().
    DEVICE_EXTENSION* Context() { return GetDeviceContext(machine.device()); }

    sim::ParticipantDriver& Participant(sim::ParticipantDescription description) {
        // Held by pointer, so the returned reference stays valid when a later participant makes
        // the vector grow.
        drivers_.push_back(std::make_unique<sim::ParticipantDriver>(std::move(description)));
        return *drivers_.back();
    }

    NTSTATUS Arrive(sim::ParticipantDriver& driver) {
        // The status is that of the arrival itself. The settle after it lets the driver's
        // follow-up work finish before the test looks at the result.
        NTSTATUS status = sim::Arrive(machine, driver);
        machine.settle();
        return status;
    }

    os::Machine::IoctlResult Ioctl(ULONG code, std::vector<unsigned char> input, size_t outputLength,
                                   std::vector<ULONG> privileges = {22}) {
        return machine.deviceIoControl(GUID_PLYRA_USER_INTERFACE_CLASS, code, input, outputLength, privileges);
    }

private:
    bool loaded_ = false;
    // Keeps the simulated drivers alive until the fixture is destroyed, which is after TearDown()
    // has unloaded the driver that calls them.
    std::vector<std::unique_ptr<sim::ParticipantDriver>> drivers_;
};

}  // namespace plyra::testing
