// bench-sharpen-cost: what sharpening a still page of small text costs after a full-screen scroll, offline.
// The page bench-shaped-link's scroll scene draws (glyphs of 5x8 pixels in lines 14 pixels apart) scrolls 4
// rows a frame at 60 frames a second through the host's encoder at the link's rate, as the host drives it
// (the newest capture encoded once the link has taken what went before), then stops and is sharpened at
// twice the rate, the link taking each picture at its own rate. For each sharpening picture: when the link
// had taken it, its bytes and the luma PSNR of what the decoder shows, as bench-shaped-link measures it (the
// RGB picture against the screen's, every second pixel), and of the luma plane against what the encoder was
// given; then the bytes and time from going still to 33 dB (legible), 35.4 dB (what bench-shaped-link calls
// sharp where nothing else caps the picture), 38, 40 and 42 dB.
//
//   bench-sharpen-cost [--rate MBIT (2)] [--link MBIT (what the link takes: 0.95 of the rate)]
//                      [--backend ultrafast|superfast (superfast: the host's low-latency tier)] [--quiet]
//
// Not a test: a tool to compare codings of the same pictures; its times are the link's, not the machine's.

#include "Platform/SharedBytes.hpp"
#include "Platform/Video/PictureInput.hpp"
#include "Platform/Video/PictureOutput.hpp"
#include "Platform/Video/VideoDecoder.hpp"
#include "Platform/Video/VideoEncoder.hpp"

#include "Support/PictureAlignment.hpp"
#include "TextPage.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using namespace quorvane;
using namespace quorvane::platform;

