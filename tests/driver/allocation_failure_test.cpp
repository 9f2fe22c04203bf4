// Low resources on the arrival and open paths: a participant arriving while the k-th pool
// allocation fails, for every k the arrival makes, leaves nothing allocated once the driver is
// released, and the driver keeps answering.
#include <gtest/gtest.h>

#include "os/pool_tracker.h"
#include "participants/participant_registry.h"
#include "tests/driver/driver_harness.h"

namespace {

using plyra::testing::SensorDescription;

struct Outcome {
    uint64_t allocations = 0;
    std::string leaks;
    bool answered = false;
};

// Boots the driver, lets one participant arrive with the k-th allocation of the arrival failing
// (0: none), checks the driver still answers a request, releases it and reports the leaks.
Outcome ArriveWithFailure(uint64_t k) {
    Outcome outcome;
    os::Machine machine;
    EXPECT_EQ(machine.loadDriver(DriverEntry), STATUS_SUCCESS);
    EXPECT_EQ(machine.addDevice(), STATUS_SUCCESS);
    EXPECT_EQ(machine.prepareHardware(), STATUS_SUCCESS);
    machine.enterD0();
    machine.settle();
    {
        sim::ParticipantDriver sensor(SensorDescription(u"\\??\\PLYRA#SEN1"));
        const uint64_t before = machine.pool().allocationCount();
        if (k != 0) {
            machine.pool().failNthAllocation(k);
        }
        sim::Arrive(machine, sensor);
        machine.settle();
        machine.pool().clearFailures();
        outcome.allocations = machine.pool().allocationCount() - before;
        auto count = machine.deviceIoControl(GUID_PLYRA_USER_INTERFACE_CLASS, 0x223000, {}, 4, {22});
        outcome.answered = count.status == STATUS_SUCCESS;
        machine.exitD0();
        machine.releaseHardware();
        machine.removeDevice();
        machine.unloadDriver();
        machine.settle();
    }
    outcome.leaks = machine.leakReport();
    return outcome;
}

TEST(ArrivalAllocationFailures, EveryAllocationOfAnArrivalMayFail) {
    const Outcome clean = ArriveWithFailure(0);
    ASSERT_EQ(clean.leaks, "");
    ASSERT_GT(clean.allocations, 5u);
    for (uint64_t k = 1; k <= clean.allocations; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(clean.allocations));
        const Outcome outcome = ArriveWithFailure(k);
        EXPECT_EQ(outcome.leaks, "");
        EXPECT_TRUE(outcome.answered);
    }
}

}  // namespace

namespace {

// Hardware preparation with the k-th allocation failing either fails whole or builds a manager
// without the part that could not be made; either way release leaves nothing behind.
std::pair<uint64_t, std::string> BootWithFailure(uint64_t k) {
    os::Machine machine;
    EXPECT_EQ(machine.loadDriver(DriverEntry), STATUS_SUCCESS);
    EXPECT_EQ(machine.addDevice(), STATUS_SUCCESS);
    const uint64_t before = machine.pool().allocationCount();
    if (k != 0) {
        machine.pool().failNthAllocation(k);
    }
    machine.prepareHardware();
    machine.enterD0();
    machine.settle();
    machine.pool().clearFailures();
    const uint64_t allocations = machine.pool().allocationCount() - before;
    machine.exitD0();
    machine.releaseHardware();
    machine.removeDevice();
    machine.unloadDriver();
    machine.settle();
    return {allocations, machine.leakReport()};
}

TEST(PreparationAllocationFailures, EveryAllocationOfTheStartMayFail) {
    const auto clean = BootWithFailure(0);
    ASSERT_EQ(clean.second, "");
    for (uint64_t k = 1; k <= clean.first; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(clean.first));
        EXPECT_EQ(BootWithFailure(k).second, "");
    }
}

}  // namespace
