#pragma once

// What a program standing in for a viewer needs against the real quorvane-host: pairing with the written
// code, its session started as a viewer starts one, reading colours out of decoded pictures, and a window
// of one colour on the host's desktop. Shared by the road tests and the latency benchmark.

#include "Platform/Video/VideoDecoder.hpp"
#include "QuorvaneKit/Crypto/PairingCode.hpp"
#include "QuorvaneKit/Media/PictureDecoder.hpp"
#include "QuorvaneKit/Net/NetworkTransports.hpp"
#include "QuorvaneKit/Pairing/NearbyLink.hpp"
#include "QuorvaneKit/Pairing/NearbyPairing.hpp"
#include "QuorvaneKit/Session/ClientSession.hpp"
#include "QuorvaneKit/Session/Dialer.hpp"
#include "Support/DesktopWindows.hpp"
#include "Support/Inbox.hpp"
#include "Support/SoftwarePictureDecoder.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <poll.h>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::testing {

// One pixel of a decoded picture in RGB, from its planes and colour description.
inline Rgb pixelAt(const platform::VideoFrame& frame, int x, int y) {
    x = std::clamp(x, 0, frame.width - 1);
    y = std::clamp(y, 0, frame.height - 1);
    if (frame.layout == platform::VideoFrame::Layout::bgra) {
        const auto* p = frame.planes[0].data + y * frame.planes[0].stride + x * 4;
        return {p[2], p[1], p[0]};
    }
    double Y = frame.planes[0].data[y * frame.planes[0].stride + x];
    double U = 128, V = 128;
    if (frame.layout == platform::VideoFrame::Layout::nv12) {
        const auto* c = frame.planes[1].data + (y / 2) * frame.planes[1].stride + (x / 2) * 2;
        U = c[0];
        V = c[1];
    } else {
        const int cx = frame.layout == platform::VideoFrame::Layout::yuv444 ? x : x / 2;
        const int cy = frame.layout == platform::VideoFrame::Layout::yuv444 ? y : y / 2;
        U = frame.planes[1].data[cy * frame.planes[1].stride + cx];
        V = frame.planes[2].data[cy * frame.planes[2].stride + cx];
    }
    double yy = frame.fullRange ? Y : (Y - 16) * 255.0 / 219.0;
    const double scale = frame.fullRange ? 1.0 : 255.0 / 224.0;
    const double u = (U - 128) * scale, v = (V - 128) * scale;
    const double kr = frame.bt709 ? 0.2126 : 0.299, kb = frame.bt709 ? 0.0722 : 0.114, kg = 1 - kr - kb;
    const double r = yy + 2 * (1 - kr) * v;
    const double b = yy + 2 * (1 - kb) * u;
    const double g = (yy - kr * r - kb * b) / kg;
    const auto clip = [](double c) { return int(std::clamp(c, 0.0, 255.0) + 0.5); };
    return {clip(r), clip(g), clip(b)};
}

// Samples each decoded picture at a spot the caller names (fractions of the picture's width and height).
class Sampler {
public:
    void sampleAt(double fx, double fy) {
        std::lock_guard guard(lock_);
        spot_ = {fx, fy};
        sample_.reset();
    }
    std::optional<Rgb> sample() const {
        std::lock_guard guard(lock_);
        return sample_;
    }
    void take(const platform::VideoFrame& picture) {
        std::lock_guard guard(lock_);
        if (spot_)
            sample_ =
                pixelAt(picture, int(spot_->first * picture.width), int(spot_->second * picture.height));
    }

private:
    mutable std::mutex lock_;
    std::optional<std::pair<double, double>> spot_;
    std::optional<Rgb> sample_;
};

// Counts the pictures the session hands on to be shown.
class Shown final : public PictureSink {
public:
    std::atomic<int> count{0};
    bool show(const std::shared_ptr<DecodedPicture>& picture) override {
        {
            std::lock_guard guard(lock_);
            frames_.insert(picture->frameID);
        }
        ++count;
        return true;
    }
    std::set<std::uint32_t> frames() const {
        std::lock_guard guard(lock_);
        return frames_;
    }
    // A decoder that fell behind skips to the newest picture on purpose (a busy machine): the pictures
    // between the last one shown before each skip and the first shown after it are not lost to the network.
    void skippedToNewest() {
        std::lock_guard guard(lock_);
        if (!frames_.empty()) skippedAfter_.insert(*frames_.rbegin());
    }
    // How many pictures after `from` up to `upTo` were passed over by such skips.
    std::int64_t skippedBetween(std::uint32_t from, std::uint32_t upTo) const {
        std::lock_guard guard(lock_);
        std::int64_t skipped = 0;
        for (const auto last : skippedAfter_) {
            if (last < from || last >= upTo) continue;
            const auto next = frames_.upper_bound(last);
            if (next != frames_.end() && *next <= upTo) skipped += std::int64_t(*next) - last - 1;
        }
        return skipped;
    }

private:
    mutable std::mutex lock_;
    std::set<std::uint32_t> frames_;
    std::set<std::uint32_t> skippedAfter_;
};

