#include "sim/noise.h"

#include <cmath>
#include <limits>

namespace sim {

namespace {

constexpr uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ull;
// ln 2 in two parts: the first has its low 32 bits of mantissa zero, so that e x kLn2High is exact
// for every exponent e of a double.
constexpr double kLn2High = 6.93147180369123816490e-01;
constexpr double kLn2Low = 1.90821492927058770002e-10;
constexpr double kLn2 = 6.93147180559945309417e-01;
constexpr double kSqrtHalf = 7.07106781186547524401e-01;

}  // namespace

uint64_t Mix64(uint64_t word) {
    word = (word ^ (word >> 30)) * 0xBF58476D1CE4E5B9ull;
    word = (word ^ (word >> 27)) * 0x94D049BB133111EBull;
    return word ^ (word >> 31);
}

uint64_t NoiseGenerator::next() {
    state_ += kGoldenGamma;
    return Mix64(state_);
}

double NoiseGenerator::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

double NoiseGenerator::gaussian() {
    if (hasSpare_) {
        hasSpare_ = false;
        return spare_;
    }
    double u = 0;
    double v = 0;
    double s = 0;
    do {
        u = 2 * uniform() - 1;
        v = 2 * uniform() - 1;
        s = u * u + v * v;
    } while (!(s > 0 && s < 1));
    const double scale = std::sqrt(-2 * NaturalLog(s) / s);
    spare_ = v * scale;
    hasSpare_ = true;
    return u * scale;
}

double NaturalLog(double x) {
    if (!(x > 0) || !std::isfinite(x)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    int exponent = 0;
    double m = std::frexp(x, &exponent);  // exact: m in [0.5, 1)
    if (m < kSqrtHalf) {
        m *= 2;
        exponent -= 1;
    }
    // m in [sqrt(1/2), sqrt(2)): |z| <= 0.1716, z^2 <= 0.0295; twelve terms leave less than 1e-19.
    const double z = (m - 1) / (m + 1);
    const double z2 = z * z;
    double series = 1.0 / 25;
    for (int k = 11; k >= 0; --k) {
        series = 1.0 / (2 * k + 1) + z2 * series;
    }
    const double e = exponent;
    return e * kLn2High + (e * kLn2Low + 2 * z * series);
}

double PowerOfTwo(double x) {
    if (std::isnan(x)) {
        return 1;
    }
    x = std::fmin(64.0, std::fmax(-64.0, x));
    const double whole = std::floor(x);
    const double y = (x - whole) * kLn2;  // exact difference; y in [0, ln 2)
    // e^y by Horner's rule over twenty terms: y^20 / 20! is below 1e-21.
    double sum = 1;
    for (int k = 20; k >= 1; --k) {
        sum = 1 + y * sum / k;
    }
    return std::ldexp(sum, static_cast<int>(whole));
}

}  // namespace sim
