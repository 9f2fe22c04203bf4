// The Cooling policy through its interface table, on a fake manager behind the policy services
// table and the Machine's power notifications: _OSC across creation, Enable, Disable and Destroy;
// a creation that fails part way giving _OSC back and undoing its registrations; a participant
// created twice staying tracked; and _SCP reaching the domains that take thresholds.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "include/plyra/participant_interface.h"
#include "include/plyra/units.h"
#include "os/pool_tracker.h"
#include "policies/cooling/cooling_policy.h"
#include "tests/machine_fixture.h"
#include "tests/policies/fake_manager.h"
#include "tests/policies/policy_table_test.h"

namespace {

using plyra::testing::FakeCall;
using plyra::testing::FakeDomain;
using plyra::testing::FakeManager;
using plyra::testing::FakeOscAnswer;
using plyra::testing::FakeParticipant;

constexpr uint32_t kNameScp = SpecificInfoName("_SCP");

// A participant with one domain per entry: true for a domain that takes thresholds.
FakeParticipant Thermal(std::vector<bool> thresholdDomains) {
    FakeParticipant participant;
    participant.properties.participantType = 6;
    for (bool thresholds : thresholdDomains) {
        participant.domains.push_back(
            FakeManager::Domain(thresholds ? CapabilityTemperature | CapabilityTemperatureThresholds
                                           : CapabilityTemperature));
    }
    return participant;
}

class CoolingPolicyTest : public plyra::testing::PolicyTableTest<CoolingPolicyFillTable, 3> {
protected:
    void TearDown() override {
        DestroyInstance();
        EXPECT_EQ(machine.powerRegistrations(), 0u);
        PolicyTableTest::TearDown();
    }

    // The policy event a callback queued, handled as the worker would.
    NTSTATUS Deliver(uint32_t eventType) {
        PolicyNotificationRecord record{NotificationPolicyEvent, kNone, eventType, kNone, 0};
        return table.Notification(instance, &record);
    }

    std::vector<uint32_t> Osc() const { return PolicyTableTest::Osc(GUID_POLICY_COOLING); }

    // The domains of a participant that were sent _SCP, with the mode sent, in order.
    std::vector<uint32_t> ScpDomains(uint32_t index) const {
        std::vector<uint32_t> domains;
        for (const FakeCall& call : fake.callsOf("SetSpecificInfo")) {
            if (call.participant == index && call.word(1) == kNameScp) {
                domains.push_back(call.domain);
            }
        }
        return domains;
    }

};

TEST_F(CoolingPolicyTest, OscIsTakenAtCreationGivenBackAtDisableAndDestroyAndTakenAgainAtEnable) {
    ASSERT_EQ(Create(1), STATUS_SUCCESS);
    EXPECT_EQ(Osc(), (std::vector<uint32_t>{1}));
    fake.clearCalls();
    EXPECT_EQ(table.Enable(instance), STATUS_SUCCESS);
    EXPECT_EQ(Osc(), (std::vector<uint32_t>{})) << "already granted at creation";
    EXPECT_EQ(table.Disable(instance), STATUS_SUCCESS);
    EXPECT_EQ(Osc(), (std::vector<uint32_t>{0}));
    fake.clearCalls();
    EXPECT_EQ(table.Enable(instance), STATUS_SUCCESS);
    EXPECT_EQ(Osc(), (std::vector<uint32_t>{1}));
    fake.clearCalls();
    EXPECT_EQ(table.Destroy(instance), STATUS_SUCCESS);
    instance = nullptr;
    EXPECT_EQ(Osc(), (std::vector<uint32_t>{0}));
}

TEST_F(CoolingPolicyTest, ARefusedOscFailsEnableAndSendsNothing) {
    ASSERT_EQ(Create(1), STATUS_SUCCESS);
    ASSERT_EQ(table.Disable(instance), STATUS_SUCCESS);
    ASSERT_EQ(Add(0, Thermal({true})), STATUS_SUCCESS);
    fake.clearCalls();
    fake.osc->granted = 0;
    EXPECT_EQ(table.Enable(instance), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(ScpDomains(0).empty());
    fake.osc->granted.reset();
    EXPECT_EQ(table.Enable(instance), STATUS_SUCCESS);
    EXPECT_EQ(ScpDomains(0), (std::vector<uint32_t>{0}));
}

TEST_F(CoolingPolicyTest, AFailedCreationGivesOscBackAndUndoesItsRegistrations) {
    fake.answers = {{"RegisterParticipantEvent", FakeManager::FailNth(1, STATUS_INSUFFICIENT_RESOURCES)}};
    const size_t live = machine.pool().liveCount();
    EXPECT_EQ(Create(1), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(instance, nullptr);
    EXPECT_EQ(Osc(), (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(machine.powerRegistrations(), 0u) << "the power source and both power settings";
    EXPECT_EQ(machine.pool().liveCount(), live);
}

TEST_F(CoolingPolicyTest, AParticipantCreatedTwiceStaysTrackedAsItWas) {
    ASSERT_EQ(Create(), STATUS_SUCCESS);
    ASSERT_EQ(table.Enable(instance), STATUS_SUCCESS);
    ASSERT_EQ(Add(4, Thermal({true})), STATUS_SUCCESS);
    EXPECT_NE(table.ParticipantCreated(instance, 4), STATUS_SUCCESS) << "already tracked";
    fake.clearCalls();
    machine.reportPowerSource(false);
    EXPECT_EQ(Deliver(kCoolingPowerSourceChanged), STATUS_SUCCESS);
    EXPECT_EQ(ScpDomains(4), (std::vector<uint32_t>{0})) << "still tracked";
}

// _SCP goes to every domain that takes thresholds; a participant is kept while one of them takes
// it, and dropped at its arrival when none does.
TEST_F(CoolingPolicyTest, ScpReachesEveryThresholdDomainAndOneAcceptingIsEnough) {
    ASSERT_EQ(Create(), STATUS_SUCCESS);
    ASSERT_EQ(table.Enable(instance), STATUS_SUCCESS);
    // Participant 2: domain 0 takes _SCP, domain 1 takes no thresholds, domain 2 refuses it.
    // Participant 5 refuses it on its only domain.
    fake.answers = {{"SetSpecificInfo", [](const FakeCall& call, size_t) {
                         const bool refuses = (call.participant == 2 && call.domain == 2) || call.participant == 5;
                         return refuses ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
                     }}};
    EXPECT_EQ(Add(2, Thermal({true, false, true})), STATUS_SUCCESS);
    EXPECT_EQ(ScpDomains(2), (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(Add(5, Thermal({true})), STATUS_UNSUCCESSFUL) << "its only domain refuses";
    EXPECT_EQ(Add(6, Thermal({false, true})), STATUS_SUCCESS);
    EXPECT_EQ(ScpDomains(6), (std::vector<uint32_t>{1})) << "a threshold domain after one without";
    EXPECT_EQ(Add(7, Thermal({false})), STATUS_SUCCESS) << "not tracked, and no error";
    EXPECT_TRUE(ScpDomains(7).empty());

    fake.clearCalls();
    machine.reportPowerSource(false);
    EXPECT_EQ(Deliver(kCoolingPowerSourceChanged), STATUS_SUCCESS);
    EXPECT_EQ(ScpDomains(2), (std::vector<uint32_t>{0, 2}));
    EXPECT_TRUE(ScpDomains(5).empty()) << "dropped";
    EXPECT_EQ(ScpDomains(6), (std::vector<uint32_t>{1}));
}

}  // namespace
