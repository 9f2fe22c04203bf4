// Loading the driver on a Machine: the load refusals, start-up and teardown order, participant
// arrival and binding, the manager interface and Notify, and the device I/O control door.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "driver/wmi.h"
#include "include/plyra/policy_interface.h"
#include "os/pnp_manager.h"
#include "os/pool.h"
#include "os/pool_tracker.h"
#include "participants/participant_registry.h"
#include "tests/driver/driver_harness.h"

namespace {

using plyra::testing::DriverTest;
using plyra::testing::SensorDescription;

// The boot sequence must leave each part of the device context built, and one hardware release
// must clear them again. The callback log at the end pins the whole order, so a callback that is
// added, dropped or moved fails here even when the resulting state looks right.
TEST_F(DriverTest, BootsInTheFrameworkOrderAndTearsDownOnce) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    // The pointer is read once and used again after the hardware release. That works because the
    // context belongs to the device, which lives until Release() removes it; nothing may read it
    // after that call.
    DEVICE_EXTENSION* context = Context();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->hardwarePrepared, 1u);
    EXPECT_NE(context->workItemManager, nullptr);
    EXPECT_NE(context->policyManager, nullptr);
    EXPECT_NE(context->participantRegistry, nullptr);
    EXPECT_NE(context->uniqueIdCounter, nullptr);
    EXPECT_TRUE(machine.acpiNotificationsRegistered());
    EXPECT_EQ(machine.mofResourceName(), u"WmiSchema");
    EXPECT_EQ(machine.pnp().registrations(), 1u);

    // This calls the machine directly rather than the fixture's Release(), so the fixture still
    // counts the driver as loaded and the later Release() runs its full sequence.
    machine.releaseHardware();
    EXPECT_EQ(context->workItemManager, nullptr);
    EXPECT_EQ(context->participantRegistry, nullptr);
    EXPECT_EQ(context->policyManager, nullptr);
    EXPECT_FALSE(machine.acpiNotificationsRegistered());
    EXPECT_EQ(machine.pnp().registrations(), 0u);
    Release();  // device cleanup runs teardown again: a no-op
    // EvtDeviceReleaseHardware appears twice: once for the direct call above and once from
    // Release(). The second run finds the managers already null and must cope with that.
    EXPECT_EQ(machine.callbackLog(),
              (std::vector<std::string>{"DriverEntry", "EvtDriverDeviceAdd", "EvtDevicePrepareHardware",
                                        "EvtDeviceD0Entry", "EvtDeviceReleaseHardware", "EvtDeviceReleaseHardware",
                                        "DeviceCleanup", "DriverCleanup"}));
}

TEST_F(DriverTest, FailedPreparationStepUndoesWhatWasBuilt) {
    // The failure is injected before Boot so that it strikes while the device is being prepared.
    // Boot(false) leaves D0 entry out, so the status can only come from the steps before it.
    machine.framework().injectFailure("WdfDeviceCreateDeviceInterface", STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Boot(false), STATUS_INSUFFICIENT_RESOURCES);
    // The context is still reachable after the failed boot: the device survives, and only what
    // preparation had hung on it is taken down. A pointer left set here would be torn down a
    // second time at release.
    DEVICE_EXTENSION* context = Context();
    EXPECT_EQ(context->hardwarePrepared, 0u);
    EXPECT_EQ(context->workItemManager, nullptr);
    EXPECT_EQ(context->uniqueIdCounter, nullptr);
    EXPECT_EQ(context->participantRegistry, nullptr);
    EXPECT_EQ(context->policyManager, nullptr);
    EXPECT_FALSE(machine.acpiNotificationsRegistered());
}

TEST_F(DriverTest, MissingDebugObjectLeavesTheFlagClear) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    EXPECT_EQ(Context()->debugFlag, 0u);
}

// The status and the device are separate expectations because they don't always agree: in safe
// mode the device add returns success and yet no device exists.
struct LoadCase {
    const char* what;
    ULONG major, minor;
    ULONG safeMode;
    const char* vendor;
    NTSTATUS addStatus;
    bool device;
};

