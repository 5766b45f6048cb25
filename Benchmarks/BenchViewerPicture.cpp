// Decoding plus showing one 1080p picture of a 60 fps stream, on the GPU path (planes uploaded as textures,
// converted in a shader) and on the image path (libswscale to a 32-bit image, painted). Reports the median
// and the 95th percentile per frame. The GPU path needs an OpenGL context (run with DISPLAY on an X server;
// under the offscreen platform it is skipped).
#include "Client/Views/PictureSurface.hpp"
#include "Platform/Video/VideoDecoder.hpp"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>

using namespace quorvane;
using namespace quorvane::platform;

namespace {

constexpr int width = 1920, height = 1080, count = 60;

// Made on first use and never deleted, so no Qt teardown runs at exit; later calls get the same
// object.
QApplication& app() {
    static QApplication* a = [] {
        if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY"))
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // QApplication keeps a reference to argc and uses argv for its whole life, so all three
        // are static.
        static int argc = 1;
        static char name[] = "bench";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *a;
}

// A desktop-like moving picture: a gradient, a window whose contents scroll, and text-like noise.
std::vector<Bytes> pictures() {
    std::vector<Bytes> out;
    // The fixed seed gives the same pictures in every run, which keeps figures comparable between
    // runs.
    std::uint32_t seed = 12345;
    for (int i = 0; i < count; ++i) {
        Bytes p(std::size_t(width) * height * 4);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                std::uint8_t* px = &p[(std::size_t(y) * width + x) * 4];
                const bool window = x > 300 && x < 1500 && y > 200 && y < 900;
                if (window) {
                    // Text lines are 24 pixels high with ink in the first 14, and move up 8 a
                    // picture: y = 201 is row 9 (ink) in picture 0, row 17 (blank) in picture 1
                    // and row 1 (ink) in picture 2.
                    const int row = (y + i * 8) % 24;
                    // The seed runs on from picture to picture, so the ink is new noise each time
                    // and not a shifted copy of the last.
                    seed = seed * 1664525u + 1013904223u;
                    const bool ink = row < 14 && ((seed >> 24) & 3) == 0 && (x / 7) % 9 != 0;
                    px[0] = px[1] = px[2] = ink ? 30 : 245;
                } else {
                    px[0] = std::uint8_t(x * 255 / width);
                    px[1] = std::uint8_t(y * 255 / height);
                    // The diagonal ramp advances 10 levels a picture and wraps at 256, so the area
                    // outside the window changes too.
                    px[2] = std::uint8_t((x + y + i * 10) & 0xFF);
                }
                px[3] = 255;
            }
        out.push_back(std::move(p));
    }
    return out;
}

// Encodes once per codec and keeps the result, because the benchmark library may call a benchmark
// function several times while it settles the iteration count. References into the map stay valid
// when the other codec is added.
const std::vector<EncodedTestPicture>& stream(VideoStream s) {
    static std::map<VideoStream, std::vector<EncodedTestPicture>> made;
    auto it = made.find(s);
    if (it == made.end()) {
        // Both codecs encode the same raw pictures. They stay in memory until exit: 60 x 1920 x
        // 1080 x 4 bytes, about 498 MB.
        static const auto raw = pictures();
        auto encoded = encodeTestPictures(s, width, height, raw);
        // A failed encoding is kept as an empty list and not tried again; callers must check for
        // empty before they use front().
        it = made.emplace(s, encoded ? *encoded : std::vector<EncodedTestPicture>{}).first;
    }
    return it->second;
}

// The pictures as the session hands them to the decoder: each in a block of its own, read in place.
const std::vector<SharedBytes>& handed(VideoStream s) {
    static std::map<VideoStream, std::vector<SharedBytes>> made;
    auto it = made.find(s);
    if (it == made.end()) {
        std::vector<SharedBytes> units;
        for (const auto& picture : stream(s))
            units.emplace_back(picture.units);
        it = made.emplace(s, std::move(units)).first;
    }
    return it->second;
}

// Sorts the caller's samples in place and picks by index: of 60 samples, the median is ms[30] and
// the 95th percentile ms[57].
void report(benchmark::State& state, std::vector<double>& ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() * 95 / 100, ms.size() - 1)];
}

