/*
 * Gives the participant tests a working registry on a simulated machine, with recording functions
 * in place of the layers above it. SetUp builds the unique id counter, the work item manager and
 * the registry in that order, and TearDown takes them down in reverse. Test code reaches the
 * worker as a function whose address travels in a work item, and the registry is destroyed by an
 * item too. The hooks write to one shared record, which SetUp resets. Add, AddBound and AddOpened
 * each take a participant one stage further.
 */
#include "tests/participants/participant_test_support.h"

#include "os/pool.h"
#include "workitems/unique_id_counter.h"
#include "workitems/work_item.h"

namespace plyra::testing {

// Returned by reference because tests write to it as well, for instance to make the WMI hook fail.
FakeCalls& Fakes() {
    static FakeCalls calls;
    return calls;
}

sim::DomainDescription SensorDomain(uint32_t temperature) {
    sim::DomainDescription domain;
    // The power control bit is left out, so the power getters refuse such a domain.
    domain.capabilities = CapabilityTemperature | CapabilityTemperatureThresholds;
    domain.temperature = temperature;
    domain.thresholds = std::vector<ThresholdEntry>{};
    return domain;
}

sim::ParticipantDescription Describe(const std::u16string& link, std::vector<sim::DomainDescription> domains) {
    sim::ParticipantDescription description;
    description.link = link;
    description.name = u"Sensor " + link;
    description.text = u"ok";
    description.type = 3;
    description.domains = std::move(domains);
    return description;
}

namespace {

// The argument is the address of the function, not a copy, so the function must still exist when
// the item runs.
NTSTATUS RunFunction(WorkItem* item) {
    (*reinterpret_cast<const std::function<void()>*>(item->argument))();
    return STATUS_SUCCESS;
}

NTSTATUS ShutDown(WorkItem* item) {
    DEVICE_EXTENSION* device = item->deviceContext;
    if (device->participantRegistry != nullptr) {
        ParticipantRegistryDestroy(device->participantRegistry);
        // Cleared so that a later DestroyRegistry returns early instead of destroying the registry
        // twice.
        device->participantRegistry = nullptr;
    }
    return STATUS_SUCCESS;
}

// Recording stand-ins for what the registry tells the layers above it.
NTSTATUS RecordCreated(DEVICE_EXTENSION* deviceContext, uint32_t participantIndex) {
    EXPECT_NE(deviceContext, nullptr);
    Fakes().created.push_back(participantIndex);
    return STATUS_SUCCESS;
}

NTSTATUS RecordDestroyed(DEVICE_EXTENSION* deviceContext, uint32_t participantIndex) {
    EXPECT_NE(deviceContext, nullptr);
    Fakes().destroyed.push_back(participantIndex);
    return STATUS_SUCCESS;
}

NTSTATUS RecordWmiCreated(DEVICE_EXTENSION*, uint32_t participantIndex, Participant*, WDFWMIINSTANCE* instance) {
    auto& fakes = Fakes();
    // Recorded before the status is looked at, so failed attempts show up too. On success the
    // instance is a made-up number, 0x5000 plus the index: index 2 gets 0x5002.
    fakes.wmiCreated.push_back(participantIndex);
    if (!NT_SUCCESS(fakes.wmiStatus)) {
        return fakes.wmiStatus;
    }
    *instance = reinterpret_cast<WDFWMIINSTANCE>(static_cast<uintptr_t>(0x5000 + participantIndex));
    return STATUS_SUCCESS;
}

void RecordWmiRemoved(WDFWMIINSTANCE instance) { Fakes().wmiDeregistered.push_back(instance); }

}  // namespace

const ParticipantRegistryHooks& RecordingHooks() {
    static const ParticipantRegistryHooks hooks = {RecordCreated, RecordDestroyed, RecordWmiCreated, RecordWmiRemoved};
    return hooks;
}

void ParticipantTest::SetUp() {
    Fakes() = FakeCalls{};
    ASSERT_EQ(UniqueIdCounterCreate(&device.uniqueIdCounter), STATUS_SUCCESS);
    WorkItemDispatchTable table{};
    table.handlers[WITPolicyNotification] = {RunFunction, WorkItemDestroy};
    table.handlers[WITPnpNotification] = {RunFunction, WorkItemDestroy};
    table.handlers[WITParticipantDestroy] = {ParticipantDestroyExecute, WorkItemDestroy};
    table.handlers[WITPlyraDriverShutDown] = {ShutDown, WorkItemDestroy};
    table.beginItem = ParticipantRegistryBeginItem;
    table.endItem = ParticipantRegistryEndItem;
    ASSERT_EQ(WorkItemManagerCreate(&device.workItemManager, &device, &table), STATUS_SUCCESS);
    ASSERT_EQ(ParticipantRegistryCreate(&registry, &device, &RecordingHooks()), STATUS_SUCCESS);
    device.participantRegistry = registry;
    machine.settle();
}

void ParticipantTest::TearDown() {
    // Must come first, since the registry's destruction is itself a work item and needs the
    // manager running.
    DestroyRegistry();
    WorkItemManagerDestroy(device.workItemManager);
    device.workItemManager = nullptr;
    UniqueIdCounterDestroy(device.uniqueIdCounter);
    device.uniqueIdCounter = nullptr;
    MachineTest::TearDown();
}

void ParticipantTest::DestroyRegistry() {
    // A test may have destroyed the registry already, and TearDown calls this again.
    if (device.participantRegistry == nullptr) {
        return;
    }
    WorkItem* item = nullptr;
    ASSERT_EQ(WorkItemCreate(&item, &device, WITPlyraDriverShutDown, 0, 0, 0, nullptr, nullptr, 0), STATUS_SUCCESS);
    ASSERT_EQ(WorkItemManagerSubmit(device.workItemManager, item, true), STATUS_SUCCESS);
    machine.settle();
    registry = nullptr;
}

void ParticipantTest::RunInItem(const std::function<void()>& f, uint32_t type) {
    WorkItem* item = nullptr;
    ASSERT_EQ(WorkItemCreate(&item, &device, type, 0, 0, reinterpret_cast<uint64_t>(&f), nullptr, nullptr, 0),
              STATUS_SUCCESS);
    // Waiting for the item is what allows the address of f to be passed, as f need not outlive
    // this call.
    ASSERT_EQ(WorkItemManagerSubmit(device.workItemManager, item, true), STATUS_SUCCESS);
    // The submitter wakes when the item is released; the worker's end steps follow.
    machine.settle();
}

sim::ParticipantDriver& ParticipantTest::MakeDriver(sim::ParticipantDescription description) {
    // Each driver is held through its own pointer, so references handed out earlier stay valid
    // when the vector grows.
    drivers.push_back(std::make_unique<sim::ParticipantDriver>(std::move(description)));
    return *drivers.back();
}

Participant* ParticipantTest::Add(const std::u16string& link, NTSTATUS expected) {
    // The lengths are in bytes without a terminator: a link of 16 characters gives 32.
    UNICODE_STRING name{static_cast<USHORT>(link.size() * sizeof(WCHAR)), static_cast<USHORT>(link.size() * sizeof(WCHAR)),
                        const_cast<PWSTR>(link.data())};
    Participant* participant = nullptr;
    EXPECT_EQ(ParticipantRegistryAddParticipant(registry, &participant, &name), expected);
    return participant;
}

Participant* ParticipantTest::AddBound(sim::ParticipantDriver& driver) {
    Participant* participant = Add(driver.link());
    if (participant != nullptr) {
        ParticipantBindInterface(participant, &driver.driverInterface());
        ParticipantSetDriverContext(participant, driver.driverInterface().context);
    }
    return participant;
}

Participant* ParticipantTest::AddOpened(sim::ParticipantDriver& driver) {
    Participant* participant = AddBound(driver);
    EXPECT_EQ(ParticipantOpen(participant), STATUS_SUCCESS);
    // Drops the calls made by the open, so a test counts only its own.
    driver.clearCalls();
    return participant;
}

}  // namespace plyra::testing