// Each case builds its own Machine from the row's configuration in the test body, so unloading and
// the leak check are written out there instead of coming from DriverTest's teardown.
class DriverLoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(DriverLoadTest, RefusesUnsuitableSystems) {
    const LoadCase& c = GetParam();
    os::MachineConfig config;
    config.osMajor = c.major;
    config.osMinor = c.minor;
    config.safeMode = c.safeMode;
    config.cpuVendor = c.vendor;
    os::Machine machine(config);
    // DriverEntry succeeds in every row, even on refused systems. The refusal comes from the
    // device add, so a check moved into DriverEntry would break this line.
    ASSERT_EQ(machine.loadDriver(DriverEntry), STATUS_SUCCESS);
    EXPECT_EQ(machine.addDevice(), c.addStatus) << c.what;
    EXPECT_EQ(machine.device() != nullptr, c.device) << c.what;
    machine.unloadDriver();
    // The report is read after the unload, when the driver should hold nothing. It covers the
    // refused rows too, where the device add gives up partway.
    EXPECT_EQ(machine.leakReport(), "");
}

// The version rows sit on both sides of the limit: 5.1 is the lowest accepted and 5.0 the highest
// refused. The vendor and safe mode rows use 10.0, so the version can't be what decides them.
INSTANTIATE_TEST_SUITE_P(
    Systems, DriverLoadTest,
    ::testing::Values(LoadCase{"10.0", 10, 0, 0, "GenuineVexlo", STATUS_SUCCESS, true},
                      LoadCase{"6.0", 6, 0, 0, "GenuineVexlo", STATUS_SUCCESS, true},
                      LoadCase{"5.2", 5, 2, 0, "GenuineVexlo", STATUS_SUCCESS, true},
                      LoadCase{"5.1", 5, 1, 0, "GenuineVexlo", STATUS_SUCCESS, true},
                      LoadCase{"5.0", 5, 0, 0, "GenuineVexlo", STATUS_UNSUCCESSFUL, false},
                      LoadCase{"4.0", 4, 0, 0, "GenuineVexlo", STATUS_UNSUCCESSFUL, false},
                      LoadCase{"other vendor", 10, 0, 0, "AuthenticOther", STATUS_UNSUCCESSFUL, false},
                      LoadCase{"safe mode", 10, 0, 1, "GenuineVexlo", STATUS_SUCCESS, false}),
    [](const ::testing::TestParamInfo<LoadCase>& param) {
        std::string name;
        for (const char* p = param.param.what; *p != 0; ++p) {
            // GoogleTest accepts only letters, digits and underscores in a case name, so "10.0"
            // becomes "10_0" and "safe mode" becomes "safe_mode". The cast matters because isalnum
            // is undefined for a negative char.
            name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
        }
        return name;
    });

