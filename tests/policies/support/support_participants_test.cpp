// Participant records and domain records: adding, removing, rebuilding, flags, failures.
#include <cstring>

#include "tests/policies/support/support_test_fixture.h"

namespace plyra::testing {
namespace {

// Follows a participant record through adding, rebuilding and removal. SetUp describes participant
// 4 with two different domains to the fake manager but does not add it, so tests can start from
// the state without a record. Adding reads properties and descriptors, and a later refresh hangs
// data copies under the domains. Tests check both the lookup functions and the live pool counts,
// because an empty slot alone does not prove that its memory was freed.
class SupportParticipantsTest : public SupportTest {
protected:
    void SetUp() override {
        Create();
        // The two domains differ in handle and in one more field, so swapped or repeated
        // descriptors would be noticed.
        FakeDomain first = FakeManager::Domain(CapabilityTemperature, 0x11);
        first.descriptor.domainType = kDomainTypePackage;
        FakeDomain second = FakeManager::Domain(CapabilityPowerControl, 0x22);
        second.descriptor.logicalProcessors = 8;
        Participant(4, {first, second});
    }
    // Covers the record and its domains, not the data copies, which
    // RemoveFreesRecordDomainsAndCopies counts separately.
    void ExpectNothingTracked() {
        EXPECT_EQ(SupportGetParticipant(support, 4), nullptr);
        EXPECT_EQ(Live("part"), 0u);
        EXPECT_EQ(Live("domd"), 0u);
        EXPECT_EQ(Live("domp"), 0u);
    }
};

TEST_F(SupportParticipantsTest, AddCopiesPropertiesAndDescriptors) {
    ASSERT_EQ(SupportAddParticipant(support, 4), STATUS_SUCCESS);
    SupportParticipant* p = SupportGetParticipant(support, 4);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->available, 1u);
    EXPECT_EQ(p->properties.participantType, 104u);
    // The query returns a pointer into the record, not a copy, so it is valid only until the
    // participant is removed.
    EXPECT_EQ(SupportGetParticipantProperties(support, 4), &p->properties);
    ASSERT_EQ(p->domainCount, 2u);
    EXPECT_EQ(SupportDomainDescriptor(p, 0)->handle, 0x11u);
    EXPECT_EQ(SupportDomainDescriptor(p, 0)->domainType, kDomainTypePackage);
    EXPECT_EQ(SupportDomainDescriptor(p, 1)->logicalProcessors, 8u);
    EXPECT_EQ(SupportDomainDescriptor(p, 2), nullptr);
    EXPECT_EQ(p->domains[2], nullptr);
    // Adding fetches descriptors only; the data slots stay null until a refresh fills them.
    for (uint32_t slot = SlotTemperature; slot < SlotCount; ++slot) {
        EXPECT_EQ(SupportDomainData(p, 0, static_cast<DomainDataSlot>(slot)), nullptr) << "nothing read yet";
    }
    auto descriptors = fake.callsOf("GetDomainDescriptors");
    // One call with a fixed capacity of 1608 bytes: the size is not asked for first.
    ASSERT_EQ(descriptors.size(), 1u);
    EXPECT_EQ(descriptors[0].capacity, 1608u);
    EXPECT_EQ(Live("domd"), 2u) << "the descriptor buffer is gone, the two domain records stay";
    EXPECT_EQ(Live("domp"), 2u);
}

TEST_F(SupportParticipantsTest, AddingTwiceOrOutOfRangeFails) {
    ASSERT_EQ(SupportAddParticipant(support, 4), STATUS_SUCCESS);
    SupportParticipant* first = SupportGetParticipant(support, 4);
    // Used as a marker. A new record starts as available, so a second add that rebuilt or reset
    // the record would turn this back to 1.
    SupportClearParticipantAvailable(support, 4);
    fake.clearCalls();
    EXPECT_EQ(SupportAddParticipant(support, 4), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(SupportGetParticipant(support, 4), first);
    EXPECT_EQ(first->available, 0u) << "the first record is kept as it was";
    EXPECT_EQ(SupportAddParticipant(support, 20), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(Live("part"), 1u);
}

TEST_F(SupportParticipantsTest, FailuresOfTheManagerLeaveNothing) {
    struct Case {
        const char* what;
        void (*spoil)(FakeParticipant&);
        NTSTATUS expected;
    };
    // The last two cases fail at different points. A reported count of 5 arrives in a buffer that
    // fits and is rejected for exceeding four domains, whereas six real descriptors do not fit the
    // buffer at all.
    const Case cases[] = {
        {"properties fail", [](FakeParticipant& p) { p.propertiesStatus = STATUS_UNSUCCESSFUL; }, STATUS_UNSUCCESSFUL},
        {"descriptors fail", [](FakeParticipant& p) { p.descriptorsStatus = STATUS_NOT_FOUND; }, STATUS_NOT_FOUND},
        {"more than four domains", [](FakeParticipant& p) { p.reportedCount = 5; }, STATUS_DATA_ERROR},
        {"descriptors overflow", [](FakeParticipant& p) { p.domains.resize(6); }, STATUS_BUFFER_OVERFLOW},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Restored after the case, so the defects do not add up.
        FakeParticipant saved = fake.participants[4];
        c.spoil(fake.participants[4]);
        EXPECT_EQ(SupportAddParticipant(support, 4), c.expected);
        ExpectNothingTracked();
        fake.participants[4] = saved;
    }
    EXPECT_EQ(SupportAddParticipant(support, 5), STATUS_INVALID_PARAMETER) << "unknown to the manager";
    EXPECT_EQ(SupportGetParticipant(support, 5), nullptr);
}

TEST_F(SupportParticipantsTest, EveryAllocationFailureLeavesNothing) {
    // Allocations: record, descriptor buffer, then a domain record and a descriptor copy per domain.
    for (uint64_t n = 1; n <= 6; ++n) {
        // With two domains there are 1 + 1 + 2 * 2 = 6 allocations. At n = 6 the first domain is
        // already complete and must be undone together with the record.
        SCOPED_TRACE(n);
        machine.pool().failNthAllocation(n);
        EXPECT_EQ(SupportAddParticipant(support, 4), STATUS_INSUFFICIENT_RESOURCES);
        machine.pool().clearFailures();
        ExpectNothingTracked();
    }
    // After six failed attempts the slot is still usable.
    EXPECT_EQ(SupportAddParticipant(support, 4), STATUS_SUCCESS);
}

TEST_F(SupportParticipantsTest, RemoveFreesRecordDomainsAndCopies) {
    ASSERT_EQ(SupportAddParticipant(support, 4), STATUS_SUCCESS);
    // Creates the data copies, so that removal has something to free below the domains.
    SupportRefreshParticipant(support, 4, 0, kSupportMaskAll);
    EXPECT_GT(Live(" PP1"), 0u);
    EXPECT_EQ(SupportRemoveParticipant(support, 4), STATUS_SUCCESS);
    ExpectNothingTracked();
    EXPECT_EQ(Live(" PP1"), 0u);
    // The slot is empty by now, so a second removal is refused just like an index out of range.
    EXPECT_EQ(SupportRemoveParticipant(support, 4), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(SupportRemoveParticipant(support, 25), STATUS_UNSUCCESSFUL);
}

TEST_F(SupportParticipantsTest, RefreshDomainsFollowsTheDomainList) {
    EXPECT_EQ(SupportRefreshParticipantDomains(support, 4), STATUS_UNSUCCESSFUL) << "no record";
    ASSERT_EQ(SupportAddParticipant(support, 4), STATUS_SUCCESS);
    SupportRefreshParticipant(support, 4, 0, kSupportMaskAll);

    // Shrinks the list from two domains to one, so the old second slot has to be cleared as well
    // as the first replaced.
    fake.participants[4].domains = {FakeManager::Domain(CapabilityActiveControl, 0x33)};
    EXPECT_EQ(SupportRefreshParticipantDomains(support, 4), STATUS_SUCCESS);
    SupportParticipant* p = SupportGetParticipant(support, 4);
    ASSERT_EQ(p->domainCount, 1u);
    EXPECT_EQ(SupportDomainDescriptor(p, 0)->handle, 0x33u);
    EXPECT_EQ(p->domains[1], nullptr);
    EXPECT_EQ(Live(" PP1"), 0u) << "the old copies went with the old domains";

    // A failed rebuild keeps the record without domains.
    fake.participants[4].descriptorsStatus = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(SupportRefreshParticipantDomains(support, 4), STATUS_UNSUCCESSFUL);
    // The record keeps its address through a rebuild, even a failed one, so pointers to it stay
    // valid. Pointers to its domains do not: the old ones are freed and are not brought back when
    // the new list cannot be read.
    EXPECT_EQ(SupportGetParticipant(support, 4), p);
    EXPECT_EQ(p->domainCount, 0u);
    EXPECT_EQ(Live("domd"), 0u);
    EXPECT_EQ(Live("domp"), 0u);
}

// Without a record the getter returns 0, the same as for an unavailable participant, and an index
// of 99 is treated alike. A caller that must tell these apart has to ask for the record.
TEST_F(SupportParticipantsTest, AvailableFlagAndQueriesWithoutRecord) {
    EXPECT_EQ(SupportGetParticipantAvailable(support, 4), 0u);
    SupportSetParticipantAvailable(support, 4);
    EXPECT_EQ(SupportGetParticipant(support, 4), nullptr) << "set creates nothing";
    EXPECT_EQ(SupportGetParticipantProperties(support, 4), nullptr);
    EXPECT_EQ(SupportGetParticipantAvailable(support, 99), 0u);

    ASSERT_EQ(SupportAddParticipant(support, 4), STATUS_SUCCESS);
    EXPECT_EQ(SupportGetParticipantAvailable(support, 4), 1u);
    SupportClearParticipantAvailable(support, 4);
    EXPECT_EQ(SupportGetParticipantAvailable(support, 4), 0u);
    SupportSetParticipantAvailable(support, 4);
    EXPECT_EQ(SupportGetParticipantAvailable(support, 4), 1u);
}

}  // namespace
}  // namespace plyra::testing
