#include "Platform/Video/PictureInput.hpp"

#include "Platform/Video/AvHandles.hpp"
#include "Platform/Video/RowBands.hpp"

#include <algorithm>
#include <cstring>
#include <span>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace quorvane::platform {

namespace {

using namespace av;

constexpr int block = 16;

AVPixelFormat avFormat(PlaneLayout layout) {
    switch (layout) {
    case PlaneLayout::i420:
        return AV_PIX_FMT_YUV420P;
    case PlaneLayout::nv12:
        return AV_PIX_FMT_NV12;
    case PlaneLayout::i444:
        return AV_PIX_FMT_YUV444P;
    }
    return AV_PIX_FMT_NONE;
}

// BT.709 in video range, in fixed point with 15 fractional bits; each chroma row sums to zero, so grey stays
// grey.
constexpr int yr = 5983, yg = 20127, yb = 2032;
constexpr int ur = -3298, ug = -11094, ub = 14392;
constexpr int vr = 14392, vg = -13073, vb = -1319;
constexpr int half = 1 << 14;

inline std::uint8_t luma(int r, int g, int b) {
    return std::uint8_t(16 + ((yr * r + yg * g + yb * b + half) >> 15));
}
// From sums of `n` pixels (n is 1 or 4).
inline std::uint8_t chromaU(int r, int g, int b, int shift) {
    return std::uint8_t(128 + ((ur * r + ug * g + ub * b + (half << shift)) >> (15 + shift)));
}
inline std::uint8_t chromaV(int r, int g, int b, int shift) {
    return std::uint8_t(128 + ((vr * r + vg * g + vb * b + (half << shift)) >> (15 + shift)));
}

} // namespace

int Converted::changedCount() const {
    return int(std::count(changedBlocks.begin(), changedBlocks.end(), std::uint8_t(1)));
}

namespace {

// Two rows of a 4:2:0 picture, `width` pixels from the left (even): their luma and the chroma row between.
void i420RowPair(const std::uint8_t* top, const std::uint8_t* bottom, int width, std::uint8_t* yTop,
                 std::uint8_t* yBottom, std::uint8_t* u, std::uint8_t* v) {
    for (int x = 0; x < width; ++x) {
        yTop[x] = luma(top[4 * x + 2], top[4 * x + 1], top[4 * x]);
        yBottom[x] = luma(bottom[4 * x + 2], bottom[4 * x + 1], bottom[4 * x]);
    }
    for (int x = 0; x < width / 2; ++x, top += 8, bottom += 8) {
        const int b = top[0] + top[4] + bottom[0] + bottom[4];
        const int g = top[1] + top[5] + bottom[1] + bottom[5];
        const int r = top[2] + top[6] + bottom[2] + bottom[6];
        u[x] = chromaU(r, g, b, 2);
        v[x] = chromaV(r, g, b, 2);
    }
}

#if defined(__x86_64__) || defined(__i386__)
#define QUORVANE_WIDE_ROWS 1

#define QUORVANE_WIDE __attribute__((target("avx2"), always_inline)) inline

// Sixteen pixels as four groups of four, each pixel's bytes widened to 16 bits.
QUORVANE_WIDE void widen(const std::uint8_t* at, __m256i (&g)[4]) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32));
    g[0] = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(a));
    g[1] = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(a, 1));
    g[2] = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(b));
    g[3] = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(b, 1));
}