TEST_F(DriverTest, ParticipantArrivesIsBoundAndOpened) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& sensor = Participant(SensorDescription(u"\\??\\PLYRA#SEN1"));
    EXPECT_EQ(Arrive(sensor), STATUS_SUCCESS);
    // Below, the type is written ::Participant because inside the fixture the plain name finds the
    // method that creates a simulated driver.
    ParticipantRegistry* registry = Context()->participantRegistry;
    ASSERT_EQ(ParticipantRegistryGetCount(registry), 1u);
    ::Participant* participant = ParticipantRegistryGetByIndex(registry, 0);
    ASSERT_NE(participant, nullptr);
    EXPECT_TRUE(ParticipantIsInterfaceBound(participant));
    EXPECT_TRUE(ParticipantIsEnumerated(participant));
    EXPECT_EQ(participant->opened, 1u);
    // Exactly one call of each routine shows that binding reads the properties and the domain set
    // once and doesn't repeat them.
    EXPECT_EQ(sensor.count(sim::Routine::GetParticipantProperties), 1u);
    EXPECT_EQ(sensor.count(sim::Routine::GetDomainSet), 1u);

    // The participant is visible through WMI with its temperature in tenths of a degree.
    auto results = machine.wmiQuery(GUID_WMI_PARTICIPANT_CLASS);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results[0].status, STATUS_SUCCESS);
    // The WMI result is a plain byte buffer, so the values are copied into an aligned array
    // instead of being read through a cast pointer.
    int32_t fields[4];
    std::memcpy(fields, results[0].data.data(), sizeof fields);
    EXPECT_EQ(fields[0], 0);
    // The sensor reports 3000 tenths of a kelvin. Subtracting 2732 gives 268, which is 26.8
    // degrees Celsius.
    EXPECT_EQ(fields[1], 3000 - 2732);
    EXPECT_EQ(fields[2], -10000);

    // An arrival for a participant already bound opens nothing again.
    sim::PlugIn(machine, sensor);
    // Disabling the interface is how the removal is announced. The settle that follows lets the
    // driver finish handling it before the count is read.
    machine.pnp().setInterfaceEnabled(sensor.link(), false);
    machine.settle();
    EXPECT_EQ(ParticipantRegistryGetCount(registry), 0u) << "the removal took the participant away";
    // Two arrivals came before the removal, yet one dereference is expected, so the second arrival
    // must not have taken another reference.
    EXPECT_EQ(sensor.count(sim::Routine::InterfaceDereference), 1u) << "an opened participant is dereferenced";
}

TEST_F(DriverTest, ParticipantWithWrongInterfaceVersionIsNotBound) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto description = SensorDescription(u"\\??\\PLYRA#SEN1");
    // The version has to be changed before Participant() is called, because the description is
    // moved into the simulated driver there.
    description.interfaceVersion = 0x601;
    auto& sensor = Participant(description);
    sim::PlugIn(machine, sensor);
    machine.settle();
    ::Participant* participant = ParticipantRegistryGetByIndex(Context()->participantRegistry, 0);
    // An assertion rather than an expectation, since the next line uses the pointer.
    ASSERT_NE(participant, nullptr) << "the participant stays in the registry without interface";
    EXPECT_FALSE(ParticipantIsInterfaceBound(participant));
}

TEST_F(DriverTest, ManagerInterfaceQueryChecksVersionAndSize) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& sensor = Participant(SensorDescription(u"\\??\\PLYRA#SEN1"));
    // Version and size fail with different codes. 0x500 is refused for its version; 0x600 with
    // size 32 gets past the version check and is refused for its size.
    EXPECT_EQ(sim::QueryManagerInterface(machine, sensor, 0x500), STATUS_NOINTERFACE);
    EXPECT_EQ(sim::QueryManagerInterface(machine, sensor, 0x600, 32), STATUS_INVALID_PARAMETER);
    // A refused query must leave no trace in the registry. The successful query below registers
    // the participant by itself, without PlugIn or Arrive.
    EXPECT_EQ(ParticipantRegistryGetCount(Context()->participantRegistry), 0u);
    EXPECT_EQ(sim::QueryManagerInterface(machine, sensor), STATUS_SUCCESS);
    EXPECT_EQ(ParticipantRegistryGetCount(Context()->participantRegistry), 1u);
}

TEST_F(DriverTest, NotifyAcceptsOnlyTheEventRange) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& sensor = Participant(SensorDescription(u"\\??\\PLYRA#SEN1"));
    ASSERT_EQ(Arrive(sensor), STATUS_SUCCESS);
    // Unknown and Max are the two ends of the range and both lie outside it. A real event between
    // them is accepted.
    EXPECT_EQ(sensor.notify(ParticipantEvent::Unknown), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sensor.notify(ParticipantEvent::Max), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sensor.notify(ParticipantEvent::TempThresholdCrossed), STATUS_SUCCESS);
    // The counter is back at zero after two refused calls and one accepted call, so neither path
    // leaves a notification counted as in flight.
    EXPECT_EQ(Context()->inFlightNotifications, 0);
    // Going away: Notify returns after the item ran; the participant is no longer opened.
    EXPECT_EQ(sensor.notify(ParticipantEvent::ParticipantAvailabilityChanged, kParticipantGoingAway), STATUS_SUCCESS);
    // Going away closes the participant but keeps its entry, so index 0 can still be read here.
    // The entry goes only with the dereference that follows.
    EXPECT_EQ(ParticipantRegistryGetByIndex(Context()->participantRegistry, 0)->opened, 0u);
    // The driver's final dereference removes it.
    EXPECT_EQ(sensor.dereferenceManager(), STATUS_SUCCESS);
    EXPECT_EQ(ParticipantRegistryGetCount(Context()->participantRegistry), 0u);
    // The same event was accepted earlier. Now that the participant is gone from the registry, it
    // is refused despite being in range.
    EXPECT_EQ(sensor.notify(ParticipantEvent::TempThresholdCrossed), STATUS_UNSUCCESSFUL);
}

