// Capture, colour conversion and encoding per tier, beside a plain ffmpeg x11grab pipeline as the reference.
// Each benchmark times frames one by one and reports the median and 95th percentile in milliseconds; the
// pipelines also report processor time per frame. An Xvfb of its own shows a desktop-like picture whose text
// block scrolls, so that every frame has something new to code.

#include "Platform/Video/VideoEncoder.hpp"
#include "Platform/X11/X11ScreenCapture.hpp"
#include "Platform/X11/X11TestWindow.hpp"
#include "Support/TestServers.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace quorvane;
using platform::EncoderBackend;
using platform::PixelBufferRef;
using Clock = std::chrono::steady_clock;

// A light page with rows of dark word-like marks and a coloured side panel; `scroll` moves the text.
PixelBufferRef desktop(int width, int height, int scroll) {
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::size_t(width) * height * 4);
    // Writes 0xRRGGBB as the bytes blue, green, red and an opaque fourth: 0x203048 becomes 48 30
    // 20 FF.
    auto put = [&](int x, int y, std::uint32_t rgb) {
        auto* p = pixels->data() + (std::size_t(y) * width + x) * 4;
        p[0] = std::uint8_t(rgb);
        p[1] = std::uint8_t(rgb >> 8);
        p[2] = std::uint8_t(rgb >> 16);
        p[3] = 0xFF;
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            if (x < width / 6) {
                // Adds 0 to 31 to the blue byte alone: 0x48 + 0x1F is 0x67, so nothing carries
                // into green. The panel ignores `scroll` and stays still.
                put(x, y, 0x203048 + ((y * 3) & 0x1F));
                continue;
            }
            const int line = (y + scroll) / 18, inLine = (y + scroll) % 18;
            // The seed depends only on the text line and the 7-pixel cell, so a mark keeps its
            // shape while it scrolls, and every call draws the same page. The arithmetic is
            // unsigned because the products are meant to wrap.
            std::uint32_t seed = std::uint32_t(line) * 2654435761u + std::uint32_t(x / 7) * 40503u;
            seed ^= seed >> 13;
            const bool ink = inLine > 3 && inLine < 14 && (seed & 7) < 5 &&
                             ((x + inLine * 3 + int(seed)) % 5) < 2 && (line % 7) != 3;
            put(x, y, ink ? 0x202020 : 0xF4F4F0);
        }
    auto buffer = std::make_shared<platform::PixelBuffer>();
    buffer->width = width;
    buffer->height = height;
    buffer->stride = width * 4;
    buffer->data = pixels->data();
    // `data` is a bare pointer into the vector, so the buffer must hold the vector for as long as
    // it lives itself.
    buffer->owner = pixels;
    return buffer;
}

// The X server and its animated desktop, made once for the run.
struct Screen {
    // Members are destroyed in reverse order, so the window goes before the server it is shown on.
    std::unique_ptr<testing::XServer> server;
    std::unique_ptr<platform::X11TestWindow> window;
    std::thread animator;
    // Atomic because the benchmarks set them while the animator thread reads them.
    std::atomic<bool> animate{false}, quit{false};

