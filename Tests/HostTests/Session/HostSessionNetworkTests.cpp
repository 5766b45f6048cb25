/*
 * Runs one whole host session over loopback sockets. The fixture builds a server whose admission
 * hands its sessions a fake screen and a software H.264 encoder, records a device key as already
 * paired, and keeps a thread painting that screen. The test then lets a client session dial in and
 * follows it from greeting to pictures, a loss report, a bitrate limit and the goodbye. Work is
 * spread over several serial queues, so the test reads server and session state by a sync on the
 * queue concerned, and gets everything else through inboxes and atomics. The server must be
 * listening and the device recorded before the client starts.
 */
#include "FakeSessionEnvironment.hpp"
#include "Host/Server/HostServer.hpp"
#include "Host/Session/SessionAdmission.hpp"
#include "Support/ReplyHooks.hpp"
#include "Support/ServerStandIns.hpp"

#include "Platform/Discovery/Discovery.hpp"
#include "Platform/Video/VideoDecoder.hpp"
#include "Platform/Video/VideoEncoder.hpp"
#include "QuorvaneKit/Media/PictureDecoder.hpp"
#include "QuorvaneKit/Net/NetworkTransports.hpp"
#include "QuorvaneKit/Session/ClientSession.hpp"
#include "Support/FakeScreenCapture.hpp"
#include "Support/Inbox.hpp"
#include "Support/SoftwarePictureDecoder.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorvane::host {
namespace {

using quorvane::testing::Inbox;

// Keeps the frame ID of each picture it is given in an inbox, so the test thread can wait for a
// number of shown pictures instead of sleeping for a guessed time.
class Shown final : public PictureSink {
public:
    Inbox<std::uint32_t> frames;
    bool show(const std::shared_ptr<DecodedPicture>& picture) override {
        frames.put(picture->frameID);
        return true;
    }
};

// A real server on 127.0.0.1 whose session captures a fake screen and encodes it with libx264, and the
// module's client session dialling it.
class HostSessionNetwork : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the settings file, the key vault and the replay
    // guard's store have their paths inside it.
    quorvane::testing::TempFolder folder;
    // The server and its admission run here, so the test looks at either of them through
    // hostQueue->sync.
    std::shared_ptr<platform::SerialQueue> hostQueue = platform::SerialQueue::make("quorvane.host");
    std::shared_ptr<platform::SerialQueue> background = platform::SerialQueue::make("test.background");
    std::shared_ptr<platform::SerialQueue> mainQueue = platform::SerialQueue::make("test.main");
    std::shared_ptr<platform::SerialQueue> captureQueue = platform::SerialQueue::make("quorvane.capture");
    std::shared_ptr<platform::SerialQueue> pacerQueue = platform::SerialQueue::make("quorvane.pacer");
    std::shared_ptr<platform::SerialQueue> encodeQueue = platform::SerialQueue::make("quorvane.encode");
    std::shared_ptr<platform::SerialQueue> clientCallbacks = platform::SerialQueue::make("test.client");
    std::shared_ptr<platform::Defaults> defaults = std::make_shared<platform::Defaults>(folder / "host.json");
    std::shared_ptr<platform::FakeScreenCapture> screen = std::make_shared<platform::FakeScreenCapture>();
    std::shared_ptr<SessionAdmission> admission;
    std::shared_ptr<HostServer> server;
    std::shared_ptr<PairedDevices> devices;
    Inbox<std::string> hostLog;
    // Zero until the server listens. Atomic because the test thread writes it while the mediaPort
    // callback may read it from a queue.
    std::atomic<std::uint16_t> port{0};
    Bytes hostKey;
    DeviceKey deviceKey;
    // Polled by the painter thread; clearing it is what lets the join in TearDown return.
    std::atomic<bool> painting{true};
    std::thread painter;

