// Refreshing the policy's copies: masks, the growing retries of variable data, untrusted sizes,
// and the participant temperature.
#include <cstring>

#include "tests/policies/support/support_test_fixture.h"

namespace plyra::testing {
namespace {

// Drives the refresh calls over a fake manager and compares three views of the result: the calls
// the manager received, the copies held for each domain and slot, and the live pool blocks tagged
// " PP1". Each test adds its participants through Add, which clears the call log so that only
// later calls count. Failures, data and hooks are set in the fake's own participant, also after
// the library has added it, and take effect at the next read.
class SupportRefreshTest : public SupportTest {
protected:
    void SetUp() override { Create(); }

    // Returns the library's record, which tests keep across refreshes and compare with what those
    // return. EXPECT is used because the ASSERT macros need a function returning void.
    SupportParticipant* Add(uint32_t index, std::vector<FakeDomain> domains) {
        Participant(index, std::move(domains));
        EXPECT_EQ(SupportAddParticipant(support, index), STATUS_SUCCESS);
        fake.clearCalls();
        return SupportGetParticipant(support, index);
    }

    // Copies the word out rather than casting the pointer, so the offset needs no alignment. The
    // caller must keep offset + 4 within the copy.
    static uint32_t WordAt(const void* data, size_t offset) {
        uint32_t v = 0;
        std::memcpy(&v, static_cast<const uint8_t*>(data) + offset, 4);
        return v;
    }
};

TEST_F(SupportRefreshTest, MaskSelectsSlotsAndAMissingCapabilityLeavesOnlyItsSlotNull) {
    SupportParticipant* p = Add(2, {FakeManager::Domain(CapabilityTemperature)});
    // A slot's mask bit is its number: 0x102 has bits 1 and 8, for the temperature and the
    // performance control set. The domain lacks the second capability, yet its service is still
    // called, and only that copy stays null.
    ASSERT_EQ(SupportRefreshDomain(support, 2, 0, 100, 0x102), p);
    // The fake's default reading is 0x1000 plus the slot number, here 1.
    EXPECT_EQ(SupportDomainValue(p, 0, SlotTemperature), 0x1001u);
    EXPECT_EQ(SupportDomainData(p, 0, SlotPerformanceControlSet), nullptr);
    ASSERT_EQ(fake.calls.size(), 2u);
    EXPECT_EQ(fake.calls[0].service, "GetTemperature");
    EXPECT_EQ(fake.calls[0].value, 100u) << "the maximum age goes to the manager";
    EXPECT_EQ(fake.calls[1].service, "GetPerformanceControlSet");
    EXPECT_EQ(fake.calls[1].capacity, 52u);

    // Mask 1 (and bit 0 in general) reads nothing.
    fake.clearCalls();
    EXPECT_EQ(SupportRefreshDomain(support, 2, 0, 100, kSupportMaskNone), p);
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(SupportDomainValue(p, 0, SlotTemperature), 0x1001u) << "an unselected copy stays";
}

TEST_F(SupportRefreshTest, EverySlotReachesItsServiceWithItsDefaultSize) {
    // The ten low capability bits are set so that every slot gets an answer from its service.
    SupportParticipant* p = Add(2, {FakeManager::Domain(0x3FF)});
    SupportRefreshDomain(support, 2, 0, 0, kSupportMaskAll);
    ASSERT_EQ(fake.calls.size(), 17u);
    for (uint32_t slot = SlotTemperature; slot < SlotCount; ++slot) {
        SCOPED_TRACE(SlotServiceName(slot));
        // Slots are numbered from 1 and read in rising order, so slot 1 is call 0 and slot 17 is
        // call 16.
        EXPECT_EQ(fake.calls[slot - 1].service, SlotServiceName(slot));
        EXPECT_EQ(fake.calls[slot - 1].capacity, SlotVariable(slot) ? SlotDefaultSize(slot) : 0u);
        const void* data = SupportDomainData(p, 0, static_cast<DomainDataSlot>(slot));
        ASSERT_NE(data, nullptr);
        // Variable data begins with its size word, so the fake's value sits at offset 4; a fixed
        // kind has it at offset 0. Slot 17 holds 0x1011.
        EXPECT_EQ(WordAt(data, SlotVariable(slot) ? 4 : 0), 0x1000u + slot);
    }
    EXPECT_EQ(Live(" PP1"), 17u);
    // A second refresh replaces the copies rather than adding to them.
    SupportRefreshDomain(support, 2, 0, 0, kSupportMaskAll);
    EXPECT_EQ(Live(" PP1"), 17u);
}

TEST_F(SupportRefreshTest, NoRecordOrNoSuchDomainAnswersNull) {
    SupportParticipant* p = Add(2, {FakeManager::Domain(CapabilityTemperature)});
    // Participants 3 and 20 were never added, and participant 2 has domain 0 alone, so domains 1
    // and 4 miss. The empty log below shows that these checks precede any call to the manager.
    EXPECT_EQ(SupportRefreshDomain(support, 3, 0, 0, 0x2), nullptr);
    EXPECT_EQ(SupportRefreshDomain(support, 20, 0, 0, 0x2), nullptr);
    EXPECT_EQ(SupportRefreshDomain(support, 2, 1, 0, 0x2), nullptr);
    EXPECT_EQ(SupportRefreshDomain(support, 2, 4, 0, 0x2), nullptr);
    EXPECT_EQ(SupportRefreshParticipant(support, 3, 0, 0x2), nullptr);
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(SupportRefreshParticipant(support, 2, 0, 0x2), p);

    // A record without domains is not a failure: null is kept for a missing record.
    SupportParticipant* empty = Add(5, {});
    EXPECT_EQ(empty->domainCount, 0u);
    EXPECT_EQ(SupportRefreshParticipant(support, 5, 0, 0x2), empty) << "no domains: the record itself";
}

TEST_F(SupportRefreshTest, RefreshParticipantVisitsEveryDomain) {
    FakeDomain failing = FakeManager::Domain(CapabilityTemperature);
    failing.failures[SlotTemperature] = STATUS_UNSUCCESSFUL;
    SupportParticipant* p =
        Add(2, {FakeManager::Domain(CapabilityTemperature), failing, FakeManager::Domain(CapabilityTemperature)});
    EXPECT_EQ(SupportRefreshParticipant(support, 2, 200, 0x2), p);
    ASSERT_EQ(fake.calls.size(), 3u);
    for (uint32_t d = 0; d < 3; ++d) {
        EXPECT_EQ(fake.calls[d].domain, d);
        EXPECT_EQ(fake.calls[d].value, 200u);
    }
    EXPECT_NE(SupportDomainData(p, 0, SlotTemperature), nullptr);
    EXPECT_EQ(SupportDomainData(p, 1, SlotTemperature), nullptr) << "a failed read leaves its copy null";
    EXPECT_NE(SupportDomainData(p, 2, SlotTemperature), nullptr) << "and does not stop the others";
    // Two copies for three reads: the failed one must give its buffer back.
    EXPECT_EQ(Live(" PP1"), 2u);
}

TEST_F(SupportRefreshTest, VariableDataGrowingTwiceIsFetchedOnTheThirdAttempt) {
    SupportParticipant* p = Add(2, {FakeManager::Domain(CapabilityTemperatureThresholds)});
    // The thresholds grow between the calls: 60 bytes, then 92 by the time the retry comes.
    int call = 0;
    fake.participants[2].domains[0].hooks[SlotTemperatureThresholds] = [&call](uint8_t* buffer) -> NTSTATUS {
        // On entry the first word of the buffer carries its capacity. The same word takes the
        // needed size on overflow, so it has to be read before it is written.
        uint32_t capacity = 0;
        std::memcpy(&capacity, buffer, 4);
        // The first call asks for 60 and later ones for 92: 20 < 60 overflows, 60 < 92 overflows
        // again, and 92 fits.
        uint32_t needed = ++call == 1 ? 60 : 92;
        if (capacity < needed) {
            std::memcpy(buffer, &needed, 4);
            return STATUS_BUFFER_OVERFLOW;
        }
        Bytes data = U32Bytes({needed, 0xFFFFFFFF, 10});
        std::memcpy(buffer, data.data(), data.size());
        // The three words fill 12 bytes and the filler the other 80, so the word at offset 88 is
        // the last one and shows a complete copy.
        std::memset(buffer + data.size(), 0x5C, needed - data.size());
        return STATUS_SUCCESS;
    };
    SupportRefreshDomain(support, 2, 0, 0, SupportMask(SlotTemperatureThresholds));
    auto calls = fake.callsOf("GetTemperatureThresholds");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].capacity, 20u);
    EXPECT_EQ(calls[1].capacity, 60u);
    EXPECT_EQ(calls[2].capacity, 92u);
    const void* data = SupportDomainData(p, 0, SlotTemperatureThresholds);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(WordAt(data, 0), 92u);
    EXPECT_EQ(WordAt(data, 8), 10u);
    EXPECT_EQ(WordAt(data, 88), 0x5C5C5C5Cu) << "the copy holds all 92 bytes";
    // The 20-byte and 60-byte buffers of the failed attempts must be freed, or the total would
    // exceed 92.
    EXPECT_EQ(machine.pool().liveBytes(PoolTag(" PP1")), 92u);
}

