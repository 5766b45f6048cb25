// The host's media path for one 250 KB key frame: fragmenting, parity at 20 % and sealing every datagram,
// in frames per second.
#include "QuorvaneKit/Crypto/Sealing.hpp"
#include "QuorvaneKit/Media/FEC.hpp"
#include "QuorvaneKit/Media/Fragmenter.hpp"

#include <benchmark/benchmark.h>

#include <random>

using namespace quorvane;

namespace {

// The generator has a fixed seed, so both benchmarks and repeated runs cut up the same bytes. Each
// byte keeps the low 8 bits of one 32-bit draw.
Bytes keyFrame() {
    std::mt19937 rng(250);
    Bytes frame(250'000);
    for (auto& b : frame)
        b = static_cast<std::uint8_t>(rng());
    return frame;
}

MediaHeader frameHeader() {
    MediaHeader h(0x1234, MediaKind::video);
    h.flags = VideoFlags{VideoFlags::keyframe, VideoFlags::recoveryPoint};
    h.frameID = 1;
    return h;
}

void framesPerSecond(benchmark::State& state) {
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void FragmentAndParity(benchmark::State& state) {
    const Bytes frame = keyFrame();
    const MediaHeader header = frameHeader();
    // Declared outside the loop and handed to both the fragment and the parity call, so it is not
    // set back to 0 between frames.
    std::uint32_t seq = 0;
    for (auto _ : state) {
        auto data = Fragmenter::fragment(frame, header, seq);
        // The parity count depends on how many fragments the frame was cut into, so fragmenting
        // has to come first.
        const int perBlock = FEC::parityPerBlock(static_cast<int>(data.size()), 20);
        benchmark::DoNotOptimize(Fragmenter::parity(frame, header, perBlock, seq));
    }
    framesPerSecond(state);
}
BENCHMARK(FragmentAndParity);

void FragmentParityAndSeal(benchmark::State& state) {
    const Bytes frame = keyFrame();
    const MediaHeader header = frameHeader();
    // One sealer serves the whole run: its construction stays out of the timed loop, and data and
    // parity datagrams of successive frames all pass through the same sealing state.
    PacketSealer sealer(Bytes(32, 0x42));
    std::uint32_t seq = 0;
    for (auto _ : state) {
        auto data = Fragmenter::fragment(frame, header, seq);
        const int perBlock = FEC::parityPerBlock(static_cast<int>(data.size()), 20);
        auto parity = Fragmenter::parity(frame, header, perBlock, seq);
        for (auto& d : data)
            benchmark::DoNotOptimize(sealer.seal(d));
        for (auto& d : parity)
            benchmark::DoNotOptimize(sealer.seal(d));
    }
    framesPerSecond(state);
}
BENCHMARK(FragmentParityAndSeal);

} // namespace