// Pairs `deviceKey` with the host that wrote `pairing`, over loopback, as the device `name`. Gives the
// host's status text ("paired" when it worked), or empty when no answer came within `limit`.
inline std::string pairOverLoopback(const PairingCode& pairing, const DeviceKey& deviceKey,
                                    const std::string& name,
                                    const std::shared_ptr<platform::DispatchQueue>& queue,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto answered = std::make_shared<std::promise<std::shared_ptr<ControlChannel>>>();
    std::vector<Dialer::Route> routes;
    routes.emplace_back(HostEndpoint::hostPort("127.0.0.1", pairing.port), "127.0.0.1", true, 0);
    auto dialer = Dialer::make(
        std::move(routes), std::make_shared<NetworkConnector>(), LinkJudge::system(), deviceKey,
        pairing.hostKey, HandshakeRequest{HandshakeIntent::pair, name, pairing.secret, std::string("mac")},
        queue, true, [answered](Dialer::Outcome outcome) {
            auto* done = std::get_if<Dialer::Answered>(&outcome);
            answered->set_value(done ? done->channel : nullptr);
        });
    queue->async([dialer] { dialer->start(10); });
    auto future = answered->get_future();
    if (future.wait_for(limit) != std::future_status::ready) return {};
    const auto channel = future.get();
    if (!channel || !channel->reply()) return {};
    const auto status = channel->reply()->status.text();
    queue->sync([&] { channel->close("done"); });
    return status;
}

// A device's start against the host that wrote `pairing`, over loopback, as "Laptop" at 30 frames a second
// on a viewport of `width` x `height` at scale 1; the caller adds what its test asks for.
inline ClientSession::Start loopbackStart(const PairingCode& pairing, const DeviceKey& deviceKey,
                                          std::int64_t width, std::int64_t height) {
    ClientSession::Start start;
    start.routes.emplace_back(HostEndpoint::hostPort("127.0.0.1", pairing.port), "127.0.0.1", true, 0);
    start.deviceKey = deviceKey;
    start.hostKey = pairing.hostKey;
    start.clientName = "Laptop";
    start.viewportWidth = width;
    start.viewportHeight = height;
    start.scale = 1;
    start.fps = 30;
    return start;
}

// What a test chooses of its device's session; what it leaves empty is as a viewer has it against a host
// on this machine (a real connection, no sound) or stands in for the screen (a software decoder and a count
// of the pictures shown).
struct DeviceSessionParts {
    std::shared_ptr<PictureDecoder> decoder{};
    std::shared_ptr<PictureSink> sink{};
    ClientSession::MakeSound makeSound{};
    std::shared_ptr<const ChannelConnector> connector{};
    std::shared_ptr<const DatagramConnector> datagrams{};
    // Told each phase of the session, on its callback queue.
    std::function<void(const ClientSession::Phase&)> onPhase{};
    // Told the session's figures as they are counted.
    std::function<void(const ClientStats&)> onStats{};
    // Told when the decoder fell behind and the session skipped to the newest picture.
    std::function<void()> onDecoderBehind{};
    std::shared_ptr<SessionReplies> replies{};
};

// A device's session with the host that wrote `pairing`, made as a viewer makes one (the system's link
// rules, no tailnet, a callback queue and a session queue of its own) and started with `start`.
inline std::shared_ptr<ClientSession> startDeviceSession(const PairingCode& pairing,
                                                         const ClientSession::Start& start,
                                                         DeviceSessionParts parts = {}) {
    ClientSession::Setup setup;
    setup.hostName = pairing.hostName;
    setup.connector = parts.connector ? std::move(parts.connector) : std::make_shared<NetworkConnector>();
    setup.datagrams =
        parts.datagrams ? std::move(parts.datagrams) : std::make_shared<NetworkDatagramConnector>();
    setup.decoder = parts.decoder ? std::move(parts.decoder) : std::make_shared<SoftwarePictureDecoder>();
    setup.sink = parts.sink ? std::move(parts.sink) : std::make_shared<Shown>();
    setup.makeSound = std::move(parts.makeSound);
    setup.links = LinkJudge::system();
    setup.tailscaleUp = [] { return false; };
    setup.callbackQueue = platform::SerialQueue::make("test.client");
    setup.sessionQueue = platform::SerialQueue::make("quorvane.client");
    auto client = ClientSession::make(std::move(setup));
    ClientSession::Callbacks callbacks;
    callbacks.onPhase = std::move(parts.onPhase);
    callbacks.onStats = std::move(parts.onStats);
    if (parts.onDecoderBehind)
        callbacks.onDecoderBehind = [told = std::move(parts.onDecoderBehind)](double, double) { told(); };
    client->setCallbacks(std::move(callbacks));
    if (parts.replies) client->setReplies(std::move(parts.replies));
    client->start(start);
    return client;
}

// Whether the session whose phases `phases` holds was connected within `limit`.
inline bool connectedWithin(Inbox<ClientSession::Phase>& phases, std::chrono::milliseconds limit) {
    return phases.waitForAny(
        [](const ClientSession::Phase& p) { return p == ClientSession::Phase::connected(); }, limit);
}

// A device asking to pair by number, over a real connection to the control port.
struct NumberCaller {
    NearbyClient client;
    std::shared_ptr<NearbyLink> link;
    Inbox<std::string> numbers;
    Inbox<int> results;

    NumberCaller(const DeviceKey& key, std::uint16_t port, std::shared_ptr<platform::DispatchQueue> queue)
        : client(key.publicKeyBytes(), "Tablet"),
          link(NearbyLink::make(std::make_shared<SocketTransport>("127.0.0.1", port, 10, true), queue)) {
        link->onMessage = [this](NearbyPairing::Message type, Bytes payload) {
            if (type == NearbyPairing::Message::offer)
                link->send(NearbyPairing::Message::nonce, client.nonce(payload));
            if (type == NearbyPairing::Message::reveal) numbers.put(client.finish(payload).number);
            if (type == NearbyPairing::Message::result) results.put(payload.empty() ? -1 : payload[0]);
        };
        link->onClose = [](const std::string&) {};
        queue->async([this] { link->start(NearbyPairing::Message::hello, client.hello()); });
    }
};

} // namespace quorvane::testing
