/*
 * Multiplies bytes in GF(256), where addition is XOR, and sums such products over whole buffers.
 * The full product table, built on first use, serves addMul() and the scalar path; expand() turns
 * a coefficient matrix into 32-byte nibble tables, which dotProducts() hands to the widest kernel
 * that the chosen unit and the length allow. Every path must give the same bytes, so a change to
 * the table layout has to reach expand(), both vector kernels and the scalar loop together.
 */
#include "QuorvaneKit/Media/GF256.hpp"

// The vector kernels are x86's; elsewhere the product tables do all the work.
#if defined(__x86_64__) || defined(__i386__)
#define QUORVANE_GF256_X86 1
#include <immintrin.h>
#endif

#include <cstring>
#include <memory>

namespace quorvane::GF256 {

namespace {

std::unique_ptr<Tables> buildTables() {
    auto t = std::make_unique<Tables>();
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
        t->exp[i] = static_cast<std::uint8_t>(x);
        x <<= 1;
        // Bit 8 set means the value left the field: 128 doubled is 0x100, which reduces to 0x1D.
        if (x & 0x100) x ^= 0x11D;
    }
    // The 255 powers repeat, and two logarithms add up to at most 508, so the second copy saves a
    // modulo in the products below.
    for (int i = 255; i < 512; ++i)
        t->exp[i] = t->exp[i - 255];
    // Zero has no logarithm; its entry is only a filler, and the product loop tests for zero
    // before using it.
    t->log.fill(0);
    for (int i = 0; i < 255; ++i)
        t->log[t->exp[i]] = static_cast<std::uint8_t>(i);
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b)
            t->rows[a][b] = (a == 0 || b == 0) ? 0 : t->exp[t->log[a] + t->log[b]];
    return t;
}

// Buffers shorter than one vector go through the product table.
void scalarRange(const SplitTables& m, int rowBegin, int rowEnd, const std::uint8_t* const* in,
                 std::uint8_t* const* out, std::size_t from, std::size_t to) {
    const auto& rows = tables().rows;
    for (int r = rowBegin; r < rowEnd; ++r) {
        std::uint8_t* o = out[r];
        // Clears the output before reading any input, so an output must not overlap an input.
        std::memset(o + from, 0, to - from);
        for (int c = 0; c < m.cols; ++c) {
            // The product with 1 is the table entry for the low nibble 1.
            const std::uint8_t coefficient = m.bytes[(static_cast<std::size_t>(r) * m.cols + c) * 32 + 1];
            if (coefficient == 0) continue;
            const auto& row = rows[coefficient];
            const std::uint8_t* s = in[c];
            for (std::size_t k = from; k < to; ++k)
                o[k] ^= row[s[k]];
        }
    }
}

#ifdef QUORVANE_GF256_X86

// Rows in groups of G keep their accumulators in registers while every input is read once per group.
template <int G>
__attribute__((target("avx2"))) void avx2Group(const SplitTables& m, int row0, const std::uint8_t* const* in,
                                               std::uint8_t* const* out, std::size_t end) {
    const __m256i mask = _mm256_set1_epi8(0x0F);
    const std::uint8_t* tbl = m.bytes.data();
    // A ragged end is done as one last whole vector overlapping the previous one: outputs are
    // overwritten, never accumulated, so computing those bytes twice is harmless.
    for (std::size_t next = 0; next < end;) {
        // For 80 bytes the positions are 0, 32 and 48. The caller must pass at least 32, or the
        // unsigned end - 32 wraps.
        const std::size_t pos = std::min(next, end - 32);
        next = pos + 32;
        __m256i acc[G];
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g)
            acc[g] = _mm256_setzero_si256();
        for (int c = 0; c < m.cols; ++c) {
            const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[c] + pos));
            const __m256i lo = _mm256_and_si256(s, mask);
            // The shift works on 64-bit lanes, so bits of the neighbouring byte slide in and the
            // mask removes them.
            const __m256i hi = _mm256_and_si256(_mm256_srli_epi64(s, 4), mask);
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) {
                const std::uint8_t* t = tbl + (static_cast<std::size_t>(row0 + g) * m.cols + c) * 32;
                // The shuffle looks up within each 128-bit half, so both halves need a copy of the
                // 16-entry table.
                const __m256i tl =
                    _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
                const __m256i th =
                    _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16)));
                // Multiplication distributes over XOR, so the product of a byte is that of its low
                // nibble XOR that of its high one; the result joins the row's sum.
                acc[g] = _mm256_xor_si256(
                    acc[g], _mm256_xor_si256(_mm256_shuffle_epi8(tl, lo), _mm256_shuffle_epi8(th, hi)));
            }
        }
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[row0 + g] + pos), acc[g]);
    }
}

