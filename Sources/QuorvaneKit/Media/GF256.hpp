#pragma once

#include "Platform/Bytes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvane {

// Arithmetic in GF(2^8) with the polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D) and generator 2.
namespace GF256 {

struct Tables {
    // exp[i] = 2^i; the second half repeats the cycle so a sum of two logs needs no reduction.
    std::array<std::uint8_t, 512> exp;
    std::array<std::uint8_t, 256> log;
    // rows[a][x] = a * x.
    std::array<std::array<std::uint8_t, 256>, 256> rows;
};

// Built once, on first use, thread-safely; read-only afterwards.
const Tables& tables();

inline std::uint8_t mul(std::uint8_t a, std::uint8_t b) {
    return tables().rows[a][b];
}
// x must not be 0.
inline std::uint8_t inverse(std::uint8_t x) {
    return tables().exp[255 - tables().log[x]];
}

// into[k] ^= c * source[k] for every k below the shorter length; c = 0 does nothing.
void addMul(std::span<std::uint8_t> into, ByteView source, std::uint8_t c);

// A coefficient matrix expanded for the split-table kernels: for row r and column c, 32 bytes at
// (r * cols + c) * 32, the products of the coefficient with the 16 low nibbles, then with the 16 high ones.
// The layout is the one the platform's erasure kernel takes too.
struct SplitTables {
    int rows = 0;
    int cols = 0;
    Bytes bytes;
};
SplitTables expand(std::span<const std::uint8_t> matrix, int rows, int cols);

enum class VectorUnit { scalar, avx2, avx512 };
// The widest unit this processor has.
VectorUnit vectorUnit();

// out[r] = XOR over c of matrix[r][c] * in[c], for the first `rows` rows of the expanded matrix; every input
// and output is `length` bytes. Picks the widest vector unit the processor has.
void dotProducts(const SplitTables& matrix, int rows, const std::uint8_t* const* in, std::uint8_t* const* out,
                 std::size_t length);
// The same on a chosen unit, which must be no wider than vectorUnit().
void dotProducts(const SplitTables& matrix, int rows, const std::uint8_t* const* in, std::uint8_t* const* out,
                 std::size_t length, VectorUnit unit);
// The same with the plain product table only, as the reference the vector kernels are checked against.
void dotProductsScalar(const SplitTables& matrix, int rows, const std::uint8_t* const* in,
                       std::uint8_t* const* out, std::size_t length);

} // namespace GF256

} // namespace quorvane
