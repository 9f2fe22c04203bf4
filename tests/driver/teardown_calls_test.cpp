// Participant drivers that call the manager interface from inside teardown (while the manager
// releases their interfaces one by one): a query for the manager interface or a last dereference
// is refused, and nothing outlives the registry.
#include <gtest/gtest.h>

#include <atomic>

#include "tests/driver/driver_harness.h"

namespace {

using plyra::testing::DriverTest;
using plyra::testing::SensorDescription;

class TeardownCallsTest : public DriverTest {};

TEST_F(TeardownCallsTest, AQueryForTheManagerInterfaceDuringTeardownIsRefused) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& leaving = Participant(SensorDescription(u"\\??\\PLYRA#LEAVING"));
    auto& late = Participant(SensorDescription(u"\\??\\PLYRA#LATE"));
    ASSERT_EQ(Arrive(leaving), STATUS_SUCCESS);
    // When teardown releases the first driver's interface, another driver asks for the manager
    // interface: a participant added now would take the slot just emptied, after the registry's
    // destruction has passed it.
    std::atomic<NTSTATUS> answer{STATUS_PENDING};
    leaving.setObserver([&](const sim::CallRecord& record) {
        if (record.routine == sim::Routine::InterfaceDereference && answer.load() == STATUS_PENDING) {
            answer = sim::QueryManagerInterface(machine, late);
        }
    });
    Release();
    EXPECT_EQ(answer.load(), STATUS_UNSUCCESSFUL);
    // The fixture's leak check: no participant record or name left behind.
}

TEST_F(TeardownCallsTest, ALastDereferenceDuringTeardownIsRefused) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& first = Participant(SensorDescription(u"\\??\\PLYRA#FIRST"));
    auto& second = Participant(SensorDescription(u"\\??\\PLYRA#SECOND"));
    ASSERT_EQ(Arrive(first), STATUS_SUCCESS);
    ASSERT_EQ(Arrive(second), STATUS_SUCCESS);
    std::atomic<NTSTATUS> answer{STATUS_PENDING};
    first.setObserver([&](const sim::CallRecord& record) {
        if (record.routine == sim::Routine::InterfaceDereference && answer.load() == STATUS_PENDING) {
            answer = second.dereferenceManager();
        }
    });
    Release();
    EXPECT_EQ(answer.load(), STATUS_UNSUCCESSFUL) << "teardown removes every participant itself";
}

}  // namespace
