// Temperatures a participant driver reports, as the WMI participant block shows them: any 32-bit
// reading converts without overflow, and one beyond the signed field reads its largest value.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "driver/wmi.h"
#include "tests/driver/driver_harness.h"

namespace {

using plyra::testing::DriverTest;
using plyra::testing::SensorDescription;

// Each row pairs a raw reading with the value the conversion must give: the reading less 2732,
// held at INT32_MAX when the result no longer fits. The parameterised test checks that arithmetic
// alone, without booting a driver; the test after it sends extreme readings through a simulated
// participant and a WMI query.
struct Reading {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* what;
    uint32_t tenthsKelvin;
    int32_t tenthsCelsius;
};

class WmiReadingTest : public ::testing::TestWithParam<Reading> {};

TEST_P(WmiReadingTest, ConvertsToTenthsCelsius) {
    EXPECT_EQ(WmiTenthsCelsius(GetParam().tenthsKelvin), GetParam().tenthsCelsius);
}

// The limit is exact: 0x80000AAB is 2147486379, which less 2732 gives 2147483647, the last value
// that fits. Readings of 0 and 0xFFFFFFFF both mean no temperature and are not converted.
INSTANTIATE_TEST_SUITE_P(
    Readings, WmiReadingTest,
    ::testing::Values(Reading{"no_reading", 0, kWmiNoTemperature}, Reading{"absent", 0xFFFFFFFF, kWmiNoTemperature},
                      Reading{"freezing", 2732, 0}, Reading{"lowest", 1, -2731}, Reading{"hot", 3632, 900},
                      Reading{"largest_signed_reading", 0x7FFFFFFF, 0x7FFFFFFF - 2732},
                      Reading{"last_that_fits", 0x80000AAB, INT32_MAX},
                      Reading{"first_beyond_the_field", 0x80000AAC, INT32_MAX},
                      Reading{"negative_as_signed", 0x80000000, 2147480916},
                      Reading{"one_below_absent", 0xFFFFFFFE, INT32_MAX}),
    [](const ::testing::TestParamInfo<Reading>& param) { return std::string(param.param.what); });

TEST_F(DriverTest, AReadingBeyondTheFieldReadsItsLargestValue) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto description = SensorDescription(u"\\??\\PLYRA#SEN", 0xFFFFFFF0);
    // With only an upper threshold set, Aux0 has no value to show, while Aux1 must be 2147483648 -
    // 2732 = 2147480916.
    description.domains[0].thresholds = std::vector<ThresholdEntry>{{kThresholdUpper, 0x80000000}};
    auto& sensor = Participant(description);
    ASSERT_EQ(Arrive(sensor), STATUS_SUCCESS);
    auto results = machine.wmiQuery(GUID_WMI_PARTICIPANT_CLASS);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results[0].status, STATUS_SUCCESS);
    int32_t fields[4] = {};
    std::memcpy(fields, results[0].data.data(), sizeof fields);
    EXPECT_EQ(fields[1], INT32_MAX) << "Temperature";
    EXPECT_EQ(fields[2], kWmiNoTemperature) << "Aux0: no lower threshold";
    EXPECT_EQ(fields[3], 2147480916) << "Aux1";
}

}  // namespace
