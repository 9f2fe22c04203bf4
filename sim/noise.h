// Noise that is the same on every build: a 64-bit generator of a fixed algorithm (SplitMix64),
// uniform numbers from its top 53 bits, and a Gaussian by Marsaglia's polar method whose
// logarithm is computed here from the four basic operations and the square root (all exactly
// rounded by IEEE arithmetic), not by the C library, whose log may differ between libraries.
// Beside it, the power of two that the model's leakage takes, computed the same way.
#pragma once

#include <cstdint>

namespace sim {

// SplitMix64's output function: a bijection of 64-bit words that mixes every bit into every other.
uint64_t Mix64(uint64_t word);

class NoiseGenerator {
public:
    explicit NoiseGenerator(uint64_t seed = 0) : state_(seed) {}

    // The next word of SplitMix64 (the state advances by 0x9E3779B97F4A7C15 and is mixed).
    uint64_t next();
    // A number in [0, 1): the next word's top 53 bits over 2^53.
    double uniform();
    // A number of the standard normal distribution (mean 0, standard deviation 1): the polar
    // method draws pairs (u, v) uniform in the square [-1, 1)^2 until 0 < s = u^2 + v^2 < 1, and
    // gives u x sqrt(-2 ln s / s), then v x the same at the next call.
    double gaussian();

private:
    uint64_t state_;
    double spare_ = 0;
    bool hasSpare_ = false;
};

// The natural logarithm of a finite x above 0, within a few units in the last place, the same on
// every build: x = m x 2^e with m in [sqrt(1/2), sqrt(2)), ln x = e ln 2 + 2 atanh((m - 1) / (m + 1))
// by its series. Not finite or not above 0: NaN.
double NaturalLog(double x);

// 2 to the power x, for x from -64 to 64 (clamped to that range), within a few units in the last
// place, the same on every build: 2^floor(x) exactly times e^(f ln 2) for the fraction f by its
// Taylor series. NaN gives 1.
double PowerOfTwo(double x);

}  // namespace sim
