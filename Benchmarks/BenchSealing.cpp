// Sealing and opening 1200-byte media datagrams, against the bare cipher on the same sizes. The ratio printed
// at the end is the bare cipher's time over ours (1.0 means no overhead); the goal is at least 0.8.

#include "QuorvaneKit/Crypto/Sealing.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <sodium.h>
#include <string>
#include <vector>

using namespace quorvane;

namespace {

constexpr std::size_t datagramSize = 1200;
// Sized so that a sealed datagram comes to 1200 bytes. SealRaw writes 8 bytes into a buffer of
// that size and the cipher appends a 16-byte tag, so packetOverhead must be at least 24 for its
// output to fit.
constexpr std::size_t plaintextSize = datagramSize - Secure::packetOverhead;
const Bytes key(32, 0x5a);
const Bytes plaintext(plaintextSize, 0x33);

// Builds the 12-byte nonce from four zero bytes and the counter, lowest byte first: counter 258
// (0x0102) gives 0, 0, 0, 0, 2, 1 and six more zeros. OpenRaw decrypts what PacketSealer produced,
// so this layout must match the sealer's.
void fillNonce(unsigned char* nonce, std::uint64_t counter) {
    std::memset(nonce, 0, 4);
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = static_cast<unsigned char>(counter >> (8 * i));
}

void SealOurs(benchmark::State& state) {
    PacketSealer sealer(key);
    for (auto _ : state)
        benchmark::DoNotOptimize(sealer.seal(plaintext));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintextSize));
}

void SealRaw(benchmark::State& state) {
    std::vector<unsigned char> out(datagramSize);
    unsigned char nonce[12];
    std::uint64_t counter = 0;
    for (auto _ : state) {
        fillNonce(nonce, counter);
        unsigned long long written = 0;
        // Output starts 8 bytes in, where the ciphertext of a sealed datagram also starts; the
        // prefix itself is left unwritten here. No additional data is authenticated.
        crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + 8, &written, plaintext.data(),
                                                  plaintext.size(), nullptr, 0, nullptr, nonce, key.data());
        ++counter;
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintextSize));
}

// Distinct datagrams, so that the opener's replay test passes for each; a new opener starts every batch.
const std::vector<Bytes>& sealedBatch() {
    // Built on the first call and then shared by both open benchmarks. Order matters: a fresh
    // sealer made the entries in sequence, and OpenRaw uses an entry's index as its nonce counter.
    static const std::vector<Bytes> batch = [] {
        PacketSealer sealer(key);
        std::vector<Bytes> out;
        for (int i = 0; i < 4096; ++i)
            out.push_back(sealer.seal(plaintext));
        return out;
    }();
    return batch;
}

void OpenOurs(benchmark::State& state) {
    const auto& batch = sealedBatch();
    std::size_t next = 0;
    // Held in an optional so that emplace can replace it in place once the batch is used up. That
    // rebuild falls inside the timed loop, once per 4096 datagrams.
    std::optional<PacketOpener> opener(std::in_place, key);
    for (auto _ : state) {
        if (next == batch.size()) {
            opener.emplace(key);
            next = 0;
        }
        auto opened = opener->open(batch[next++]);
        if (!opened) state.SkipWithError("a genuine datagram was dropped");
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintextSize));
}

void OpenRaw(benchmark::State& state) {
    const auto& batch = sealedBatch();
    std::vector<unsigned char> out(plaintextSize);
    unsigned char nonce[12];
    std::size_t next = 0;
    for (auto _ : state) {
        // The bare cipher keeps no record of what it has opened, so the batch can simply start
        // over.
        if (next == batch.size()) next = 0;
        // Must run before next is advanced: the datagram at index 5 needs the nonce for counter 5.
        fillNonce(nonce, next);
        const Bytes& datagram = batch[next++];
        unsigned long long written = 0;
        if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, datagram.data() + 8,
                                                      datagram.size() - 8, nullptr, 0, nonce,
                                                      key.data()) != 0)
            state.SkipWithError("the bare cipher refused a datagram");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintextSize));
}

BENCHMARK(SealOurs);
BENCHMARK(SealRaw);
BENCHMARK(OpenOurs);
BENCHMARK(OpenRaw);

// Keeps each benchmark's CPU time per datagram (steadier than wall time on a busy machine) while printing as
// usual.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Aggregate rows and failed runs are left out. With repetitions the later run overwrites
        // the earlier under the same name, so the ratio rests on the last one.
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times[run.benchmark_name()] = run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv) {
    // A return of 1 means the library was already initialised, so just negative values count as
    // failure.
    if (sodium_init() < 0) return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const char* kind : {"Seal", "Open"}) {
        const auto ours = reporter.times.find(std::string(kind) + "Ours");
        const auto raw = reporter.times.find(std::string(kind) + "Raw");
        // A command-line filter or an error can leave either half of a pair without a time; that
        // pair is then skipped. With 800 ns for the bare cipher and 1000 ns for ours, the line
        // below prints 0.80.
        if (ours == reporter.times.end() || raw == reporter.times.end() || ours->second <= 0) continue;
        std::printf("%s ratio (bare cipher time / ours): %.2f (goal: at least 0.80)\n", kind,
                    raw->second / ours->second);
    }
    return 0;
}
