#pragma once

#include "../Server/ServerFixture.hpp"
#include "FakeSessionEnvironment.hpp"
#include "Host/Session/SessionAdmission.hpp"
#include "Host/Session/SessionInput.hpp"
#include "Support/FakeScreenCapture.hpp"
#include "Support/FakeVideoEncoder.hpp"
#include "Support/MemoryTransport.hpp"
#include "Support/RecordingInjector.hpp"

#include <gtest/gtest.h>

namespace quorvane::host::testing {

// The device's end of a media connection: what the host sent, sealed.
class DeviceMedia final : public DatagramTransport {
public:
    DatagramHandler onDatagram;
    std::vector<Bytes> sent;
    bool cancelled = false;
    void start(std::shared_ptr<platform::DispatchQueue>, StateHandler, DatagramHandler handler) override {
        onDatagram = std::move(handler);
    }
    void send(Bytes datagram) override { sent.push_back(std::move(datagram)); }
    void cancel() override { cancelled = true; }
    std::optional<LinkInterface> interface() const override { return std::nullopt; }
};

// A host server whose sessions are admitted for real and run on a fake capture and encoder, all on one
// hand-driven queue; a device dials it over memory.
class SessionFixture : public ServerFixture {
protected:
    std::shared_ptr<platform::FakeScreenCapture> screen = std::make_shared<platform::FakeScreenCapture>();
    std::shared_ptr<platform::FakeVideoEncoderFactory> encoders =
        std::make_shared<platform::FakeVideoEncoderFactory>();
    std::shared_ptr<SessionAdmission> admission;
    std::shared_ptr<RecordingInjector> injector = std::make_shared<RecordingInjector>();
    // The machine the sessions run on; a test hands it more fakes before the server starts.
    std::shared_ptr<FakeSessionEnvironment> environment = std::make_shared<FakeSessionEnvironment>();
    std::vector<std::string> logs;
    std::vector<SessionEndAction> actionsRun;
    std::vector<bool> blackouts;
    std::vector<EncoderTier> tiers{EncoderTier::hevc, EncoderTier::h264};
    // The host's shared parts a test adds before the server starts (speakers, apps, displays).
    std::function<void(SessionServices&)> moreServices;
    // And admission's own parts (the local input blocker).
    std::function<void(SessionAdmission::Setup&)> moreSetup;
    // The still-picture sharpening, off unless a test is about it.
    bool sharpen = false;

    void startSessions() {
        preferences = std::make_shared<HostPreferences>(defaults, switches);
        permissions = std::make_shared<DevicePermissionStore>(defaults, preferences, lock);
        devices = std::make_shared<PairedDevices>(defaults, "host", permissions->hooks());
        SessionAdmission::Setup setup;
        setup.queue = queue;
        setup.devices = devices;
        setup.services.permissions = permissions;
        setup.services.preferences = preferences;
        setup.services.lock = lock;
        // The session's main queue is the test's too: virtual displays are worked on as the test drains it.
        setup.services.main = queue;
        setup.services.soundStartQueue = queue;
        setup.services.log = [this](const std::string& line) { logs.push_back(line); };
        environment->queue = queue;
        environment->log = setup.services.log;
        environment->injector = injector;
        environment->capture.capture = screen;
        environment->capture.encoders = encoders;
        environment->capture.captureQueue = queue;
        environment->capture.pacerQueue = queue;
        environment->capture.encodeQueue = queue;
        environment->capture.options.noSharpen = !sharpen;
        environment->capture.log = setup.services.log;
        setup.services.environment = environment;
        if (moreServices) moreServices(setup.services);
        setup.available = [this] { return tiers; };
        // As the host's own tiers choose: HEVC for a device that asks for 4:4:4 colour and decodes it.
        setup.choose = [this](Capabilities client, bool wants444) -> std::optional<EncoderTier> {
            if (wants444 && client.contains(Capabilities::hevc | Capabilities::chroma444) &&
                std::find(tiers.begin(), tiers.end(), EncoderTier::hevc) != tiers.end())
                return EncoderTier::hevc;
            for (const auto tier : tiers)
                if (client.contains(tier == EncoderTier::hevc ? Capabilities::hevc : Capabilities::h264))
                    return tier;
            return std::nullopt;
        };
        setup.hostName = [] { return std::string("Studio"); };
        setup.runAction = [this](SessionEndAction action, const std::string&) {
            actionsRun.push_back(action);
        };
        setup.setBlackout = [this](bool on) { blackouts.push_back(on); };
        if (moreSetup) moreSetup(setup);
        admission = SessionAdmission::make(std::move(setup));

        HostServer::Environment env;
        env.queue = queue;
        env.background = queue;
        env.main = queue;
        env.preferences = preferences;
        env.devices = devices;
        env.permissions = permissions;
        env.vault = vault;
        env.tailscale = tailscale;
        env.announcer = registry;
        env.lock = lock;
        env.sessions = admission;
        env.replayGuard = std::make_shared<HandshakeReplayGuard>(folder / "replay");
        env.listeners = listeners.maker();
        env.hostName = [] { return std::string("Studio"); };
        env.watchPaths = false;
        server = HostServer::make(std::move(env));
        server->setOnStatus([this](const HostStatus& s) { published.push_back(s); });
        server->start();
        queue->drain();
    }

