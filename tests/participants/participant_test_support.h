// Shared pieces of the participant manager's tests: recording hooks in place of the policy manager
// and the WMI provider, a device context with a real work item manager whose
// dispatch table runs the registry's destroy items and hooks, and helpers that add, bind and open
// participants served by simulated participant drivers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "include/plyra/device_extension.h"
#include "os/ntstatus.h"
#include "os/pool.h"
#include "os/pool_tracker.h"
#include "participants/participant_registry.h"
#include "sim/participant_driver.h"
#include "tests/machine_fixture.h"
#include "workitems/work_item_manager.h"

namespace plyra::testing {

// What the registry's recording hooks saw.
struct FakeCalls {
    std::vector<uint32_t> created;    // participant created: indices
    std::vector<uint32_t> destroyed;  // participant destroyed: indices
    std::vector<uint32_t> wmiCreated; // WMI instance made: indices
    std::vector<WDFWMIINSTANCE> wmiDeregistered;
    NTSTATUS wmiStatus = STATUS_SUCCESS;  // what the next WMI instance hook answers
};
FakeCalls& Fakes();

// Hooks that record into Fakes().
const ParticipantRegistryHooks& RecordingHooks();

sim::DomainDescription SensorDomain(uint32_t temperature);
sim::ParticipantDescription Describe(const std::u16string& link, std::vector<sim::DomainDescription> domains);

class ParticipantTest : public MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Adds the participant of this driver, binds its interface and sets its context.
    Participant* AddBound(sim::ParticipantDriver& driver);
    // Adds, binds and opens; expects the open to succeed.
    Participant* AddOpened(sim::ParticipantDriver& driver);
    sim::ParticipantDriver& MakeDriver(sim::ParticipantDescription description);
    Participant* Add(const std::u16string& link, NTSTATUS expected = STATUS_SUCCESS);

    // Runs f inside a work item on the worker thread (registry locked, caches discarded, the
    // temperature hold set unless the item is a PnP notification).
    void RunInItem(const std::function<void()>& f, uint32_t type = WITPolicyNotification);

    // Runs the shutdown item: destroys the registry on the worker.
    void DestroyRegistry();

    // Live blocks of a four-character tag.
    size_t Live(const char* tag) {
        const char text[5] = {tag[0], tag[1], tag[2], tag[3], 0};
        return machine.pool().liveCount(PoolTag(text));
    }

    DEVICE_EXTENSION device{};
    ParticipantRegistry* registry = nullptr;
    std::vector<std::unique_ptr<sim::ParticipantDriver>> drivers;
};

}  // namespace plyra::testing