TEST_F(SupportRefreshTest, FixedKindOverflowFailsAtOnceAndFiveAttemptsAtMost) {
    SupportParticipant* p = Add(2, {FakeManager::Domain(CapabilityTemperature | CapabilityActiveControl)});
    // A fixed kind has no size word from which a larger buffer could be learned, so its overflow
    // counts as an ordinary failure.
    fake.participants[2].domains[0].failures[SlotTemperature] = STATUS_BUFFER_OVERFLOW;
    uint32_t grow = 28;
    fake.participants[2].domains[0].hooks[SlotActiveControlSet] = [&grow](uint8_t* buffer) -> NTSTATUS {
        // The demand always outruns the buffer: the hook asks for 48, 68, 88, 108 and 128. The
        // fifth attempt thus arrives with 108 bytes, and its overflow ends the fetch; without a
        // limit the loop would not end.
        grow += 20;
        std::memcpy(buffer, &grow, 4);
        return STATUS_BUFFER_OVERFLOW;
    };
    SupportRefreshDomain(support, 2, 0, 0, SupportMask(SlotTemperature) | SupportMask(SlotActiveControlSet));
    EXPECT_EQ(fake.callsOf("GetTemperature").size(), 1u);
    EXPECT_EQ(SupportDomainData(p, 0, SlotTemperature), nullptr);
    auto calls = fake.callsOf("GetActiveControlSet");
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[4].capacity, 28u + 4 * 20);
    EXPECT_EQ(SupportDomainData(p, 0, SlotActiveControlSet), nullptr);
    EXPECT_EQ(Live(" PP1"), 0u);
}

