// Media datagrams sealed, sent and received over loopback: through the module's transports on the socket loop
// (a client's datagram transport to the host's one-socket listener, frames of 32 sent as one batch), against
// a plain blocking sendto/recvfrom loop on two sockets of its own in the same run. Both seal every datagram
// before it goes and open it when it arrives. The ratio printed at the end is the transports' datagrams per
// second over the plain loop's; the goal is at least 0.8.

#include "QuorvaneKit/Crypto/Sealing.hpp"
#include "QuorvaneKit/Net/NetworkTransports.hpp"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace quorvane;

namespace {

constexpr std::size_t datagramSize = 1200;
constexpr std::size_t plaintextSize = datagramSize - Secure::packetOverhead;
constexpr int frameSize = 32;
// Datagrams under way at most, well within a socket's default receive buffer, so that none is lost.
constexpr std::uint64_t window = 2 * frameSize;
const Bytes key(32, 0x5a);
const Bytes plaintext(plaintextSize, 0x33);

// Counts what the receiving side opened; the sender waits on it to keep within the window.
struct Tally {
    std::mutex lock;
    std::condition_variable changed;
    std::uint64_t opened = 0;
    std::uint64_t refused = 0;

    void add(bool ok) {
        {
            std::lock_guard guard(lock);
            ++(ok ? opened : refused);
        }
        changed.notify_all();
    }
    // False when nothing moved for five seconds (a datagram was lost).
    bool waitUntilOpened(std::uint64_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(5), [&] { return opened + refused >= count; });
    }
};

void PlainBlockingLoop(benchmark::State& state) {
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length);
    PacketSealer sealer(key);
    PacketOpener opener(key);
    std::vector<std::uint8_t> buffer(65536);
    std::uint64_t opened = 0;
    for (auto _ : state) {
        for (int i = 0; i < frameSize; ++i) {
            const Bytes sealed = sealer.seal(plaintext);
            ::sendto(sender, sealed.data(), sealed.size(), 0, reinterpret_cast<sockaddr*>(&address),
                     sizeof address);
        }
        for (int i = 0; i < frameSize; ++i) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(receiver, buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n > 0 && opener.open(ByteView(buffer.data(), static_cast<std::size_t>(n)))) ++opened;
        }
    }
    if (opened != static_cast<std::uint64_t>(state.iterations()) * frameSize)
        state.SkipWithError("a datagram was lost or refused");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frameSize));
    ::close(sender);
    ::close(receiver);
}

void ThroughTheTransports(benchmark::State& state) {
    auto listener = std::make_shared<NetworkDatagramListener>(0, true);
    auto listenerQueue = platform::SerialQueue::make("bench listener");
    auto hostQueue = platform::SerialQueue::make("bench host");
    auto clientQueue = platform::SerialQueue::make("bench client");
    auto tally = std::make_shared<Tally>();
    auto opener = std::make_shared<PacketOpener>(key);
    std::shared_ptr<DatagramTransport> host;
    std::mutex hostLock;
    std::condition_variable hostCame;
    listener->start(
        listenerQueue,
        [&](std::shared_ptr<DatagramTransport> peer, const SocketDatagramListener::Peer&) {
            peer->start(
                hostQueue, [](const DatagramTransportState&) {},
                [tally, opener](Bytes datagram, std::uint64_t) {
                    tally->add(opener->open(datagram).has_value());
                });
            std::lock_guard guard(hostLock);
            host = peer;
            hostCame.notify_all();
        },
        [&](const ChannelTransportError& e) { state.SkipWithError(e.what()); });

    auto client =
        NetworkDatagramConnector().transport(HostEndpoint::hostPort("127.0.0.1", listener->port()), {});
    std::mutex readyLock;
    std::condition_variable readyCame;
    bool ready = false;
    client->start(
        clientQueue,
        [&](const DatagramTransportState& s) {
            if (!std::holds_alternative<TransportReady>(s)) return;
            std::lock_guard guard(readyLock);
            ready = true;
            readyCame.notify_all();
        },
        [](Bytes, std::uint64_t) {});
    {
        std::unique_lock guard(readyLock);
        readyCame.wait_for(guard, std::chrono::seconds(5), [&] { return ready; });
    }
    PacketSealer sealer(key);
    std::uint64_t sent = 0;
    bool lost = false;
    for (auto _ : state) {
        if (sent >= window && !tally->waitUntilOpened(sent - window + frameSize)) {
            lost = true;
            break;
        }
        std::vector<Bytes> frame;
        frame.reserve(frameSize);
        for (int i = 0; i < frameSize; ++i)
            frame.push_back(sealer.seal(plaintext));
        client->sendBatch(std::move(frame));
        sent += frameSize;
    }
    if (lost || !tally->waitUntilOpened(sent))
        state.SkipWithError("a datagram was lost");
    else if (tally->refused != 0)
        state.SkipWithError("a datagram was refused");
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
    client->cancel();
    {
        std::lock_guard guard(hostLock);
        if (host) host->cancel();
    }
    listener->cancel();
    listenerQueue->sync([] {});
    hostQueue->sync([] {});
}

BENCHMARK(PlainBlockingLoop)->UseRealTime();
BENCHMARK(ThroughTheTransports)->UseRealTime();

// Keeps each benchmark's datagrams per second while printing as usual.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                const auto rate = run.counters.find("items_per_second");
                if (rate != run.counters.end()) rates[run.benchmark_name()] = rate->second;
            }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    double plain = 0, ours = 0;
    for (const auto& [name, rate] : reporter.rates) {
        if (name.rfind("PlainBlockingLoop", 0) == 0) plain = rate;
        if (name.rfind("ThroughTheTransports", 0) == 0) ours = rate;
    }
    if (plain > 0 && ours > 0)
        std::printf(
            "datagrams per second: plain loop %.0f, transports %.0f; ratio %.2f (goal: at least 0.80)\n",
            plain, ours, ours / plain);
    return 0;
}
