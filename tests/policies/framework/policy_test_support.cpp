/*
 * Builds the environment each policy manager test runs in: fake WMI instance bookkeeping, a
 * dispatch table that leads work items into the manager, and the fixture that creates and tears it
 * all down. Work travels one path: a test makes an item, SubmitAndWait queues it, and the table
 * picks the routine by item type. The handlers find the manager and the registry through the
 * device context, so those pointers decide what a handler does. The fake WMI state outlives a
 * single test and is reset in SetUp; its hooks change it under its mutex. Participants need
 * CreateRegistry first.
 */
#include "tests/policies/framework/policy_test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "include/plyra/ioctl_codes.h"
#include "os/pool.h"

// ---- Stand-ins for the WMI provider, handed to the manager and the registry as hooks ---------

namespace plyra::testing {

FakeWmi& Wmi() {
    static FakeWmi wmi;
    return wmi;
}

namespace {

// The caller must already hold wmi.mutex; it is not recursive, so locking here again would
// deadlock. The handle is a made-up number, never a real object: the first is 0x7010, the next
// 0x7020.
WDFWMIINSTANCE NewInstance() {
    FakeWmi& wmi = Wmi();
    wmi.nextHandle += 0x10;
    auto instance = reinterpret_cast<WDFWMIINSTANCE>(wmi.nextHandle);
    wmi.live.push_back(instance);
    return instance;
}

NTSTATUS CreatePolicyInstance(DEVICE_EXTENSION*, uint32_t policyHandle, Policy* policy, WDFWMIINSTANCE* instance) {
    auto& wmi = plyra::testing::Wmi();
    std::lock_guard lock(wmi.mutex);
    // Recorded before the status check, so attempts that are made to fail are listed too. On
    // failure *instance stays untouched and nothing joins the live list.
    wmi.policyInstancesCreated.emplace_back(policyHandle, policy);
    if (wmi.policyInstanceStatus != STATUS_SUCCESS) {
        return wmi.policyInstanceStatus;
    }
    *instance = plyra::testing::NewInstance();
    return STATUS_SUCCESS;
}

// Cannot be made to fail and keeps no creation record, but its instances join the same live list,
// so the leak check in TearDown covers participants as well.
NTSTATUS CreateParticipantInstance(DEVICE_EXTENSION*, uint32_t, Participant*, WDFWMIINSTANCE* instance) {
    auto& wmi = plyra::testing::Wmi();
    std::lock_guard lock(wmi.mutex);
    *instance = plyra::testing::NewInstance();
    return STATUS_SUCCESS;
}

void DeregisterInstance(WDFWMIINSTANCE instance) {
    auto& wmi = plyra::testing::Wmi();
    std::lock_guard lock(wmi.mutex);
    auto it = std::find(wmi.live.begin(), wmi.live.end(), instance);
    EXPECT_NE(it, wmi.live.end()) << "deregistered an instance that is not registered";
    // EXPECT_NE reports the mistake but does not stop the function, and erasing end() would be
    // undefined behaviour. The counter below therefore counts calls, including those with an
    // unknown instance.
    if (it != wmi.live.end()) {
        wmi.live.erase(it);
    }
    ++wmi.deregistered;
}

// A test may have a registry without a manager; success is then returned so that the missing
// manager does not look like a failed notification.
NTSTATUS TellPoliciesCreated(DEVICE_EXTENSION* device, uint32_t participantIndex) {
    return device->policyManager != nullptr ? PolicyManagerParticipantCreated(device->policyManager, participantIndex)
                                            : STATUS_SUCCESS;
}

NTSTATUS TellPoliciesDestroyed(DEVICE_EXTENSION* device, uint32_t participantIndex) {
    return device->policyManager != nullptr ? PolicyManagerParticipantDestroyed(device->policyManager, participantIndex)
                                            : STATUS_SUCCESS;
}

}  // namespace

const PolicyManagerHooks& TestPolicyManagerHooks() {
    static const PolicyManagerHooks hooks = {CreatePolicyInstance, DeregisterInstance};
    return hooks;
}

const ParticipantRegistryHooks& TestRegistryHooks() {
    static const ParticipantRegistryHooks hooks = {TellPoliciesCreated, TellPoliciesDestroyed, CreateParticipantInstance,
                                                   DeregisterInstance};
    return hooks;
}

namespace {

// Turns a run-time policy number into a template instance: the pack 0, 1, 2 expands to the Fill
// routines of TestPolicyRoutines<0>, <1> and <2>, so that index n holds the routine of policy n.
template <int... N>
constexpr std::array<PFN_POLICY_FILL_TABLE, sizeof...(N)> FillTable(std::integer_sequence<int, N...>) {
    return {TestPolicyRoutines<N>::Fill...};
}
constexpr auto kFills = FillTable(std::make_integer_sequence<int, kTestPolicyCount>{});

DEVICE_EXTENSION* gDevice = nullptr;

// The argument is the address of a std::function owned by the submitter, which must keep it alive
// until the item has run. Items of this type with another subtype succeed without doing anything.
NTSTATUS RunFunction(WorkItem* item) {
    if (item->subtype == kRunOnWorkerSubtype) {
        (*reinterpret_cast<std::function<void()>*>(item->argument))();
    }
    return STATUS_SUCCESS;
}

// Stands in for the participant notification handler: only its delivery step.
NTSTATUS DeliverParticipantEvent(WorkItem* item) {
    return item->deviceContext->policyManager != nullptr ? PolicyManagerDeliver(item->deviceContext->policyManager, item)
                                                         : STATUS_UNSUCCESSFUL;
}

// Stands in for the device I/O control routing: the manager's own code, everything else to the policies.
NTSTATUS RouteIoctl(WorkItem* item) {
    PolicyManager* manager = item->deviceContext->policyManager;
    if (manager == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    auto* descriptor = reinterpret_cast<IoctlDescriptor*>(item->argument);
    if (descriptor->controlCode == IOCTL_PLYRA_IS_POLICY_LISTED) {
        return PolicyManagerIsPolicyListed(manager, descriptor);
    }
    return PolicyManagerDeliver(manager, item);
}

// The shutdown item; a parameter of kRegistryOnly destroys only the participant registry (the
// item runs without the registry steps around it, so the registry may go away inside it).
constexpr uint32_t kRegistryOnly = 1;

// The registry goes first because its hooks look up device->policyManager, which is then still in
// place. A parameter of 0 destroys both objects, and the null checks let the item run when either
// is already gone.
NTSTATUS ShutDown(WorkItem* item) {
    DEVICE_EXTENSION* context = item->deviceContext;
    if (context->participantRegistry != nullptr) {
        ParticipantRegistryDestroy(context->participantRegistry);
        context->participantRegistry = nullptr;
    }
    if (context->policyManager != nullptr && item->parameter != kRegistryOnly) {
        PolicyManagerDestroy(context->policyManager);
        context->policyManager = nullptr;
    }
    return STATUS_SUCCESS;
}

// Each entry pairs the routine that executes an item with WorkItemDestroy, which releases it. The
// table starts zeroed, so a type not listed here has no handler; tests that submit a new type need
// an entry.
WorkItemDispatchTable DispatchTable() {
    WorkItemDispatchTable table{};
    table.handlers[WITPolicyNotification] = {PolicyManagerDeliverItem, WorkItemDestroy};
    table.handlers[WITParticipantNotification] = {DeliverParticipantEvent, WorkItemDestroy};
    table.handlers[WITAcpiNotification] = {PolicyManagerDeliverItem, WorkItemDestroy};
    table.handlers[WITIoctlNotification] = {RouteIoctl, WorkItemDestroy};
    table.handlers[WITPnpNotification] = {RunFunction, WorkItemDestroy};
    table.handlers[WITPolicyCreate] = {PolicyManagerCreatePolicyItem, WorkItemDestroy};
    table.handlers[WITDeviceD0Entry] = {PolicyManagerEnableAllItem, WorkItemDestroy};
    table.handlers[WITDeviceD0Exit] = {PolicyManagerDisableAllItem, WorkItemDestroy};
    table.handlers[WITParticipantDestroy] = {ParticipantDestroyExecute, WorkItemDestroy};
    table.handlers[WITPlyraDriverShutDown] = {ShutDown, WorkItemDestroy};
    table.beginItem = ParticipantRegistryBeginItem;
    table.endItem = ParticipantRegistryEndItem;
    return table;
}

}  // namespace

// The index is not checked: n must lie in 0..kTestPolicyCount-1.
PFN_POLICY_FILL_TABLE TestPolicyFill(int n) { return kFills[static_cast<size_t>(n)]; }

void PolicyTest::SetUp() {
    // Must come before the loop below, since policy(n) reaches the test policies through this
    // pointer.
    gTestPolicies = &testPolicies;
    gDevice = &device;
    {
        // The fake is one object for the whole process, so leftovers of an earlier test are
        // cleared here. nextHandle keeps counting, which keeps handles distinct across tests.
        FakeWmi& wmi = Wmi();
        std::lock_guard lock(wmi.mutex);
        wmi.policyInstanceStatus = STATUS_SUCCESS;
        wmi.policyInstancesCreated.clear();
        wmi.live.clear();
        wmi.deregistered = 0;
    }
    for (int n = 0; n < kTestPolicyCount; ++n) {
        policy(n).guid = TestPolicyGuid(n);
        policy(n).name = u"Test Policy " + std::u16string(1, static_cast<char16_t>(u'A' + n));
    }
    device.device = machine.createFrameworkDevice();
    device.hardwarePrepared = 1;
    ASSERT_EQ(UniqueIdCounterCreate(&device.uniqueIdCounter), STATUS_SUCCESS);
    const WorkItemDispatchTable table = DispatchTable();
    ASSERT_EQ(WorkItemManagerCreate(&device.workItemManager, &device, &table), STATUS_SUCCESS);
    machine.settle();
}

// Takes things down in reverse order of dependence: the registry and the manager are destroyed
// through work items, so the work item manager must outlive them. The null checks matter because a
// failed ASSERT in SetUp leaves later members unset.
void PolicyTest::TearDown() {
    DestroyRegistry();
    DestroyManager();
    if (device.workItemManager != nullptr) {
        WorkItemManagerDestroy(device.workItemManager);
        device.workItemManager = nullptr;
    }
    if (device.uniqueIdCounter != nullptr) {
        UniqueIdCounterDestroy(device.uniqueIdCounter);
        device.uniqueIdCounter = nullptr;
    }
    // Checked only after the registry and the manager are gone, when every instance they created
    // should have been deregistered.
    EXPECT_TRUE(Wmi().live.empty()) << Wmi().live.size() << " WMI instances left registered";
    MachineTest::TearDown();
    gTestPolicies = nullptr;
    gDevice = nullptr;
}

void PolicyTest::CreateManager(std::vector<int> policies) {
    factory.clear();
    for (int n : policies) {
        factory.push_back(TestPolicyFill(n));
    }
    // The null entry ends the list: policies {0, 2} give Fill of 0, Fill of 2, nullptr.
    factory.push_back(nullptr);
    PolicyManager* created = nullptr;
    ASSERT_EQ(PolicyManagerCreate(&created, &device, factory.data(), &TestPolicyManagerHooks()), STATUS_SUCCESS);
    // The handlers in the dispatch table use device.policyManager rather than this local, so
    // creation has to have stored the same pointer there.
    ASSERT_EQ(created, device.policyManager);
    machine.settle();
}

void PolicyTest::CreateManager(int count) {
    std::vector<int> policies;
    for (int n = 0; n < count; ++n) {
        policies.push_back(n);
    }
    CreateManager(policies);
}

void PolicyTest::DestroyManager() {
    // Destruction runs on the worker while there is one, and directly on the calling thread
    // otherwise. With no manager nothing is destroyed, so TearDown may call this after a test
    // already has.
    if (device.policyManager != nullptr && device.workItemManager != nullptr) {
        RunOnWorker([this] { PolicyManagerDestroy(device.policyManager); });
    } else if (device.policyManager != nullptr) {
        PolicyManagerDestroy(device.policyManager);
    }
    EXPECT_EQ(device.policyManager, nullptr);
    // Keeps a dangling pointer out of later steps if the expectation above failed.
    device.policyManager = nullptr;
}

void PolicyTest::CreateRegistry() {
    ASSERT_EQ(ParticipantRegistryCreate(&device.participantRegistry, &device, &TestRegistryHooks()), STATUS_SUCCESS);
}

Participant* PolicyTest::AddParticipant(sim::ParticipantDriver& driver) {
    std::u16string link = driver.link();
    // Lengths are in bytes and exclude a terminator: a link of 10 characters gives 20. The buffer
    // belongs to the local link, which must outlive the call using name.
    UNICODE_STRING name{static_cast<USHORT>(link.size() * sizeof(char16_t)),
                        static_cast<USHORT>(link.size() * sizeof(char16_t)), link.data()};
    Participant* participant = nullptr;
    EXPECT_EQ(ParticipantRegistryAddParticipant(device.participantRegistry, &participant, &name), STATUS_SUCCESS);
    if (participant == nullptr) {
        return nullptr;
    }
    ParticipantBindInterface(participant, &driver.driverInterface());
    ParticipantSetDriverContext(participant, driver.driverInterface().context);
    // If the function never runs on the worker, this value remains and the check below fails
    // instead of passing by accident.
    NTSTATUS status = STATUS_PENDING;
    RunOnWorker([&] { status = ParticipantOpen(participant); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    // Drops the calls recorded while opening, so a test sees only those it causes itself.
    driver.clearCalls();
    return participant;
}

void PolicyTest::DestroyRegistry() {
    if (device.participantRegistry != nullptr) {
        SubmitAndWait(MakeItem(WITPlyraDriverShutDown, 0, kRegistryOnly));
    }
}

void PolicyTest::RunOnWorker(std::function<void()> f) {
    // The item carries the address of the parameter f, which is valid only until this function
    // returns; waiting in SubmitAndWait is what makes that sufficient.
    WorkItem* item = MakeItem(WITPnpNotification, kRunOnWorkerSubtype, 0, reinterpret_cast<uint64_t>(&f));
    SubmitAndWait(item);
}

// A failed ASSERT leaves only this helper, and the caller carries on. After submission the item
// belongs to the work item manager and must not be touched, as its table entry destroys it.
void PolicyTest::SubmitAndWait(WorkItem* item) {
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(WorkItemManagerSubmit(device.workItemManager, item, true), STATUS_SUCCESS);
    machine.settle();
}

WorkItem* PolicyTest::MakeItem(uint32_t type, uint32_t subtype, uint32_t parameter, uint64_t argument,
                               Participant* participant, Policy* target, uint32_t dataSize) {
    WorkItem* item = nullptr;
    EXPECT_EQ(WorkItemCreate(&item, &device, type, subtype, parameter, argument, participant, target, dataSize),
              STATUS_SUCCESS);
    return item;
}

void PolicyTest::SetRawIdspOutput(std::vector<UCHAR> bytes) {
    auto* framework = machine.framework().as<os::FrameworkDevice>(device.device, os::FrameworkKind::Device);
    ASSERT_NE(framework, nullptr);
    // Answers every control code with the same bytes, ignoring the input. The lambda owns the
    // bytes, so they last as long as the handler is installed.
    framework->defaultTarget->ioctl = [bytes = std::move(bytes)](ULONG, const void*, size_t, void* output,
                                                                 size_t outputLength, size_t* returned) -> NTSTATUS {
        // With 40 bytes to return and a 12-byte buffer, the first 12 are copied and
        // STATUS_BUFFER_OVERFLOW is returned; a second call with room for 40 gets everything.
        if (outputLength < bytes.size()) {
            const size_t header = std::min<size_t>(outputLength, 12);
            std::memcpy(output, bytes.data(), std::min(header, bytes.size()));
            *returned = header;
            return STATUS_BUFFER_OVERFLOW;
        }
        std::memcpy(output, bytes.data(), bytes.size());
        *returned = bytes.size();
        return STATUS_SUCCESS;
    };
}

std::u16string PolicyTest::GuidText(const GUID& guid) {
    char text[64];
    // Always 38 characters plus the terminator, so 64 is ample. TestPolicyGuid(1) gives
    // {5E570001-0000-4000-8000-000000000001}; the text is plain ASCII, so widening it character by
    // character is exact.
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                  guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return std::u16string(text, text + std::strlen(text));
}

}  // namespace plyra::testing
