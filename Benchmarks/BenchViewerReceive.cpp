// The viewer's receive path for one frame, as the client session takes it: every sealed datagram opened, its
// header read, the frame rebuilt (parity at 20 %) and turned into what the decoder is handed. A 250 KB key
// frame with nothing lost and with one data fragment in 25 lost (rebuilt from parity), and a 20 KB ordinary
// frame; in frames per second and MB/s of frame bytes.
#include "QuorvaneKit/Crypto/Sealing.hpp"
#include "QuorvaneKit/Media/FEC.hpp"
#include "QuorvaneKit/Media/Fragmenter.hpp"
#include "QuorvaneKit/Media/PictureDecoder.hpp"
#include "QuorvaneKit/Media/Reassembler.hpp"

#include <benchmark/benchmark.h>

#include <random>

using namespace quorvane;

namespace {

const Bytes key(32, 0x42);

// The host's datagrams of one frame, sealed, in the order sent; every `lossEvery`-th data fragment is left
// out.
std::vector<Bytes> sealedFrame(std::size_t size, bool keyframe, int lossEvery) {
    std::mt19937 rng(static_cast<std::uint32_t>(size));
    Bytes frame(size);
    for (auto& b : frame)
        b = static_cast<std::uint8_t>(rng());
    MediaHeader h(0x1234, MediaKind::video);
    h.frameID = 1;
    if (keyframe) h.flags = VideoFlags{VideoFlags::keyframe, VideoFlags::recoveryPoint};
    std::uint32_t seq = 0;
    auto data = Fragmenter::fragment(frame, h, seq);
    auto parity = Fragmenter::parity(frame, h, FEC::parityPerBlock(static_cast<int>(data.size()), 20), seq);
    PacketSealer sealer(key);
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < data.size(); ++i)
        if (lossEvery == 0 || i % std::size_t(lossEvery) != 1) out.push_back(sealer.seal(data[i]));
    for (const auto& d : parity)
        out.push_back(sealer.seal(d));
    return out;
}

void receive(benchmark::State& state, std::size_t size, bool keyframe, int lossEvery) {
    const auto datagrams = sealedFrame(size, keyframe, lossEvery);
    for (auto _ : state) {
        PacketOpener opener(key);
        Reassembler reassembler;
        std::optional<PictureFrame> picture;
        for (const auto& sealed : datagrams) {
            const auto plaintext = opener.open(sealed);
            const auto header = MediaHeader::parseHeader(*plaintext);
            if (auto frame = reassembler.ingest(header, ByteView(*plaintext).subspan(MediaHeader::size))) {
                picture = PictureFrame::from(*frame);
                break;
            }
        }
        if (!picture) {
            state.SkipWithError("the frame did not come back");
            break;
        }
        benchmark::DoNotOptimize(picture);
    }
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

} // namespace

BENCHMARK_CAPTURE(receive, keyframe_250k, 250'000, true, 0);
BENCHMARK_CAPTURE(receive, keyframe_250k_lossy, 250'000, true, 25);
BENCHMARK_CAPTURE(receive, frame_20k, 20'000, false, 0);