    static Screen& get() {
        // Built when a benchmark first asks for it and shared by the later ones; the destructor
        // runs at program exit.
        static Screen screen;
        return screen;
    }
    Screen() {
        server = testing::XServer::start(testing::XServer::Kind::xvfb, 1920, 1080);
        // Without a server there is no window and no thread either; each benchmark that uses the
        // screen checks `server` before going on.
        if (!server) return;
        window = platform::X11TestWindow::show(server->display(), {0, 0, 1920, 1080}, 0xF4F4F0);
        window->paint(*desktop(1920, 1080, 0));
        animator = std::thread([this] {
            // A 960x540 text block scrolling one pixel row per frame at about 60 frames a second.
            std::vector<PixelBufferRef> steps;
            // All steps are drawn before the loop, so that animating costs only the painting.
            // Offsets run from 0 to 70 in twos, and then the text jumps back to the first step.
            for (int i = 0; i < 36; ++i)
                steps.push_back(desktop(960, 540, i * 2));
            for (int i = 0; !quit; ++i) {
                // While `animate` is off the thread keeps ticking but paints nothing, so the
                // screen holds its last picture.
                if (animate) window->paint(*steps[std::size_t(i) % steps.size()], 640, 300);
                std::this_thread::sleep_for(std::chrono::milliseconds(16));
            }
        });
    }
    ~Screen() {
        // The thread uses `window`, so it must have ended before the members go. It sees the flag
        // after its current step, and a thread still joinable at its destruction would end the
        // program.
        quit = true;
        if (animator.joinable()) animator.join();
    }
};

// User and system time of the whole process, all threads together. An encoder's worker threads are
// therefore counted, and in Pipeline so is the animator's painting.
double processorSeconds() {
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    return double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// The system adds a child's time here only once it has ended and been waited for, so the second
// reading must come after the child is gone.
double childrenSeconds() {
    rusage use{};
    ::getrusage(RUSAGE_CHILDREN, &use);
    return double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// Frames per measurement: QUORVANE_BENCH_FRAMES, else 240 (the build's smoke run asks for a few).
int framesPerRun() {
    const char* v = std::getenv("QUORVANE_BENCH_FRAMES");
    // An unset variable, text that is no number, zero and negative values all end up as 240.
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : 240;
}

// Takes its own copy of the times because it sorts them. A negative `cpuSeconds` means that
// processor time was not measured, and its counter is left out.
void report(benchmark::State& state, std::vector<double> ms, double cpuSeconds = -1) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    // With 240 frames the median is entry 120 of the sorted times, the upper of the two middle
    // ones, and the 95th percentile is entry 228. With 3 frames they are entries 1 and 2.
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    if (cpuSeconds >= 0) state.counters["cpu_ms_per_frame"] = cpuSeconds * 1000 / double(ms.size());
}

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void Capture1080p(benchmark::State& state) {
    auto& screen = Screen::get();
    if (!screen.server) return state.SkipWithError("no Xvfb");
    auto grabber = platform::makeX11Grabber(screen.server->display(), {0, 0, 1920, 1080});
    // Only the shared-memory path is worth timing here; a grabber that fell back to another one
    // would give figures that cannot be compared.
    if (!grabber || !grabber->usesSharedMemory()) return state.SkipWithError("no MIT-SHM");
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t = Clock::now();
        auto picture = grabber->grab();
        benchmark::DoNotOptimize(picture);
        ms.push_back(msSince(t));
    }
    report(state, ms);
}
// The count is read while benchmarks register, before main, so the variable must be set in the
// environment beforehand. Fixing it also keeps the library from choosing its own number of
// iterations.
BENCHMARK(Capture1080p)->Iterations(framesPerRun())->Unit(benchmark::kMillisecond);

platform::VideoEncoderSettings settingsFor(EncoderBackend backend, int width, int height,
                                           bool chroma444 = false) {
    platform::VideoEncoderSettings s;
    s.backend = backend;
    s.width = width;
    s.height = height;
    s.fps = 60;
    // The same rates that FfmpegReference passes as 12M and 6M; change both together or the
    // comparison no longer holds.
    s.bitrate = width >= 1920 ? 12'000'000 : 6'000'000;
    // Of the backends measured here, only plain h264X264 runs without low latency.
    s.lowLatency = backend != EncoderBackend::h264X264;
    s.chroma444 = chroma444;
    return s;
}