    void SetUp() override {
        HostPreferences::Switches switches;
        switches.tailscaleOnly = true;
        auto preferences = std::make_shared<HostPreferences>(defaults, switches);
        auto permissions = std::make_shared<DevicePermissionStore>(defaults, preferences, nullptr);
        devices = std::make_shared<PairedDevices>(defaults, "host", permissions->hooks());
        SessionAdmission::Setup setup;
        setup.queue = hostQueue;
        setup.devices = devices;
        setup.services.permissions = permissions;
        setup.services.preferences = preferences;
        setup.services.log = [this](const std::string& line) { hostLog.put(line); };
        auto environment = std::make_shared<testing::FakeSessionEnvironment>();
        // The session gets a queue of its own, apart from hostQueue, which is why the test asks
        // for sender figures through session->queue().
        environment->queue = platform::SerialQueue::make("quorvane.session");
        environment->log = setup.services.log;
        environment->backend = platform::EncoderBackend::h264X264;
        environment->capture.capture = screen;
        environment->capture.encoders = platform::systemEncoders();
        environment->capture.captureQueue = captureQueue;
        environment->capture.pacerQueue = pacerQueue;
        environment->capture.encodeQueue = encodeQueue;
        environment->capture.options.noSharpen = true;
        environment->capture.log = setup.services.log;
        setup.services.environment = environment;
        // One tier on offer, matching the x264 backend set above. A client without H.264 gets no
        // tier from the choice below.
        setup.available = [] { return std::vector<EncoderTier>{EncoderTier::h264Software}; };
        setup.choose = [](Capabilities client, bool) -> std::optional<EncoderTier> {
            if (client.contains(Capabilities::h264)) return EncoderTier::h264Software;
            return std::nullopt;
        };
        setup.hostName = [] { return std::string("Studio"); };
        // Read at each call rather than copied now: admission is built before the server listens,
        // when the port is still 0.
        setup.mediaPort = [this] { return port.load(); };
        admission = SessionAdmission::make(std::move(setup));

        HostServer::Environment env;
        env.lock = std::make_shared<UnknownLock>();
        env.queue = hostQueue;
        env.background = background;
        env.main = mainQueue;
        env.preferences = preferences;
        env.permissions = permissions;
        env.devices = devices;
        env.vault = std::make_shared<platform::KeyVault>(folder / "vault");
        env.tailscale = std::make_shared<NoTailscale>();
        env.announcer = platform::discovery::Registry::make();
        env.replayGuard = std::make_shared<HandshakeReplayGuard>(folder / "replay");
        // The fixture keeps its own pointer to the same admission, which is how the test reaches
        // the running session.
        env.sessions = admission;
        env.hostName = [] { return std::string("Studio"); };
        // No fixed number is asked for; the port in use is learned from loopbackPort below.
        env.listenPort = 0;
        env.watchPaths = false;
        server = HostServer::make(std::move(env));
        server->setLoopbackTest(true);
        server->start();
        // Listening begins in its own time, so the port is polled on the host queue until it has a
        // value. Nothing after this works without it: the client's route is built from this
        // number.
        ASSERT_TRUE(quorvane::testing::eventually([&] {
            std::optional<std::uint16_t> p;
            hostQueue->sync([&] { p = server->loopbackPort(); });
            if (p) port = *p;
            return p.has_value();
        }));
        // The result is dereferenced without a check, so this has to stay behind the wait for a
        // listening server.
        hostQueue->sync([&] { hostKey = *server->publicKey(); });
        // Writes the pairing straight into the store, so the test needs no pairing exchange. The
        // client must later start with this same deviceKey.
        PairedDevice record;
        record.key = deviceKey.publicKeyBytes();
        record.name = "Laptop";
        record.added = std::chrono::system_clock::now();
        devices->add(record);
        // The screen changes all the time, as a real desktop with something moving would.
        painter = std::thread([this] {
            std::uint32_t colour = 0;
            while (painting) {
                // There is no stream until a session opens a capture, and a stopped one is passed
                // over. The colour moves by a fixed step for each delivery, so one picture differs
                // from the next.
                if (auto stream = screen->latest(); stream && !stream->stopped())
                    stream->deliver(platform::PixelBuffer::solid(64, 48, colour += 0x030507));
                // 16 ms between pictures gives at most about 62 a second.
                std::this_thread::sleep_for(std::chrono::milliseconds(16));
            }
        });
    }
    void TearDown() override {
        // The painter goes first, since it delivers into the stream that the rest of the teardown
        // takes apart. A std::thread still joinable when destroyed would end the process.
        painting = false;
        painter.join();
        // The fixture's reference to the server is dropped on the queue the server works on, not
        // on the test thread.
        hostQueue->sync([this] { server.reset(); });
        // An empty sync returns once the work queued before it has run. This lets blocks that
        // still use the fixture's members finish before those members are destroyed.
        hostQueue->sync([] {});
        captureQueue->sync([] {});
        pacerQueue->sync([] {});
        encodeQueue->sync([] {});
    }

