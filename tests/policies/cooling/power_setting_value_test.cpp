// The size check of a power-setting value: exactly four bytes, present.
#include <gtest/gtest.h>

#include <string>

#include "policies/cooling/cooling_policy.h"

namespace {

// Checks that CoolingPowerSettingValue takes a value only when it is present and exactly four
// bytes long, and that a refused value leaves the caller's variable as it was.
struct SizeCase {
    const char* what;
    bool present;
    ULONG length;
    NTSTATUS status;
};

class PowerSettingValueTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PowerSettingValueTest, OnlyAPresentFourByteValueIsTaken) {
    const SizeCase& c = GetParam();
    // The first four bytes are 0x12A in little-endian order; the 0xFF tail makes a read beyond
    // them visible.
    const unsigned char bytes[8] = {0x2A, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    uint32_t setting = 0xDEADBEEF;
    // The missing value is passed with length 4, so the length check alone cannot refuse it.
    EXPECT_EQ(CoolingPowerSettingValue(c.present ? bytes : nullptr, c.length, &setting), c.status);
    EXPECT_EQ(setting, NT_SUCCESS(c.status) ? 0x12Au : 0xDEADBEEFu) << "a refused value is stored nowhere";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PowerSettingValueTest,
    ::testing::Values(SizeCase{"four_bytes", true, 4, STATUS_SUCCESS},
                      SizeCase{"two_bytes", true, 2, STATUS_INVALID_PARAMETER},
                      SizeCase{"eight_bytes", true, 8, STATUS_INVALID_PARAMETER},
                      SizeCase{"empty", true, 0, STATUS_INVALID_PARAMETER},
                      SizeCase{"missing_value", false, 4, STATUS_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<SizeCase>& param) { return std::string(param.param.what); });

}  // namespace