// Encoding alone (conversion included, reported apart), over prepared scrolling frames of the size.
void Encode(benchmark::State& state, EncoderBackend backend, bool chroma444) {
    const int width = int(state.range(0)), height = int(state.range(1));
    std::vector<PixelBufferRef> frames;
    // Drawn before the timed loop, so that making the pictures is not counted. After 30 frames the
    // sequence starts over with a jump in the text.
    for (int i = 0; i < 30; ++i)
        frames.push_back(desktop(width, height, i * 2));
    std::string error;
    auto encoder = platform::systemEncoders()->make(settingsFor(backend, width, height, chroma444), error);
    if (!encoder) return state.SkipWithError(error.c_str());
    std::vector<double> ms, convert;
    std::int64_t pts = 0, i = 0;
    // Read after the encoder is made, so that its set-up stays out of the processor time.
    const double cpu0 = processorSeconds();
    for (auto _ : state) {
        const auto t = Clock::now();
        const bool first = i == 0;
        pts += 16'666;
        auto out = encoder->encode(*frames[std::size_t(i++) % frames.size()],
                                   platform::EncodeOptions{first, false, {}}, pts);
        ms.push_back(msSince(t));
        // A call that returns no picture still counts as a frame in `ms` but adds no conversion
        // time, so the two lists can differ in length.
        if (out) convert.push_back(double(out->convertMicros) / 1000);
    }
    report(state, ms, processorSeconds() - cpu0);
    std::sort(convert.begin(), convert.end());
    if (!convert.empty()) state.counters["convert_median_ms"] = convert[convert.size() / 2];
}

// Makes a named function for each case, since BENCHMARK registers a function by its name. The text
// ends without a semicolon; the line that uses it supplies one.
#define ENCODE(name, backend, c444)                                                                          \
    void name(benchmark::State& state) {                                                                     \
        Encode(state, backend, c444);                                                                        \
    }                                                                                                        \
    BENCHMARK(name)                                                                                          \
        ->Args({1280, 720})                                                                                  \
        ->Args({1920, 1080})                                                                                 \
        ->Iterations(framesPerRun())                                                                         \
        ->Unit(benchmark::kMillisecond)

ENCODE(EncodeHevcTier, EncoderBackend::hevcX265, false);
ENCODE(EncodeHevc444, EncoderBackend::hevcX265, true);
ENCODE(EncodeH264Tier, EncoderBackend::h264X264ZeroLatency, false);
ENCODE(EncodeH264SoftwareTier, EncoderBackend::h264X264, false);

// The HEVC tier on four cores: whether it holds 1080p60 (median and p95 under 16.7 ms).
void EncodeHevc1080pOnFourCores(benchmark::State& state) {
    cpu_set_t all, four;
    ::sched_getaffinity(0, sizeof all, &all);
    CPU_ZERO(&four);
    // Takes the first four processors this thread may use, not simply 0 to 3: if 8 to 15 are
    // allowed, it picks 8, 9, 10 and 11. With fewer than four it takes what there is.
    for (int c = 0, n = 0; c < CPU_SETSIZE && n < 4; ++c)
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &four);
            ++n;
        }
    ::sched_setaffinity(0, sizeof four, &four);
    state.SetLabel("4 cores");
    // The mask is set before the encoder exists because new threads inherit it from the thread
    // that creates them. The old mask is put back afterwards for the benchmarks that follow.
    Encode(state, EncoderBackend::hevcX265, false);
    ::sched_setaffinity(0, sizeof all, &all);
}
BENCHMARK(EncodeHevc1080pOnFourCores)
    ->Args({1920, 1080})
    ->Iterations(framesPerRun())
    ->Unit(benchmark::kMillisecond);

