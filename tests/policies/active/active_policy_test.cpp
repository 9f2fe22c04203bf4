// The Active policy through its interface table, on a fake manager behind the policy services
// table: _OSC across creation, Enable, Disable and Destroy; a creation that fails part way giving
// _OSC back and leaving nothing allocated; a participant created twice staying tracked; and the
// fans that are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "include/plyra/participant_interface.h"
#include "include/plyra/units.h"
#include "os/pool_tracker.h"
#include "policies/active/active_policy.h"
#include "tests/machine_fixture.h"
#include "tests/policies/fake_manager.h"
#include "tests/policies/policy_table_test.h"

namespace {

using plyra::testing::Bytes;
using plyra::testing::FakeDomain;
using plyra::testing::FakeManager;
using plyra::testing::FakeOscAnswer;
using plyra::testing::FakeParticipant;
using plyra::testing::U32Bytes;

constexpr uint32_t N = kNone;
constexpr uint32_t kThermal = CapabilityTemperature | CapabilityTemperatureThresholds;

// A target at a temperature with AC0 90.0, AC1 70.0 and AC2 50.0 degrees.
FakeParticipant Target(uint32_t temperature) {
    FakeParticipant participant;
    participant.properties.participantType = 6;
    FakeDomain domain = FakeManager::Domain(kThermal);
    domain.data[SlotTemperature] = U32Bytes({temperature});
    participant.domains = {domain};
    participant.specificInfo[kActiveTripPointsName] = {3632, 3432, 3232, N, N, N, N, N, N, N, 0};
    return participant;
}

// A fan taking levels: one active-control domain with its states (10, 20, ...) and a status.
FakeParticipant Fan(uint32_t states = 5) {
    FakeParticipant participant;
    participant.properties.participantType = kParticipantTypeFan;
    FakeDomain domain = FakeManager::Domain(CapabilityActiveControl);
    Bytes set = U32Bytes({0, states});
    for (uint32_t state = 0; state < states; ++state) {
        const Bytes entry = U32Bytes({10 * (state + 1), 0, 0, 0, 0});
        set.insert(set.end(), entry.begin(), entry.end());
    }
    domain.data[SlotActiveControlSet] = set;
    participant.domains = {domain};
    return participant;
}

class ActivePolicyTest : public plyra::testing::PolicyTableTest<ActivePolicyFillTable, 1> {
protected:
    NTSTATUS Heat(uint32_t index, uint32_t temperature) {
        fake.participants[index].domains[0].data[SlotTemperature] = U32Bytes({temperature});
        return Event(index, ParticipantEvent::TempThresholdCrossed);
    }

    std::vector<uint32_t> Osc() const { return PolicyTableTest::Osc(GUID_POLICY_ACTIVE); }

