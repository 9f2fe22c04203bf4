// The exponential of a small dense square matrix, in the four basic operations of IEEE arithmetic
// only (no library routine, no fused multiply-add), so that the same matrix gives the same
// exponential, bit for bit, on every build. Used by the thermal network's exact step.
#pragma once

#include <cstddef>
#include <vector>

namespace sim {

// A square matrix of n x n numbers, row by row.
struct SquareMatrix {
    size_t n = 0;
    std::vector<double> values;

    explicit SquareMatrix(size_t size = 0) : n(size), values(size * size, 0.0) {}
    static SquareMatrix Identity(size_t size);
    double& at(size_t row, size_t column) { return values[row * n + column]; }
    double at(size_t row, size_t column) const { return values[row * n + column]; }
};

// e^M by scaling and squaring with the diagonal Padé approximant of degree 6: M is halved s times
// until its infinity norm is at most 1/2, the approximant r(M / 2^s) = D^-1 N is solved by
// Gaussian elimination with partial pivoting, and squared s times. For a norm of at most 1/2 the
// approximant is the exponential of a matrix within a relative distance of 3.4e-16 of M / 2^s
// (the backward error bound of the approximant), below the rounding of the arithmetic itself.
// Every entry of M must be finite; the squarings are as many as log2 of the norm, plus 2.
SquareMatrix Exponential(const SquareMatrix& m);

// How many times Exponential halves a matrix of this infinity norm (for the tests and the bound
// the thermal network sets on the norm).
size_t Squarings(double norm);

double InfinityNorm(const SquareMatrix& m);

}  // namespace sim
