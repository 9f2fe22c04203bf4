// A built-in policy driven through its interface table, on the fake manager behind the policy
// services table: the table filled and checked at set-up, the instance destroyed at tear-down
// (before the Machine's leak check), and the calls a test makes most (create, a participant
// created, a participant event, the _OSC evaluations the policy made).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "include/plyra/policy_interface.h"
#include "tests/machine_fixture.h"
#include "tests/policies/fake_manager.h"

namespace plyra::testing {

template <NTSTATUS (*FillTable)(PolicyInterfaceTable*), uint32_t PolicyHandle>
class PolicyTableTest : public MachineTest {
protected:
    static constexpr uint32_t kPolicyHandle = PolicyHandle;

    void SetUp() override {
        table.size = kPolicyInterfaceTableSize;
        table.version = kPolicyTableVersion;
        ASSERT_EQ(FillTable(&table), STATUS_SUCCESS);
        fake.osc = FakeOscAnswer{};
    }

    void TearDown() override {
        DestroyInstance();
        MachineTest::TearDown();
    }

    // Destroys the instance if one is left; a test that destroys it itself sets instance to null.
    void DestroyInstance() {
        if (instance != nullptr) {
            EXPECT_EQ(table.Destroy(instance), STATUS_SUCCESS);
            instance = nullptr;
        }
    }

    NTSTATUS Create(uint8_t oscRequested = 0) {
        return table.Create(fake.handle(), kPolicyHandle, &fake.table, oscRequested, &instance);
    }
    void CreateOk(uint8_t oscRequested = 0) { ASSERT_EQ(Create(oscRequested), STATUS_SUCCESS); }

    // The manager tells the policy of a participant, after the fake holds it at that index.
    NTSTATUS Add(uint32_t index, FakeParticipant participant) {
        fake.participants[index] = std::move(participant);
        return table.ParticipantCreated(instance, index);
    }

    NTSTATUS Event(uint32_t index, uint32_t type, uint32_t data = 0) {
        PolicyNotificationRecord record{NotificationParticipantEvent, index, type, data, 0};
        return table.Notification(instance, &record);
    }

    // The capabilities of each _OSC evaluation since the last clearCalls, each of them checked to
    // name the policy's own GUID.
    std::vector<uint32_t> Osc(const GUID& policy) const {
        std::vector<uint32_t> capabilities;
        for (const auto& request : fake.oscRequests) {
            EXPECT_EQ(std::memcmp(&request.uuid, &policy, sizeof(GUID)), 0);
            capabilities.push_back(request.capabilities);
        }
        return capabilities;
    }

    FakeManager fake;
    PolicyInterfaceTable table{};
    PVOID instance = nullptr;
};

}  // namespace plyra::testing
