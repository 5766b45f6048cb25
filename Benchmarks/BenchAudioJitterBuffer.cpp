#include "QuorvaneKit/Media/AudioJitterBuffer.hpp"

#include <benchmark/benchmark.h>

using namespace quorvane;

// One packet's worth in and out, as the session queue and the output thread do every 20 ms.
static void pushAndPullOnePacket(benchmark::State& state) {
    AudioJitterBuffer buffer(1440, 2880, 24000);
    std::vector<float> in(960, 0.25f), left(480), right(480);
    buffer.push(in, in, 960);
    for (auto _ : state) {
        buffer.push(in, in, 960);
        benchmark::DoNotOptimize(buffer.pull(left, right, 480));
        benchmark::DoNotOptimize(buffer.pull(left, right, 480));
    }
    state.SetItemsProcessed(state.iterations() * 960);
}
BENCHMARK(pushAndPullOnePacket);
