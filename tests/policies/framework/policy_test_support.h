// Shared pieces of the policy framework's tests: test policies whose behaviour each test chooses
// and which record what they receive, link-time stand-ins for the WMI calls, and a fixture that
// builds the device context with a real work item manager (whose dispatch table holds the policy
// manager's execute routines), the policy manager and, on request, a participant registry with
// simulated participant drivers.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "include/plyra/device_extension.h"
#include "include/plyra/policy_interface.h"
#include "os/framework.h"
#include "os/machine.h"
#include "os/pool_tracker.h"
#include "os/wdf.h"
#include "participants/participant_registry.h"
#include "policies/framework/policy_manager.h"
#include "sim/participant_driver.h"
#include "tests/machine_fixture.h"
#include "workitems/unique_id_counter.h"
#include "workitems/work_item.h"
#include "workitems/work_item_manager.h"

namespace plyra::testing {

// ---- WMI stand-ins (wmi_fakes.cpp) ---------------------------------------------------------

struct FakeWmi {
    std::mutex mutex;
    NTSTATUS policyInstanceStatus = STATUS_SUCCESS;  // what the next WmiCreatePolicyInstance answers
    std::vector<std::pair<uint32_t, Policy*>> policyInstancesCreated;  // (policy handle, object)
    std::vector<WDFWMIINSTANCE> live;                                  // created, not yet deregistered
    size_t deregistered = 0;
    uintptr_t nextHandle = 0x7000;
};
FakeWmi& Wmi();
// The hooks the tests hand the policy manager and the participant registry: the WMI stand-ins above,
// and the real policy manager told of participants.
const PolicyManagerHooks& TestPolicyManagerHooks();
const ParticipantRegistryHooks& TestRegistryHooks();

// ---- Test policies ---------------------------------------------------------------------------

inline constexpr int kTestPolicyCount = 12;

// One test policy: what its routines answer and what they received. Routines are per policy
// (templates over its number), so that GetGuid and GetName, which get no instance, know who they are.
struct TestPolicy {
    // Behaviour.
    GUID guid{};
    std::u16string name;
    NTSTATUS fillStatus = STATUS_SUCCESS;
    bool leaveOutGetStatus = false;  // the table misses a routine
    NTSTATUS getGuidStatus = STATUS_SUCCESS;
    NTSTATUS createStatus = STATUS_SUCCESS;
    NTSTATUS getNameStatus = STATUS_SUCCESS;
    bool nameUnterminated = false;  // Get name fills all 64 characters without a terminator
    NTSTATUS result = STATUS_SUCCESS;  // Notification, Enable, Disable, Participant created/destroyed
    std::u16string statusText = u"ok";
    // Run inside the entry points on the worker thread (with the policy's services).
    std::function<void(TestPolicy&)> onCreate;
    std::function<void(TestPolicy&, const PolicyNotificationRecord&)> onNotification;
    std::function<void(TestPolicy&)> onEnable;

