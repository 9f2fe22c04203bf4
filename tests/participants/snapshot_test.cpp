// The participant count and snapshot requests: layouts, sizes and refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "include/plyra/ioctl_codes.h"
#include "participants/domain.h"
#include "participants/snapshot.h"
#include "tests/participants/participant_test_support.h"

namespace plyra::testing {
namespace {

// Builds count and snapshot requests over an output buffer prefilled with 0xEE, passes their
// descriptors straight to the handlers, then reads the reply back by byte offset. Offsets in a
// reply count from its start, and N marks a part that is absent. The first tests need only added
// participants. The domain tests share a fixture that opens one participant with a single domain,
// so its driver must be set up before the participant is opened. Each reply is checked through the
// returned status, the status block, the output length and the bytes left untouched.
constexpr uint32_t N = kNone;

// Owns everything its descriptor points at: the index, the output bytes, the length and the status
// block. The pointers refer to this object's own members, so a copied Request would still have its
// descriptor aimed at the original.
struct Request {
    uint32_t index = 0;
    std::vector<uint8_t> output;
    // Works in both directions: the capacity on entry, the handler's reported length afterwards.
    uint32_t outputLength = 0;
    // Starts at a status that none of the tests expects, so a handler that never fills the block
    // is noticed.
    IO_STATUS_BLOCK status{STATUS_NOT_IMPLEMENTED, 0};
    IoctlDescriptor descriptor{};

