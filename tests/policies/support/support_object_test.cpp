// The support object: refusing tables, reading the processor generation, failing cleanly.
#include <cstring>

#include "tests/policies/support/support_test_fixture.h"

namespace plyra::testing {
namespace {

using SupportObjectTest = SupportTest;

// Exercises creation and destruction of the support object, mostly by calling SupportCreate
// directly so that the status and the output pointer can be checked. Creation runs in a fixed
// order: check the arguments and table, allocate the object, then ask the manager for platform
// information. Hence a refused table or a failed allocation leaves the manager uncalled, and a
// failed query has an object to free. Failures after the output pointer is known to be valid set
// it to null.
TEST_F(SupportObjectTest, RefusesShortWrongVersionOrIncompleteTables) {
    struct Case {
        const char* what;
        void (*spoil)(PolicyServicesTable&);
    };
    const Case cases[] = {
        {"size 495", [](PolicyServicesTable& t) { t.size = 495; }},
        {"version 0x500", [](PolicyServicesTable& t) { t.version = 0x500; }},
        {"version 0x601", [](PolicyServicesTable& t) { t.version = 0x601; }},
        {"no platform information", [](PolicyServicesTable& t) { t.GetPlatformInformation = nullptr; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PolicyServicesTable table = fake.table;
        c.spoil(table);
        Support* out = reinterpret_cast<Support*>(&table);  // must be reset to null
        EXPECT_EQ(SupportCreate(&out, fake.handle(), kPolicy, &table), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(SupportCreate(&support, fake.handle(), kPolicy, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SupportCreate(nullptr, fake.handle(), kPolicy, &fake.table), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(Live("POLH"), 0u);

    // A larger table of the right version is accepted.
    PolicyServicesTable larger = fake.table;
    larger.size = 600;
    EXPECT_EQ(SupportCreate(&support, fake.handle(), kPolicy, &larger), STATUS_SUCCESS);
}

TEST_F(SupportObjectTest, CopiesHandlesAndTableAndReadsTheProcessorGeneration) {
    // Set before creation, which is when the generation is read.
    fake.platform.processorGeneration = 0;
    PolicyServicesTable table = fake.table;
    // Handle 7 is used instead of kPolicy, so the checks below show that the handle comes from the
    // argument.
    ASSERT_EQ(SupportCreate(&support, fake.handle(), 7, &table), STATUS_SUCCESS);
    EXPECT_EQ(support->managerHandle, fake.handle());
    EXPECT_EQ(support->policyHandle, 7u);
    EXPECT_EQ(support->policyEnabled, 1u);
    EXPECT_EQ(support->processorGeneration, 0u);
    for (auto* p : support->participants) {
        EXPECT_EQ(p, nullptr);
    }
    EXPECT_EQ(fake.callsOf("GetPlatformInformation").size(), 1u);
    EXPECT_EQ(Live("POLH"), 1u);

    // The object works from its copy, not the caller's table.
    std::memset(&table, 0, sizeof(table));
    // Had the object kept the caller's pointer, the service would read as null after the memset
    // and no call would be recorded.
    EXPECT_EQ(SupportRegisterParticipantEvent(support, 3), STATUS_SUCCESS);
    ASSERT_EQ(fake.callsOf("RegisterParticipantEvent").size(), 1u);
    EXPECT_EQ(fake.callsOf("RegisterParticipantEvent")[0].policy, 7u);

    // The flag starts at 1, so it is cleared first; setting it first would prove nothing.
    SupportClearPolicyEnabled(support);
    EXPECT_EQ(SupportGetPolicyEnabled(support), 0u);
    SupportSetPolicyEnabled(support);
    EXPECT_EQ(SupportGetPolicyEnabled(support), 1u);
}

// The manager's status is returned unchanged, not mapped to a general failure, and the object
// allocated before the query is freed.
TEST_F(SupportObjectTest, FailsWhenPlatformInformationFails) {
    for (NTSTATUS status : {STATUS_BUFFER_OVERFLOW, STATUS_UNSUCCESSFUL, STATUS_INVALID_PARAMETER}) {
        SCOPED_TRACE(status);
        fake.platformStatus = status;
        EXPECT_EQ(SupportCreate(&support, fake.handle(), kPolicy, &fake.table), status);
        EXPECT_EQ(support, nullptr);
        EXPECT_EQ(Live("POLH"), 0u);
    }
}

TEST_F(SupportObjectTest, AllocationFailureLeavesNothing) {
    machine.pool().failNthAllocation(1);
    EXPECT_EQ(SupportCreate(&support, fake.handle(), kPolicy, &fake.table), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(support, nullptr);
    EXPECT_TRUE(fake.calls.empty());
}

// Participants 0 and 19 occupy the first and last slots, so a cleanup loop that starts late or
// stops early would leave memory behind.
TEST_F(SupportObjectTest, DestroyRemovesEveryParticipantAndIgnoresNull) {
    SupportDestroy(nullptr);
    Create();
    Participant(0, {FakeManager::Domain(CapabilityTemperature | CapabilityPowerControl)});
    Participant(19, {FakeManager::Domain(CapabilityTemperature), FakeManager::Domain(CapabilityTemperature)});
    ASSERT_EQ(SupportAddParticipant(support, 0), STATUS_SUCCESS);
    ASSERT_EQ(SupportAddParticipant(support, 19), STATUS_SUCCESS);
    // Refreshing stores data copies under the domains, giving destruction a third level to free
    // besides records and domains.
    SupportRefreshParticipant(support, 0, 100, kSupportMaskAll);
    SupportRefreshParticipant(support, 19, 100, kSupportMaskAll);
    EXPECT_GT(Live(" PP1"), 0u);
    SupportDestroy(support);
    // Keeps the fixture from holding a pointer to freed memory.
    support = nullptr;
    // Counts every pool tag, so a leak of any kind shows up here.
    EXPECT_EQ(machine.pool().liveCount(), 0u);
}

}  // namespace
}  // namespace plyra::testing
