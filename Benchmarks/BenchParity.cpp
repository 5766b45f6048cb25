// Parity encode and recovery for one block of 48 data fragments and 48 parity shards of 1136 bytes,
// beside the system erasure kernel on the same shape. Rates are in MB/s of data fragments.
#include "Platform/Erasure.hpp"
#include "QuorvaneKit/GF256.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

using namespace quorvane;

namespace {

constexpr int kData = 48;
constexpr int kParity = 48;
constexpr std::size_t kLength = 1136;

struct Shape {
    std::vector<Bytes> data;
    std::vector<Bytes> parity;
    std::vector<const std::uint8_t*> in;
    std::vector<std::uint8_t*> out;
    Bytes matrix;
    Shape() : data(kData, Bytes(kLength)), parity(kParity, Bytes(kLength)) {
        std::mt19937 rng(7);
        for (auto& d : data)
            for (auto& b : d)
                b = static_cast<std::uint8_t>(rng());
        for (auto& d : data)
            in.push_back(d.data());
        for (auto& p : parity)
            out.push_back(p.data());
        for (int j = 0; j < kParity; ++j)
            for (int i = 0; i < kData; ++i)
                matrix.push_back(GF256::inverse(static_cast<std::uint8_t>(j ^ (64 + i))));
    }
};

void rate(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kData * kLength);
}

void KernelOurs(benchmark::State& state) {
    Shape s;
    auto tables = GF256::expand(s.matrix, kParity, kData);
    for (auto _ : state) {
        GF256::dotProducts(tables, kParity, s.in.data(), s.out.data(), kLength);
        benchmark::DoNotOptimize(s.parity[0][0]);
    }
    rate(state);
}
BENCHMARK(KernelOurs);

void KernelSystem(benchmark::State& state) {
    Shape s;
    auto tables = platform::erasure::tables(s.matrix, kParity, kData);
    for (auto _ : state) {
        platform::erasure::dotProducts(kLength, kData, kParity, tables, s.in.data(), s.out.data());
        benchmark::DoNotOptimize(s.parity[0][0]);
    }
    rate(state);
}
BENCHMARK(KernelSystem);

} // namespace
