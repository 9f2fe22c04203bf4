// Setters and service wrappers: what reaches the manager, with which handles, and what is refused
// before it.
#include <cstring>
#include <functional>

#include "tests/policies/support/support_test_fixture.h"

namespace plyra::testing {
namespace {

// Calls the setters and service wrappers and compares what the fake manager recorded with what
// should have been forwarded. Participant 1 is tracked with two domains and participant 2 with
// none, so a missing record can be told apart from a missing domain. Refused calls must leave the
// recorded list unchanged, which is why tests check its length as well as the returned status. The
// list grows until cleared, so tests that count calls in stages clear it between them.
class SupportControlsTest : public SupportTest {
protected:
    void SetUp() override {
        Create();
        Participant(1, {FakeManager::Domain(CapabilityTemperature), FakeManager::Domain(CapabilityPowerControl)});
        Participant(2, {});
        ASSERT_EQ(SupportAddParticipant(support, 1), STATUS_SUCCESS);
        ASSERT_EQ(SupportAddParticipant(support, 2), STATUS_SUCCESS);
        // Adding participants queries the manager for properties and descriptors; dropping those
        // calls lets the tests index from 0.
        fake.clearCalls();
    }
};

TEST_F(SupportControlsTest, DomainSettersReachTheManagerOnlyForTrackedDomains) {
    uint8_t request[32] = {};
    CoreControlRequest core{4, 1};
    // Gives setters with different parameters one shape. The pointer and value are what the
    // manager must receive: request-based setters expect their buffer's address and value 0,
    // number-based ones a null pointer and the number.
    struct Setter {
        const char* service;
        std::function<NTSTATUS(Support*, uint32_t, uint32_t)> call;
        const void* pointer;
        uint32_t value;
    };
    // The lambdas refer to the local request and core, which outlive the loop that calls them.
    const Setter setters[] = {
        {"SetTemperatureThresholds", [&](Support* s, uint32_t p, uint32_t d) {
             return SupportSetTemperatureThresholds(s, p, d, request); }, request, 0},
        {"SetPowerControl", [&](Support* s, uint32_t p, uint32_t d) {
             return SupportSetPowerControl(s, p, d, request); }, request, 0},
        {"SetPerformanceControl", [](Support* s, uint32_t p, uint32_t d) {
             return SupportSetPerformanceControl(s, p, d, 6); }, nullptr, 6},
        {"SetCoreControl", [&](Support* s, uint32_t p, uint32_t d) {
             return SupportSetCoreControl(s, p, d, &core); }, &core, 0},
        {"SetConfigTdpControl", [](Support* s, uint32_t p, uint32_t d) {
             return SupportSetConfigTdpControl(s, p, d, 2); }, nullptr, 2},
    };
    for (const auto& setter : setters) {
        SCOPED_TRACE(setter.service);
        fake.clearCalls();
        // Refused without reaching the manager: no record, a domain beyond the count or beyond 4.
        EXPECT_EQ(setter.call(support, 3, 0), STATUS_UNSUCCESSFUL);
        // Participant 20 is past the last slot, 19. Domain 2 is past participant 1's count and 4
        // is past the four domain slots. These setters also refuse kWholeParticipant, which
        // SupportSetSpecificInfo accepts.
        EXPECT_EQ(setter.call(support, 20, 0), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(setter.call(support, 1, 2), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(setter.call(support, 1, 4), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(setter.call(support, 1, kWholeParticipant), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(setter.call(support, 2, 0), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(fake.calls.empty());

        // A status other than STATUS_UNSUCCESSFUL is used so that the manager's answer cannot be
        // mistaken for a refusal by the support code.
        fake.setStatus = STATUS_INVALID_PARAMETER;
        EXPECT_EQ(setter.call(support, 1, 1), STATUS_INVALID_PARAMETER) << "the manager's status comes back";
        fake.setStatus = STATUS_SUCCESS;
        ASSERT_EQ(fake.calls.size(), 1u);
        const FakeCall& call = fake.calls[0];
        EXPECT_EQ(call.service, setter.service);
        EXPECT_EQ(call.participant, 1u);
        EXPECT_EQ(call.domain, 1u);
        EXPECT_EQ(call.policy, kPolicy);
        // Compares addresses: the caller's request is handed on as it is, not through a copy.
        EXPECT_EQ(call.pointer, setter.pointer);
        EXPECT_EQ(call.value, setter.value);
    }
}

// The caller passes no domain, yet the participant must still have one: participant 2 has a record
// but is refused because domain 0 does not exist.
TEST_F(SupportControlsTest, ActiveControlAlwaysNamesDomainZero) {
    EXPECT_EQ(SupportSetActiveControl(support, 1, 55), STATUS_SUCCESS);
    EXPECT_EQ(SupportSetActiveControl(support, 2, 55), STATUS_UNSUCCESSFUL) << "no domains";
    EXPECT_EQ(SupportSetActiveControl(support, 7, 55), STATUS_UNSUCCESSFUL) << "no record";
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0].service, "SetActiveControl");
    EXPECT_EQ(fake.calls[0].domain, 0u);
    EXPECT_EQ(fake.calls[0].value, 55u);
    EXPECT_EQ(fake.calls[0].policy, kPolicy);
}

// Reading needs just a record, so it works on participant 2 without domains. Writing accepts
// kWholeParticipant on the same terms, but a numbered domain must be below the count: for
// participant 1, domain 1 passes and domain 2 is refused.
TEST_F(SupportControlsTest, SpecificInfo) {
    fake.participants[2].specificInfo[SpecificInfoName("_HOT")] = {3632};
    // The caller fills in the size in bytes and the name; the answer lands in the third word of
    // the same buffer.
    uint32_t buffer[4] = {sizeof(buffer), SpecificInfoName("_HOT")};
    EXPECT_EQ(SupportGetSpecificInfo(support, 2, buffer), STATUS_SUCCESS) << "needs only the record";
    EXPECT_EQ(buffer[2], 3632u) << "the manager's answer comes back";
    EXPECT_EQ(SupportGetSpecificInfo(support, 9, buffer), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(SupportSetSpecificInfo(support, 2, kWholeParticipant, buffer), STATUS_SUCCESS);
    EXPECT_EQ(SupportSetSpecificInfo(support, 2, 0, buffer), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(SupportSetSpecificInfo(support, 1, 1, buffer), STATUS_SUCCESS);
    EXPECT_EQ(SupportSetSpecificInfo(support, 1, 2, buffer), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(SupportSetSpecificInfo(support, 9, kWholeParticipant, buffer), STATUS_UNSUCCESSFUL);
    // Seven calls were made above and four of them refused, so three reach the manager.
    ASSERT_EQ(fake.calls.size(), 3u);
    EXPECT_EQ(fake.calls[0].service, "GetSpecificInfo");
    EXPECT_EQ(fake.calls[0].participant, 2u);
    EXPECT_EQ(fake.calls[0].domain, kWholeParticipant);
    EXPECT_EQ(fake.calls[0].pointer, buffer);
    EXPECT_EQ(fake.calls[1].service, "SetSpecificInfo");
    EXPECT_EQ(fake.calls[1].domain, kWholeParticipant);
    EXPECT_EQ(fake.calls[2].domain, 1u);
}

// Checks arguments that the caller does not pass. None of the wrappers used here needs a
// participant record: the timer for participant 4 starts although this fixture tracks only 1 and
// 2.
TEST_F(SupportControlsTest, ServiceWrappersSupplyTheHandlesAndFixedArguments) {
    uint32_t id = 0;
    EXPECT_EQ(SupportStartParticipantTimer(support, 4, 9, 1500, &id), STATUS_SUCCESS);
    EXPECT_EQ(id, 100u);
    EXPECT_EQ(SupportPostPolicyEvent(support, 0x20, 8, &id), STATUS_SUCCESS);
    EXPECT_EQ(id, 101u);
    EXPECT_EQ(SupportPostPolicyEvent(support, 0x21, 0, nullptr), STATUS_SUCCESS) << "the ID may be ignored";
    // For posted work items the fake keeps the event code in the domain field. A timer carries its
    // participant, a fixed code and the delay; a policy event carries the caller's code,
    // participant 0xFFFFFFFF and no delay.
    auto posts = fake.callsOf("PostPolicyWorkItem");
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[0].participant, 4u);
    EXPECT_EQ(posts[0].domain, 0xFF000001u) << "event code";
    EXPECT_EQ(posts[0].value, 9u);
    EXPECT_EQ(posts[0].argument, 0u);
    EXPECT_EQ(posts[0].delay, 1500u);
    EXPECT_EQ(posts[0].policy, kPolicy);
    EXPECT_EQ(posts[1].participant, 0xFFFFFFFFu);
    EXPECT_EQ(posts[1].domain, 0x20u);
    EXPECT_EQ(posts[1].value, 8u);
    EXPECT_EQ(posts[1].delay, 0u);

    fake.clearCalls();
    EXPECT_EQ(SupportSetIoctlGroup(support, 5), STATUS_SUCCESS);
    EXPECT_EQ(SupportRegisterAcpiNotification(support, 0x84), STATUS_SUCCESS);
    EXPECT_EQ(SupportUnregisterAcpiNotification(support), STATUS_SUCCESS);
    EXPECT_EQ(SupportRegisterParticipantEvent(support, 3), STATUS_SUCCESS);
    EXPECT_EQ(SupportUnregisterParticipantEvent(support, 12), STATUS_SUCCESS);
    // Unregistering the ACPI notification takes no code from the caller and arrives with 0x83,
    // even though 0x84 was registered just before.
    const std::pair<const char*, uint32_t> expected[] = {
        {"SetIoctlGroup", 5}, {"RegisterAcpiNotification", 0x84}, {"UnregisterAcpiNotification", 0x83},
        {"RegisterParticipantEvent", 3}, {"UnregisterParticipantEvent", 12}};
    // Must be an ASSERT, because the loop below would index past the end of a shorter list.
    ASSERT_EQ(fake.calls.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(fake.calls[i].service, expected[i].first);
        EXPECT_EQ(fake.calls[i].value, expected[i].second);
        EXPECT_EQ(fake.calls[i].policy, kPolicy);
    }

    fake.clearCalls();
    static const WCHAR kName[] = u"PowerStepSize";
    uint32_t value = 0;
    EXPECT_EQ(SupportReadPolicySetting(support, kName, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 77u);
    WCHAR text[kSupportPolicyStringChars];
    EXPECT_EQ(SupportReadPolicyString(support, kName, text), STATUS_SUCCESS);
    EXPECT_EQ(text[0], u'x');
    ASSERT_EQ(fake.calls.size(), 2u);
    // The name is forwarded by address. The string read also carries 510, a number the caller does
    // not supply.
    EXPECT_EQ(fake.calls[0].pointer, kName);
    EXPECT_EQ(fake.calls[1].value, 510u);
    EXPECT_EQ(fake.calls[1].policy, kPolicy);

    PlatformInformation information{};
    // Changed after the object was created, so the new value can come back only if the wrapper
    // asks the manager again instead of answering from data read at creation.
    fake.platform.processorSignature = 0x906A3;
    EXPECT_EQ(SupportGetPlatformInformation(support, &information), STATUS_SUCCESS);
    EXPECT_EQ(information.processorSignature, 0x906A3u);
}

// Creation accepts a table lacking these three services, so each wrapper has to check its own
// pointer before calling. Participant 1 and domain 0 are valid here, which leaves the null pointer
// as the only reason to refuse. Setters report STATUS_NOT_IMPLEMENTED, while a temperature query,
// having no status to return, gives 0xFFFFFFFF.
TEST_F(SupportControlsTest, AMissingServiceIsNotCalled) {
    PolicyServicesTable table = fake.table;
    table.SetPowerControl = nullptr;
    table.GetTemperature = nullptr;
    table.UnregisterAcpiNotification = nullptr;
    Support* sparse = nullptr;
    ASSERT_EQ(SupportCreate(&sparse, fake.handle(), kPolicy, &table), STATUS_SUCCESS);
    ASSERT_EQ(SupportAddParticipant(sparse, 1), STATUS_SUCCESS);
    uint8_t request[20] = {};
    EXPECT_EQ(SupportSetPowerControl(sparse, 1, 0, request), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(SupportUnregisterAcpiNotification(sparse), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(SupportParticipantTemperature(sparse, 1), 0xFFFFFFFFu);
    // This object is local to the test and separate from the fixture's, so it has to be destroyed
    // here.
    SupportDestroy(sparse);
}

}  // namespace
}  // namespace plyra::testing