TEST_F(SupportRefreshTest, UntrustedSizeWordsEndTheFetch) {
    // The size word comes from the manager and is checked before use, both as a request for a
    // larger buffer and as the length of returned data. Accepting 25 bytes from a smaller buffer
    // would let readers run past the copy.
    struct Case {
        const char* what;
        NTSTATUS status;
        uint32_t size;
    };
    // The config TDP set has a 12-byte header.
    const Case cases[] = {
        {"needed size below the header", STATUS_BUFFER_OVERFLOW, 11},
        {"needed size 0", STATUS_BUFFER_OVERFLOW, 0},
        {"needed size above 64 KiB", STATUS_BUFFER_OVERFLOW, 64 * 1024 + 1},
        {"needed size all ones", STATUS_BUFFER_OVERFLOW, 0xFFFFFFFF},
        {"returned size beyond the buffer", STATUS_SUCCESS, 25},
        {"returned size below the header", STATUS_SUCCESS, 8},
    };
    SupportParticipant* p = Add(2, {FakeManager::Domain(CapabilityConfigTdp)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.clearCalls();
        fake.participants[2].domains[0].hooks[SlotConfigTdpControlSet] = [c](uint8_t* buffer) -> NTSTATUS {
            std::memcpy(buffer, &c.size, 4);
            return c.status;
        };
        SupportRefreshDomain(support, 2, 0, 0, SupportMask(SlotConfigTdpControlSet));
        // A single call: a size outside the limits is not retried, even with an overflow status.
        EXPECT_EQ(fake.calls.size(), 1u);
        EXPECT_EQ(SupportDomainData(p, 0, SlotConfigTdpControlSet), nullptr);
        EXPECT_EQ(Live(" PP1"), 0u);
    }
    // At the limits: exactly the header, and exactly 64 KiB.
    for (uint32_t size : {12u, 64u * 1024}) {
        SCOPED_TRACE(size);
        // The last case's hook would otherwise go on answering in place of the data set next.
        fake.participants[2].domains[0].hooks.clear();
        fake.participants[2].domains[0].data[SlotConfigTdpControlSet] = Bytes(size, 0);
        SupportRefreshDomain(support, 2, 0, 0, SupportMask(SlotConfigTdpControlSet));
        ASSERT_NE(SupportDomainData(p, 0, SlotConfigTdpControlSet), nullptr);
        // The data is all zero, so the size read here was written by the fake. The 64 KiB case
        // must first overflow the small default buffer.
        EXPECT_EQ(SupportDomainValue(p, 0, SlotConfigTdpControlSet), size);
    }
}

TEST_F(SupportRefreshTest, AllocationFailureOfAFetchLeavesTheCopyNull) {
    SupportParticipant* p = Add(2, {FakeManager::Domain(CapabilityTemperature | CapabilityTemperatureThresholds)});
    SupportRefreshDomain(support, 2, 0, 0, 0x6);
    ASSERT_NE(SupportDomainData(p, 0, SlotTemperature), nullptr);
    // With 36 bytes the default 20-byte buffer is too small, so one fetch takes two allocations
    // and the second can be made to fail.
    fake.participants[2].domains[0].data[SlotTemperatureThresholds] = Bytes(36, 0);

    // The old copy is freed first; the first allocation, then the retry's, fail.
    for (uint64_t n : {1, 2}) {
        SCOPED_TRACE(n);
        fake.clearCalls();
        machine.pool().failNthAllocation(n);
        SupportRefreshDomain(support, 2, 0, 0, SupportMask(SlotTemperatureThresholds));
        machine.pool().clearFailures();
        EXPECT_EQ(SupportDomainData(p, 0, SlotTemperatureThresholds), nullptr);
        // The buffer is allocated before the manager is called: failing the first allocation gives
        // 0 calls, failing the retry's gives 1.
        EXPECT_EQ(fake.calls.size(), n - 1);
        EXPECT_EQ(Live(" PP1"), 1u) << "only the temperature copy";
    }
    machine.pool().failTag(PoolTag(" PP1"));
    SupportRefreshDomain(support, 2, 0, 0, 0x2);
    machine.pool().clearFailures();
    // The old reading is gone although no new one could be stored, so readers see null and not a
    // stale temperature.
    EXPECT_EQ(SupportDomainData(p, 0, SlotTemperature), nullptr);
    EXPECT_EQ(Live(" PP1"), 0u);
}

TEST_F(SupportRefreshTest, ParticipantTemperatureIsTheHighestValidReading) {
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, uint32_t>> domains;  // capabilities, temperature
        uint32_t expected;
    };
    const uint32_t t = CapabilityTemperature;
    const uint32_t other = CapabilityPowerControl;
    // 0xFFFFFFFF is both an invalid reading and the answer for no temperature. As an unsigned
    // number it would beat 2900, so it must be skipped before comparing. A highest value of 0 is
    // also reported as none.
    const Case cases[] = {
        {"highest of two", {{t, 3000}, {t, 3100}}, 3100},
        {"an invalid reading is skipped", {{t, 0xFFFFFFFF}, {t, 2900}}, 2900},
        {"only domain reads 0xFFFFFFFF", {{t, 0xFFFFFFFF}}, 0xFFFFFFFF},
        {"highest of 0 is none", {{t, 0}}, 0xFFFFFFFF},
        {"domains without the capability do not count", {{other, 0}, {t, 2800}}, 2800},
        {"no temperature domain", {{other, 0}}, 0xFFFFFFFF},
        {"no domains", {}, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<FakeDomain> domains;
        for (auto [capabilities, temperature] : c.domains) {
            FakeDomain d = FakeManager::Domain(capabilities);
            d.data[SlotTemperature] = U32Bytes({temperature});
            domains.push_back(d);
        }
        Add(6, domains);
        EXPECT_EQ(SupportParticipantTemperature(support, 6), c.expected);
        // Checks the calls that were made without demanding one, since a participant with no
        // domains causes none. The 200 is the maximum age passed with each read.
        for (const auto& call : fake.calls) {
            EXPECT_EQ(call.service, "GetTemperature");
            EXPECT_EQ(call.value, 200u);
        }
        // Index 6 is reused, so the record must go before the next round adds its own domains.
        SupportRemoveParticipant(support, 6);
    }
    EXPECT_EQ(SupportParticipantTemperature(support, 6), 0xFFFFFFFFu) << "no record";
    EXPECT_EQ(SupportParticipantTemperature(support, 30), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace plyra::testing
