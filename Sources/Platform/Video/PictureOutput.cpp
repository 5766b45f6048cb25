/*
 * Turns rows of decoded pictures, in planar or interleaved YUV or already in BGRA, into BGRA rows.
 * The entry point clamps the row range, derives one fixed-point matrix for the call, then finds
 * each row's luma and chroma. On x86 CPUs with AVX2 a row goes sixteen pixels at a time and the
 * scalar loop finishes what is left; elsewhere the scalar loop does the whole row. Both paths do
 * the same integer sums with the same rounding, so a pixel's value does not depend on which one
 * made it.
 */
#include "Platform/Video/PictureOutput.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace quorvane::platform {

// The green factors come out negative, so callers add all terms. Blue from U for BT.709 video
// range is 2.1124, which gives 17305 at shift 13; at shift 14 it would be 34610, too large for the
// signed 16-bit factors of the wide rows.
YuvMatrix YuvMatrix::of(bool bt709, bool fullRange) {
    const double kr = bt709 ? 0.2126 : 0.299, kb = bt709 ? 0.0722 : 0.114, kg = 1 - kr - kb;
    const double yGain = fullRange ? 1.0 : 255.0 / 219.0, cGain = fullRange ? 1.0 : 255.0 / 224.0;
    YuvMatrix m;
    m.yOffset = fullRange ? 0 : 16;
    // The largest factor (blue from U, 2.11 in video range) must stay below 2^15 once scaled.
    m.shift = fullRange ? 14 : 13;
    const double one = double(1 << m.shift);
    auto fixed = [&](double v) { return int(std::lround(v * one)); };
    m.y = fixed(yGain);
    m.rv = fixed(2 * (1 - kr) * cGain);
    m.gu = fixed(-2 * (1 - kb) * kb / kg * cGain);
    m.gv = fixed(-2 * (1 - kr) * kr / kg * cGain);
    m.bu = fixed(2 * (1 - kb) * cGain);
    return m;
}

