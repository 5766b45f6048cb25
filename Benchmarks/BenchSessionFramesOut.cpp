// The host session's frames out: one encoded 1080p picture of 100 KB from the encoder's hand-over to sealed
// datagrams on the media connection, with parity at 20 % and the pacing passes that let it out.
#include "Host/Session/HostSession.hpp"

#include <benchmark/benchmark.h>

#include <random>

using namespace quorvane;
using namespace quorvane::host;

namespace {

class Sink final : public DatagramTransport {
public:
    std::size_t datagrams = 0;
    std::size_t bytes = 0;
    void start(std::shared_ptr<platform::DispatchQueue>, StateHandler, DatagramHandler) override {}
    void send(Bytes datagram) override {
        ++datagrams;
        bytes += datagram.size();
    }
    void cancel() override {}
    std::optional<LinkInterface> interface() const override { return std::nullopt; }
};

void FramesOut(benchmark::State& state) {
    const auto size = std::size_t(state.range(0));
    auto queue = platform::ManualQueue::make("quorvane.session");
    SessionServices services;
    services.makeQueue = [queue] { return queue; };
    services.log = [](const std::string&) {};
    SessionParameters parameters;
    parameters.peerID = "0123456789abcdef";
    parameters.peerName = "Bench";
    parameters.peerIP = "10.0.0.5";
    parameters.hello.version = 2;
    parameters.hello.capabilities = Capabilities::h264 | Capabilities::fec;
    parameters.hello.viewportWidth = 1920;
    parameters.hello.viewportHeight = 1080;
    parameters.hello.fps = 60;
    parameters.path = "local network";
    auto session = HostSession::make(parameters, services);
    auto sink = std::make_shared<Sink>();
    PacketSealer client(session->mediaKeyToHost());
    session->offerMedia(sink, client.seal(MediaHeader(session->token(), MediaKind::punch).datagram({})));
    queue->drain();
    session->overrideParity(20);

    std::mt19937 rng(1080);
    EncodedFrame frame;
    frame.payload.resize(size);
    for (auto& b : frame.payload)
        b = std::uint8_t(rng());
    for (auto _ : state) {
        frame.captureMicros =
            std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(queue->now()).count());
        session->send(frame);
        while (session->outboxSize() > 0)
            queue->advance(std::chrono::milliseconds(1));
        // One picture every 16 ms, as at 60 frames a second.
        queue->advance(std::chrono::milliseconds(16));
    }
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["datagrams/frame"] =
        double(sink->datagrams) / double(std::max<std::int64_t>(state.iterations(), 1));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
}
BENCHMARK(FramesOut)->Arg(100'000)->Arg(250'000)->Unit(benchmark::kMicrosecond);

} // namespace
