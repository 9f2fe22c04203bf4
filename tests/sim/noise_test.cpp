// The sensors' noise and the leakage's power of two: the same numbers on every build.
#include "sim/noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace sim {
namespace {

// SplitMix64's published outputs for seeds 0 and 1234567.
TEST(NoiseGenerator, IsSplitMix64) {
    NoiseGenerator zero(0);
    EXPECT_EQ(zero.next(), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(zero.next(), 0x6E789E6AA1B965F4ull);
    EXPECT_EQ(zero.next(), 0x06C45D188009454Full);
    NoiseGenerator other(1234567);
    EXPECT_EQ(other.next(), 6457827717110365317ull);
    EXPECT_EQ(other.next(), 3203168211198807973ull);
    EXPECT_EQ(other.next(), 9817491932198370423ull);
}

TEST(NoiseGenerator, UniformIsTheTop53BitsOverTwoToThe53) {
    NoiseGenerator generator(0);
    EXPECT_EQ(generator.uniform(), static_cast<double>(0xE220A8397B1DCDAFull >> 11) / 9007199254740992.0);
}

// The standard normal distribution's moments and its mass within one and two standard deviations
// (68.27 % and 95.45 %), over 200,000 draws: each within a few of its standard errors.
TEST(NoiseGenerator, GaussianHasTheNormalDistributionsMoments) {
    NoiseGenerator generator(42);
    constexpr int kDraws = 200000;
    double sum = 0;
    double squares = 0;
    double fourth = 0;
    int withinOne = 0;
    int withinTwo = 0;
    for (int i = 0; i < kDraws; ++i) {
        const double x = generator.gaussian();
        sum += x;
        squares += x * x;
        fourth += x * x * x * x;
        withinOne += std::fabs(x) < 1;
        withinTwo += std::fabs(x) < 2;
    }
    EXPECT_NEAR(sum / kDraws, 0, 0.01);
    EXPECT_NEAR(squares / kDraws, 1, 0.015);
    EXPECT_NEAR(fourth / kDraws, 3, 0.1);
    EXPECT_NEAR(static_cast<double>(withinOne) / kDraws, 0.6827, 0.005);
    EXPECT_NEAR(static_cast<double>(withinTwo) / kDraws, 0.9545, 0.003);
}

uint64_t Bits(double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Same seed, same trace: the first draws of seed 7, bit for bit, as every build must give them.
// Only the four basic operations and the square root (all exactly rounded) make them.
TEST(NoiseGenerator, TheSameSeedGivesTheSameNumbersBitForBit) {
    NoiseGenerator a(7);
    NoiseGenerator b(7);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(Bits(a.gaussian()), Bits(b.gaussian()));
    }
    NoiseGenerator pinned(7);
    const double first = pinned.gaussian();
    const double second = pinned.gaussian();
    // The polar method's pair from the first two uniforms inside the unit circle.
    NoiseGenerator again(7);
    double u = 0;
    double v = 0;
    double s = 0;
    do {
        u = 2 * again.uniform() - 1;
        v = 2 * again.uniform() - 1;
        s = u * u + v * v;
    } while (!(s > 0 && s < 1));
    EXPECT_NEAR(first, u * std::sqrt(-2 * std::log(s) / s), 1e-15);
    EXPECT_NEAR(second, v * std::sqrt(-2 * std::log(s) / s), 1e-15);
    EXPECT_EQ(Bits(first), 0xBFA55F251B9DFB32ull) << std::hexfloat << first;
    EXPECT_EQ(Bits(second), 0xBFC76F2C1B55A3BDull) << std::hexfloat << second;
}

class NaturalLogCase : public ::testing::TestWithParam<double> {};

TEST_P(NaturalLogCase, AgreesWithTheLibraryToTwoUnitsInTheLastPlace) {
    const double x = GetParam();
    const double expected = std::log(x);
    EXPECT_NEAR(NaturalLog(x), expected, 2 * std::fabs(std::nextafter(expected, 0.0) - expected) + 1e-300) << x;
}

INSTANTIATE_TEST_SUITE_P(Cases, NaturalLogCase,
                         ::testing::Values(1e-300, 1e-10, 0.001, 0.25, 0.5, 0.70710678, 0.7071068, 0.9, 0.999999, 1.0,
                                           1.000001, 1.41421356, 2.0, 3.0, 10.0, 12345.678, 1e300));

TEST(NaturalLog, OfOneIsZeroAndOfWhatItCannotTakeIsNaN) {
    EXPECT_EQ(NaturalLog(1), 0.0);
    EXPECT_TRUE(std::isnan(NaturalLog(0)));
    EXPECT_TRUE(std::isnan(NaturalLog(-1)));
    EXPECT_TRUE(std::isnan(NaturalLog(INFINITY)));
    EXPECT_TRUE(std::isnan(NaturalLog(NAN)));
}

class PowerOfTwoCase : public ::testing::TestWithParam<double> {};

TEST_P(PowerOfTwoCase, AgreesWithTheLibraryToTwoUnitsInTheLastPlace) {
    const double x = GetParam();
    const double expected = std::exp2(x);
    EXPECT_NEAR(PowerOfTwo(x), expected, 2 * std::fabs(std::nextafter(expected, 0.0) - expected)) << x;
}

INSTANTIATE_TEST_SUITE_P(Cases, PowerOfTwoCase,
                         ::testing::Values(-64.0, -10.5, -1.0, -0.999, -0.5, -1e-9, 0.0, 1e-9, 0.25, 0.5, 0.999, 1.0,
                                           2.0, 3.3219, 10.0, 63.75, 64.0));

TEST(PowerOfTwo, WholeNumbersExactlyAndOutsideItsRangeClamped) {
    EXPECT_EQ(PowerOfTwo(0), 1.0);
    EXPECT_EQ(PowerOfTwo(1), 2.0);
    EXPECT_EQ(PowerOfTwo(-3), 0.125);
    EXPECT_EQ(PowerOfTwo(1000), std::ldexp(1.0, 64));
    EXPECT_EQ(PowerOfTwo(-1e300), std::ldexp(1.0, -64));
    EXPECT_EQ(PowerOfTwo(INFINITY), std::ldexp(1.0, 64));
    EXPECT_EQ(PowerOfTwo(NAN), 1.0);
}

}  // namespace
}  // namespace sim
