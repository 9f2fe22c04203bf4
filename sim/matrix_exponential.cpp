#include "sim/matrix_exponential.h"

#include <cmath>
#include <utility>

namespace sim {

namespace {

// The degree of the Padé approximant: 6/6 with a norm of at most 1/2 keeps its error below the
// arithmetic's own rounding.
constexpr size_t kPadeDegree = 6;

SquareMatrix Product(const SquareMatrix& a, const SquareMatrix& b) {
    const size_t n = a.n;
    SquareMatrix c(n);
    for (size_t i = 0; i < n; ++i) {
        for (size_t k = 0; k < n; ++k) {
            const double aik = a.at(i, k);
            if (aik == 0) {
                continue;
            }
            for (size_t j = 0; j < n; ++j) {
                c.at(i, j) += aik * b.at(k, j);
            }
        }
    }
    return c;
}

// X with D X = N, by Gaussian elimination with partial pivoting (D is invertible: its distance
// from the identity is at most e^(1/2) - 1 in norm).
SquareMatrix Solve(SquareMatrix d, SquareMatrix x) {
    const size_t n = d.n;
    for (size_t column = 0; column < n; ++column) {
        size_t pivot = column;
        for (size_t row = column + 1; row < n; ++row) {
            if (std::fabs(d.at(row, column)) > std::fabs(d.at(pivot, column))) {
                pivot = row;
            }
        }
        if (pivot != column) {
            for (size_t j = 0; j < n; ++j) {
                std::swap(d.at(pivot, j), d.at(column, j));
                std::swap(x.at(pivot, j), x.at(column, j));
            }
        }
        const double diagonal = d.at(column, column);
        for (size_t row = column + 1; row < n; ++row) {
            const double factor = d.at(row, column) / diagonal;
            if (factor == 0) {
                continue;
            }
            for (size_t j = column; j < n; ++j) {
                d.at(row, j) -= factor * d.at(column, j);
            }
            for (size_t j = 0; j < n; ++j) {
                x.at(row, j) -= factor * x.at(column, j);
            }
        }
    }
    for (size_t column = n; column-- > 0;) {
        const double diagonal = d.at(column, column);
        for (size_t j = 0; j < n; ++j) {
            double value = x.at(column, j);
            for (size_t k = column + 1; k < n; ++k) {
                value -= d.at(column, k) * x.at(k, j);
            }
            x.at(column, j) = value / diagonal;
        }
    }
    return x;
}

}  // namespace

SquareMatrix SquareMatrix::Identity(size_t size) {
    SquareMatrix m(size);
    for (size_t i = 0; i < size; ++i) {
        m.at(i, i) = 1;
    }
    return m;
}

double InfinityNorm(const SquareMatrix& m) {
    double norm = 0;
    for (size_t i = 0; i < m.n; ++i) {
        double row = 0;
        for (size_t j = 0; j < m.n; ++j) {
            row += std::fabs(m.at(i, j));
        }
        norm = row > norm ? row : norm;
    }
    return norm;
}

size_t Squarings(double norm) {
    // Any finite double is halved to 1/2 in at most 1025 steps; the bound keeps an infinite norm,
    // which the callers never pass, from halving for ever.
    constexpr size_t kMostSquarings = 1100;
    size_t squarings = 0;
    // Halving is exact: the scaled matrix is M times a power of two.
    for (double scaled = norm; scaled > 0.5 && squarings < kMostSquarings; scaled /= 2) {
        ++squarings;
    }
    return squarings;
}

SquareMatrix Exponential(const SquareMatrix& m) {
    const size_t n = m.n;
    const size_t squarings = Squarings(InfinityNorm(m));
    double scale = 1;
    for (size_t s = 0; s < squarings; ++s) {
        scale /= 2;
    }
    SquareMatrix a = m;
    for (double& value : a.values) {
        value *= scale;
    }
    // N = sum c_k A^k, D = sum (-1)^k c_k A^k, c_k = (2q - k)! q! / ((2q)! k! (q - k)!).
    SquareMatrix numerator = SquareMatrix::Identity(n);
    SquareMatrix denominator = SquareMatrix::Identity(n);
    SquareMatrix power = SquareMatrix::Identity(n);
    double c = 1;
    for (size_t k = 1; k <= kPadeDegree; ++k) {
        c = c * static_cast<double>(kPadeDegree - k + 1) / static_cast<double>(k * (2 * kPadeDegree - k + 1));
        power = Product(a, power);
        const double sign = k % 2 == 0 ? 1 : -1;
        for (size_t i = 0; i < n * n; ++i) {
            numerator.values[i] += c * power.values[i];
            denominator.values[i] += sign * c * power.values[i];
        }
    }
    SquareMatrix result = Solve(std::move(denominator), std::move(numerator));
    for (size_t s = 0; s < squarings; ++s) {
        result = Product(result, result);
    }
    return result;
}

}  // namespace sim