    void TearDown() override {
        server.reset();
        admission.reset();
        queue->drain();
        // Work still waiting (a capture's next try, a timer) holds the session, which holds the environment:
        // the environment lets go of the queues, so that they and that work go with the fixture.
        environment->queue.reset();
        environment->ownQueue.reset();
        environment->capture.captureQueue.reset();
        environment->capture.pacerQueue.reset();
        environment->capture.encodeQueue.reset();
    }

    // One device's side of a session.
    struct Client {
        std::shared_ptr<ControlChannel> channel;
        // The host's end of the control connection.
        std::shared_ptr<quorvane::testing::MemoryTransport> hostSide;
        std::vector<ControlMessage> heard;
        std::vector<std::string> closes;
        std::shared_ptr<DeviceMedia> media;
        std::optional<PacketSealer> sealer;
        std::optional<PacketOpener> opener;
        std::uint64_t token = 0;

        template <class T> const T* last() const {
            for (auto it = heard.rbegin(); it != heard.rend(); ++it)
                if (const auto* m = it->as<T>()) return m;
            return nullptr;
        }
        template <class T> int count() const {
            int n = 0;
            for (const auto& m : heard)
                n += m.is<T>() ? 1 : 0;
            return n;
        }
        // The host's datagrams opened and parsed, in the order they left.
        std::vector<MediaDatagram> received() {
            std::vector<MediaDatagram> out;
            for (const auto& d : media->sent)
                if (const auto plain = opener->open(d)) out.push_back(MediaHeader::parse(*plain));
            media->sent.clear();
            return out;
        }
    };

    static Hello helloFor(const std::string& name) {
        Hello hello;
        hello.version = 2;
        hello.clientName = name;
        hello.capabilities =
            Capabilities::h264 | Capabilities::fec | Capabilities::audio | Capabilities::localCursor;
        hello.viewportWidth = 64;
        hello.viewportHeight = 36;
        hello.fps = 60;
        return hello;
    }

    std::shared_ptr<Client> connect(const Device& device, Hello hello, const std::string& from = "10.0.0.5",
                                    std::optional<LinkInterface> via = std::nullopt) {
        auto client = std::make_shared<Client>();
        auto [deviceSide, host] = quorvane::testing::MemoryTransport::pair();
        client->hostSide = host;
        server->acceptControl(std::make_shared<quorvane::testing::DressedTransport>(
            host, std::move(via), std::optional<std::optional<std::string>>(from)));
        client->channel = ControlChannel::over(
            deviceSide, queue,
            ControlChannel::Initiator{device.key, *server->publicKey(),
                                      HandshakeRequest{HandshakeIntent::connect, device.name, {}, {}}});
        std::weak_ptr<Client> weak = client;
        client->channel->setOnMessage([weak](const ControlMessage& m) {
            if (auto c = weak.lock()) c->heard.push_back(m);
        });
        client->channel->setOnClose([weak](const ChannelEnd& end) {
            if (auto c = weak.lock()) c->closes.push_back(end.text);
        });
        client->channel->start();
        queue->drain();
        client->channel->send(ControlMessage(hello));
        queue->drain();
        if (const auto* ack = client->last<HelloAck>()) {
            client->token = ack->sessionToken;
            client->sealer.emplace(*ack->mediaKeyToHost);
            client->opener.emplace(*ack->mediaKeyToClient);
        }
        return client;
    }

    // Opens the media path with a punch datagram from `from`.
    void openMedia(Client& client, const std::string& from = "10.0.0.5") {
        client.media = std::make_shared<DeviceMedia>();
        listeners.made.back()->handlers.media(client.media, from);
        sendMedia(client, MediaHeader(client.token, MediaKind::punch).datagram({}));
    }
    void sendMedia(Client& client, const Bytes& plaintext) {
        client.media->onDatagram(client.sealer->seal(plaintext), 0);
        queue->drain();
    }

    // Delivers a picture from the fake screen and runs what follows.
    void picture(std::uint32_t rgb = 0x203040) {
        ASSERT_TRUE(screen->latest());
        screen->latest()->deliver(platform::PixelBuffer::solid(64, 36, rgb));
        queue->advance(std::chrono::milliseconds(20));
    }

    std::shared_ptr<HostSession> session() const { return admission->session(); }
};

} // namespace quorvane::host::testing
