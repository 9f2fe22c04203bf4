/*
 * Checks how a policy manager is built: which factory entries end up in a slot, how an ACPI
 * supported-policy list and a registry value filter them, and what is released when a step fails.
 * A test scripts the fixture's policies, device and simulated machine, lets CreateManager run the
 * load, then reads the slots, the call log and the pool counters. The scripted policies outlive a
 * manager, so tests that load repeatedly clear the created flags first. Some tests also drive the
 * list reader or the create routine directly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "os/acpi.h"
#include "os/pool.h"
#include "tests/policies/framework/policy_test_support.h"

namespace plyra::testing {
namespace {

using PolicyManagerLoading = PolicyTest;
using PolicyManagerDelivery = PolicyTest;

os::AcpiValue GuidList(const std::vector<int>& policies) {
    os::AcpiPackage package;
    for (int n : policies) {
        package.push_back(os::AcpiValue::guid(TestPolicyGuid(n)));
    }
    return os::AcpiValue(package);
}

// Nested form of the list: an element is itself a package with the GUID first and an integer after
// it, so the reader has to look one level down.
os::AcpiValue NestedGuidList(const std::vector<int>& policies) {
    os::AcpiPackage package;
    for (int n : policies) {
        package.push_back(os::AcpiValue(os::AcpiPackage{os::AcpiValue::guid(TestPolicyGuid(n)), os::AcpiValue(1)}));
    }
    return os::AcpiValue(package);
}

// Bytes of an evaluation output, built by hand so that its lengths can lie.
struct RawOutput {
    std::vector<UCHAR> bytes;
    void u16(uint16_t v) { bytes.insert(bytes.end(), {UCHAR(v), UCHAR(v >> 8)}); }
    void u32(uint32_t v) { bytes.insert(bytes.end(), {UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)}); }
    void guid(int n) {
        GUID g = TestPolicyGuid(n);
        const auto* p = reinterpret_cast<const UCHAR*>(&g);
        bytes.insert(bytes.end(), p, p + sizeof(GUID));
    }
    // Header with the signature, the length (default: the real one) and the count.
    static RawOutput header(uint32_t count, ULONG signature = ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE) {
        RawOutput out;
        out.u32(signature);
        // Holds the place of the length at offset 4 until finish() writes it, since the final size
        // is not known here. The three words make a header of 12 bytes.
        out.u32(0);
        out.u32(count);
        return out;
    }
    // Overwrites the length word and returns a copy of the bytes. With no argument the length is
    // true; flat({1, 2}, 40) further down instead builds 12 + 2 * 20 = 52 bytes that declare 40.
    // Needs the bytes that header() has written, because the length goes to offset 4.
    std::vector<UCHAR> finish(std::optional<uint32_t> length = std::nullopt) {
        const uint32_t value = length.value_or(static_cast<uint32_t>(bytes.size()));
        std::memcpy(bytes.data() + 4, &value, 4);
        return bytes;
    }
};

// Translates occupied slots back to test policy numbers, in slot order. The created flag is needed
// as well as the handle: in the first test the failed policy 1 keeps handle 1, the slot that
// policy 2 then takes, and would otherwise be listed beside it. For the same reason a caller that
// loads again must clear flags left from the earlier load.
std::vector<int> LoadedPolicies(PolicyTest& test, PolicyManager* manager) {
    std::vector<int> loaded;
    for (uint32_t slot = 0; slot < kPolicySlotCount; ++slot) {
        if (manager->slots[slot] == nullptr) {
            continue;
        }
        for (int n = 0; n < kTestPolicyCount; ++n) {
            if (TestPolicyAt(n).created && TestPolicyAt(n).handle == slot) {
                loaded.push_back(n);
            }
        }
    }
    static_cast<void>(test);
    return loaded;
}

// Policy 1 fails in Create, so slots and policy numbers part ways: policies 0, 2 and 3 land in
// slots 0, 1 and 2. The later checks go through policy(n).handle for that reason.
TEST_F(PolicyManagerLoading, PoliciesTakeTheSlotsInFactoryOrderOnTheWorker) {
    bool createdOnWorker = false;
    policy(1).onCreate = [&](TestPolicy&) { createdOnWorker = WorkItemManagerIsWorkerThread(device.workItemManager); };
    policy(1).createStatus = STATUS_UNSUCCESSFUL;  // absent: the next policy takes slot 1
    CreateManager({0, 1, 2, 3});
    EXPECT_EQ(LoadedPolicies(*this, manager()), (std::vector<int>{0, 2, 3}));
    EXPECT_EQ(testPolicies.log, (std::vector<std::string>{"0:Fill", "0:Create", "1:Fill", "1:Create", "2:Fill",
                                                          "2:Create", "3:Fill", "3:Create"}));
    for (int n : {0, 2, 3}) {
        const uint32_t h = policy(n).handle;
        Policy* object = slot(h);
        // The manager handle a policy receives for its service calls is the device context, not
        // the PolicyManager object.
        EXPECT_EQ(policy(n).managerHandle, &device);
        EXPECT_EQ(policy(n).oscRequested, 0) << "without a supported-policy list";
        EXPECT_EQ(object->guid, TestPolicyGuid(n));
        EXPECT_EQ(std::u16string(object->name), policy(n).name);
        EXPECT_EQ(object->ioctlGroup, kPolicyNoIoctlGroup);
        EXPECT_EQ(object->participantEventMask, 0u);
        EXPECT_EQ(object->acpiNotificationMask, 0u);
        EXPECT_NE(object->wmiInstance, nullptr);
        EXPECT_EQ(PolicyManagerPolicyByHandle(manager(), h), object);
    }
    EXPECT_EQ(policy(1).handle, 1u) << "the failed policy was offered slot 1";
    EXPECT_EQ(Wmi().policyInstancesCreated,
              (std::vector<std::pair<uint32_t, Policy*>>{{0, slot(0)}, {1, slot(1)}, {2, slot(2)}}));
    EXPECT_EQ(PolicyManagerPolicyByHandle(manager(), 3), nullptr) << "empty slot";
    EXPECT_EQ(PolicyManagerPolicyByHandle(manager(), 10), nullptr);
    EXPECT_FALSE(createdOnWorker) << "policy 1 never got that far";

    DestroyManager();
    for (int n : {0, 2, 3}) {
        EXPECT_EQ(policy(n).destroys, 1);
    }
    EXPECT_EQ(policy(1).destroys, 0) << "a failed Create is not undone by Destroy";
    EXPECT_EQ(Wmi().deregistered, 3u);
}

TEST_F(PolicyManagerLoading, CreateRunsOnTheWorkerThread) {
    bool onWorker = false;
    policy(0).onCreate = [&](TestPolicy&) { onWorker = WorkItemManagerIsWorkerThread(device.workItemManager); };
    CreateManager(1);
    EXPECT_TRUE(onWorker);
}

// Runs the same four factory policies against differing IDSP results. An accepted list filters the
// policies and sets oscRequested to 1; in the rows where the list is rejected all four load with
// 0, so a bad list costs no policy.
TEST_F(PolicyManagerLoading, SupportedPolicyListDecidesWhichPoliciesLoad) {
    struct Case {
        const char* name;
        std::optional<os::AcpiValue> idsp;
        std::vector<int> loaded;
        uint8_t osc;
    };
    std::vector<int> eleven;
    for (int n = 0; n < 11; ++n) {
        // Gives 0 to 5 and then 26 to 30: eleven entries that still include the four factory
        // policies. The loaded set looks the same whether the list is accepted or not, so the osc
        // column is what shows the rejection.
        eleven.push_back(n < 6 ? n : 20 + n);
    }
    const Case cases[] = {
        {"flat list of two", GuidList({0, 2}), {0, 2}, 1},
        {"nested list of two", NestedGuidList({2, 0}), {0, 2}, 1},
        {"flat list of ten", GuidList({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), {0, 1, 2, 3}, 1},
        {"flat list of eleven", GuidList(eleven), {0, 1, 2, 3}, 0},
        {"nested list of eleven", NestedGuidList(eleven), {0, 1, 2, 3}, 0},
        {"no method", std::nullopt, {0, 1, 2, 3}, 0},
        {"empty package", os::AcpiValue(os::AcpiPackage{}), {0, 1, 2, 3}, 0},
        {"an integer", os::AcpiValue(7), {0, 1, 2, 3}, 0},
        {"a 15-byte buffer", os::AcpiValue(os::AcpiPackage{os::AcpiValue(os::AcpiValue::Buffer(15, 1))}), {0, 1, 2, 3}, 0},
        {"flat and nested mixed",
         os::AcpiValue(os::AcpiPackage{os::AcpiValue::guid(TestPolicyGuid(0)),
                                       os::AcpiValue(os::AcpiPackage{os::AcpiValue::guid(TestPolicyGuid(1))})}),
         {0, 1, 2, 3}, 0},
        {"nested entry starting with an integer",
         os::AcpiValue(os::AcpiPackage{os::AcpiValue(os::AcpiPackage{os::AcpiValue(1), os::AcpiValue::guid(TestPolicyGuid(0))})}),
         {0, 1, 2, 3}, 0},
        {"evaluation fails", os::AcpiValue(os::AcpiFailure{STATUS_UNSUCCESSFUL}), {0, 1, 2, 3}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 0xFF is neither of the expected values, so Create has to have stored oscRequested in
        // this round.
        for (TestPolicy& p : testPolicies.policies) {
            p.created = false;
            p.oscRequested = 0xFF;
        }
        if (c.idsp) {
            machine.acpi().set("IDSP", *c.idsp);
        } else {
            machine.acpi().remove("IDSP");
        }
        CreateManager(4);
        EXPECT_EQ(LoadedPolicies(*this, manager()), c.loaded);
        for (int n : c.loaded) {
            EXPECT_EQ(policy(n).oscRequested, c.osc) << "policy " << n;
        }
        EXPECT_EQ(manager()->supportedPolicies != nullptr, c.osc == 1);
        DestroyManager();
        EXPECT_EQ(machine.pool().liveCount(PoolTag("IDSP")), 0u);
        EXPECT_EQ(machine.pool().liveCount(PoolTag("IDSB")), 0u);
    }
}

TEST_F(PolicyManagerLoading, MalformedOutputsAreDataErrors) {
    struct Case {
        const char* name;
        std::vector<UCHAR> bytes;
        NTSTATUS status;
        uint32_t count;
    };
    // Builds a flat list of 20 bytes an argument: type, data length 16 and the GUID. The overrides
    // change what the header says and leave the data alone, so flat({1}, std::nullopt, 2) claims
    // two arguments and holds one.
    auto flat = [](std::vector<int> guids, std::optional<uint32_t> length = std::nullopt,
                   std::optional<uint32_t> count = std::nullopt) {
        RawOutput out = RawOutput::header(count.value_or(static_cast<uint32_t>(guids.size())));
        for (int n : guids) {
            out.u16(ACPI_METHOD_ARGUMENT_BUFFER);
            out.u16(16);
            out.guid(n);
        }
        return out.finish(length);
    };
    RawOutput pastBuffer = RawOutput::header(1);
    pastBuffer.u16(ACPI_METHOD_ARGUMENT_BUFFER);
    pastBuffer.u16(16);
    pastBuffer.u32(0x12345678);  // only 4 of the 16 data bytes are there
    RawOutput pastPackage = RawOutput::header(1);
    pastPackage.u16(ACPI_METHOD_ARGUMENT_PACKAGE);
    pastPackage.u16(200);  // the package claims more than the output holds
    pastPackage.u16(ACPI_METHOD_ARGUMENT_BUFFER);
    pastPackage.u16(16);
    pastPackage.guid(1);
    RawOutput nested = RawOutput::header(1);
    nested.u16(ACPI_METHOD_ARGUMENT_PACKAGE);
    // 20 is the size of the inner argument: 4 bytes of type and length plus the 16 of the GUID.
    nested.u16(20);
    nested.u16(ACPI_METHOD_ARGUMENT_BUFFER);
    nested.u16(16);
    nested.guid(3);
    // The lengths agree with each other here, 19 = 4 + 15, and the data is all present. What rules
    // the entry out is a buffer one byte short of a GUID.
    RawOutput shortPackage = RawOutput::header(1);
    shortPackage.u16(ACPI_METHOD_ARGUMENT_PACKAGE);
    shortPackage.u16(19);
    shortPackage.u16(ACPI_METHOD_ARGUMENT_BUFFER);
    shortPackage.u16(15);
    for (int i = 0; i < 15; ++i) {
        shortPackage.bytes.push_back(0);
    }
    // The count 11 row is well formed down to its last byte, so its refusal comes from the count
    // alone; ten is the most a list may hold.
    const Case cases[] = {
        {"well formed flat", flat({1, 2}), STATUS_SUCCESS, 2},
        {"well formed nested", nested.finish(), STATUS_SUCCESS, 1},
        {"wrong signature", [] {
             RawOutput out = RawOutput::header(1, 0x41414141);
             out.u16(ACPI_METHOD_ARGUMENT_BUFFER);
             out.u16(16);
             out.guid(1);
             return out.finish();
         }(), STATUS_DATA_ERROR, 0},
        {"count 0", RawOutput::header(0).finish(), STATUS_DATA_ERROR, 0},
        {"count beyond the arguments", flat({1}, std::nullopt, 2), STATUS_DATA_ERROR, 0},
        {"count 11", flat({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), STATUS_DATA_ERROR, 0},
        {"declared length shorter than the arguments", flat({1, 2}, 40), STATUS_DATA_ERROR, 0},
        {"buffer data past the output", pastBuffer.finish(), STATUS_DATA_ERROR, 0},
        {"package data past the output", pastPackage.finish(), STATUS_DATA_ERROR, 0},
        {"package too short for a GUID", shortPackage.finish(), STATUS_DATA_ERROR, 0},
        {"header only", RawOutput::header(1).finish(), STATUS_DATA_ERROR, 0},
    };
    const size_t baseline = machine.pool().liveCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetRawIdspOutput(c.bytes);
        // A non-null start value shows that the reader itself clears the pointer on failure.
        SupportedPolicyList* list = reinterpret_cast<SupportedPolicyList*>(0x1);
        EXPECT_EQ(PolicyManagerReadSupportedPolicies(&device, &list), c.status);
        if (c.status == STATUS_SUCCESS) {
            ASSERT_NE(list, nullptr);
            EXPECT_EQ(list->count, c.count);
            EXPECT_EQ(list->deviceContext, &device);
            // On success the list belongs to the caller, who frees it under its tag.
            ExFreePoolWithTag(list, PoolTag("IDSP"));
        } else {
            EXPECT_EQ(list, nullptr);
        }
        EXPECT_EQ(machine.pool().liveCount(), baseline);
    }
}

// LoadPolicy 0 under policy 1's GUID key keeps that policy out, but the value counts when
// debugFlag is set. With the flag set, a missing key means load.
TEST_F(PolicyManagerLoading, LoadPolicyZeroUnloadsOnlyUnderTheDebugFlag) {
    struct Case {
        const char* name;
        uint32_t debugFlag;
        std::optional<uint32_t> loadPolicy;  // for policy 1; none: no key at all
        std::vector<int> loaded;
    };
    const Case cases[] = {
        {"debug, LoadPolicy 0", 1, 0, {0, 2}},
        {"debug, LoadPolicy 1", 1, 1, {0, 1, 2}},
        {"debug, no key", 1, std::nullopt, {0, 1, 2}},
        {"no debug, LoadPolicy 0", 0, 0, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (TestPolicy& p : testPolicies.policies) {
            p.created = false;
        }
        machine.registry().removeKey(GuidText(TestPolicyGuid(1)));
        if (c.loadPolicy) {
            machine.registry().setDword(GuidText(TestPolicyGuid(1)), u"LoadPolicy", *c.loadPolicy);
        }
        device.debugFlag = c.debugFlag;
        CreateManager(3);
        EXPECT_EQ(LoadedPolicies(*this, manager()), c.loaded);
        DestroyManager();
    }
}

// Breaks creation at one step after another. Up to and including Create there is nothing to
// destroy; a failure in a later step must call Destroy once, and the slot, object and name must be
// gone in either case.
TEST_F(PolicyManagerLoading, CreatePolicyFailuresLeaveTheSlotEmpty) {
    struct Case {
        const char* name;
        std::function<void(TestPolicy&)> setup;
        NTSTATUS status;
        int destroys;  // Destroy calls that undo a successful Create
    };
    const Case cases[] = {
        {"table routine fails", [](TestPolicy& p) { p.fillStatus = STATUS_NOT_SUPPORTED; }, STATUS_NOT_SUPPORTED, 0},
        {"a routine is missing", [](TestPolicy& p) { p.leaveOutGetStatus = true; }, STATUS_INVALID_PARAMETER, 0},
        {"Get GUID fails", [](TestPolicy& p) { p.getGuidStatus = STATUS_DATA_ERROR; }, STATUS_DATA_ERROR, 0},
        {"Create fails", [](TestPolicy& p) { p.createStatus = STATUS_INSUFFICIENT_RESOURCES; },
         STATUS_INSUFFICIENT_RESOURCES, 0},
        {"Get name fails", [](TestPolicy& p) { p.getNameStatus = STATUS_UNSUCCESSFUL; }, STATUS_UNSUCCESSFUL, 1},
        {"name of 64 characters", [](TestPolicy& p) { p.name = std::u16string(64, u'n'); }, STATUS_BUFFER_OVERFLOW, 1},
        {"name without terminator", [](TestPolicy& p) { p.nameUnterminated = true; }, STATUS_INVALID_PARAMETER, 1},
        {"WMI instance fails", [](TestPolicy&) { Wmi().policyInstanceStatus = STATUS_INVALID_DEVICE_REQUEST; },
         STATUS_INVALID_DEVICE_REQUEST, 1},
    };
    CreateManager(std::vector<int>{0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object drops the failure settings and the destroys count of the row before; GUID
        // and name must be set again because the reset replaced them too.
        testPolicies.policies[1] = TestPolicy{};
        policy(1).guid = TestPolicyGuid(1);
        policy(1).name = u"Second";
        c.setup(policy(1));
        NTSTATUS status = STATUS_PENDING;
        RunOnWorker([&] { status = PolicyManagerCreatePolicy(manager(), TestPolicyFill(1)); });
        // The WMI status is shared state outside TestPolicy, which the reset above does not reach.
        Wmi().policyInstanceStatus = STATUS_SUCCESS;
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(slot(1), nullptr);
        EXPECT_EQ(policy(1).destroys, c.destroys);
        EXPECT_EQ(machine.pool().liveCount(PoolTag(" POL")), 1u) << "only policy 0's object";
        EXPECT_EQ(machine.pool().liveCount(PoolTag("POLN")), 1u);
    }
    // A name of 63 characters fits.
    testPolicies.policies[1] = TestPolicy{};
    policy(1).guid = TestPolicyGuid(1);
    // 63 characters and the terminator make 64 units, while the 64-character row above would need
    // 65.
    policy(1).name = std::u16string(63, u'n');
    NTSTATUS status = STATUS_PENDING;
    RunOnWorker([&] { status = PolicyManagerCreatePolicy(manager(), TestPolicyFill(1)); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    ASSERT_NE(slot(1), nullptr);
    EXPECT_EQ(std::u16string(slot(1)->name), policy(1).name);
}

// With eleven factory entries the load stops after ten, without calling the eleventh's fill
// routine. The direct call below then meets a full slot array and must fail without creating the
// policy.
TEST_F(PolicyManagerLoading, AtMostTenPoliciesLoad) {
    CreateManager(11);
    EXPECT_EQ(LoadedPolicies(*this, manager()), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    for (const std::string& entry : testPolicies.log) {
        EXPECT_NE(entry, "10:Fill") << "the factory table is read for ten entries only";
    }
    NTSTATUS status = STATUS_PENDING;
    RunOnWorker([&] { status = PolicyManagerCreatePolicy(manager(), TestPolicyFill(10)); });
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL) << "the eleventh policy finds no slot";
    EXPECT_FALSE(policy(10).created);
}

// Fails the k-th allocation for k = 1, 2, 3 and so on until a run finishes without hitting the
// injected failure; by then every allocation made during Create has had its turn.
TEST_F(PolicyManagerLoading, AllocationFailuresInCreateLeaveNothingBehind) {
    machine.acpi().set("IDSP", GuidList({0, 1}));
    const size_t baseline = machine.pool().liveCount();
    bool sawFullLoad = false;
    for (uint64_t k = 1; k < 80 && !sawFullLoad; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        testPolicies.log.clear();
        for (TestPolicy& p : testPolicies.policies) {
            p.created = false;
        }
        factory = {TestPolicyFill(0), TestPolicyFill(1), nullptr};
        const uint64_t injectedBefore = machine.pool().injectedFailures();
        machine.pool().failNthAllocation(k);
        PolicyManager* created = reinterpret_cast<PolicyManager*>(0x1);
        NTSTATUS status = PolicyManagerCreate(&created, &device, factory.data(), &TestPolicyManagerHooks());
        machine.settle();
        // An unspent failure would otherwise strike in DestroyManager or in the next round.
        machine.pool().clearFailures();
        // A failure hit while one policy or the list is set up may still let the manager come up,
        // so success with an injected failure is accepted. Such a run must clean up like the
        // others, but the full set of policies is not demanded of it.
        if (status != STATUS_SUCCESS) {
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_EQ(created, nullptr);
            EXPECT_EQ(device.policyManager, nullptr);
        } else {
            // Once the k-th allocation is past everything Create does, every part is there.
            sawFullLoad = machine.pool().injectedFailures() == injectedBefore;
            if (sawFullLoad) {
                EXPECT_TRUE(policy(0).created && policy(1).created);
                EXPECT_NE(created->supportedPolicies, nullptr);
            }
            DestroyManager();
        }
        EXPECT_EQ(machine.pool().liveCount(), baseline);
        EXPECT_TRUE(Wmi().live.empty());
    }
    EXPECT_TRUE(sawFullLoad);
    // Create policy itself: each of its allocations fails cleanly.
    CreateManager(std::vector<int>{});
    for (uint64_t k = 1; k < 10; ++k) {
        SCOPED_TRACE("create policy, allocation " + std::to_string(k));
        const size_t live = machine.pool().liveCount();
        NTSTATUS status = STATUS_PENDING;
        RunOnWorker([&] {
            // Armed inside the work item so that allocations made for queueing the item are not
            // counted in k.
            machine.pool().failNthAllocation(k);
            status = PolicyManagerCreatePolicy(manager(), TestPolicyFill(0));
            machine.pool().clearFailures();
        });
        if (status == STATUS_SUCCESS) {
            EXPECT_GT(k, 2u) << "the object and the name are allocated";
            break;
        }
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(slot(0), nullptr);
        EXPECT_EQ(machine.pool().liveCount(), live);
    }
}

// ---- Delivery -------------------------------------------------------------------------------

}  // namespace
}  // namespace plyra::testing
