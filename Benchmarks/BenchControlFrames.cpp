// Control frames both ways: how many frames and bytes a second the codec and the framer get through.

#include "QuorvaneKit/Protocol/ControlMessage.hpp"

#include <benchmark/benchmark.h>

using namespace quorvane;

namespace {

// A burst of the input a busy session sends: pointer moves, clicks, keys and scrolls.
std::vector<ControlMessage> inputBurst() {
    std::vector<ControlMessage> out;
    // Gives 64 events of each of the four kinds, in the same order on every call, so that encoding
    // and decoding measure the same burst.
    for (int i = 0; i < 256; ++i) {
        switch (i % 4) {
        case 0:
            out.emplace_back(InputEvent::pointerMove(0.5f * i, -0.25f * i));
            break;
        case 1:
            // Here i is 1, 5, 9, 13 and so on, so the flag alternates: true at 1 and 9, false at 5
            // and 13.
            out.emplace_back(InputEvent::button(0, i % 8 == 1, 1));
            break;
        case 2:
            out.emplace_back(InputEvent::key(static_cast<std::uint16_t>(i % 50), true));
            break;
        default:
            out.emplace_back(InputEvent::scroll(0, 3, InputEvent::ScrollPhase::changed));
            break;
        }
    }
    return out;
}

// Takes totals for the whole run; kIsRate makes the library divide them by the elapsed time. Bytes
// are scaled by 1024, frames by 1000.
void countRates(benchmark::State& state, std::size_t frames, std::size_t bytes) {
    state.counters["frames"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate,
                                                 benchmark::Counter::kIs1024);
}

void BM_EncodeInputEvents(benchmark::State& state) {
    // Built once outside the timed loop, so only encoding is measured.
    const auto burst = inputBurst();
    std::size_t frames = 0, bytes = 0;
    for (auto _ : state) {
        for (const auto& message : burst) {
            auto wire = message.encoded();
            bytes += wire.size();
            benchmark::DoNotOptimize(wire.data());
        }
        frames += burst.size();
    }
    countRates(state, frames, bytes);
}
BENCHMARK(BM_EncodeInputEvents);

void BM_DecodeInputEvents(benchmark::State& state) {
    // One frame per feed, as the control channel hands over one record at a time.
    std::vector<Bytes> wires;
    for (const auto& message : inputBurst())
        wires.push_back(message.encoded());
    std::size_t frames = 0, bytes = 0;
    // One framer serves all iterations, as on a channel that stays open, so its set-up is not
    // timed.
    ControlFramer framer;
    for (auto _ : state) {
        for (const auto& wire : wires) {
            auto got = framer.feed(wire);
            benchmark::DoNotOptimize(got.data());
            // Bytes and frames are counted from what is fed in, not from what the framer returns.
            bytes += wire.size();
        }
        frames += wires.size();
    }
    countRates(state, frames, bytes);
}
BENCHMARK(BM_DecodeInputEvents);

ControlMessage bigClipboard() {
    // 4,194,288 bytes, 16 short of 4 MiB.
    Bytes data(4 * 1024 * 1024 - 16);
    // The cast keeps the low byte: i = 9 gives 279, stored as 23. As 31 is odd, each run of 256
    // bytes holds every value once.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 31);
    // Moved in, so the large buffer is not copied at this point.
    return ControlMessage(ClipboardContent(ClipboardContent::Kind::image, std::move(data)));
}

void BM_EncodeClipboard4MiB(benchmark::State& state) {
    const auto message = bigClipboard();
    std::size_t frames = 0, bytes = 0;
    for (auto _ : state) {
        // The message is reused but its wire form is made anew each time, so allocating the large
        // result is part of the cost.
        auto wire = message.encoded();
        benchmark::DoNotOptimize(wire.data());
        bytes += wire.size();
        ++frames;
    }
    countRates(state, frames, bytes);
}
BENCHMARK(BM_EncodeClipboard4MiB);

void BM_DecodeClipboard4MiB(benchmark::State& state) {
    // Encoded once beforehand; the loop times only the framer, which gets the whole frame in a
    // single feed.
    const auto wire = bigClipboard().encoded();
    std::size_t frames = 0, bytes = 0;
    ControlFramer framer;
    for (auto _ : state) {
        auto got = framer.feed(wire);
        benchmark::DoNotOptimize(got.data());
        bytes += wire.size();
        ++frames;
    }
    countRates(state, frames, bytes);
}
BENCHMARK(BM_DecodeClipboard4MiB);

} // namespace
