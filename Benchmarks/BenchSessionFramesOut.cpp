// The send stage's frames out: one encoded 1080p picture from the encoder's hand-over to sealed datagrams on
// a real UDP socket (the host's media listener's per-peer transport over loopback, as in a session), with
// parity at 20 % and the pacing passes that let it out, one picture every 16 ms. The send calls the process
// makes are counted where they enter the C library: "sendmmsg/frame" is the system calls per picture (one per
// pacing pass; a picture that fits the pacing bucket leaves in one), and "other sends/frame" must stay 0.
#include "Host/Media/MediaSender.hpp"
#include "QuorvaneKit/Net/NetworkTransports.hpp"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <random>

using namespace quorvane;
using namespace quorvane::host;

namespace {
std::atomic<std::int64_t> sendmmsgCalls{0};
std::atomic<std::int64_t> sendmmsgDatagrams{0};
std::atomic<std::int64_t> otherSendCalls{0};

template <class Fn> Fn real(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
} // namespace

// The C library's send calls, counted on their way through.
extern "C" int sendmmsg(int fd, struct mmsghdr* messages, unsigned int count, int flags) {
    static const auto next = real<int (*)(int, mmsghdr*, unsigned int, int)>("sendmmsg");
    ++sendmmsgCalls;
    const int sent = next(fd, messages, count, flags);
    if (sent > 0) sendmmsgDatagrams += sent;
    return sent;
}
extern "C" ssize_t sendto(int fd, const void* data, size_t size, int flags, const struct sockaddr* to,
                          socklen_t length) {
    static const auto next =
        real<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
    ++otherSendCalls;
    return next(fd, data, size, flags, to, length);
}
extern "C" ssize_t send(int fd, const void* data, size_t size, int flags) {
    static const auto next = real<ssize_t (*)(int, const void*, size_t, int)>("send");
    ++otherSendCalls;
    return next(fd, data, size, flags);
}
extern "C" ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
    static const auto next = real<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
    ++otherSendCalls;
    return next(fd, message, flags);
}

namespace {

// The host's media listener on loopback and the transport of one client that punched through to it; the
// client socket is never read, so the kernel drops what overflows it, as it would a slow client's.
struct Loopback {
    std::shared_ptr<NetworkDatagramListener> listener = std::make_shared<NetworkDatagramListener>(0, true);
    std::shared_ptr<platform::SerialQueue> queue = platform::SerialQueue::make("bench.media");
    int client = ::socket(AF_INET, SOCK_DGRAM, 0);
    std::shared_ptr<DatagramTransport> peer;

    Loopback() {
        std::promise<std::shared_ptr<DatagramTransport>> found;
        listener->start(
            queue,
            [&found](std::shared_ptr<DatagramTransport> transport, const SocketDatagramListener::Peer&) {
                found.set_value(std::move(transport));
            },
            [](const ChannelTransportError&) {});
        sockaddr_in host{};
        host.sin_family = AF_INET;
        host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        host.sin_port = htons(listener->port());
        const std::uint8_t punch = 0;
        ::sendto(client, &punch, 1, 0, reinterpret_cast<sockaddr*>(&host), sizeof host);
        peer = found.get_future().get();
    }
    ~Loopback() {
        listener->cancel();
        queue->sync([] {});
        ::close(client);
    }
};

void FramesOut(benchmark::State& state) {
    const auto size = std::size_t(state.range(0));
    Loopback loopback;
    auto queue = platform::ManualQueue::make("quorvane.session");
    auto sender = MediaSender::make({queue, 0x51, Bytes(32, 0x33), 0, 1, [](const std::string&) {}});
    sender->adopt(loopback.peer);
    sender->setPacing(10'000'000, 0);
    sender->overrideParity(20);

    std::mt19937 rng(1080);
    Bytes bytes(size);
    for (auto& b : bytes)
        b = std::uint8_t(rng());
    EncodedFrame frame;
    frame.payload = std::move(bytes);
    sendmmsgCalls = 0;
    sendmmsgDatagrams = 0;
    otherSendCalls = 0;
    std::int64_t passes = 0;
    for (auto _ : state) {
        frame.captureMicros =
            std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(queue->now()).count());
        sender->send(frame);
        ++passes;
        while (sender->outboxSize() > 0) {
            queue->advance(std::chrono::milliseconds(1));
            ++passes;
        }
        // One picture every 16 ms, as at 60 frames a second.
        queue->advance(std::chrono::milliseconds(16));
    }
    const double frames = double(std::max<std::int64_t>(state.iterations(), 1));
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["sendmmsg/frame"] = double(sendmmsgCalls) / frames;
    state.counters["pacing passes/frame"] = double(passes) / frames;
    state.counters["sendmmsg/pass"] = double(sendmmsgCalls) / double(std::max<std::int64_t>(passes, 1));
    state.counters["other sends/frame"] = double(otherSendCalls) / frames;
    state.counters["datagrams/frame"] = double(sendmmsgDatagrams) / frames;
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
}
BENCHMARK(FramesOut)->Arg(20'000)->Arg(100'000)->Arg(250'000)->Unit(benchmark::kMicrosecond);

} // namespace