// Luma of sixteen widened pixels, in order.
QUORVANE_WIDE void lumaOf(const __m256i (&g)[4], std::uint8_t* out) {
    const __m256i k = _mm256_setr_epi16(yb, yg, yr, 0, yb, yg, yr, 0, yb, yg, yr, 0, yb, yg, yr, 0);
    const __m256i round = _mm256_set1_epi32(half);
    // Per pixel in lanes: [0 1 4 5 | 2 3 6 7] and [8 9 12 13 | 10 11 14 15].
    __m256i a = _mm256_hadd_epi32(_mm256_madd_epi16(g[0], k), _mm256_madd_epi16(g[1], k));
    __m256i b = _mm256_hadd_epi32(_mm256_madd_epi16(g[2], k), _mm256_madd_epi16(g[3], k));
    a = _mm256_srai_epi32(_mm256_add_epi32(a, round), 15);
    b = _mm256_srai_epi32(_mm256_add_epi32(b, round), 15);
    const __m256i words = _mm256_add_epi16(_mm256_packs_epi32(a, b), _mm256_set1_epi16(16));
    const __m256i bytes = _mm256_packus_epi16(words, _mm256_setzero_si256());
    // Lane 0 holds pixel pairs 0, 2, 4, 6 and lane 1 pairs 1, 3, 5, 7: interleaved pair by pair.
    const __m128i ordered =
        _mm_unpacklo_epi16(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), ordered);
}

// One chroma component of eight samples from sixteen column sums (top plus bottom pixel), as samples
// [0 2 4 6 | 1 3 5 7].
QUORVANE_WIDE __m256i chromaOf(const __m256i (&s)[4], __m256i k) {
    const __m256i p0 = _mm256_hadd_epi32(_mm256_madd_epi16(s[0], k), _mm256_madd_epi16(s[1], k));
    const __m256i p1 = _mm256_hadd_epi32(_mm256_madd_epi16(s[2], k), _mm256_madd_epi16(s[3], k));
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(p0, p1), _mm256_set1_epi32(half << 2)), 17);
}

// The same sums as the scalar rows, sixteen pixels at a time, so the result is the same to the bit: each
// pixel's bytes widen to 16 bits, one multiply-add per pair of colours, sums across pixels by horizontal
// adds. Returns the pixels done (a multiple of sixteen); the rest is left to the scalar rows.
__attribute__((target("avx2"))) int i420RowPairWide(const std::uint8_t* top, const std::uint8_t* bottom,
                                                    int width, std::uint8_t* yTop, std::uint8_t* yBottom,
                                                    std::uint8_t* u, std::uint8_t* v) {
    const __m256i kU = _mm256_setr_epi16(ub, ug, ur, 0, ub, ug, ur, 0, ub, ug, ur, 0, ub, ug, ur, 0);
    const __m256i kV = _mm256_setr_epi16(vb, vg, vr, 0, vb, vg, vr, 0, vb, vg, vr, 0, vb, vg, vr, 0);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        __m256i t[4], b[4], s[4];
        widen(top + 4 * x, t);
        widen(bottom + 4 * x, b);
        lumaOf(t, yTop + x);
        lumaOf(b, yBottom + x);
        for (int i = 0; i < 4; ++i)
            s[i] = _mm256_add_epi16(t[i], b[i]);
        const __m256i words =
            _mm256_add_epi16(_mm256_packs_epi32(chromaOf(s, kU), chromaOf(s, kV)), _mm256_set1_epi16(128));
        const __m256i bytes = _mm256_packus_epi16(words, _mm256_setzero_si256());
        // Lane 0: u0 u2 u4 u6 v0 v2 v4 v6, lane 1 the odd ones.
        const __m128i ordered =
            _mm_unpacklo_epi8(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), ordered);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_srli_si128(ordered, 8));
    }
    return x;
}

bool wideRows() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

} // namespace

