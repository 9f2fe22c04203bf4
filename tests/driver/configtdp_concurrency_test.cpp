// The QUVO power setting changing on threads of the operating system while the processor comes
// and goes, while the worker sets levels and while the driver tears down: the callbacks only store a level and queue a policy event,
// never wait for the worker, and none runs once the policy has unregistered it; nothing crashes,
// deadlocks or leaks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "policies/configtdp/configtdp_policy.h"
#include "sim/participant_bus.h"
#include "tests/driver/processor_harness.h"

namespace plyra::testing {
namespace {

constexpr int kReporters = 3;
constexpr int kReportsPerThread = 300;
constexpr int kChurnCycles = 20;

class ConfigTdpConcurrency : public DriverTest {
protected:
    ConfigTdpConcurrency() {
        ListPolicies(machine, {GUID_POLICY_CRITICAL, GUID_POLICY_CONFIGTDP});
        machine.acpi().set("SDBG", 0);
    }

    // Threads that each change the QUVO setting a bounded number of times, with values in and out
    // of range and of the wrong size, then stop.
    void StartReporters() {
        for (int r = 0; r < kReporters; ++r) {
            reporters.emplace_back([this, r] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                for (int n = 0; n < kReportsPerThread; ++n) {
                    const uint32_t value = static_cast<uint32_t>((n + r) % 5);
                    const ULONG size = n % 7 == 0 ? 2 : 4;
                    machine.changePowerSetting(GUID_CONFIGTDP_QUVO_SETTING, &value, size);
                }
            });
        }
    }

    void JoinReporters() {
        for (auto& thread : reporters) {
            thread.join();
        }
        reporters.clear();
    }

    std::atomic<bool> go{false};
    std::vector<std::thread> reporters;
};

TEST_F(ConfigTdpConcurrency, PowerSettingCallbacksWhileTheProcessorComesAndGoes) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    ASSERT_NE(LoadedPolicy(Context(), kConfigTdpPolicyName), nullptr);
    sim::ParticipantDriver& processor = Participant(ProcessorDescription());
    StartReporters();
    go = true;
    for (int cycle = 0; cycle < kChurnCycles; ++cycle) {
        sim::Arrive(machine, processor);
        processor.notify(ParticipantEvent::ConfigTdpCapabilityChanged);
        processor.notify(ParticipantEvent::ParticipantAvailabilityChanged, kParticipantGoingAway);
        processor.dereferenceManager();
        sim::Unplug(machine, processor);
    }
    JoinReporters();
    machine.settle();
    EXPECT_NE(Narrow(PolicyStatusText(Context(), kConfigTdpPolicyName)).find("ConfigTDP policy Set Level["),
              std::string::npos);
}

// The worker sets the level while the callbacks compare their level with it.
TEST_F(ConfigTdpConcurrency, PowerSettingCallbacksWhileTheWorkerSetsTheLevel) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    sim::ParticipantDriver& processor = Participant(ProcessorDescription());
    ASSERT_EQ(Arrive(processor), STATUS_SUCCESS);
    for (int round = 0; round < 5; ++round) {
        go = false;
        StartReporters();
        go = true;
        JoinReporters();
    }
    machine.settle();
    EXPECT_FALSE(CallsOf(processor, sim::Routine::SetConfigTdpControl).empty()) << "levels were requested";
}

TEST_F(ConfigTdpConcurrency, PowerSettingCallbacksWhileTheDriverTearsDown) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    sim::ParticipantDriver& processor = Participant(ProcessorDescription());
    ASSERT_EQ(Arrive(processor), STATUS_SUCCESS);
    StartReporters();
    go = true;
    Release();
    JoinReporters();
    EXPECT_EQ(machine.powerRegistrations(), 0u) << "the QUVO callback was unregistered at Destroy";
}

}  // namespace
}  // namespace plyra::testing