TEST_F(DriverTest, DeviceIoControlDoor) {
    // The platform supports only the Passive policy: nothing serves the Critical policy's group.
    machine.acpi().set("IDSP", os::AcpiPackage{os::AcpiValue::guid(GUID_POLICY_PASSIVE)});
    // The policy list has to be in place before Boot, because the policies are loaded during it.
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& sensor = Participant(SensorDescription(u"\\??\\PLYRA#SEN1"));
    ASSERT_EQ(Arrive(sensor), STATUS_SUCCESS);

    auto count = Ioctl(0x223000, {}, 4);
    EXPECT_EQ(count.status, STATUS_SUCCESS);
    ASSERT_EQ(count.bytes, 4u);
    uint32_t value = 0;
    std::memcpy(&value, count.output.data(), 4);
    EXPECT_EQ(value, 1u);

    EXPECT_EQ(Ioctl(0x223000, {}, 4, {21}).status, STATUS_SUCCESS) << "the audit privilege alone suffices";
    // The empty braces pass a caller without privileges. Leaving the argument out would give the
    // fixture's default, privilege 22, and the request would succeed.
    auto refused = Ioctl(0x223000, {}, 4, {});
    EXPECT_EQ(refused.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(refused.bytes, 0u);
    EXPECT_EQ(Ioctl(0x222010, {}, 4).status, STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(Ioctl(0x222044, {}, 4).status, STATUS_NOT_IMPLEMENTED) << "no policy serves group 1";

    // The machine is called directly here too, so that the device still exists for the last
    // request while its interface is already gone.
    machine.releaseHardware();
    EXPECT_EQ(Ioctl(0x223000, {}, 4).status, STATUS_OBJECT_NAME_NOT_FOUND) << "the interface is disabled";
}

TEST_F(DriverTest, AcpiNotificationsBecomeWorkItems) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    // The pool's allocation count stands in for "a work item was created". The baseline is taken
    // after Boot has settled, so start-up work can't disturb it.
    const uint64_t before = machine.pool().allocationCount();
    EXPECT_TRUE(machine.acpiNotify(0x02));
    machine.settle();
    EXPECT_EQ(machine.pool().allocationCount(), before) << "codes below 0x80 create no work item";
    EXPECT_TRUE(machine.acpiNotify(0x83));
    machine.settle();
    // Only growth is checked, not a number, because handling the item may allocate more than the
    // item itself.
    EXPECT_GT(machine.pool().allocationCount(), before);
}

TEST_F(DriverTest, D0TransitionsWithFailingItemsStillSucceed) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    // With this tag failing, the D0 callbacks can't allocate their work items. They must report
    // success all the same, so that a shortage of memory doesn't fail the power transition.
    machine.pool().failTag(PoolTag("  wi"));
    EXPECT_EQ(machine.exitD0(), STATUS_SUCCESS);
    EXPECT_EQ(machine.enterD0(), STATUS_SUCCESS);
    // The failure is lifted so that the last exit, and the teardown after the test, run with
    // working allocations. Boot left the device in D0, hence the order exit, enter, exit.
    machine.pool().clearFailures();
    EXPECT_EQ(machine.exitD0(), STATUS_SUCCESS);
}

}  // namespace