void bgraToPlanes(const PixelBuffer& picture, PixelRect rect, PlaneLayout layout,
                  const PlaneTargets& planes) {
    const std::size_t stride = std::size_t(picture.stride);
    if (layout == PlaneLayout::i420) {
        for (int y = rect.y; y < rect.y + rect.height; y += 2) {
            const std::uint8_t* top = picture.data + std::size_t(y) * stride + std::size_t(rect.x) * 4;
            const std::uint8_t* bottom = top + stride;
            std::uint8_t* yTop = planes.data[0] + std::size_t(y) * std::size_t(planes.stride[0]) + rect.x;
            std::uint8_t* yBottom = yTop + planes.stride[0];
            std::uint8_t* u =
                planes.data[1] + std::size_t(y / 2) * std::size_t(planes.stride[1]) + rect.x / 2;
            std::uint8_t* v =
                planes.data[2] + std::size_t(y / 2) * std::size_t(planes.stride[2]) + rect.x / 2;
            int done = 0;
#ifdef QUORVANE_WIDE_ROWS
            if (wideRows()) done = i420RowPairWide(top, bottom, rect.width, yTop, yBottom, u, v);
#endif
            i420RowPair(top + 4 * done, bottom + 4 * done, rect.width - done, yTop + done, yBottom + done,
                        u + done / 2, v + done / 2);
        }
        return;
    }
    for (int y = rect.y; y < rect.y + rect.height; ++y) {
        const std::uint8_t* src = picture.data + std::size_t(y) * stride + std::size_t(rect.x) * 4;
        std::uint8_t* dst = planes.data[0] + std::size_t(y) * std::size_t(planes.stride[0]) + rect.x;
        for (int x = 0; x < rect.width; ++x, src += 4)
            dst[x] = luma(src[2], src[1], src[0]);
    }
    if (layout == PlaneLayout::i444) {
        for (int y = rect.y; y < rect.y + rect.height; ++y) {
            const std::uint8_t* src = picture.data + std::size_t(y) * stride + std::size_t(rect.x) * 4;
            std::uint8_t* u = planes.data[1] + std::size_t(y) * std::size_t(planes.stride[1]) + rect.x;
            std::uint8_t* v = planes.data[2] + std::size_t(y) * std::size_t(planes.stride[2]) + rect.x;
            for (int x = 0; x < rect.width; ++x, src += 4) {
                u[x] = chromaU(src[2], src[1], src[0], 0);
                v[x] = chromaV(src[2], src[1], src[0], 0);
            }
        }
        return;
    }
    // NV12: each chroma pair from the four pixels it covers.
    for (int y = rect.y; y < rect.y + rect.height; y += 2) {
        const std::uint8_t* top = picture.data + std::size_t(y) * stride + std::size_t(rect.x) * 4;
        const std::uint8_t* bottom = top + stride;
        std::uint8_t* uv =
            planes.data[1] + std::size_t(y / 2) * std::size_t(planes.stride[1]) + std::size_t(rect.x);
        for (int x = 0; x < rect.width / 2; ++x, top += 8, bottom += 8) {
            const int b = top[0] + top[4] + bottom[0] + bottom[4];
            const int g = top[1] + top[5] + bottom[1] + bottom[5];
            const int r = top[2] + top[6] + bottom[2] + bottom[6];
            uv[2 * x] = chromaU(r, g, b, 2);
            uv[2 * x + 1] = chromaV(r, g, b, 2);
        }
    }
}

namespace {

// Converts one block of at most 16x16 (its rectangle on even coordinates) into the planes where its samples
// differ from theirs; whether they did.
bool convertBlock(const PixelBuffer& picture, const PixelRect& rect, PlaneLayout layout,
                  const PlaneTargets& planes) {
    std::uint8_t luma[16 * 16], first[16 * 16], second[16 * 16];
    const bool half = layout != PlaneLayout::i444;
    const int chromaWide = layout == PlaneLayout::i444   ? rect.width
                           : layout == PlaneLayout::nv12 ? rect.width
                                                         : rect.width / 2;
    const int chromaHigh = half ? rect.height / 2 : rect.height;
    PixelBuffer part = picture;
    part.data = picture.data + std::size_t(rect.y) * std::size_t(picture.stride) + std::size_t(rect.x) * 4;
    part.width = rect.width;
    part.height = rect.height;
    PlaneTargets scratch;
    scratch.data[0] = luma;
    scratch.data[1] = first;
    scratch.data[2] = second;
    scratch.stride[0] = scratch.stride[1] = scratch.stride[2] = 16;
    bgraToPlanes(part, {0, 0, rect.width, rect.height}, layout, scratch);
    struct Plane {
        const std::uint8_t* from;
        int plane, x, y, width, height;
    };
    const int cx = layout == PlaneLayout::i444 ? rect.x : layout == PlaneLayout::nv12 ? rect.x : rect.x / 2;
    const int cy = half ? rect.y / 2 : rect.y;
    const Plane all[3] = {{luma, 0, rect.x, rect.y, rect.width, rect.height},
                          {first, 1, cx, cy, chromaWide, chromaHigh},
                          {second, 2, cx, cy, chromaWide, chromaHigh}};
    const std::span<const Plane> parts(all, layout == PlaneLayout::nv12 ? 2 : 3);
    const auto at = [&](const Plane& p, int row) {
        return planes.data[p.plane] + std::size_t(p.y + row) * std::size_t(planes.stride[p.plane]) +
               std::size_t(p.x);
    };
    bool differs = false;
    for (const auto& p : parts)
        for (int row = 0; row < p.height && !differs; ++row)
            differs = std::memcmp(at(p, row), p.from + row * 16, std::size_t(p.width)) != 0;
    if (!differs) return false;
    for (const auto& p : parts)
        for (int row = 0; row < p.height; ++row)
            std::memcpy(at(p, row), p.from + row * 16, std::size_t(p.width));
    return true;
}

} // namespace

