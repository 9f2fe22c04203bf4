// The ConfigTDP policy through its interface table over the fake manager: a participant announced
// a second time stays controlled once, and a creation refused by the manager after the QUVO
// callback was registered leaves no registration behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "os/machine.h"
#include "os/ntstatus.h"
#include "policies/configtdp/configtdp_policy.h"
#include "tests/machine_fixture.h"
#include "tests/policies/case_name.h"
#include "tests/policies/fake_manager.h"

namespace plyra::testing {
namespace {

constexpr uint32_t kPolicyHandle = 5;

class ConfigTdpPolicyTest : public MachineTest {
protected:
    void SetUp() override {
        table.size = kPolicyInterfaceTableSize;
        table.version = kPolicyTableVersion;
        ASSERT_EQ(ConfigTdpPolicyFillTable(&table), STATUS_SUCCESS);
        fake.osc = FakeOscAnswer{};
        std::strncpy(fake.platform.brand, "Vexlo(R) Processor Model 42 @ 2.40GHz", sizeof fake.platform.brand - 1);
        // A processor with three config TDP levels.
        FakeDomain domain = FakeManager::Domain(CapabilityConfigTdp, 0x10);
        domain.data[SlotConfigTdpControlSet] = U32Bytes({48, 3, 7, 0x20, 0, 0, 0x21, 0, 0, 0x22, 0, 0});
        fake.participants[0].properties.participantType = kParticipantTypeProcessor;
        fake.participants[0].domains = {domain};
    }

    void TearDown() override {
        if (instance != nullptr) {
            EXPECT_EQ(table.Destroy(instance), STATUS_SUCCESS);
            instance = nullptr;
        }
        EXPECT_EQ(machine.powerRegistrations(), 0u);
        MachineTest::TearDown();
    }

    NTSTATUS Create() { return table.Create(fake.handle(), kPolicyHandle, &fake.table, 1, &instance); }

    std::u16string Status() {
        std::vector<char16_t> buffer(512);
        uint32_t size = static_cast<uint32_t>(buffer.size() * sizeof(char16_t));
        EXPECT_EQ(table.GetStatus(instance, &size, buffer.data()), STATUS_SUCCESS);
        return std::u16string(buffer.data());
    }
    bool Controls(int participants) {
        const std::string piece = "Controlled by Policy: [" + std::to_string(participants) + "]";
        return Status().find(std::u16string(piece.begin(), piece.end())) != std::u16string::npos;
    }

    FakeManager fake;
    PolicyInterfaceTable table{};
    PVOID instance = nullptr;
};

TEST_F(ConfigTdpPolicyTest, AParticipantAnnouncedTwiceStaysControlledOnce) {
    ASSERT_EQ(Create(), STATUS_SUCCESS);
    ASSERT_EQ(table.ParticipantCreated(instance, 0), STATUS_SUCCESS);
    EXPECT_TRUE(Controls(1));
    EXPECT_NE(table.ParticipantCreated(instance, 0), STATUS_SUCCESS) << "already there";
    EXPECT_TRUE(Controls(1)) << "still the policy's";
    EXPECT_EQ(table.ParticipantDestroyed(instance, 0), STATUS_SUCCESS);
    EXPECT_TRUE(Controls(0));
}

// The manager refuses one of the registrations that follow the QUVO callback's.
struct RefusalCase {
    const char* what;
    const char* service;
    size_t nth;
};

class ConfigTdpCreationRefusedTest : public ConfigTdpPolicyTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ConfigTdpCreationRefusedTest, LeavesNoRegistration) {
    const RefusalCase& c = GetParam();
    fake.answers[c.service] = FakeManager::FailNth(c.nth, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Create(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(instance, nullptr);
    EXPECT_EQ(machine.powerRegistrations(), 0u) << "the QUVO callback is unregistered";
}

INSTANTIATE_TEST_SUITE_P(Registrations, ConfigTdpCreationRefusedTest,
                         ::testing::Values(RefusalCase{"first participant event", "RegisterParticipantEvent", 1},
                                           RefusalCase{"last participant event", "RegisterParticipantEvent", 5},
                                           RefusalCase{"ioctl group", "SetIoctlGroup", 1}),
                         CaseName<RefusalCase>);

}  // namespace
}  // namespace plyra::testing