    // The buffer is 16 bytes longer than the capacity the handler is told about, so a write past
    // the end lands in bytes that TailUntouched can inspect.
    explicit Request(uint32_t capacity, uint32_t participantIndex = 0, uint32_t code = IOCTL_PLYRA_PARTICIPANT_SNAPSHOT)
        : index(participantIndex), output(capacity + 16, 0xEE), outputLength(capacity) {
        descriptor = {code, &index, sizeof(index), output.data(), &outputLength, &status};
    }
    // Copies the four bytes out because the buffer is plain bytes and offers no typed object to
    // read.
    uint32_t At(size_t offset) const {
        uint32_t value;
        std::memcpy(&value, output.data() + offset, sizeof(value));
        return value;
    }
    // Bytes past the capacity the caller gave stay untouched.
    bool TailUntouched(uint32_t capacity) const {
        for (size_t i = capacity; i < output.size(); ++i) {
            if (output[i] != 0xEE) {
                return false;
            }
        }
        return true;
    }
};

using SnapshotTest = ParticipantTest;

TEST_F(SnapshotTest, Count) {
    Add(u"a");
    Add(u"b");
    Request request(4, 0, IOCTL_PLYRA_PARTICIPANT_COUNT);
    EXPECT_EQ(ParticipantSnapshotCount(registry, &request.descriptor), STATUS_SUCCESS);
    EXPECT_EQ(request.At(0), 2u);
    EXPECT_EQ(request.outputLength, 4u);
    EXPECT_EQ(request.status.Status, STATUS_SUCCESS);

    // Three bytes cannot hold the four-byte count, so the request fails and not even a partial
    // count is written.
    Request small(3, 0, IOCTL_PLYRA_PARTICIPANT_COUNT);
    EXPECT_EQ(ParticipantSnapshotCount(registry, &small.descriptor), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(small.status.Status, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(small.TailUntouched(0));
}

TEST_F(SnapshotTest, NoDomains) {
    Add(u"never opened");
    Request request(1000);
    EXPECT_EQ(ParticipantSnapshotGet(registry, &request.descriptor), STATUS_SUCCESS);
    // The fixed header is 556 bytes: the size at 0, 532 bytes of properties at 4, the domain count
    // at 536 and four block offsets from 540, so 540 + 4 * 4 = 556.
    EXPECT_EQ(request.At(0), 556u);
    EXPECT_EQ(request.outputLength, 556u);
    EXPECT_EQ(request.At(536), 0u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(request.At(540 + 4 * i), N) << i;
    }
}

TEST_F(SnapshotTest, Refusals) {
    Add(u"a");
    // Only index 0 is occupied, so 1 is the first free index, 20 lies further out and N is no
    // index at all.
    for (uint32_t index : {1u, 20u, N}) {
        Request request(1000, index);
        EXPECT_EQ(ParticipantSnapshotGet(registry, &request.descriptor), STATUS_UNSUCCESSFUL) << index;
        EXPECT_EQ(request.status.Status, STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(request.TailUntouched(0));
    }
    Request shortInput(1000);
    // One byte short of a whole participant index.
    shortInput.descriptor.inputLength = 3;
    EXPECT_EQ(ParticipantSnapshotGet(registry, &shortInput.descriptor), STATUS_UNSUCCESSFUL);
    Request noOutput(1000);
    noOutput.descriptor.outputBuffer = nullptr;
    EXPECT_EQ(ParticipantSnapshotGet(registry, &noOutput.descriptor), STATUS_UNSUCCESSFUL);
    // Without four bytes there is no room even for the needed size, so this is a refusal and not
    // an overflow report.
    Request tiny(3);
    EXPECT_EQ(ParticipantSnapshotGet(registry, &tiny.descriptor), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(tiny.TailUntouched(0));
}

class DomainSnapshotTest : public ParticipantTest {
protected:
    void SetUp() override {
        ParticipantTest::SetUp();
        sim::DomainDescription domain = SensorDomain(3123);
        domain.thresholds = std::vector<ThresholdEntry>{{kThresholdLower, 3000}};
        domain.capabilities |= CapabilityPriority | CapabilityUtilization;
        domain.priority = 7;
        // A reading that fails costs only its own part; the snapshot as a whole still succeeds.
        domain.fail[sim::Routine::GetUtilization] = STATUS_NOT_FOUND;  // a part left out
        driver = &MakeDriver(Describe(u"cpu", {domain}));
        participant = AddOpened(*driver);
    }
    sim::ParticipantDriver* driver = nullptr;
    Participant* participant = nullptr;
    // Header, block header, descriptor, temperature 4, thresholds 20, priority 4.
    static constexpr uint32_t kFullSize = 556 + 72 + 320 + 4 + 20 + 4;
};

TEST_F(DomainSnapshotTest, CapacityFourReportsTheNeededSize) {
    // A caller can learn the size first: with exactly four bytes the handler stores 976 and
    // reports overflow, and a second request can then use that capacity.
    Request request(4);
    EXPECT_EQ(ParticipantSnapshotGet(registry, &request.descriptor), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(request.At(0), kFullSize);
    EXPECT_EQ(request.outputLength, 4u);
    EXPECT_EQ(request.status.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_TRUE(request.TailUntouched(4));
}

TEST_F(DomainSnapshotTest, CapacityBelowTheFirstBlock) {
    // The header fits, but the 44 bytes left after it cannot hold the 72-byte block header. The
    // header is still filled in, with the true domain count and no block offset, while the
    // reported length stays 4.
    Request request(600);
    EXPECT_EQ(ParticipantSnapshotGet(registry, &request.descriptor), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(request.At(0), kFullSize);
    EXPECT_EQ(std::memcmp(request.output.data() + 4, &participant->properties, 532), 0);
    EXPECT_EQ(request.At(536), 1u);
    EXPECT_EQ(request.At(540), N) << "no block fits";
    EXPECT_EQ(request.outputLength, 4u);
    EXPECT_TRUE(request.TailUntouched(556));
}

TEST_F(DomainSnapshotTest, FullLayout) {
    Request request(kFullSize);
    ASSERT_EQ(ParticipantSnapshotGet(registry, &request.descriptor), STATUS_SUCCESS);
    EXPECT_EQ(request.outputLength, kFullSize);
    EXPECT_TRUE(request.TailUntouched(kFullSize));
    EXPECT_EQ(request.At(540), 556u);
    EXPECT_EQ(request.At(544), N);
    const uint32_t block = 556;
    // Reads entry k of the block header, a row of four-byte offsets where entry 0 belongs to the
    // descriptor.
    auto part = [&](uint32_t k) { return request.At(block + 4 * k); };
    // Parts are packed in order: 556 + 72 = 628, plus the 320-byte descriptor gives 948, plus 4
    // gives 952, plus 20 gives 972, and 4 more end at 976.
    EXPECT_EQ(part(0), 628u);
    EXPECT_EQ(request.At(628), 1u) << "the descriptor's domain handle";
    EXPECT_EQ(part(SlotTemperature), 948u);
    EXPECT_EQ(request.At(948), 3123u);
    EXPECT_EQ(part(SlotTemperatureThresholds), 952u);
    // Within the 20-byte threshold part the single entry starts at 12, its type first and its
    // temperature at 16.
    EXPECT_EQ(request.At(952 + 12), kThresholdLower);
    EXPECT_EQ(request.At(952 + 16), 3000u);
    EXPECT_EQ(part(SlotUtilization), N) << "a failing reading has no part";
    EXPECT_EQ(part(SlotPowerControlStatus), N) << "a missing capability has no part";
    EXPECT_EQ(part(SlotDomainPriority), 972u);
    EXPECT_EQ(request.At(972), 7u);
}

TEST_F(DomainSnapshotTest, NotOpenedGivesTheDescriptorOnly) {
    // Leaves the domain descriptor in place but stops live readings, so the block shrinks to 72 +
    // 320 bytes and the driver records no call.
    ParticipantMarkNotOpened(participant);
    Request request(2000);
    ASSERT_EQ(ParticipantSnapshotGet(registry, &request.descriptor), STATUS_SUCCESS);
    EXPECT_EQ(request.outputLength, 556u + 72 + 320);
    EXPECT_EQ(request.At(556), 628u);
    for (uint32_t k = 1; k < SlotCount; ++k) {
        EXPECT_EQ(request.At(556 + 4 * k), N) << k;
    }
    EXPECT_TRUE(driver->calls().empty());
}

}  // namespace
}  // namespace plyra::testing
