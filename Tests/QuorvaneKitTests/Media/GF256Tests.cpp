/*
 * Checks the byte arithmetic beneath the erasure code, from the single product up to whole
 * matrices. The lookup tables are compared with known values, then addMul with small sums, and
 * finally the scalar and vector kernels with each other. The chain ends where it began, as the
 * scalar result is checked against repeated addMul passes.
 */
#include "QuorvaneKit/Media/GF256.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace quorvane;

TEST(GF256, TablesOfTheField) {
    const auto& t = GF256::tables();
    EXPECT_EQ(t.exp[0], 1);
    EXPECT_EQ(t.exp[1], 2);
    // Doubling 0x80 gives 0x100, which is reduced by the field polynomial 0x11D to 0x1D.
    EXPECT_EQ(t.exp[8], 0x1D);
    EXPECT_EQ(t.exp[255], 1);
    // The powers repeat after 255 steps. Because the table goes on past that, two logarithms, at
    // most 254 + 254, can be added and looked up without a modulo.
    EXPECT_EQ(t.exp[510], t.exp[255]);
    EXPECT_EQ(t.log[2], 1);
    // Without carries, 3 × 7 is 7 ^ 14, which is 9.
    EXPECT_EQ(t.rows[3][7], 9);
    for (int x = 0; x < 256; ++x) {
        EXPECT_EQ(t.rows[0][x], 0);
        EXPECT_EQ(t.rows[x][0], 0);
    }
    // Starts at 1 because zero has no inverse.
    for (int x = 1; x < 256; ++x)
        EXPECT_EQ(GF256::mul(static_cast<std::uint8_t>(x), GF256::inverse(x)), 1) << x;
}

TEST(GF256, AddMulUsesTheShorterLengthAndSkipsZero) {
    Bytes into{1, 2, 3, 4, 5, 6, 7, 8};
    GF256::addMul(into, Bytes{1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 0);
    EXPECT_EQ(into, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    // Only two source bytes, so only the first two change, each XORed with 3 × 7.
    GF256::addMul(into, Bytes{7, 7}, 3);
    EXPECT_EQ(into, (Bytes{1 ^ 9, 2 ^ 9, 3, 4, 5, 6, 7, 8}));
}

// The vector kernels must give exactly what the product table gives, at every ragged length.
TEST(GF256, VectorKernelMatchesTheScalarReference) {
    std::mt19937 rng(1234);
    // Units beyond what the machine reports would execute unsupported instructions, so they are
    // added only when vectorUnit allows them.
    std::vector<GF256::VectorUnit> units{GF256::VectorUnit::scalar};
    if (GF256::vectorUnit() != GF256::VectorUnit::scalar) units.push_back(GF256::VectorUnit::avx2);
    if (GF256::vectorUnit() == GF256::VectorUnit::avx512) units.push_back(GF256::VectorUnit::avx512);
    // Lengths on and around 16, 32, 64 and 128 exercise both the full vector steps and the
    // leftover bytes.
    const std::size_t lengths[] = {1, 15, 16, 31, 32, 33, 63, 64, 65, 100, 127, 128, 129, 1135, 1136, 4000};
    const std::pair<int, int> shapes[] = {{1, 1}, {1, 48}, {5, 3}, {7, 13}, {13, 96}, {48, 48}};
    for (auto [rows, cols] : shapes) {
        Bytes matrix(static_cast<std::size_t>(rows) * cols);
        for (auto& b : matrix)
            b = static_cast<std::uint8_t>(rng());
        matrix[0] = 0; // a zero coefficient must contribute nothing
        const auto tables = GF256::expand(matrix, rows, cols);
        for (auto length : lengths) {
            // fast starts as 0xAA and is not cleared between units, so a kernel that adds to its
            // output instead of overwriting it gives a different result.
            std::vector<Bytes> in(cols, Bytes(length)), fast(rows, Bytes(length, 0xAA)),
                slow(rows, Bytes(length));
            for (auto& b : in)
                for (auto& x : b)
                    x = static_cast<std::uint8_t>(rng());
            std::vector<const std::uint8_t*> ip;
            std::vector<std::uint8_t*> fp, sp;
            for (auto& b : in)
                ip.push_back(b.data());
            for (auto& b : fast)
                fp.push_back(b.data());
            for (auto& b : slow)
                sp.push_back(b.data());
            GF256::dotProductsScalar(tables, rows, ip.data(), sp.data(), length);
            for (auto unit : units) {
                GF256::dotProducts(tables, rows, ip.data(), fp.data(), length, unit);
                ASSERT_EQ(fast, slow)
                    << rows << "x" << cols << " length " << length << " unit " << static_cast<int>(unit);
            }
            // And the scalar kernel is the sum of addMul passes.
            Bytes first(length, 0);
            // The matrix is stored row by row, so matrix[c] is the coefficient of input c for
            // output row 0, the one compared here.
            for (int c = 0; c < cols; ++c)
                GF256::addMul(first, in[c], matrix[c]);
            ASSERT_EQ(slow[0], first);
        }
    }
}