// Each sample covers one decode and one show. Encoding, context and decoder setup come before the
// timed loop.
void decodeAndShow(benchmark::State& state, VideoStream s, bool gpu) {
    app();
    const auto& frames = stream(s);
    const auto& units = handed(s);
    if (frames.empty()) {
        state.SkipWithError("no encoder for the test stream");
        return;
    }
    QOpenGLContext context;
    QOffscreenSurface surface;
    std::unique_ptr<QOpenGLFramebufferObject> target;
    client::PictureRenderer renderer;
    if (gpu) {
        if (!client::openGLAvailable() || !context.create()) {
            state.SkipWithError("no OpenGL context");
            return;
        }
        // The surface takes the format the context really got, since makeCurrent needs the two to
        // be compatible.
        surface.setFormat(context.format());
        surface.create();
        // The context must be current before the framebuffer object is made and before any GL call
        // below.
        context.makeCurrent(&surface);
        target = std::make_unique<QOpenGLFramebufferObject>(width, height);
        target->bind();
        context.functions()->glViewport(0, 0, width, height);
        if (!renderer.initialize()) {
            state.SkipWithError("no shader");
            return;
        }
    }
    FrameConverter converter;
    QImage converted(width, height, QImage::Format_RGB32);
    // Same size and format as the converted image, so painting needs no scaling or pixel
    // conversion.
    QImage screen(width, height, QImage::Format_RGB32);
    auto decoder =
        VideoDecoder::make(s, frames.front().parameterSets, {.allowHardware = false, .threads = 4});
    std::size_t next = 0;
    std::vector<double> ms;
    for (auto _ : state) {
        // The stream starts again at its first picture, with a new decoder that holds no reference
        // pictures from the end of the last pass. The pause keeps this out of the library's time,
        // and `start` is taken after it.
        if (next == frames.size()) {
            state.PauseTiming();
            decoder =
                VideoDecoder::make(s, frames.front().parameterSets, {.allowHardware = false, .threads = 4});
            next = 0;
            state.ResumeTiming();
        }
        const auto start = std::chrono::steady_clock::now();
        std::shared_ptr<const VideoFrame> frame = decoder->decode(units[next++]);
        // Each unit must give its picture at once; a null result ends the run.
        if (!frame) {
            state.SkipWithError("a picture did not decode");
            break;
        }
        if (gpu) {
            renderer.draw(frame, 1);
            // GL calls may return before the GPU has done the work; without this wait the sample
            // would leave out part of the drawing.
            context.functions()->glFinish();
        } else {
            converter.toBGRA(*frame, converted.bits(), int(converted.bytesPerLine()), width, height);
            // The painter ends with this block, so the painting is finished before the sample is
            // taken.
            QPainter painter(&screen);
            painter.drawImage(0, 0, converted);
        }
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    report(state, ms);
    if (gpu) {
        // The last picture as the GPU drew it, to look at.
        target->toImage().save(s == VideoStream::hevc ? "bench-gpu-hevc.png" : "bench-gpu-h264.png");
        // GL objects can only be freed while their context is current, so this comes before
        // doneCurrent, as does reading the picture back.
        renderer.release();
        context.doneCurrent();
    }
}

// Decoding alone, software, as the session hands pictures in.
void decode(benchmark::State& state, VideoStream s) {
    const auto& frames = stream(s);
    const auto& units = handed(s);
    if (frames.empty()) {
        state.SkipWithError("no encoder for the test stream");
        return;
    }
    auto decoder =
        VideoDecoder::make(s, frames.front().parameterSets, {.allowHardware = false, .threads = 4});
    std::size_t next = 0;
    std::vector<double> ms;
    for (auto _ : state) {
        if (next == frames.size()) {
            state.PauseTiming();
            decoder =
                VideoDecoder::make(s, frames.front().parameterSets, {.allowHardware = false, .threads = 4});
            next = 0;
            state.ResumeTiming();
        }
        const auto start = std::chrono::steady_clock::now();
        // The picture is dropped at once; set against decodeAndShow, the difference is the cost of
        // showing it.
        if (!decoder->decode(units[next++])) {
            state.SkipWithError("a picture did not decode");
            break;
        }
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    report(state, ms);
}

} // namespace

// The first benchmark to run for a codec also makes its stream, outside the timed loop.
BENCHMARK_CAPTURE(decode, hevc, VideoStream::hevc)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, h264, VideoStream::h264)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeAndShow, hevc_gpu, VideoStream::hevc, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeAndShow, h264_gpu, VideoStream::h264, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeAndShow, hevc_image, VideoStream::hevc, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeAndShow, h264_image, VideoStream::h264, false)->Unit(benchmark::kMillisecond);