    // Matches part of a line, so text around the wanted words does not matter.
    bool hostSaid(const std::string& part) {
        return hostLog.waitForAny([&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
};

TEST_F(HostSessionNetwork, HelloPicturesNackFeedbackAndBye) {
    auto decoder = std::make_shared<quorvane::testing::SoftwarePictureDecoder>();
    auto sink = std::make_shared<Shown>();
    // Declared before the client, whose callbacks hold references to these inboxes, so they
    // outlive the client pointer.
    Inbox<ClientSession::Phase> phases;
    Inbox<StreamInfo> streams;
    ClientSession::Setup setup;
    setup.hostName = "Studio";
    setup.connector = std::make_shared<NetworkConnector>();
    setup.datagrams = std::make_shared<NetworkDatagramConnector>();
    setup.decoder = decoder;
    setup.sink = sink;
    setup.links = LinkJudge::system();
    setup.tailscaleUp = [] { return false; };
    setup.callbackQueue = clientCallbacks;
    setup.sessionQueue = platform::SerialQueue::make("quorvane.client");
    auto client = ClientSession::make(std::move(setup));
    auto hooks = std::make_shared<quorvane::testing::ReplyHooks>();
    ClientSession::Callbacks callbacks;
    callbacks.onPhase = [&](const ClientSession::Phase& p) { phases.put(p); };
    hooks->onStreamInfo = [&](const StreamInfo& s) { streams.put(s); };
    // Both sets of callbacks are in place before start, so the first phase and the first stream
    // description cannot be missed.
    client->setCallbacks(callbacks);
    client->setReplies(hooks);

    ClientSession::Start start;
    start.routes.emplace_back(HostEndpoint::hostPort("127.0.0.1", port), "127.0.0.1", true, 0);
    start.deviceKey = deviceKey;
    start.hostKey = hostKey;
    start.clientName = "Laptop";
    // The same 64 x 48 as the pictures the painter delivers.
    start.viewportWidth = 64;
    start.viewportHeight = 48;
    start.audio = false;
    client->start(start);

    ASSERT_TRUE(phases.waitForAny(
        [](const ClientSession::Phase& p) { return p == ClientSession::Phase::connected(); }));
    ASSERT_TRUE(streams.waitCount(1));
    EXPECT_EQ(streams.items()[0].codec, "h264");
    EXPECT_TRUE(hostSaid("accepted Laptop"));
    // Real pictures, decoded by the client.
    ASSERT_TRUE(sink->frames.waitCount(10));
    EXPECT_GE(decoder->decoded.load(), 10);

    // A loss report for the retained key frame is answered with the fragment sent again.
    std::optional<std::uint64_t> token;
    std::optional<Bytes> keyToHost;
    // The token and the key are copied out on the host queue, so the forged report below can be
    // built without going back to admission.
    hostQueue->sync([&] {
        if (const auto s = admission->session()) {
            token = s->token();
            keyToHost = s->mediaKeyToHost();
        }
    });
    ASSERT_TRUE(token);
    std::shared_ptr<HostSession> session;
    hostQueue->sync([&] { session = admission->session(); });
    // The client may already have reported losses of its own, so the check compares with this
    // earlier count instead of expecting exactly one.
    int resentBefore = 0;
    session->queue()->sync([&] { resentBefore = session->sender().resent(); });
    session->queue()->sync([&] {
        // The client's own loss reports travel the same path; this one names fragment 0 of the key frame the
        // sender holds now (a slow machine may have asked for newer ones since the first).
        const auto retained = session->sender().retainedFrameID();
        // Guards the dereference two lines down. Inside a lambda a failed ASSERT leaves the
        // lambda, not the test.
        ASSERT_TRUE(retained);
        PacketSealer sealer(*keyToHost, 1u << 30);
        session->receive(sealer.seal(Nack(*retained, {0, 0}).datagram(*token)), 0);
    });
    ASSERT_TRUE(quorvane::testing::eventually([&] {
        int resent = 0;
        session->queue()->sync([&] { resent = session->sender().resent(); });
        return resent > resentBefore;
    }));

    // Feedback moves the rate: the client's limit lowers it at once and the stream says so.
    ClientOptions options;
    options.maxBitrate = 2'000'000;
    client->send(options);
    // Descriptions with other bitrates may come first; the wait passes over them until one carries
    // the limit.
    ASSERT_TRUE(streams.waitForAny([](const StreamInfo& s) { return s.bitrate == 2'000'000; }));

    client->stop("client-quit");
    ASSERT_TRUE(phases.waitForAny(
        [](const ClientSession::Phase& p) { return p.kind == ClientSession::Phase::Case::ended; }));
    EXPECT_TRUE(hostSaid("session with Laptop ended: client left (client-quit)"));
    // The test still holds the session pointer, so this shows that admission let go of the
    // session, not that the object is destroyed.
    EXPECT_TRUE(quorvane::testing::eventually([&] {
        bool gone = true;
        hostQueue->sync([&] { gone = !admission->session(); });
        return gone;
    }));
}

} // namespace
} // namespace quorvane::host