namespace {

using Layout = VideoFrame::Layout;

inline std::uint8_t clampByte(int v) {
    return std::uint8_t(std::clamp(v, 0, 255));
}

// Half a unit is added once, in the luma term all three colours share, so the shift rounds to
// nearest. BT.709 video range with neutral chroma: luma 16 gives 4096 >> 13 = 0, and luma 235
// gives (9539 * 219 + 4096) >> 13 = 255. Luma below 16 or above 235 goes past the byte range,
// hence the clamp.
inline void pixel(const YuvMatrix& m, int y, int u, int v, std::uint8_t* out) {
    const int round = 1 << (m.shift - 1);
    const int l = m.y * (y - m.yOffset) + round;
    u -= 128;
    v -= 128;
    out[0] = clampByte((l + m.bu * u) >> m.shift);
    out[1] = clampByte((l + m.gu * u + m.gv * v) >> m.shift);
    out[2] = clampByte((l + m.rv * v) >> m.shift);
    out[3] = 0xff;
}

// One row from pixel `from` to the end. `u` and `v` hold one sample per `step` pixels, `stride` bytes apart
// (2 for NV12's interleaved pairs, else 1).
void rowScalar(const YuvMatrix& m, const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
               int step, int stride, int from, int width, std::uint8_t* out) {
    for (int x = from; x < width; ++x) {
        // Pixel 5 of an NV12 row takes sample 5 / 2 = 2, at byte 4; `v` starts one byte after `u`,
        // so the same offset serves both.
        const std::size_t c = std::size_t(x / step) * std::size_t(stride);
        pixel(m, y[x], u[c], v[c], out + 4 * std::size_t(x));
    }
}

#if defined(__x86_64__) || defined(__i386__)
#define QUORVANE_WIDE_OUTPUT 1
#define QUORVANE_WIDE __attribute__((target("avx2"), always_inline)) inline

// Each 32-bit element holds two signed 16-bit factors, the low half named first. The order must
// match the data pairs, since the multiply-add multiplies half by half and sums the two products.
struct WideMatrix {
    __m256i luma; // (y, round) pairs
    __m256i r;    // (0, rv)
    __m256i g;    // (gu, gv)
    __m256i b;    // (bu, 0)
    __m128i shift;
    __m256i yOffset;
};

// One colour of sixteen pixels from their luma terms and chroma pairs: pixels 0-7 in lane 0, 8-15 in lane 1,
// clamped to bytes; each lane's bytes twice.
QUORVANE_WIDE __m256i colourOf(const WideMatrix& k, __m256i lLow, __m256i lHigh, __m256i uvLow,
                               __m256i uvHigh, __m256i coefficients) {
    const __m256i low =
        _mm256_sra_epi32(_mm256_add_epi32(lLow, _mm256_madd_epi16(uvLow, coefficients)), k.shift);
    const __m256i high =
        _mm256_sra_epi32(_mm256_add_epi32(lHigh, _mm256_madd_epi16(uvHigh, coefficients)), k.shift);
    // Packing works within each lane, so pixels 0-3 and 4-7 join in lane 0 and 8-11 and 12-15 in
    // lane 1. The two saturating packs together clamp as `clampByte` does.
    const __m256i words = _mm256_packs_epi32(low, high);
    return _mm256_packus_epi16(words, words);
}

// Sixteen pixels from their luma and their (U - 128, V - 128) pairs: `uvLow` holds pixels 0-3 and 8-11,
// `uvHigh` 4-7 and 12-15, as the lanes of unpacking give them.
QUORVANE_WIDE void sixteen(const WideMatrix& k, const std::uint8_t* y, __m256i uvLow, __m256i uvHigh,
                           std::uint8_t* out) {
    const __m256i luma = _mm256_sub_epi16(
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y))), k.yOffset);
    // Pairing each luma with 1 lets a single multiply-add give y * factor + 1 * round, the scalar
    // `l`.
    const __m256i one = _mm256_set1_epi16(1);
    const __m256i lLow = _mm256_madd_epi16(_mm256_unpacklo_epi16(luma, one), k.luma);
    const __m256i lHigh = _mm256_madd_epi16(_mm256_unpackhi_epi16(luma, one), k.luma);
    const __m256i b = colourOf(k, lLow, lHigh, uvLow, uvHigh, k.b);
    const __m256i g = colourOf(k, lLow, lHigh, uvLow, uvHigh, k.g);
    const __m256i r = colourOf(k, lLow, lHigh, uvLow, uvHigh, k.r);
    const __m256i bg = _mm256_unpacklo_epi8(b, g);
    const __m256i ra = _mm256_unpacklo_epi8(r, _mm256_set1_epi8(char(0xff)));
    const __m256i low = _mm256_unpacklo_epi16(bg, ra);  // pixels 0-3 | 8-11
    const __m256i high = _mm256_unpackhi_epi16(bg, ra); // pixels 4-7 | 12-15
    // The unpacking left the pixels split by lane; 0x20 joins the two low lanes into pixels 0-7,
    // 0x31 the two high ones into 8-15.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(low, high, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_permute2x128_si256(low, high, 0x31));
}

