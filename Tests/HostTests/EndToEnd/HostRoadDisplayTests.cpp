// The whole host road: the real quorvane-host on a desktop of its own, and a device made of the module's
// client session with a libavcodec decoder. The device pairs with the written code, connects, and checks
// what reaches it and what it makes happen on the desktop.

#include "Platform/Displays/DisplayServer.hpp"
#include "QuorvaneKit/Crypto/PairingCode.hpp"
#include "QuorvaneKit/Media/AudioPacket.hpp"
#include "QuorvaneKit/Media/PictureDecoder.hpp"
#include "QuorvaneKit/Net/NetworkTransports.hpp"
#include "QuorvaneKit/Session/ClientSession.hpp"
#include "Support/HostRoadDevice.hpp"
#include "Support/Inbox.hpp"
#include "Support/SoftwarePictureDecoder.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <opus.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

#ifndef QUORVANE_HOST_PROGRAM
#define QUORVANE_HOST_PROGRAM ""
#endif

namespace quorvane::host {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::ChildProcess;
using quorvane::testing::ColourWindow;
using quorvane::testing::Inbox;
using quorvane::testing::Sampler;
using quorvane::testing::Shown;

using quorvane::testing::readAll;

using quorvane::testing::eventually;

// The device's sound player: keeps every packet that arrives, in order of its number.
class KeptSound final : public SoundSink {
public:
    double volume() const override { return 1; }
    void setVolume(double) override {}
    void start() override {}
    void stop() override {}
    void packet(std::uint32_t seq, ByteView payload, std::optional<double>) override {
        std::lock_guard guard(lock_);
        try {
            packets_.emplace(seq, AudioPacket::decode(payload));
        } catch (const std::exception&) {
        }
    }
    AudioStats takeStats() override { return {}; }
    std::size_t count() const {
        std::lock_guard guard(lock_);
        return packets_.size();
    }
    std::map<std::uint32_t, AudioPacket> packets() const {
        std::lock_guard guard(lock_);
        return packets_;
    }

private:
    mutable std::mutex lock_;
    std::map<std::uint32_t, AudioPacket> packets_;
};

// The frequency of the left channel, by counting upward zero crossings over the loud stretch.
double frequencyOf(const std::vector<float>& interleaved) {
    std::vector<float> left;
    for (std::size_t i = 0; i + 1 < interleaved.size(); i += 2)
        if (std::abs(interleaved[i]) > 0.05f || !left.empty()) left.push_back(interleaved[i]);
    if (left.size() < 48000 / 2) return 0;
    const std::size_t from = 4800, to = left.size() - 4800;
    int crossings = 0;
    std::size_t first = 0, last = 0;
    for (std::size_t i = from + 1; i < to; ++i)
        if (left[i - 1] < 0 && left[i] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    if (crossings < 2) return 0;
    return (crossings - 1) * 48000.0 / double(last - first);
}

// The virtual displays this system made on the server, by their RandR output.
std::vector<platform::DisplayInfo> virtualDisplays(platform::DisplayServer& server) {
    std::vector<platform::DisplayInfo> found;
    for (const auto& d : server.online())
        if (d.vendor == 0x5156) found.push_back(d);
    return found;
}

TEST(HostRoadDisplay, PicturesInputCursorAndTheEndOverTheRealHost) {
    const std::string program = QUORVANE_HOST_PROGRAM;
    if (program.empty() || !std::filesystem::exists(program)) GTEST_SKIP() << "the host program is not built";
    auto x = quorvane::testing::XServer::startAny(1280, 720);
    if (!x) GTEST_SKIP() << "no X server can start here";
    auto sound = quorvane::testing::SoundServer::start();
    quorvane::testing::TempFolder folder;
    std::filesystem::create_directories(folder / "run");
    std::vector<std::string> env{"DISPLAY=" + x->display(), "QUORVANE_HOME=" + (folder / "home").string(),
                                 "XDG_RUNTIME_DIR=" + (folder / "run").string(), "QT_QPA_PLATFORM=xcb"};
    if (sound) env.push_back("PULSE_SERVER=" + sound->server());
    const auto code = folder / "code";
    const auto log = folder / "host.log";
    auto host = std::make_unique<ChildProcess>(
        std::vector<std::string>{program, "--scratch", "--loopback-test", "--write-pairing-code",
                                 code.string(), "--devices-may", "everything", "--log", log.string()},
        env, std::nullopt, (folder / "host.out").string());
    ASSERT_TRUE(host->started());
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(code); }, 20s))
        << readAll(folder / "host.out");
    const auto pairing = PairingCode::read(readAll(code));
    ASSERT_TRUE(pairing) << readAll(code);

    // Pairing with the written code.
    auto deviceQueue = platform::SerialQueue::make("test.device");
    DeviceKey deviceKey;
    ASSERT_EQ(quorvane::testing::pairOverLoopback(*pairing, deviceKey, "Laptop", deviceQueue), "paired");

    // Connecting: a viewport of 960x540 asks for a virtual display of that size where the server can make
    // one.
    auto decoder = std::make_shared<testing::SoftwarePictureDecoder>();
    auto sampler = std::make_shared<Sampler>();
    decoder->onDecoded = [sampler](const platform::VideoFrame& picture) { sampler->take(picture); };
    auto kept = std::make_shared<KeptSound>();
    auto shown = std::make_shared<Shown>();
    Inbox<ClientSession::Phase> phases;
    Inbox<StreamInfo> streams;
    Inbox<CursorPosition> positions;
    Inbox<std::uint32_t> shapes;
    auto callbackQueue = platform::SerialQueue::make("test.client");
    ClientSession::Setup setup;
    setup.hostName = pairing->hostName;
    setup.connector = std::make_shared<NetworkConnector>();
    setup.datagrams = std::make_shared<NetworkDatagramConnector>();
    setup.decoder = decoder;
    setup.sink = shown;
    setup.makeSound = [kept]() -> std::shared_ptr<SoundSink> { return kept; };
    setup.links = LinkJudge::system();
    setup.tailscaleUp = [] { return false; };
    setup.callbackQueue = callbackQueue;
    auto client = ClientSession::make(std::move(setup));
    ClientSession::Callbacks callbacks;
    callbacks.onPhase = [&](const ClientSession::Phase& p) { phases.put(p); };
    callbacks.onStreamInfo = [&](const StreamInfo& s) { streams.put(s); };
    callbacks.onCursorPosition = [&](const CursorPosition& p) { positions.put(p); };
    callbacks.onCursorShape = [&](const CursorShape& s) { shapes.put(s.id); };
    client->setCallbacks(callbacks);
    ClientSession::Start start;
    start.routes.emplace_back(HostEndpoint::hostPort("127.0.0.1", pairing->port), "127.0.0.1", true, 0);
    start.deviceKey = deviceKey;
    start.hostKey = pairing->hostKey;
    start.clientName = "Laptop";
    start.viewportWidth = 960;
    start.viewportHeight = 540;
    start.scale = 1;
    start.fps = 30;
    start.audio = sound != nullptr;
    start.cursorInVideo = false;
    client->start(start);

    ASSERT_TRUE(phases.waitForAny(
        [](const ClientSession::Phase& p) { return p == ClientSession::Phase::connected(); }, 20s))
        << readAll(log);
    ASSERT_TRUE(streams.waitCount(1, 20s)) << readAll(log);
    const auto stream = streams.items()[0];
    EXPECT_EQ(stream.codec, "h264");

    // Sound: two seconds of 440 Hz played into the desktop's null sink.
    std::unique_ptr<ChildProcess> player;
    if (sound) {
        const auto tone = folder / "tone.raw";
        std::ofstream out(tone, std::ios::binary);
        for (int i = 0; i < 96000; ++i) {
            const float v = 0.5f * float(std::sin(2 * M_PI * 440.0 * i / 48000.0));
            out.write(reinterpret_cast<const char*>(&v), sizeof v);
            out.write(reinterpret_cast<const char*>(&v), sizeof v);
        }
        out.close();
        player = std::make_unique<ChildProcess>(
            std::vector<std::string>{"paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                                     "--device=" + std::string(quorvane::testing::SoundServer::sinkName()),
                                     tone.string()},
            sound->environment());
    }

    // Where the picture comes from: the virtual display when one was made, else the whole screen.
    auto displays = platform::openXDisplayServer(x->display());
    std::optional<platform::DisplayInfo> made;
    if (displays) {
        ASSERT_TRUE(eventually([&] { return !virtualDisplays(*displays).empty(); }, 10s) ||
                    x->kind() != quorvane::testing::XServer::Kind::xorgDummy)
            << readAll(log);
        const auto found = virtualDisplays(*displays);
        if (!found.empty()) made = found.front();
    }
    int areaX = 0, areaY = 0, areaW = 1280, areaH = 720;
    if (made) {
        areaX = made->x;
        areaY = made->y;
        areaW = made->width;
        areaH = made->height;
        // The display is planned for the viewport's size and the picture is that display's.
        EXPECT_NEAR(areaW, stream.width, 16);
        EXPECT_NEAR(areaH, stream.height, 16);
    }

    // Pictures: a red window a quarter of the way in shows in the decoded picture at the same place.
    ColourWindow window(x->display(), areaX + areaW / 4, areaY + areaH / 4, areaW / 4, areaH / 4, 0xD02020);
    sampler->sampleAt(0.375, 0.375);
    EXPECT_TRUE(eventually(
        [&] {
            const auto s = sampler->sample();
            return s && s->r > 170 && s->g < 80 && s->b < 80;
        },
        15s))
        << "decoded " << decoder->decoded.load() << ", sample "
        << (sampler->sample()
                ? std::to_string(sampler->sample()->r) + "," + std::to_string(sampler->sample()->g) + "," +
                      std::to_string(sampler->sample()->b)
                : std::string("none"));
    sampler->sampleAt(0.9, 0.9);
    EXPECT_TRUE(eventually(
        [&] {
            const auto s = sampler->sample();
            return s && !(s->r > 170 && s->g < 80 && s->b < 80);
        },
        5s));

    // Input: the pointer goes to the window's middle, clicks there, and a key press reaches it.
    client->send(InputEvent::pointerAbsolute(0.375f, 0.375f));
    client->send(InputEvent::button(0, true, 1));
    client->send(InputEvent::button(0, false, 1));
    auto* press = reinterpret_cast<xcb_button_press_event_t*>(window.next(XCB_BUTTON_PRESS, 5s));
    ASSERT_TRUE(press) << readAll(log);
    EXPECT_EQ(press->detail, 1);
    EXPECT_NEAR(press->root_x, areaX + areaW * 3 / 8, 2);
    EXPECT_NEAR(press->root_y, areaY + areaH * 3 / 8, 2);
    free(press);
    client->send(InputEvent::key(0, true));
    client->send(InputEvent::key(0, false));
    auto* key = window.next(XCB_KEY_PRESS, 5s);
    EXPECT_TRUE(key);
    free(key);

    // The cursor travels apart from the picture: its shape and its place arrive.
    EXPECT_TRUE(shapes.waitCount(1, 10s));
    EXPECT_TRUE(positions.waitForAny(
        [](const CursorPosition& p) { return p.visible && std::abs(p.x - 0.375f) < 0.01f; }, 10s));

    // At least 100 pictures decoded and shown, while the window keeps changing its shade of red.
    int shade = 0;
    EXPECT_TRUE(eventually(
        [&] {
            window.paint(0xC00000u + std::uint32_t((++shade % 32) << 16) + 0x2020u);
            return shown->count.load() >= 100;
        },
        30s))
        << "shown " << shown->count.load() << ", decoded " << decoder->decoded.load();

    // The tone arrives as Opus packets that decode to it.
    if (sound) {
        EXPECT_TRUE(eventually([&] { return kept->count() >= 80; }, 10s)) << "packets " << kept->count();
        int error = 0;
        auto* opus = opus_decoder_create(48000, 2, &error);
        ASSERT_EQ(error, OPUS_OK);
        std::vector<float> pcm, frame(960 * 2);
        for (const auto& [seq, packet] : kept->packets()) {
            const int n = opus_decode_float(opus, packet.data.data(), opus_int32(packet.data.size()),
                                            frame.data(), 960, 0);
            if (n > 0) pcm.insert(pcm.end(), frame.begin(), frame.begin() + 2 * n);
        }
        opus_decoder_destroy(opus);
        EXPECT_NEAR(frequencyOf(pcm), 440.0, 3.0);
    }

    // The host ends: the device hears why, and the virtual display is gone with the host.
    host->stop();
    EXPECT_TRUE(phases.waitForAny(
        [](const ClientSession::Phase& p) {
            return p.kind == ClientSession::Phase::Case::ended && !p.reason.empty();
        },
        10s));
    const auto said = readAll(log);
    EXPECT_NE(said.find("accepted Laptop"), std::string::npos) << said;
    if (sound) EXPECT_NE(said.find("audio: capturing after"), std::string::npos);
    EXPECT_NE(said.find("quitting: SIGTERM"), std::string::npos);
    if (made && displays) {
        EXPECT_TRUE(eventually([&] { return virtualDisplays(*displays).empty(); }, 5s));
    }
    client->stop("client-quit");
    if (HasFailure()) std::cout << readAll(log);
}

} // namespace
} // namespace quorvane::host
