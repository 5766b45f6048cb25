// Parity encode and recovery for one block of 48 data fragments and 48 parity shards of 1136 bytes, beside
// the system erasure kernel (ec_encode_data) on the same shape. Rates are MB/s of data fragments; the goal
// is at least half the system kernel's rate.
#include "Erasure.hpp"
#include "QuorvaneKit/Media/FEC.hpp"
#include "QuorvaneKit/Media/GF256.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

using namespace quorvane;

namespace {

constexpr int kData = 48;
constexpr int kParity = 48;
constexpr std::size_t kLength = 1136;

struct Block {
    std::vector<Bytes> data;
    std::vector<ByteView> views;
    std::vector<Bytes> shards;
    Block() : data(kData, Bytes(kLength)) {
        std::mt19937 rng(7);
        for (auto& d : data)
            for (auto& b : d)
                b = static_cast<std::uint8_t>(rng());
        views.assign(data.begin(), data.end());
        shards = FEC::parity(views, kParity);
    }
};

void dataRate(benchmark::State& state, int fragments = kData) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * fragments * kLength);
}

void ParityEncode(benchmark::State& state) {
    Block block;
    for (auto _ : state)
        benchmark::DoNotOptimize(FEC::parity(block.views, kParity));
    dataRate(state);
}
BENCHMARK(ParityEncode);

// Rebuilds `lost` members from as many shards; the rate counts the whole block.
void ParityRecover(benchmark::State& state) {
    const int lost = static_cast<int>(state.range(0));
    Block block;
    std::vector<std::optional<ByteView>> present(block.views.begin(), block.views.end());
    for (int i = 0; i < lost; ++i)
        present[i * kData / lost].reset();
    std::map<int, Bytes> shards;
    for (int j = 0; j < lost; ++j)
        shards[j] = block.shards[j];
    const std::vector<std::int64_t> lengths(kData, kLength);
    for (auto _ : state) {
        auto rebuilt = FEC::recover(present, lengths, shards);
        if (!rebuilt) state.SkipWithError("recovery failed");
        benchmark::DoNotOptimize(rebuilt);
    }
    dataRate(state);
}
BENCHMARK(ParityRecover)->Arg(1)->Arg(4)->Arg(48);

// The system kernel fed the same coefficient matrix, tables built once outside the loop.
void SystemEncode(benchmark::State& state) {
    Block block;
    Bytes matrix;
    for (int j = 0; j < kParity; ++j)
        for (int i = 0; i < kData; ++i)
            matrix.push_back(FEC::coefficient(j, i));
    const Bytes tables = platform::erasure::tables(matrix, kParity, kData);
    std::vector<Bytes> out(kParity, Bytes(kLength));
    std::vector<const std::uint8_t*> in;
    std::vector<std::uint8_t*> outs;
    for (auto& d : block.data)
        in.push_back(d.data());
    for (auto& o : out)
        outs.push_back(o.data());
    for (auto _ : state) {
        platform::erasure::dotProducts(kLength, kData, kParity, tables, in.data(), outs.data());
        benchmark::DoNotOptimize(out[0][0]);
    }
    if (out != block.shards) state.SkipWithError("system kernel disagrees with ours");
    dataRate(state);
}
BENCHMARK(SystemEncode);

} // namespace