struct PictureInput::Scalers {
    // Pictures of the planes' own size: our rows, in bands on a few threads.
    std::unique_ptr<RowBands> bands;
    // Pictures of another size: libswscale.
    Scaler whole;
    int srcWidth = 0;
    int srcHeight = 0;
};

PictureInput::PictureInput(int width, int height, PlaneLayout layout, int threads)
    : width_(width), height_(height), layout_(layout), threads_(std::max(threads, 1)),
      scalers_(std::make_unique<Scalers>()) {}

PictureInput::~PictureInput() = default;

void PictureInput::forget() {
    convertedSerial_ = 0;
}

std::optional<Converted> PictureInput::convert(const PixelBuffer& picture, const PlaneTargets& planes) {
    if (!picture.data || picture.width <= 0 || picture.height <= 0) return std::nullopt;
    const bool sameSize = picture.width == width_ && picture.height == height_;
    const bool follows = sameSize && picture.serial != 0 && convertedSerial_ != 0;
    Converted out;
    out.blocksWide = (width_ + block - 1) / block;
    out.blocksHigh = (height_ + block - 1) / block;
    if (follows && picture.serial == convertedSerial_) {
        out.changedBlocks.assign(std::size_t(out.blocksWide) * std::size_t(out.blocksHigh), 0);
        return out;
    }
    if (!follows || picture.changedSince != convertedSerial_ || !picture.changed) {
        convertedSerial_ = 0;
        auto converted = whole(picture, planes);
        if (converted) convertedSerial_ = picture.serial;
        return converted;
    }
    out.changedBlocks.assign(std::size_t(out.blocksWide) * std::size_t(out.blocksHigh), 0);
    for (const auto& r : *picture.changed) {
        const int x0 = std::clamp(r.x, 0, width_) / block, y0 = std::clamp(r.y, 0, height_) / block;
        const int x1 = (std::clamp(r.x + r.width, 0, width_) + block - 1) / block;
        const int y1 = (std::clamp(r.y + r.height, 0, height_) + block - 1) / block;
        for (int by = y0; by < y1; ++by)
            std::fill_n(out.changedBlocks.begin() + std::ptrdiff_t(by) * out.blocksWide + x0,
                        std::max(0, x1 - x0), std::uint8_t(1));
    }
    const int changed = out.changedCount();
    if (changed * wholeAbove > out.blocksWide * out.blocksHigh) {
        auto converted = whole(picture, planes);
        if (!converted) {
            convertedSerial_ = 0;
            return std::nullopt;
        }
        out.pixels = converted->pixels;
        convertedSerial_ = picture.serial;
        return out;
    }
    // Block by block, and only a block whose samples come out other than the planes hold counts as changed:
    // a window drawn again as it was (a progress bar's whole strip for the bar that moved) changes nothing
    // there, and the encoder need not look at it.
    for (int by = 0; by < out.blocksHigh; ++by)
        for (int bx = 0; bx < out.blocksWide; ++bx) {
            std::uint8_t& mark =
                out.changedBlocks[std::size_t(by) * std::size_t(out.blocksWide) + std::size_t(bx)];
            if (!mark) continue;
            const PixelRect rect{bx * block, by * block, std::min((bx + 1) * block, width_) - bx * block,
                                 std::min((by + 1) * block, height_) - by * block};
            mark = convertBlock(picture, rect, layout_, planes) ? 1 : 0;
            out.pixels += std::int64_t(rect.width) * rect.height;
        }
    convertedSerial_ = picture.serial;
    return out;
}

