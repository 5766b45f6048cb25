#include "Platform/Video/PictureInput.hpp"

#include "Platform/Video/AvHandles.hpp"

#include <algorithm>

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

void bgraToPlanes(const PixelBuffer& picture, PixelRect rect, PlaneLayout layout, const PlaneTargets& planes) {
    const std::size_t stride = std::size_t(picture.stride);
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
    // 4:2:0: each chroma sample from the four pixels it covers.
    for (int y = rect.y; y < rect.y + rect.height; y += 2) {
        const std::uint8_t* top = picture.data + std::size_t(y) * stride + std::size_t(rect.x) * 4;
        const std::uint8_t* bottom = top + stride;
        const int cy = y / 2, cx = rect.x / 2;
        std::uint8_t* u = nullptr;
        std::uint8_t* v = nullptr;
        if (layout == PlaneLayout::i420) {
            u = planes.data[1] + std::size_t(cy) * std::size_t(planes.stride[1]) + cx;
            v = planes.data[2] + std::size_t(cy) * std::size_t(planes.stride[2]) + cx;
        } else {
            u = planes.data[1] + std::size_t(cy) * std::size_t(planes.stride[1]) + std::size_t(cx) * 2;
        }
        for (int x = 0; x < rect.width / 2; ++x, top += 8, bottom += 8) {
            const int b = top[0] + top[4] + bottom[0] + bottom[4];
            const int g = top[1] + top[5] + bottom[1] + bottom[5];
            const int r = top[2] + top[6] + bottom[2] + bottom[6];
            if (layout == PlaneLayout::i420) {
                u[x] = chromaU(r, g, b, 2);
                v[x] = chromaV(r, g, b, 2);
            } else {
                u[2 * x] = chromaU(r, g, b, 2);
                u[2 * x + 1] = chromaV(r, g, b, 2);
            }
        }
    }
}

struct PictureInput::Scalers {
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
    // Each run of changed blocks along a row of blocks goes as one rectangle.
    for (int by = 0; by < out.blocksHigh; ++by) {
        const std::uint8_t* row = out.changedBlocks.data() + std::ptrdiff_t(by) * out.blocksWide;
        for (int bx = 0; bx < out.blocksWide;) {
            if (!row[bx]) {
                ++bx;
                continue;
            }
            int end = bx;
            while (end < out.blocksWide && row[end])
                ++end;
            const PixelRect rect{bx * block, by * block, std::min(end * block, width_) - bx * block,
                                 std::min((by + 1) * block, height_) - by * block};
            bgraToPlanes(picture, rect, layout_, planes);
            out.pixels += std::int64_t(rect.width) * rect.height;
            bx = end;
        }
    }
    convertedSerial_ = picture.serial;
    return out;
}

std::optional<Converted> PictureInput::whole(const PixelBuffer& picture, const PlaneTargets& planes) {
    auto& s = *scalers_;
    if (!s.whole || s.srcWidth != picture.width || s.srcHeight != picture.height) {
        // The conversion runs before the encoder starts on the picture, never beside it: slices on a few
        // cores take 2-3 ms off every 1080p picture's way.
        s.whole = makeScaler(picture.width, picture.height, AV_PIX_FMT_BGRA, width_, height_, avFormat(layout_),
                             threads_);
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
    Converted out;
    out.blocksWide = (width_ + block - 1) / block;
    out.blocksHigh = (height_ + block - 1) / block;
    out.pixels = std::int64_t(width_) * height_;
    return out;
}

} // namespace quorvane::platform