namespace {

// The page of bench-shaped-link's scroll scene, as BGRx rows of `width`.
Bytes textPageBytes(int width, int height) {
    const auto page = textPage(width, height);
    Bytes out(page.size() * 4);
    std::memcpy(out.data(), page.data(), out.size());
    return out;
}

SharedBytes lengthPrefixed(const std::vector<ByteView>& units) {
    Bytes out;
    for (const auto unit : units) {
        const auto n = std::uint32_t(unit.size());
        out.insert(out.end(),
                   {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return SharedBytes(std::move(out));
}

} // namespace

int main(int argc, char** argv) {
    double rateMbit = 2, linkMbit = 0;
    bool quiet = false;
    EncoderBackend backend = EncoderBackend::h264X264ZeroLatency;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rate" && i + 1 < argc)
            rateMbit = std::stod(argv[++i]);
        else if (a == "--link" && i + 1 < argc)
            linkMbit = std::stod(argv[++i]);
        else if (a == "--backend" && i + 1 < argc)
            backend = std::string(argv[++i]) == "ultrafast" ? EncoderBackend::h264X264
                                                            : EncoderBackend::h264X264ZeroLatency;
        else if (a == "--quiet")
            quiet = true;
        else {
            std::fprintf(stderr,
                         "usage: bench-sharpen-cost [--rate MBIT] [--link MBIT] [--backend B] [--quiet]\n");
            return 2;
        }
    }
    if (linkMbit <= 0) linkMbit = 0.95 * rateMbit;
    constexpr int w = 1878, h = 1056, fps = 60;
    constexpr std::int64_t frameMicros = 1'000'000 / fps;
    constexpr int scrollFrames = 150;
    const auto bitrate = std::int64_t(rateMbit * 1e6);
    const auto link = std::int64_t(linkMbit * 1e6);
    const Bytes page = textPageBytes(w, h + scrollFrames * 4);

    VideoEncoderSettings s;
    s.backend = backend;
    s.width = w;
    s.height = h;
    s.fps = fps;
    s.bitrate = bitrate;
    s.lowLatency = true;
    std::string error;
    auto encoder = systemEncoders()->make(s, error);
    if (!encoder) {
        std::fprintf(stderr, "no encoder: %s\n", error.c_str());
        return 1;
    }
    std::unique_ptr<VideoDecoder> decoder;
    std::int64_t clears = 0, stillAt = -1;
    std::uint64_t serial = 1;
    std::size_t stillBytes = 0;
    int sharpening = 0;
    // Legible, what bench-shaped-link calls sharp, and finer.
    const double marks[] = {33, 35.4, 38, 40, 42};
    double markAt[std::size(marks)], lastPsnr = 0;
    std::size_t markBytes[std::size(marks)] = {};
    std::fill(std::begin(markAt), std::end(markAt), -1.0);
    std::vector<std::uint8_t> y(std::size_t(w) * h), u(std::size_t(w / 2) * (h / 2)), v(u.size());
    Bytes rgb(std::size_t(w) * h * 4);
    bool twice = false;
    for (int frame = 0; frame < scrollFrames + 6 * fps; ++frame) {
        const std::int64_t now = frame * frameMicros;
        const int offset = std::min(frame, scrollFrames) * 4;
        if (frame == scrollFrames) stillAt = now;
        if (clears > now + frameMicros) continue;
        const bool changed = frame <= scrollFrames;
        EncodeOptions options;
        options.forceKeyframe = frame == 0;
        if (!changed) {
            if (now - stillAt < 100'000) continue;
            options.sharpen = true;
            if (!twice && !encoder->setBitrate(2 * bitrate)) return 1;
            twice = true;
        }
        PixelBuffer p;
        p.width = w;
        p.height = h;
        p.stride = w * 4;
        p.data = page.data() + std::size_t(offset) * std::size_t(w) * 4;
        if (changed) {
            p.serial = std::uint64_t(frame) + 2;
            p.changedSince = serial;
            p.changed = frame == 0 ? std::nullopt : std::optional(std::vector<PixelRect>{{0, 0, w, h}});
            serial = p.serial;
        } else {
            p.serial = serial;
            p.changedSince = serial - 1;
            p.changed = std::vector<PixelRect>{};
        }
        auto out = encoder->encode(p, options, now);
        if (!out) {
            std::fprintf(stderr, "picture %d: nothing\n", frame);
            return 1;
        }
        if (out->units.empty()) continue;
        if (!decoder)
            decoder = VideoDecoder::make(VideoStream::h264, out->parameterSets,
                                         {.allowHardware = false, .threads = 2});
        const auto shown = decoder ? decoder->decode(lengthPrefixed(out->units)) : nullptr;
        if (!shown) {
            std::fprintf(stderr, "picture %d: not decoded\n", frame);
            return 1;
        }
        std::size_t bytes = 0;
        for (const auto unit : out->units)
            bytes += unit.size();
        clears = std::max(clears, now) + std::int64_t(bytes) * 8 * 1'000'000 / link;
        if (changed) continue;
        ++sharpening;
        stillBytes += bytes;
        PlaneTargets planes;
        planes.data[0] = y.data();
        planes.data[1] = u.data();
        planes.data[2] = v.data();
        planes.stride[0] = w;
        planes.stride[1] = planes.stride[2] = w / 2;
        bgraToPlanes(p, {0, 0, w, h}, PlaneLayout::i420, planes);
        const auto& plane = shown->planes[0];
        double squares = 0;
        for (int row = 0; row < h; ++row)
            for (int x = 0; x < w; ++x) {
                const int d = int(plane.data[std::size_t(row) * std::size_t(plane.stride) + std::size_t(x)]) -
                              int(y[std::size_t(row) * w + std::size_t(x)]);
                squares += d * d;
            }
        const double codedPsnr = squares > 0 ? 10 * std::log10(255.0 * 255.0 * double(w) * h / squares) : 99;
        // As bench-shaped-link measures it: the viewer's RGB against the screen's, the luma of every second
        // pixel both ways.
        if (!yuvRowsToBGRA(*shown, 0, h, rgb.data(), w * 4)) return 1;
        const auto pixels = [w](const std::uint8_t* bgrx) {
            return [bgrx, w](int x, int row) {
                const std::uint8_t* q = bgrx + (std::size_t(row) * std::size_t(w) + std::size_t(x)) * 4;
                return std::uint32_t(q[2]) << 16 | std::uint32_t(q[1]) << 8 | q[0];
            };
        };
        lastPsnr = quorvane::testing::lumaPsnr(pixels(rgb.data()), pixels(p.data), w, h);
        const double seconds = double(clears - stillAt) / 1e6;
        if (!quiet)
            std::printf("%3d %6.3f s %7zu B %8zu B total %6.2f dB (coded luma %6.2f)%s\n", sharpening,
                        seconds, bytes, stillBytes, lastPsnr, codedPsnr, out->sharp ? " sharp" : "");
        for (std::size_t m = 0; m < std::size(marks); ++m)
            if (markAt[m] < 0 && lastPsnr >= marks[m]) {
                markAt[m] = seconds;
                markBytes[m] = stillBytes;
            }
        if (out->sharp) break;
    }
    std::printf("rate %.2f link %.2f Mbit/s:", rateMbit, linkMbit);
    for (std::size_t m = 0; m < std::size(marks); ++m)
        if (markAt[m] < 0)
            std::printf(" %.1f dB never;", marks[m]);
        else
            std::printf(" %.1f dB %.2f s %zu KB;", marks[m], markAt[m], markBytes[m] / 1000);
    std::printf(" last %.2f dB after %d pictures, %zu KB\n", lastPsnr, sharpening, stillBytes / 1000);
    return 0;
}
