// The registry: slots, handles and lookups, removal through the destroy item, opening.
#include <gtest/gtest.h>

#include <string>

#include "participants/domain.h"
#include "participants/participant_handle.h"
#include "tests/participants/participant_test_support.h"
#include "workitems/work_item.h"

namespace plyra::testing {
namespace {

// Makes one name per number by its last character, 'A' + n: 0 ends in A, 3 in D and 20 in U.
std::u16string Link(int n) { return u"\\??\\ACPI#VXL000" + std::u16string(1, static_cast<char16_t>(u'A' + n)); }

using RegistryTest = ParticipantTest;

TEST_F(RegistryTest, TwentySlotsHandlesAndLookups) {
    Participant* participants[kMaxParticipants] = {};
    for (uint32_t i = 0; i < kMaxParticipants; ++i) {
        participants[i] = Add(Link(static_cast<int>(i)));
        ASSERT_NE(participants[i], nullptr);
        EXPECT_EQ(ParticipantRegistryGetIndex(registry, participants[i]), i);
        EXPECT_EQ(ParticipantRegistryGetByHandle(registry, ParticipantRegistryGetHandle(registry, participants[i])),
                  participants[i]);
        EXPECT_EQ(participants[i]->owner, &device);
    }
    const size_t live = machine.pool().liveCount();
    EXPECT_EQ(Add(Link(20), STATUS_INSUFFICIENT_RESOURCES), nullptr);
    EXPECT_EQ(machine.pool().liveCount(), live) << "the refused participant was not freed";
    EXPECT_EQ(ParticipantRegistryGetCount(registry), kMaxParticipants);

    // An existing name returns its participant and creates nothing; names compare case-sensitively.
    EXPECT_EQ(Add(Link(3)), participants[3]);
    EXPECT_EQ(machine.pool().liveCount(), live);
    std::u16string lower = Link(3);
    lower.back() = u'd';
    UNICODE_STRING lowerName{static_cast<USHORT>(lower.size() * 2), static_cast<USHORT>(lower.size() * 2), lower.data()};
    EXPECT_EQ(ParticipantRegistryGetByName(registry, &lowerName), nullptr);

    // Handles: every issued handle names its participant; a value without the handle's mark (null,
    // an address, a small number), a generation issued to nobody and the generation of a
    // participant in another registry name nothing.
    PVOID first = ParticipantRegistryGetHandle(registry, participants[0]);
    const uint64_t generation = ParticipantHandleGeneration(first);
    ASSERT_NE(generation, 0u);
    for (PVOID stranger : {static_cast<PVOID>(nullptr), static_cast<PVOID>(registry), static_cast<PVOID>(participants[0]),
                           reinterpret_cast<PVOID>(static_cast<uintptr_t>(generation)), ParticipantHandleOf(0),
                           ParticipantHandleOf(generation + kMaxParticipants),
                           reinterpret_cast<PVOID>(reinterpret_cast<uintptr_t>(first) ^ (1ull << 63))}) {
        EXPECT_EQ(ParticipantRegistryGetByHandle(registry, stranger), nullptr) << stranger;
    }
    EXPECT_EQ(ParticipantRegistryGetByIndex(registry, kMaxParticipants), nullptr);

    // The freed slot, the lowest empty one, is taken by the next new name.
    PVOID departed = ParticipantRegistryGetHandle(registry, participants[7]);
    ASSERT_EQ(ParticipantRegistryRemoveParticipant(registry, participants[7]), STATUS_SUCCESS);
    EXPECT_EQ(Fakes().destroyed, std::vector<uint32_t>{7});
    EXPECT_EQ(ParticipantRegistryGetByHandle(registry, departed), nullptr);
    EXPECT_EQ(ParticipantRegistryGetIndex(registry, participants[7]), kNone);
    EXPECT_EQ(ParticipantRegistryGetHandle(registry, participants[7]), nullptr);
    Participant* replacement = Add(Link(21));
    EXPECT_EQ(ParticipantRegistryGetIndex(registry, replacement), 7u);
    // The replacement has a handle of its own: the departed participant's handle, which its driver
    // may still hold, reaches nobody, not the participant now in its slot.
    PVOID replacementHandle = ParticipantRegistryGetHandle(registry, replacement);
    EXPECT_NE(replacementHandle, departed);
    EXPECT_EQ(ParticipantRegistryGetByHandle(registry, departed), nullptr);
    EXPECT_EQ(ParticipantRegistryGetByHandle(registry, replacementHandle), replacement);
}

TEST_F(RegistryTest, RemovingTwiceDestroysOnce) {
    Participant* participant = Add(Link(0));
    // A second participant stays registered, so the counts below can tell one removal from the
    // loss of everything.
    Add(Link(1));
    ASSERT_EQ(ParticipantRegistryRemoveParticipant(registry, participant), STATUS_SUCCESS);
    EXPECT_EQ(Live("part"), 1u);
    // The address no longer names a slot: nothing is queued, nothing changes.
    EXPECT_EQ(ParticipantRegistryRemoveParticipant(registry, participant), STATUS_SUCCESS);
    // Gives an item that the second call might have queued the chance to run before the record is
    // checked.
    machine.settle();
    EXPECT_EQ(Fakes().destroyed, std::vector<uint32_t>{0});
    EXPECT_EQ(ParticipantRegistryGetCount(registry), 1u);
}

TEST_F(RegistryTest, DestroyReleasesEverythingTheParticipantHeld) {
    sim::ParticipantDriver& driver = MakeDriver(Describe(Link(0), {SensorDomain(3000), SensorDomain(3100)}));
    Participant* participant = AddOpened(driver);
    // Leaves a cached reading in domain 1, so the destroy has a buffer of that kind to free as
    // well.
    ASSERT_EQ(DomainGetTemperature(participant, 1, 0, nullptr), STATUS_SUCCESS);
    // A queued item naming the participant is withdrawn, never executed.
    bool ran = false;
    // Declared as a std::function and not as a plain lambda, because the item carries only its
    // address and the handler casts that address back to exactly this type.
    std::function<void()> mark = [&] { ran = true; };
    WorkItem* item = nullptr;
    ASSERT_EQ(WorkItemCreate(&item, &device, WITPolicyNotification, 0, 0, reinterpret_cast<uint64_t>(&mark),
                             participant, nullptr, 0),
              STATUS_SUCCESS);
    // The delay keeps the item waiting in the queue while the removal runs.
    WorkItemSetDelay(item, 1000);
    ASSERT_EQ(WorkItemManagerSubmit(device.workItemManager, item, false), STATUS_SUCCESS);

    ASSERT_EQ(ParticipantRegistryRemoveParticipant(registry, participant), STATUS_SUCCESS);
    // Moves past the item's 1000 ms, so an item still queued would have run by now.
    machine.advance(2000);
    EXPECT_FALSE(ran);
    EXPECT_EQ(Fakes().destroyed, std::vector<uint32_t>{0});
    ASSERT_EQ(Fakes().wmiDeregistered.size(), 1u);
    EXPECT_EQ(driver.count(sim::Routine::InterfaceDereference), 1u);
    // The work item tag is in the list because the withdrawn item has to be freed too, not just
    // kept from running, and so has the removal's own destroy item.
    for (const char* tag : {"part", " SLN", "  DD", "  DP", "  CD", " arb", "  wi"}) {
        EXPECT_EQ(Live(tag), 0u) << tag;
    }
}

TEST_F(RegistryTest, DereferenceOnlyWhenBoundAndOpened) {
    sim::ParticipantDriver& driver = MakeDriver(Describe(Link(0), {SensorDomain(3000)}));
    Participant* participant = AddOpened(driver);
    // The interface stays bound, so the opened state alone decides that the driver gets no
    // dereference.
    ParticipantMarkNotOpened(participant);
    ASSERT_EQ(ParticipantRegistryRemoveParticipant(registry, participant), STATUS_SUCCESS);
    EXPECT_EQ(driver.count(sim::Routine::InterfaceDereference), 0u);
}

// A removal whose destroy item cannot be made or accepted keeps the participant registered, so
// that it is not lost; the registry's destruction still destroys it.
TEST_F(RegistryTest, FailedRemovalKeepsTheParticipant) {
    Participant* participant = Add(Link(0));
    Add(Link(1));
    // The first way to fail is that the destroy item cannot be allocated. The second, further
    // down, is a manager that no longer accepts it.
    machine.pool().failTag(PoolTag("  wi"));
    EXPECT_EQ(ParticipantRegistryRemoveParticipant(registry, participant), STATUS_INSUFFICIENT_RESOURCES);
    machine.pool().clearFailures();
    EXPECT_EQ(ParticipantRegistryGetIndex(registry, participant), 0u);

    WorkItemManagerStopAccepting(device.workItemManager);
    EXPECT_EQ(ParticipantRegistryRemoveParticipant(registry, participant), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ParticipantRegistryGetIndex(registry, participant), 0u);
    EXPECT_TRUE(Fakes().destroyed.empty());

    DestroyRegistry();  // the shutdown item is still accepted and runs the removals inline
    // The participants go in slot order, and the first is reported once in spite of its two failed
    // removals.
    EXPECT_EQ(Fakes().destroyed, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(Live("part"), 0u);
}

TEST_F(RegistryTest, CreateAndAddFailCleanly) {
    // Lets allocation k fail and raises k until the create succeeds. By then k is past the last
    // allocation of the create, so each one has failed once. The bound of 10 ends the loop if
    // success never comes.
    for (uint64_t k = 1;; ++k) {
        ASSERT_LT(k, 10u);
        const size_t live = machine.pool().liveCount();
        machine.pool().failNthAllocation(k);
        ParticipantRegistry* created = reinterpret_cast<ParticipantRegistry*>(1);
        NTSTATUS status = ParticipantRegistryCreate(&created, &device, &RecordingHooks());
        machine.pool().clearFailures();
        if (NT_SUCCESS(status)) {
            // This registry is local to the test, whereas the fixture's teardown destroys only the
            // one that the device refers to.
            ParticipantRegistryDestroy(created);
            break;
        }
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(created, nullptr);
        EXPECT_EQ(machine.pool().liveCount(), live);
    }
    for (uint64_t k = 1;; ++k) {
        ASSERT_LT(k, 10u);
        const size_t live = machine.pool().liveCount();
        machine.pool().failNthAllocation(k);
        // Adding a participant takes two allocations: k = 1 and k = 2 make it fail, and with k = 3
        // there is nothing left to fail.
        Participant* participant = Add(Link(0), k <= 2 ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS);
        machine.pool().clearFailures();
        if (participant != nullptr) {
            EXPECT_GT(k, 2u);
            break;
        }
        EXPECT_EQ(machine.pool().liveCount(), live);
        // The failed add must leave the slot empty and the name unknown, as the next round adds
        // the same name again.
        EXPECT_EQ(ParticipantRegistryGetCount(registry), 0u);
    }
}

TEST_F(RegistryTest, ItemStepsDiscardCachesAndHoldTemperatures) {
    sim::ParticipantDriver& driver = MakeDriver(Describe(Link(0), {SensorDomain(3000)}));
    Participant* participant = AddOpened(driver);
    ASSERT_EQ(DomainGetTemperature(participant, 0, 60000, nullptr), STATUS_SUCCESS);
    uint32_t holdInItem = 0;
    // Starts as true, so the check below also fails if the function never runs.
    bool cacheInItem = true;
    RunInItem([&] {
        holdInItem = participant->temperatureHold;
        cacheInItem = participant->domains[0]->slots[SlotTemperature].buffer != nullptr;
    });
    EXPECT_EQ(holdInItem, 1u);
    EXPECT_FALSE(cacheInItem) << "a reading from before the item was kept";
    // RunInItem returns only after the machine has settled, so the end step that lowers the hold
    // has already run.
    EXPECT_EQ(participant->temperatureHold, 0u);
    RunInItem([&] { holdInItem = participant->temperatureHold; }, WITPnpNotification);
    // The first item left 1 in this variable, so a 0 shows both that the second function ran and
    // that this item type does not raise the hold.
    EXPECT_EQ(holdInItem, 0u);
}

// Open: the outcome of each failure on the flags, the policies and WMI.
struct OpenCase {
    const char* name;
    // Changes a working two-domain description before the driver is made from it.
    std::function<void(sim::ParticipantDescription&)> configure;
    NTSTATUS status;
    uint32_t enumerated;
    uint32_t opened;
    uint32_t domains;
    bool policiesTold;
};

class OpenTest : public ParticipantTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenTest, Outcome) {
    const OpenCase& c = GetParam();
    sim::ParticipantDescription description = Describe(Link(0), {SensorDomain(3000), SensorDomain(3010)});
    c.configure(description);
    // This failure comes from the recording hook and not from the driver, so configure cannot
    // produce it and the case is picked by its name. Renaming the case would leave the hook
    // succeeding.
    if (std::string(c.name) == "WmiFails") {
        Fakes().wmiStatus = STATUS_INSUFFICIENT_RESOURCES;
    }
    sim::ParticipantDriver& driver = MakeDriver(description);
    Participant* participant = AddBound(driver);
    // Taken after the binding, so the blocks of the registered participant itself are not counted
    // against a failed open.
    const size_t live = machine.pool().liveCount();
    EXPECT_EQ(ParticipantOpen(participant), c.status);
    EXPECT_EQ(participant->enumerated, c.enumerated);
    EXPECT_EQ(participant->opened, c.opened);
    EXPECT_EQ(participant->domainCount, c.domains);
    EXPECT_EQ(Fakes().created, c.policiesTold ? std::vector<uint32_t>{0} : std::vector<uint32_t>{});
    // An open that keeps its domains rightly holds more memory than before, so the comparison
    // applies only where none are left.
    if (c.domains == 0) {
        EXPECT_EQ(machine.pool().liveCount(), live) << "a failed enumeration left memory behind";
    }
    if (!c.policiesTold) {
        EXPECT_TRUE(Fakes().wmiCreated.empty());
    }
}

const NTSTATUS kDriverError = static_cast<NTSTATUS>(0xC0000185);  // STATUS_IO_DEVICE_ERROR

// Up to and including the domain set, a failure leaves both flags and the domain count at 0 and
// tells the policies nothing. A WMI failure is returned too but undoes nothing: the participant
// stays opened with its two domains, and the policies have been told.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenTest,
    ::testing::Values(
        OpenCase{"Succeeds", [](sim::ParticipantDescription&) {}, STATUS_SUCCESS, 1, 1, 2, true},
        OpenCase{"PropertiesFail",
                 [](sim::ParticipantDescription& d) { d.fail[sim::Routine::GetParticipantProperties] = kDriverError; },
                 kDriverError, 0, 0, 0, false},
        OpenCase{"DomainSetFails",
                 [](sim::ParticipantDescription& d) { d.fail[sim::Routine::GetDomainSet] = kDriverError; },
                 kDriverError, 0, 0, 0, false},
        OpenCase{"CountZero", [](sim::ParticipantDescription& d) { d.domainCount = 0; }, STATUS_UNSUCCESSFUL, 0, 0, 0,
                 false},
        OpenCase{"CountFive", [](sim::ParticipantDescription& d) { d.domainCount = 5; }, STATUS_UNSUCCESSFUL, 0, 0, 0,
                 false},
        OpenCase{"NeedsTooMuch", [](sim::ParticipantDescription& d) { d.needs[sim::Routine::GetDomainSet] = 0x10001; },
                 STATUS_INVALID_BUFFER_SIZE, 0, 0, 0, false},
        OpenCase{"WmiFails", [](sim::ParticipantDescription&) {}, STATUS_INSUFFICIENT_RESOURCES, 1, 1, 2, true}),
    [](const ::testing::TestParamInfo<OpenCase>& p) { return std::string(p.param.name); });

TEST_F(RegistryTest, OpenBeforeBindingWaitsForTheInterface) {
    sim::ParticipantDriver& driver = MakeDriver(Describe(Link(0), {SensorDomain(3000)}));
    // Registers the name alone, without the interface and context that AddBound would set.
    Participant* participant = Add(driver.link());
    EXPECT_EQ(ParticipantOpen(participant), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(participant->enumerated, 0u);
    EXPECT_EQ(participant->opened, 0u);
    EXPECT_TRUE(driver.calls().empty());
    EXPECT_TRUE(Fakes().created.empty());
    // Once bound, the next availability report opens it.
    ParticipantBindInterface(participant, &driver.driverInterface());
    ParticipantSetDriverContext(participant, driver.driverInterface().context);
    EXPECT_EQ(ParticipantOpen(participant), STATUS_SUCCESS);
    EXPECT_EQ(participant->enumerated, 1u);
    // Describe built this name from the link, so finding it here shows that the open copied the
    // driver's properties.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(participant->properties.name)), u"Sensor " + Link(0));
}

TEST_F(RegistryTest, OpenWithoutIndexStaysEnumeratedButNotOpened) {
    sim::ParticipantDriver& driver = MakeDriver(Describe(Link(0), {SensorDomain(3000)}));
    Participant* participant = AddBound(driver);
    // Empties the slot directly, so that enumeration still works but the participant's index can
    // no longer be found.
    registry->slots[0] = nullptr;
    EXPECT_EQ(ParticipantOpen(participant), STATUS_UNSUCCESSFUL);
    // Put back so that the teardown can find and destroy the participant, which would otherwise be
    // lost.
    registry->slots[0] = participant;
    EXPECT_EQ(participant->enumerated, 1u);
    EXPECT_EQ(participant->opened, 0u);
    EXPECT_TRUE(Fakes().created.empty());
}

// Every allocation of the open path (domain set, domain, descriptor copy, arbitrator) can fail.
TEST_F(RegistryTest, OpenFailsCleanlyAtEveryAllocation) {
    sim::ParticipantDriver& driver = MakeDriver(Describe(Link(0), {SensorDomain(3000), SensorDomain(3010)}));
    Participant* participant = AddBound(driver);
    // The same participant is opened again after each failure, so every round also shows that the
    // one before left nothing that blocks a retry.
    for (uint64_t k = 1;; ++k) {
        ASSERT_LT(k, 20u);
        const size_t live = machine.pool().liveCount();
        machine.pool().failNthAllocation(k);
        NTSTATUS status = ParticipantOpen(participant);
        machine.pool().clearFailures();
        if (NT_SUCCESS(status)) {
            // A successful open makes 2 + 2 * 3 = 8 allocations, so success first comes at k = 9.
            EXPECT_EQ(k - 1, 8u) << "two domain set buffers, then three allocations per domain";
            break;
        }
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << k;
        // From k = 6 on the failure lies in the second domain, and the finished first domain has
        // to be freed as well.
        EXPECT_EQ(machine.pool().liveCount(), live) << k;
        EXPECT_EQ(participant->enumerated | participant->opened | participant->domainCount, 0u) << k;
    }
}

}  // namespace
}  // namespace plyra::testing