    // What it received.
    bool created = false;
    PVOID managerHandle = nullptr;
    uint32_t handle = 0xFFFFFFFF;
    uint8_t oscRequested = 0xFF;
    PolicyServicesTable services{};
    std::vector<PolicyNotificationRecord> notifications;
    std::vector<uint32_t> participantsCreated;
    std::vector<uint32_t> participantsDestroyed;
    int enables = 0;
    int disables = 0;
    int destroys = 0;
};

// Every test policy and the order in which policies were entered ("<n>:<routine>").
struct TestPolicies {
    std::array<TestPolicy, kTestPolicyCount> policies;
    std::mutex mutex;
    std::vector<std::string> log;
    void record(int n, const char* what) {
        std::lock_guard lock(mutex);
        log.push_back(std::to_string(n) + ":" + what);
    }
};
inline TestPolicies* gTestPolicies = nullptr;

inline TestPolicy& TestPolicyAt(int n) { return gTestPolicies->policies[static_cast<size_t>(n)]; }

template <int N>
struct TestPolicyRoutines {
    static TestPolicy& self() { return TestPolicyAt(N); }
    static TestPolicy& of(PVOID instance) {
        EXPECT_EQ(instance, &self()) << "policy " << N << " entered with another instance";
        return self();
    }
    static NTSTATUS GetGuid(GUID* guid) {
        *guid = self().guid;
        return self().getGuidStatus;
    }
    static NTSTATUS GetName(uint32_t bytes, PWSTR buffer) {
        TestPolicy& p = self();
        if (p.getNameStatus != STATUS_SUCCESS) {
            return p.getNameStatus;
        }
        const size_t chars = bytes / sizeof(WCHAR);
        if (p.nameUnterminated) {
            for (size_t i = 0; i < chars; ++i) {
                buffer[i] = u'x';
            }
            return STATUS_SUCCESS;
        }
        size_t i = 0;
        for (; i + 1 < chars && i < p.name.size(); ++i) {
            buffer[i] = p.name[i];
        }
        buffer[i] = 0;
        return i < p.name.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
    }
    static NTSTATUS Create(PVOID manager, uint32_t handle, const PolicyServicesTable* services, uint8_t osc,
                           PVOID* instance) {
        TestPolicy& p = self();
        gTestPolicies->record(N, "Create");
        *instance = nullptr;
        p.managerHandle = manager;
        p.handle = handle;
        p.oscRequested = osc;
        p.services = *services;
        if (p.createStatus != STATUS_SUCCESS) {
            return p.createStatus;
        }
        p.created = true;
        *instance = &p;
        if (p.onCreate) {
            p.onCreate(p);
        }
        return STATUS_SUCCESS;
    }
    static NTSTATUS Destroy(PVOID instance) {
        TestPolicy& p = of(instance);
        gTestPolicies->record(N, "Destroy");
        ++p.destroys;
        p.created = false;
        return STATUS_SUCCESS;
    }
    static NTSTATUS ParticipantCreated(PVOID instance, uint32_t index) {
        TestPolicy& p = of(instance);
        gTestPolicies->record(N, "ParticipantCreated");
        p.participantsCreated.push_back(index);
        return p.result;
    }
    static NTSTATUS ParticipantDestroyed(PVOID instance, uint32_t index) {
        TestPolicy& p = of(instance);
        gTestPolicies->record(N, "ParticipantDestroyed");
        p.participantsDestroyed.push_back(index);
        return p.result;
    }
    static NTSTATUS Notification(PVOID instance, const PolicyNotificationRecord* record) {
        TestPolicy& p = of(instance);
        gTestPolicies->record(N, "Notification");
        p.notifications.push_back(*record);
        if (p.onNotification) {
            p.onNotification(p, *record);
        }
        return p.result;
    }
    static NTSTATUS Enable(PVOID instance) {
        TestPolicy& p = of(instance);
        gTestPolicies->record(N, "Enable");
        ++p.enables;
        if (p.onEnable) {
            p.onEnable(p);
        }
        return p.result;
    }
    static NTSTATUS Disable(PVOID instance) {
        TestPolicy& p = of(instance);
        gTestPolicies->record(N, "Disable");
        ++p.disables;
        return p.result;
    }
    static NTSTATUS GetStatus(PVOID instance, uint32_t* size, PWSTR buffer) {
        TestPolicy& p = of(instance);
        const size_t chars = *size / sizeof(WCHAR);
        size_t i = 0;
        for (; i + 1 < chars && i < p.statusText.size(); ++i) {
            buffer[i] = p.statusText[i];
        }
        if (chars > 0) {
            buffer[i] = 0;
        }
        return i < p.statusText.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
    }
    static NTSTATUS Fill(PolicyInterfaceTable* table) {
        TestPolicy& p = self();
        gTestPolicies->record(N, "Fill");
        if (table->size < kPolicyInterfaceTableSize || table->version != kPolicyTableVersion) {
            return STATUS_INVALID_PARAMETER;
        }
        if (p.fillStatus != STATUS_SUCCESS) {
            return p.fillStatus;
        }
        table->size = kPolicyInterfaceTableSize;
        table->version = kPolicyTableVersion;
        table->GetGuid = GetGuid;
        table->GetName = GetName;
        table->Create = Create;
        table->Destroy = Destroy;
        table->ParticipantCreated = ParticipantCreated;
        table->ParticipantDestroyed = ParticipantDestroyed;
        table->Notification = Notification;
        table->Enable = Enable;
        table->Disable = Disable;
        table->GetStatus = p.leaveOutGetStatus ? nullptr : GetStatus;
        return STATUS_SUCCESS;
    }
};

// The table-filling routine of test policy n.
PFN_POLICY_FILL_TABLE TestPolicyFill(int n);

// A GUID that names test policy n ({5E570000-0000-4000-8000-0000000000nn}).
inline GUID TestPolicyGuid(int n) {
    return GUID{0x5E570000u + static_cast<uint32_t>(n), 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(n)}};
}

// ---- The fixture -----------------------------------------------------------------------------

// A WITPnpNotification item whose argument points to a std::function runs it on the worker: the
// tests' way to call services from the worker thread outside a policy's entry point.
inline constexpr uint32_t kRunOnWorkerSubtype = 0x5E57;

class PolicyTest : public MachineTest {
protected:
    explicit PolicyTest(os::MachineConfig config = {}) : MachineTest(std::move(config)) {}

    void SetUp() override;
    void TearDown() override;

    // Creates the policy manager with test policies 0..count-1 (or the given ones) as factory.
    void CreateManager(std::vector<int> factory);
    void CreateManager(int count);
    void DestroyManager();

    // The participant registry with one participant per driver, each bound and opened.
    void CreateRegistry();
    Participant* AddParticipant(sim::ParticipantDriver& driver);
    void DestroyRegistry();

    // Runs f on the worker thread and waits until it has run.
    void RunOnWorker(std::function<void()> f);
    // Submits an item of the type synchronously (immediate) and waits until it has been released.
    void SubmitAndWait(WorkItem* item);
    WorkItem* MakeItem(uint32_t type, uint32_t subtype, uint32_t parameter = 0, uint64_t argument = 0,
                       Participant* participant = nullptr, Policy* target = nullptr, uint32_t dataSize = 0);

    PolicyManager* manager() { return device.policyManager; }
    Policy* slot(uint32_t n) { return manager()->slots[n]; }
    TestPolicy& policy(int n) { return TestPolicyAt(n); }
    // The raw IDSP output the ACPI driver returns instead of the namespace (two-step sizing kept).
    void SetRawIdspOutput(std::vector<UCHAR> bytes);
    // The GUID text of a test policy's settings key.
    static std::u16string GuidText(const GUID& guid);

    TestPolicies testPolicies;
    DEVICE_EXTENSION device{};
    std::vector<PFN_POLICY_FILL_TABLE> factory;
};

}  // namespace plyra::testing