// g++ 12's intrinsic headers warn falsely about their own undefined source operands; the broadcasts must
// stay plain so that they fold into loads and keep the shuffle port free for the lookups.
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <int G>
__attribute__((target("avx512f,avx512bw"))) void avx512Group(const SplitTables& m, int row0,
                                                             const std::uint8_t* const* in,
                                                             std::uint8_t* const* out, std::size_t end) {
    const __m512i mask = _mm512_set1_epi8(0x0F);
    const std::uint8_t* tbl = m.bytes.data();
    // A ragged end is done as one last whole vector overlapping the previous one: outputs are
    // overwritten, never accumulated, so computing those bytes twice is harmless.
    for (std::size_t next = 0; next < end;) {
        const std::size_t pos = std::min(next, end - 64);
        next = pos + 64;
        __m512i acc[G];
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g)
            acc[g] = _mm512_setzero_si512();
        for (int c = 0; c < m.cols; ++c) {
            const __m512i s = _mm512_loadu_si512(in[c] + pos);
            const __m512i lo = _mm512_and_si512(s, mask);
            const __m512i hi = _mm512_and_si512(_mm512_srli_epi64(s, 4), mask);
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) {
                const std::uint8_t* t = tbl + (static_cast<std::size_t>(row0 + g) * m.cols + c) * 32;
                const __m512i tl =
                    _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
                const __m512i th =
                    _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16)));
                // 0x96 is the truth table of a three-way XOR, which adds both lookups to the sum
                // in one instruction.
                acc[g] = _mm512_ternarylogic_epi64(acc[g], _mm512_shuffle_epi8(tl, lo),
                                                   _mm512_shuffle_epi8(th, hi), 0x96);
            }
        }
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g)
            _mm512_storeu_si512(out[row0 + g] + pos, acc[g]);
    }
}
#pragma GCC diagnostic pop

// The group size is a template argument, so leftover rows need a switch to reach a kernel compiled
// for their number: 14 rows run as 6, 6 and 2.
template <int G, class Kernel>
void byGroups(Kernel kernel, const SplitTables& m, int rows, const std::uint8_t* const* in,
              std::uint8_t* const* out, std::size_t end) {
    int r = 0;
    for (; r + G <= rows; r += G)
        kernel.template operator()<G>(m, r, in, out, end);
    switch (rows - r) {
    case 0:
        break;
    case 1:
        kernel.template operator()<1>(m, r, in, out, end);
        break;
    case 2:
        kernel.template operator()<2>(m, r, in, out, end);
        break;
    case 3:
        kernel.template operator()<3>(m, r, in, out, end);
        break;
    case 4:
        kernel.template operator()<4>(m, r, in, out, end);
        break;
    case 5:
        kernel.template operator()<5>(m, r, in, out, end);
        break;
    default:
        kernel.template operator()<6>(m, r, in, out, end);
        break;
    }
    (void)G;
}

struct Avx2 {
    template <int G>
    void operator()(const SplitTables& m, int r, const std::uint8_t* const* in, std::uint8_t* const* out,
                    std::size_t end) const {
        avx2Group<G>(m, r, in, out, end);
    }
};
struct Avx512 {
    template <int G>
    void operator()(const SplitTables& m, int r, const std::uint8_t* const* in, std::uint8_t* const* out,
                    std::size_t end) const {
        avx512Group<G>(m, r, in, out, end);
    }
};

#endif // QUORVANE_GF256_X86

} // namespace

