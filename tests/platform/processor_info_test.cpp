// The processor information record read from CPUID and the platform-id register.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/processor_info.h"
#include "tests/machine_fixture.h"

namespace {

using plyra::testing::MachineTest;

// Sets the simulated processor's signature, brand, vendor and platform-id register, reads the
// whole information record again and checks the decoded fields. Configuration must change before
// the read, since a record is a copy of that moment. The generation depends on the signature
// alone, while the platform code also depends on the vendor.
class ProcessorInfoTest : public MachineTest {
protected:
    ProcessorInformation Read() {
        ProcessorInformation info;
        // Fills the record with junk first, so a field or padding byte that the reader leaves
        // unset does not pass as zero.
        std::memset(&info, 0xA5, sizeof(info));
        EXPECT_EQ(PlatformReadProcessorInformation(&info), STATUS_SUCCESS);
        return info;
    }
};

TEST_F(ProcessorInfoTest, FieldsOfTheDefaultProcessor) {
    machine.config().cpuSignature = 0x0FF836C1;  // every field non-zero where it can be
    ProcessorInformation info = Read();
    EXPECT_EQ(info.signature, 0x0FF836C1u);
    // The hex digits from the right give stepping 1, model C, family 6, type 3, extended model 8
    // and extended family FF. Model and family stay raw and are not merged with their extended
    // parts.
    EXPECT_EQ(info.stepping, 0x1u);
    EXPECT_EQ(info.model, 0xCu);
    EXPECT_EQ(info.family, 0x6u);
    EXPECT_EQ(info.processorType, 0x3u);
    EXPECT_EQ(info.extendedModel, 0x8u);
    EXPECT_EQ(info.extendedFamily, 0xFFu);
    EXPECT_EQ(info.featureFlags, machine.config().cpuFeatures);
    EXPECT_EQ(info.maximumBasicLeaf, 0x16u);
    // Twelve vendor characters followed by four zero bytes, which make the field usable as a C
    // string.
    EXPECT_EQ(std::memcmp(info.vendor, "GenuineVexlo\0\0\0\0", 16), 0);
    char brand[48] = {};
    std::memcpy(brand, machine.config().cpuBrand.data(), machine.config().cpuBrand.size());
    EXPECT_EQ(std::memcmp(info.brand, brand, 48), 0) << "the brand, zero padded";
    EXPECT_EQ(info.processorGeneration, 2u);
    EXPECT_EQ(info.platformCode, 0u);

    // A brand of 60 characters is cut to the field's 48 with no terminator, so it must be read
    // with an explicit length.
    machine.config().cpuBrand = std::string(60, 'B');
    info = Read();
    EXPECT_EQ(std::string(info.brand, 48), std::string(48, 'B'));
}

TEST_F(ProcessorInfoTest, GenerationFromTheSignature) {
    machine.config().cpuSignature = 0x000806C1;
    EXPECT_EQ(Read().processorGeneration, 0u) << "the Machine's default processor";
    struct Case {
        uint32_t signature;
        uint32_t generation;
    };
    // The stepping digit is ignored, so 806C0 and 806CF agree. All higher bits count: 100806C1
    // differs only in a top bit and falls to 2, the answer for unlisted signatures.
    const Case cases[] = {
        {0x000806C0, 0}, {0x000806CF, 0}, {0x000806D1, 0}, {0x000906A4, 1},
        {0x000906B0, 2}, {0x000806E0, 2}, {0x100806C1, 2}, {0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.signature);
        EXPECT_EQ(PlatformProcessorGeneration(c.signature), c.generation);
    }
}

TEST_F(ProcessorInfoTest, PlatformCodeOnlyForTheMakersProcessor) {
    // Indexed by the three register bits: 0, 1 and 4 have codes of their own, and the rest share
    // 4.
    const uint32_t codes[8] = {0, 1, 4, 4, 2, 4, 4, 4};
    for (uint64_t bits = 0; bits < 8; ++bits) {
        SCOPED_TRACE(bits);
        // Bits outside 52:50 do not count.
        machine.config().platformId = bits << 50 | (1ULL << 49) | (1ULL << 53);
        EXPECT_EQ(Read().platformCode, codes[bits]);
    }
    EXPECT_TRUE(PlatformIsMakersProcessor());

    machine.config().cpuVendor = "OtherMakerCo";
    // These bits gave code 1 above; with another vendor the register is disregarded and the code
    // is 0.
    machine.config().platformId = 1ULL << 50;
    ProcessorInformation info = Read();
    EXPECT_EQ(info.platformCode, 0u);
    EXPECT_EQ(std::string(info.vendor), "OtherMakerCo");
    EXPECT_FALSE(PlatformIsMakersProcessor());
    // One character short, so a matching prefix is not enough.
    machine.config().cpuVendor = "GenuineVexl";
    EXPECT_FALSE(PlatformIsMakersProcessor());
}

}  // namespace