// Capture to encoded picture, one frame after the other, on the animated screen.
void Pipeline(benchmark::State& state, EncoderBackend backend) {
    auto& screen = Screen::get();
    if (!screen.server) return state.SkipWithError("no Xvfb");
    const int width = int(state.range(0)), height = int(state.range(1));
    // Grabs from the top left corner. At 1280x720 only 640x420 of the scrolling block at (640,
    // 300) is in the picture; at 1920x1080 all of it is.
    auto grabber = platform::makeX11Grabber(screen.server->display(), {0, 0, width, height});
    std::string error;
    auto encoder = platform::systemEncoders()->make(settingsFor(backend, width, height), error);
    if (!grabber || !encoder) return state.SkipWithError("cannot set up");
    screen.animate = true;
    std::vector<double> ms;
    std::int64_t pts = 0;
    const double cpu0 = processorSeconds();
    for (auto _ : state) {
        const auto t = Clock::now();
        auto picture = grabber->grab();
        // `pts` moves only when a picture was grabbed, so `first` stays true until the encoder has
        // been given one.
        const bool first = pts == 0;
        if (picture) pts += 16'666;
        auto out = picture ? encoder->encode(*picture, platform::EncodeOptions{first, false, {}}, pts) : std::nullopt;
        benchmark::DoNotOptimize(out);
        // The time covers grab and encode together, and a failed grab counts as a frame too.
        ms.push_back(msSince(t));
    }
    report(state, ms, processorSeconds() - cpu0);
    // Stops the scrolling again, so that later benchmarks do not share the processor with the
    // painting.
    screen.animate = false;
}
#define PIPELINE(name, backend)                                                                              \
    void name(benchmark::State& state) {                                                                     \
        Pipeline(state, backend);                                                                            \
    }                                                                                                        \
    BENCHMARK(name)                                                                                          \
        ->Args({1280, 720})                                                                                  \
        ->Args({1920, 1080})                                                                                 \
        ->Iterations(framesPerRun())                                                                         \
        ->Unit(benchmark::kMillisecond)
PIPELINE(PipelineHevcTier, EncoderBackend::hevcX265);
PIPELINE(PipelineH264Tier, EncoderBackend::h264X264ZeroLatency);
PIPELINE(PipelineH264SoftwareTier, EncoderBackend::h264X264);

// The reference: ffmpeg grabbing the same screen and encoding with libx264 ultrafast, zero latency. It runs
// unpaced (a frame rate above what it can reach), so its wall time per frame is its cost per frame.
void FfmpegReference(benchmark::State& state) {
    auto& screen = Screen::get();
    if (!screen.server) return state.SkipWithError("no Xvfb");
    const int width = int(state.range(0)), height = int(state.range(1));
    const int frames = framesPerRun();
    screen.animate = true;
    // Registered for a single iteration: one pass is a whole ffmpeg run of `frames` frames, and
    // the averages below are taken within it.
    for (auto _ : state) {
        std::vector<std::string> argv{"ffmpeg",
                                      "-nostdin",
                                      "-loglevel",
                                      "error",
                                      "-f",
                                      "x11grab",
                                      "-framerate",
                                      "1000",
                                      "-video_size",
                                      std::to_string(width) + "x" + std::to_string(height),
                                      "-i",
                                      screen.server->display(),
                                      "-frames:v",
                                      std::to_string(frames),
                                      "-c:v",
                                      "libx264",
                                      "-preset",
                                      "ultrafast",
                                      "-tune",
                                      "zerolatency",
                                      "-b:v",
                                      width >= 1920 ? "12M" : "6M",
                                      "-f",
                                      "null",
                                      "-"};
        const double cpu0 = childrenSeconds();
        const auto t = Clock::now();
        testing::ChildProcess child(argv);
        if (!child.started()) return state.SkipWithError("no ffmpeg");
        // Polling every 2 ms can lengthen the wall time by about that much in total, under 0.01 ms
        // a frame over 240 frames.
        while (child.running())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const double wall = msSince(t);
        // The wall time includes ffmpeg's own start and end, which weigh more when few frames are
        // asked for.
        state.counters["wall_ms_per_frame"] = wall / frames;
        state.counters["cpu_ms_per_frame"] = (childrenSeconds() - cpu0) * 1000 / frames;
    }
    screen.animate = false;
}
BENCHMARK(FfmpegReference)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
