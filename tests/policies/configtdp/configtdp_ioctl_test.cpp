// The sizes the group 5 requests leave in the descriptor's output length (the driver frame then
// reports no more than the caller's buffer), and the control-set request's consistency rule, on a
// policy instance over the fake manager.
#include <gtest/gtest.h>

#include <cstring>

#include "include/plyra/ioctl_codes.h"
#include "os/ntstatus.h"
#include "policies/configtdp/configtdp_internal.h"
#include "tests/machine_fixture.h"
#include "tests/policies/fake_manager.h"

namespace plyra::testing {
namespace {

// Builds a support object over the fake manager with one processor participant, fills the policy's
// fields by hand instead of running its creation path, and hands descriptors straight to
// configtdp::IoctlReceived. Send packs a request into one shared buffer and returns the status,
// the length the handler wrote back and the output bytes, which the tests compare. The support
// object has to exist before the first request and is destroyed before the base fixture is torn
// down.
class ConfigTdpIoctlTest : public MachineTest {
protected:
    void SetUp() override {
        FakeDomain domain = FakeManager::Domain(CapabilityConfigTdp, 0x10);
        // Three levels: 12 + 3 × 12 bytes.
        domain.data[SlotConfigTdpControlSet] = U32Bytes({48, 3, 7, 0x20, 0, 0, 0x21, 0, 0, 0x22, 0, 0});
        fake.participants[0].properties.participantType = kParticipantTypeProcessor;
        fake.participants[0].domains = {domain};
        ASSERT_EQ(SupportCreate(&policy.support, fake.handle(), 4, &fake.table), STATUS_SUCCESS);
        ASSERT_EQ(SupportAddParticipant(policy.support, 0), STATUS_SUCCESS);
        // The fields agree with the control set above (header value 7, three levels), so a request
        // that cross-checks them sees a settled policy.
        policy.tracked[0] = 1;
        policy.participantsControlled = 1;
        policy.controlSetHeaderValue = 7;
        policy.levelCount = 3;
        policy.setLevel = 2;
    }
    void TearDown() override {
        SupportDestroy(policy.support);
        MachineTest::TearDown();
    }

    struct Answer {
        NTSTATUS status;
        uint32_t length;
        std::vector<uint8_t> output;
    };
    // Input and output share one buffer, prefilled with 0xEE so that unwritten bytes cannot pass
    // for zeros. The extra byte keeps the vector non-empty when both sizes are zero.
    Answer Send(uint32_t code, uint32_t outputLength, std::vector<uint8_t> input = {}) {
        std::vector<uint8_t> buffer(std::max<size_t>(outputLength, input.size()) + 1, 0xEE);
        std::copy(input.begin(), input.end(), buffer.begin());
        IO_STATUS_BLOCK statusBlock{};
        uint32_t length = outputLength;
        IoctlDescriptor descriptor{code,    buffer.data(), static_cast<uint32_t>(input.size()), buffer.data(),
                                   &length, &statusBlock};
        NTSTATUS status = configtdp::IoctlReceived(&policy, &descriptor);
        EXPECT_EQ(statusBlock.Status, status) << "the status is also in the status block";
        // A refused request can report more than the buffer holds, so the copy stops at the
        // smaller size: offered 4 bytes and told 8, it takes 4.
        return {status, length, std::vector<uint8_t>(buffer.begin(), buffer.begin() + std::min(length, outputLength))};
    }

    FakeManager fake;
    ConfigTdpPolicy policy{};
};

TEST_F(ConfigTdpIoctlTest, GetLevelNeedsEightBytes) {
    Answer small = Send(IOCTL_PLYRA_CONFIGTDP_GET_LEVEL, 4);
    EXPECT_EQ(small.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.length, 8u);
    Answer level = Send(IOCTL_PLYRA_CONFIGTDP_GET_LEVEL, 8);
    EXPECT_EQ(level.status, STATUS_SUCCESS);
    EXPECT_EQ(level.length, 8u);
    // The answer is the header value 7 followed by the set level 2, both as SetUp stored them.
    EXPECT_EQ(level.output, U32Bytes({7, 2}));
}

TEST_F(ConfigTdpIoctlTest, ControlSetNeedsItsWholeSize) {
    Answer small = Send(IOCTL_PLYRA_CONFIGTDP_GET_CONTROL_SET, 40);
    EXPECT_EQ(small.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.length, 48u);
    Answer set = Send(IOCTL_PLYRA_CONFIGTDP_GET_CONTROL_SET, 64);
    EXPECT_EQ(set.status, STATUS_SUCCESS);
    // The length drops from the 64 bytes offered to the 48 the set occupies.
    EXPECT_EQ(set.length, 48u);
    EXPECT_EQ(set.output, U32Bytes({48, 3, 7, 0x20, 0, 0, 0x21, 0, 0, 0x22, 0, 0}));
}

TEST_F(ConfigTdpIoctlTest, InconsistentControlSetIsRefused) {
    // The driver's size word holds 36 bytes but its count claims three entries.
    fake.participants[0].domains[0].data[SlotConfigTdpControlSet] = U32Bytes({36, 3, 7, 0x20, 0, 0, 0x21, 0, 0});
    // The hook acts as the driver: the buffer's first word holds the capacity on entry, and a
    // short buffer gets only the needed size back. The 36 bytes hold a 12-byte header and two
    // 12-byte entries, one fewer than the count claims.
    fake.participants[0].domains[0].hooks[SlotConfigTdpControlSet] = [](uint8_t* buffer) {
        const Bytes bytes = U32Bytes({36, 3, 7, 0x20, 0, 0, 0x21, 0, 0});
        uint32_t capacity = 0;
        std::memcpy(&capacity, buffer, 4);
        if (capacity < bytes.size()) {
            std::memcpy(buffer, bytes.data(), 4);
            return STATUS_BUFFER_OVERFLOW;
        }
        std::memcpy(buffer, bytes.data(), bytes.size());
        return STATUS_SUCCESS;
    };
    Answer answer = Send(IOCTL_PLYRA_CONFIGTDP_GET_CONTROL_SET, 64);
    EXPECT_EQ(answer.status, STATUS_UNSUCCESSFUL);
    // Unlike a buffer that is too small, a refused set reports no length, since no larger buffer
    // would help.
    EXPECT_EQ(answer.length, 0u);
}

TEST_F(ConfigTdpIoctlTest, OtherCodesOfTheGroup) {
    Answer reserved = Send(IOCTL_PLYRA_CONFIGTDP_RESERVED, 16);
    EXPECT_EQ(reserved.status, STATUS_SUCCESS);
    EXPECT_EQ(reserved.length, 0u);
    Answer unknown = Send(0x22217C, 16);  // group 5, no such request
    EXPECT_EQ(unknown.status, STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(unknown.length, 0u);
}

}  // namespace
}  // namespace plyra::testing