// Asks the processor once and keeps the answer, testing the widest unit first. The kernels are
// compiled for their instruction sets whatever the build targets, so the default path depends on
// this test.
VectorUnit vectorUnit() {
    static const VectorUnit unit = [] {
#ifdef QUORVANE_GF256_X86
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512bw")) return VectorUnit::avx512;
        if (__builtin_cpu_supports("avx2")) return VectorUnit::avx2;
#endif
        return VectorUnit::scalar;
    }();
    return unit;
}

const Tables& tables() {
    static const std::unique_ptr<Tables> shared = buildTables();
    return *shared;
}

// Adds c times the source onto what `into` already holds, unlike dotProducts(), which overwrites;
// the shorter length decides.
void addMul(std::span<std::uint8_t> into, ByteView source, std::uint8_t c) {
    if (c == 0) return;
    const auto& row = tables().rows[c];
    const std::size_t n = std::min(into.size(), source.size());
    std::uint8_t* o = into.data();
    const std::uint8_t* s = source.data();
    std::size_t k = 0;
    for (; k + 6 <= n; k += 6) {
        o[k] ^= row[s[k]];
        o[k + 1] ^= row[s[k + 1]];
        o[k + 2] ^= row[s[k + 2]];
        o[k + 3] ^= row[s[k + 3]];
        o[k + 4] ^= row[s[k + 4]];
        o[k + 5] ^= row[s[k + 5]];
    }
    for (; k < n; ++k)
        o[k] ^= row[s[k]];
}

SplitTables expand(std::span<const std::uint8_t> matrix, int rows, int cols) {
    SplitTables m{rows, cols, Bytes(static_cast<std::size_t>(rows) * cols * 32)};
    const auto& products = tables().rows;
    for (int i = 0; i < rows * cols; ++i) {
        const auto& row = products[matrix[i]];
        std::uint8_t* t = m.bytes.data() + static_cast<std::size_t>(i) * 32;
        for (int x = 0; x < 16; ++x) {
            // Low-nibble products, then high-nibble ones. For coefficient 2 and byte 0x93, entry 3
            // gives 0x06 and entry 16 + 9 gives 0x3D; their XOR, 0x3B, is the full product.
            t[x] = row[x];
            t[16 + x] = row[x << 4];
        }
    }
    return m;
}

void dotProductsScalar(const SplitTables& matrix, int rows, const std::uint8_t* const* in,
                       std::uint8_t* const* out, std::size_t length) {
    scalarRange(matrix, 0, rows, in, out, 0, length);
}

void dotProducts(const SplitTables& matrix, int rows, const std::uint8_t* const* in, std::uint8_t* const* out,
                 std::size_t length) {
    dotProducts(matrix, rows, in, out, length, vectorUnit());
}

// The caller must name a unit this processor has. `rows` may be fewer than the matrix holds, and
// each input needs `length` readable bytes.
void dotProducts(const SplitTables& matrix, int rows, const std::uint8_t* const* in, std::uint8_t* const* out,
                 std::size_t length, VectorUnit unit) {
    std::size_t vectorEnd = 0;
    if (rows == 0) return;
#ifdef QUORVANE_GF256_X86
    switch (unit) {
    case VectorUnit::avx512:
        if (length >= 64) {
            byGroups<6>(Avx512{}, matrix, rows, in, out, length);
            vectorEnd = length;
            break;
        }
        // 40 bytes are too short for a 64-byte vector but fill a 32-byte one, so they go on to
        // AVX2.
        [[fallthrough]];
    case VectorUnit::avx2:
        if (length >= 32) {
            byGroups<6>(Avx2{}, matrix, rows, in, out, length);
            vectorEnd = length;
        }
        break;
    case VectorUnit::scalar:
        break;
    }
#else
    (void)unit; // no vector unit here: vectorUnit() never names one
#endif
    // vectorEnd is either 0 or the whole length, so short buffers and the scalar unit are done
    // entirely here.
    if (vectorEnd < length) scalarRange(matrix, 0, rows, in, out, vectorEnd, length);
}

} // namespace quorvane::GF256