std::optional<Converted> PictureInput::whole(const PixelBuffer& picture, const PlaneTargets& planes) {
    auto& s = *scalers_;
    Converted out;
    out.blocksWide = (width_ + block - 1) / block;
    out.blocksHigh = (height_ + block - 1) / block;
    out.pixels = std::int64_t(width_) * height_;
    // At the planes' own size every layout goes through our own rows (4:2:0 sixteen pixels at a time), so
    // that each gives a colour the same values, the ones the viewer's rows take back exactly; libswscale only
    // scales.
    if (picture.width == width_ && picture.height == height_ && width_ % 2 == 0 && height_ % 2 == 0) {
        // Two threads at most: a 1080p picture takes about a millisecond on one, and each thread more that
        // is woken for it costs more than it saves.
        if (!s.bands) s.bands = std::make_unique<RowBands>(std::min(threads_, 2));
        // Bands of whole rows of blocks, a few per thread so that a thread slowed by others holds up little.
        const int bandRows =
            std::max(block, (height_ / (s.bands->threads() * 4) + block - 1) / block * block);
        const int count = (height_ + bandRows - 1) / bandRows;
        s.bands->run(count, [&](int i) {
            const int top = i * bandRows;
            bgraToPlanes(picture, {0, top, width_, std::min(bandRows, height_ - top)}, layout_, planes);
        });
        return out;
    }
    if (!s.whole || s.srcWidth != picture.width || s.srcHeight != picture.height) {
        // The conversion runs before the encoder starts on the picture, never beside it: slices on a few
        // cores.
        s.whole = makeScaler(picture.width, picture.height, AV_PIX_FMT_BGRA, width_, height_,
                             avFormat(layout_), threads_);
        if (!s.whole) return std::nullopt;
        const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
        sws_setColorspaceDetails(s.whole.get(), coefficients, 1, coefficients, 0, 0, 1 << 16, 1 << 16);
        s.srcWidth = picture.width;
        s.srcHeight = picture.height;
    }
    Frame src(av_frame_alloc()), dst(av_frame_alloc());
    if (!src || !dst) return std::nullopt;
    src->format = AV_PIX_FMT_BGRA;
    src->width = picture.width;
    src->height = picture.height;
    src->data[0] = const_cast<std::uint8_t*>(picture.data);
    src->linesize[0] = picture.stride;
    // Lent, so that nothing is copied on the way.
    src->buf[0] = lend(picture.data, std::size_t(picture.stride) * std::size_t(picture.height)).release();
    dst->format = avFormat(layout_);
    dst->width = width_;
    dst->height = height_;
    const int planeCount = layout_ == PlaneLayout::nv12 ? 2 : 3;
    for (int i = 0; i < planeCount; ++i) {
        const int rows = (i == 0 || layout_ == PlaneLayout::i444) ? height_ : (height_ + 1) / 2;
        dst->data[i] = planes.data[i];
        dst->linesize[i] = planes.stride[i];
        dst->buf[i] = lend(planes.data[i], std::size_t(planes.stride[i]) * std::size_t(rows)).release();
        if (!dst->buf[i]) return std::nullopt;
    }
    if (!src->buf[0] || sws_scale_frame(s.whole.get(), dst.get(), src.get()) < 0) return std::nullopt;
    return out;
}

} // namespace quorvane::platform
