// What the host's Wayland capture costs a frame the compositor hands it: the frame compared with the picture
// before in blocks and its changes copied into a kept picture, at 1080p, for a frame that changed nothing,
// one where a small bar moved (a ticking clock), and one that changed all over. Rates are the frame's bytes
// read.
#include "Platform/Wayland/PictureKeeper.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

using namespace quorvane::platform;

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kStride = kWidth * 4;

void fill(std::vector<std::uint8_t>& frame, int x, int y, int w, int h, std::uint8_t value) {
    for (int row = y; row < y + h; ++row)
        std::memset(frame.data() + std::size_t(row) * kStride + std::size_t(x) * 4, value,
                    std::size_t(w) * 4);
}

// `change`: 0 nothing, 1 a 24x12 bar stepping along its strip, 2 every pixel.
void Take(benchmark::State& state) {
    const int change = int(state.range(0));
    std::vector<std::uint8_t> frame(std::size_t(kStride) * kHeight, 0x80);
    PictureKeeper keeper;
    benchmark::DoNotOptimize(keeper.take(frame.data(), kStride, kWidth, kHeight));
    int step = 0;
    for (auto _ : state) {
        ++step;
        if (change == 1) {
            fill(frame, 240, 108, 240, 12, 0x60);
            fill(frame, 240 + (step * 4) % 216, 108, 24, 12, 0x90);
        } else if (change == 2) {
            std::memset(frame.data(), std::uint8_t(step), frame.size());
        }
        benchmark::DoNotOptimize(keeper.take(frame.data(), kStride, kWidth, kHeight));
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(frame.size()));
}
BENCHMARK(Take)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

} // namespace
