// The fixture of the support library's tests: a Machine (with its leak check), a fake manager and
// helpers to create a support object over it.
#pragma once

#include <gtest/gtest.h>

#include "os/ntstatus.h"
#include "os/pool.h"
#include "os/pool_tracker.h"
#include "policies/support/policy_support.h"
#include "tests/machine_fixture.h"
#include "tests/policies/fake_manager.h"

namespace plyra::testing {

class SupportTest : public MachineTest {
protected:
    static constexpr uint32_t kPolicy = 3;

    void TearDown() override {
        SupportDestroy(support);
        support = nullptr;
        MachineTest::TearDown();
    }

    // Creates the support object over the fake; fails the test when that fails.
    void Create() {
        ASSERT_EQ(SupportCreate(&support, fake.handle(), kPolicy, &fake.table), STATUS_SUCCESS);
        ASSERT_NE(support, nullptr);
        fake.clearCalls();
    }

    // A participant known to the fake with the given domains.
    FakeParticipant& Participant(uint32_t index, std::vector<FakeDomain> domains) {
        FakeParticipant& p = fake.participants[index];
        p.properties.participantType = 100 + index;
        p.properties.name[0] = u'P';
        p.domains = std::move(domains);
        return p;
    }

    size_t Live(const char (&tag)[5]) { return machine.pool().liveCount(PoolTag(tag)); }

    FakeManager fake;
    Support* support = nullptr;
};

}  // namespace plyra::testing