    // The values the policy asked of a fan, in order.
    std::vector<uint32_t> FanValues(uint32_t index) const {
        std::vector<uint32_t> values;
        for (const auto& call : fake.callsOf("SetActiveControl")) {
            if (call.participant == index) {
                values.push_back(call.value);
            }
        }
        return values;
    }

};

TEST_F(ActivePolicyTest, OscIsTakenAtCreationGivenBackAtDisableAndDestroyAndTakenAgainAtEnable) {
    ASSERT_EQ(Create(1), STATUS_SUCCESS);
    EXPECT_EQ(Osc(), (std::vector<uint32_t>{1}));
    fake.clearCalls();
    EXPECT_EQ(table.Enable(instance), STATUS_SUCCESS);
    EXPECT_EQ(Osc(), (std::vector<uint32_t>{})) << "already granted at creation";
    EXPECT_EQ(table.Disable(instance), STATUS_SUCCESS);
    EXPECT_EQ(Osc(), (std::vector<uint32_t>{0}));
    fake.clearCalls();
    EXPECT_EQ(table.Disable(instance), STATUS_SUCCESS);
    EXPECT_EQ(Osc(), (std::vector<uint32_t>{})) << "nothing left to give back";
    EXPECT_EQ(table.Enable(instance), STATUS_SUCCESS);
    EXPECT_EQ(Osc(), (std::vector<uint32_t>{1}));
    fake.clearCalls();
    EXPECT_EQ(table.Destroy(instance), STATUS_SUCCESS);
    instance = nullptr;
    EXPECT_EQ(Osc(), (std::vector<uint32_t>{0}));
}

TEST_F(ActivePolicyTest, WithoutOscRequestedNothingIsEvaluated) {
    ASSERT_EQ(Create(0), STATUS_SUCCESS);
    EXPECT_EQ(table.Enable(instance), STATUS_SUCCESS);
    EXPECT_EQ(table.Disable(instance), STATUS_SUCCESS);
    EXPECT_EQ(table.Destroy(instance), STATUS_SUCCESS);
    instance = nullptr;
    EXPECT_TRUE(Osc().empty());
}

TEST_F(ActivePolicyTest, ARefusedOscFailsEnableAndArmsNothing) {
    ASSERT_EQ(Create(1), STATUS_SUCCESS);
    ASSERT_EQ(table.Disable(instance), STATUS_SUCCESS);
    ASSERT_EQ(Add(0, Target(3332)), STATUS_SUCCESS);
    fake.clearCalls();
    fake.osc->granted = 0;
    EXPECT_EQ(table.Enable(instance), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(fake.callsOf("SetTemperatureThresholds").empty());
    fake.osc->granted.reset();
    EXPECT_EQ(table.Enable(instance), STATUS_SUCCESS);
    EXPECT_EQ(fake.callsOf("SetTemperatureThresholds").size(), 1u);
}

// A registration refused part way through creation: the creation fails, the first failure stops
// the registrations, _OSC is given back and nothing stays allocated (the tables of _ART included).
TEST_F(ActivePolicyTest, AFailedCreationGivesOscBackAndLeavesNothingAllocated) {
    struct Case {
        const char* what;
        bool art;
        const char* service;
        size_t nth;
        size_t eventRegistrations;
    };
    const Case cases[] = {
        {"availability changes refused", false, "RegisterParticipantEvent", 1, 1},
        {"domain list changes refused", false, "RegisterParticipantEvent", 2, 2},
        {"threshold crossings refused", true, "RegisterParticipantEvent", 3, 3},
        {"specific info changes refused", true, "RegisterParticipantEvent", 4, 4},
        {"the _ART notification refused", true, "RegisterAcpiNotification", 1, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.art) {
            machine.acpi().set("ETRM", os::AcpiPackage{os::AcpiPackage{"\\_SB.SEN1", "VXL0003", 6, "1"}});
            os::AcpiPackage entry{"\\_SB.FAN0", "\\_SB.SEN1", 100};
            for (uint32_t k = 0; k < kArtTripPoints; ++k) {
                entry.emplace_back(k == 0 ? 90u : N);
            }
            machine.acpi().set("_ART", os::AcpiPackage{0, entry});
        }
        fake.answers = {{c.service, FakeManager::FailNth(c.nth, STATUS_INSUFFICIENT_RESOURCES)}};
        fake.clearCalls();
        const size_t live = machine.pool().liveCount();
        EXPECT_EQ(Create(1), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(instance, nullptr);
        EXPECT_EQ(fake.callsOf("RegisterParticipantEvent").size(), c.eventRegistrations) << "the first failure stops";
        EXPECT_EQ(Osc(), (std::vector<uint32_t>{1, 0}));
        EXPECT_EQ(machine.pool().liveCount(), live);
    }
}

TEST_F(ActivePolicyTest, AParticipantCreatedTwiceStaysTrackedAsItWas) {
    ASSERT_EQ(Create(), STATUS_SUCCESS);
    ASSERT_EQ(table.Enable(instance), STATUS_SUCCESS);
    ASSERT_EQ(Add(0, Target(3332)), STATUS_SUCCESS);
    ASSERT_EQ(Add(1, Fan()), STATUS_SUCCESS);
    EXPECT_EQ(FanValues(1), (std::vector<uint32_t>{2}));

    EXPECT_NE(table.ParticipantCreated(instance, 0), STATUS_SUCCESS) << "already tracked";
    EXPECT_NE(table.ParticipantCreated(instance, 1), STATUS_SUCCESS) << "already tracked";
    fake.clearCalls();
    EXPECT_EQ(Heat(0, 3500), STATUS_SUCCESS);
    EXPECT_EQ(fake.callsOf("SetTemperatureThresholds").size(), 1u) << "the target is still armed";
    EXPECT_EQ(FanValues(1), (std::vector<uint32_t>{1})) << "and the fan still follows it";
}

// Each of these fans is refused: Participant created answers STATUS_UNSUCCESSFUL and the fan gets
// no request.
TEST_F(ActivePolicyTest, FansThatCannotBeRunAreRefused) {
    struct Case {
        const char* what;
        void (*spoil)(FakeParticipant& fan);
    };
    const Case cases[] = {
        {"two domains", [](FakeParticipant& fan) { fan.domains.push_back(fan.domains[0]); }},
        {"no active control status",
         [](FakeParticipant& fan) { fan.domains[0].failures[SlotActiveControlStatus] = STATUS_NOT_SUPPORTED; }},
        {"no active control set",
         [](FakeParticipant& fan) { fan.domains[0].failures[SlotActiveControlSet] = STATUS_NOT_SUPPORTED; }},
        {"two states", [](FakeParticipant& fan) { fan = Fan(2); }},
        {"a domain without active control",
         [](FakeParticipant& fan) { fan.domains[0].descriptor.capabilities = CapabilityTemperature; }},
    };
    ASSERT_EQ(Create(), STATUS_SUCCESS);
    ASSERT_EQ(table.Enable(instance), STATUS_SUCCESS);
    ASSERT_EQ(Add(0, Target(3332)), STATUS_SUCCESS);
    uint32_t index = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeParticipant fan = Fan();
        c.spoil(fan);
        EXPECT_EQ(Add(index, fan), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(FanValues(index).empty());
        ++index;
    }
    for (uint32_t n = 0; n < kActiveMaxFans; ++n) {
        ASSERT_EQ(Add(10 + n, Fan()), STATUS_SUCCESS);
    }
    EXPECT_EQ(Add(14, Fan()), STATUS_UNSUCCESSFUL) << "a fifth fan";
    EXPECT_TRUE(FanValues(14).empty());
}

}  // namespace