// Returns the pixels done (a multiple of sixteen); the scalar row does the rest.
__attribute__((target("avx2"))) int rowWide(const YuvMatrix& m, Layout layout, const std::uint8_t* y,
                                            const std::uint8_t* u, const std::uint8_t* v, int width,
                                            std::uint8_t* out) {
    WideMatrix k;
    k.luma = _mm256_set1_epi32(int((std::uint32_t(1 << (m.shift - 1)) << 16) | std::uint16_t(m.y)));
    k.r = _mm256_set1_epi32(int(std::uint32_t(std::uint16_t(m.rv)) << 16));
    // The casts to 16 bits matter for negative factors: a sign-extended `gu` would overwrite the
    // `gv` half with ones.
    k.g = _mm256_set1_epi32(int((std::uint32_t(std::uint16_t(m.gv)) << 16) | std::uint16_t(m.gu)));
    k.b = _mm256_set1_epi32(int(std::uint16_t(m.bu)));
    k.shift = _mm_cvtsi32_si128(m.shift);
    k.yOffset = _mm256_set1_epi16(short(m.yOffset));
    const __m256i centre = _mm256_set1_epi16(128);
    int x = 0;
    // Only full groups of sixteen are loaded, so no read passes the row's end: a width of 1930
    // stops at 1920 and leaves ten pixels.
    for (; x + 16 <= width; x += 16) {
        __m256i uvLow, uvHigh;
        if (layout == Layout::nv12) {
            // Eight (U, V) pairs, each for two pixels: every pair's 32 bits twice.
            const __m256i pairs = _mm256_sub_epi16(
                _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x))), centre);
            // Lane 0 holds pairs 0-3 and lane 1 pairs 4-7, so this gives pairs 0 0 1 1 | 4 4 5 5,
            // which are pixels 0-3 and 8-11.
            uvLow = _mm256_unpacklo_epi32(pairs, pairs);
            uvHigh = _mm256_unpackhi_epi32(pairs, pairs);
        } else {
            __m128i u8, v8;
            if (layout == Layout::yuv444) {
                u8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x));
                v8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x));
            } else {
                // Eight samples cover sixteen pixels, so just eight bytes are read; unpacking a
                // half with itself then doubles each sample.
                const __m128i uHalf = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + x / 2));
                const __m128i vHalf = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + x / 2));
                u8 = _mm_unpacklo_epi8(uHalf, uHalf);
                v8 = _mm_unpacklo_epi8(vHalf, vHalf);
            }
            const __m256i u16 = _mm256_sub_epi16(_mm256_cvtepu8_epi16(u8), centre);
            const __m256i v16 = _mm256_sub_epi16(_mm256_cvtepu8_epi16(v8), centre);
            uvLow = _mm256_unpacklo_epi16(u16, v16);
            uvHigh = _mm256_unpackhi_epi16(u16, v16);
        }
        sixteen(k, y + x, uvLow, uvHigh, out + 4 * std::size_t(x));
    }
    return x;
}

// Must be asked before `rowWide`, whose instructions fault on a CPU without AVX2. The answer is
// looked up once and kept.
bool wide() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

} // namespace

// `out` is the start of the whole picture, not of the range: row `top` lands at `top * outStride`.
// A range that is empty after clamping writes nothing and still succeeds. False means too few
// planes for the layout, found before anything is written. BGRA rows keep their own alpha, while
// converted ones get 0xff.
bool yuvRowsToBGRA(const VideoFrame& frame, int top, int bottom, std::uint8_t* out, int outStride) {
    const int w = frame.width;
    top = std::clamp(top, 0, frame.height);
    bottom = std::clamp(bottom, 0, frame.height);
    if (frame.layout == Layout::bgra) {
        if (frame.planes.empty()) return false;
        const auto& p = frame.planes[0];
        for (int row = top; row < bottom; ++row)
            std::memcpy(out + std::size_t(row) * std::size_t(outStride),
                        p.data + std::size_t(row) * std::size_t(p.stride), std::size_t(w) * 4);
        return true;
    }
    const bool nv12 = frame.layout == Layout::nv12;
    if (frame.planes.size() < (nv12 ? 2u : 3u)) return false;
    const YuvMatrix m = YuvMatrix::of(frame.bt709, frame.fullRange);
    const bool halfChroma = frame.layout != Layout::yuv444;
    const int step = halfChroma ? 2 : 1;
    for (int row = top; row < bottom; ++row) {
        // Rows 6 and 7 share chroma row 3. With an odd height the last row has a chroma row to
        // itself, so the chroma planes need the height halved and rounded up.
        const int chromaRow = halfChroma ? row / 2 : row;
        const std::uint8_t* y = frame.planes[0].data + std::size_t(row) * std::size_t(frame.planes[0].stride);
        const std::uint8_t* u =
            frame.planes[1].data + std::size_t(chromaRow) * std::size_t(frame.planes[1].stride);
        const std::uint8_t* v =
            nv12 ? u + 1
                 : frame.planes[2].data + std::size_t(chromaRow) * std::size_t(frame.planes[2].stride);
        std::uint8_t* line = out + std::size_t(row) * std::size_t(outStride);
        int done = 0;
#ifdef QUORVANE_WIDE_OUTPUT
        if (wide()) done = rowWide(m, frame.layout, y, u, v, w, line);
#endif
        rowScalar(m, y, u, v, step, nv12 ? 2 : 1, done, w, line);
    }
    return true;
}

} // namespace quorvane::platform
