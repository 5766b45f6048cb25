#include "SessionFixture.hpp"

#include "Host/Capture/CursorTracker.hpp"
#include "Host/Session/ClipboardForwarder.hpp"
#include "Host/Session/CursorForwarder.hpp"
#include "Host/Session/SoundForwarder.hpp"
#include "Host/Sound/AudioCapture.hpp"
#include "QuorvaneKit/Clipboard/MacClipboard.hpp"

#include "QuorvaneKit/Crypto/KeyStore.hpp"
#include "Support/FakeCursorSource.hpp"
#include "Support/FakePasteboard.hpp"
#include "Support/FakeSoundCapture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <regex>

namespace quorvane::host::testing {
namespace {

// Sound and the clipboard of a session on a hand-driven queue: sound shares the datagram numbers with the
// pictures, and the clipboard goes both ways behind the permission and the echo guard.
class SessionForwardingTest : public SessionFixture {
protected:
    const Device laptop = Device{DeviceKey(), "Laptop"};
    std::shared_ptr<Client> client;
    std::shared_ptr<quorvane::testing::FakePasteboard> pasteboard =
        std::make_shared<quorvane::testing::FakePasteboard>();
    std::string keyID;

    void SetUp() override {
        environment->sound = true;
        environment->playing = {{41, "Player"}, {42, "Browser"}};
        environment->pasteboard = pasteboard;
        startSessions();
        keyID = pair(laptop);
        permissions->set(DevicePermissions::everything, keyID);
        auto hello = helloFor("Laptop");
        hello.capabilities = hello.capabilities | Capabilities::clipboard;
        client = connect(laptop, hello);
        ASSERT_TRUE(client->last<HelloAck>());
        openMedia(*client);
        ASSERT_TRUE(session()->capture());
    }

    void hand() {
        EncodedFrame frame;
        frame.payload = Bytes(300, 0x5a);
        frame.captureMicros = 1;
        session()->send(frame);
        queue->drain();
    }
    bool logged(const std::string& line) const {
        return std::find(logs.begin(), logs.end(), line) != logs.end();
    }
    std::vector<std::string> clipboardTexts() const {
        std::vector<std::string> out;
        for (const auto& m : client->heard)
            if (const auto* c = m.as<ClipboardContent>()) out.push_back(c->text().value_or("?"));
        return out;
    }
};

TEST_F(SessionForwardingTest, TheDevicesChoiceOfAppsNarrowsTheSoundAndEmptyWidensIt) {
    ASSERT_EQ(environment->sounds.size(), 1u);
    const auto choose = [&](std::vector<std::int32_t> apps) {
        queue->sync([&] { session()->sound()->chooseApps(apps); });
        queue->drain();
    };
    // Nonsense ids are dropped; the rest is followed.
    choose({41, 0, -5});
    EXPECT_EQ(environment->sounds.back()->following(), (std::set<std::int32_t>{41}));
    EXPECT_TRUE(logged("audio: the client wants the sound of 1 app(s) only"));
    EXPECT_TRUE(logged("audio: only Player's sound"));

    choose({});
    EXPECT_EQ(environment->sounds.back()->following(), (std::set<std::int32_t>{}));
    EXPECT_TRUE(logged("audio: the whole computer's sound again"));

    // A choice made while sound is off is used when it starts again.
    ClientOptions off;
    off.audio = false;
    client->channel->send(ControlMessage(off));
    queue->drain();
    choose({42});
    ClientOptions on;
    on.audio = true;
    client->channel->send(ControlMessage(on));
    queue->drain();
    EXPECT_EQ(environment->sounds.back()->following(), (std::set<std::int32_t>{42}));
}

TEST_F(SessionForwardingTest, SoundTakesTheNextDatagramNumbersBetweenPictures) {
    ASSERT_TRUE(session()->sound()->capturing());
    AudioPacket packet;
    packet.data = Bytes{1, 2, 3};
    // Before the first picture there is nothing to send sound beside: it is dropped and takes no number.
    queue->sync([&] { session()->sound()->packet(packet, 4); });
    for (const auto& d : client->received())
        EXPECT_NE(d.header.kind, MediaKind::audio);
    hand();
    queue->sync([&] { session()->sound()->packet(packet, 5); });
    queue->sync([&] { session()->sound()->packet(packet, 6); });
    hand();
    std::vector<std::pair<MediaKind, std::uint32_t>> kinds;
    std::vector<std::uint32_t> audioFrames;
    for (const auto& d : client->received()) {
        if (d.header.kind == MediaKind::video || d.header.kind == MediaKind::audio)
            kinds.emplace_back(d.header.kind, d.header.datagramSeq);
        if (d.header.kind == MediaKind::audio) {
            audioFrames.push_back(d.header.frameID);
            EXPECT_EQ(AudioPacket::decode(d.payload).data, packet.data);
            EXPECT_EQ(d.header.fragmentCount, 1);
        }
    }
    EXPECT_EQ(audioFrames, (std::vector<std::uint32_t>{0, 1}));
    // In order of their numbers: video, the two sound packets next to each other, then video again.
    std::sort(kinds.begin(), kinds.end(), [](auto a, auto b) { return a.second < b.second; });
    std::string order;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        order += kinds[i].first == MediaKind::audio ? 'a' : 'v';
        if (i > 0) {
            EXPECT_EQ(kinds[i].second, kinds[i - 1].second + 1);
        }
    }
    EXPECT_NE(order.find("vaav"), std::string::npos) << order;
}

TEST_F(SessionForwardingTest, EveryFiveSecondsALineSaysWhatTheSoundSent) {
    const auto statsLines = [this] {
        std::vector<std::string> found;
        for (const auto& line : logs)
            if (line.find(" packets/s, ") != std::string::npos) found.push_back(line);
        return found;
    };
    AudioPacket packet;
    packet.data = Bytes(200, 7);
    const auto size = packet.encoded().size();
    hand();
    for (int i = 0; i < 25; ++i)
        queue->sync([&] { session()->sound()->packet(packet, 5); });
    queue->advance(platform::seconds(4.5));
    EXPECT_TRUE(statsLines().empty());
    queue->advance(platform::seconds(0.6));
    // Sent figures per second over the five seconds; no capture buffer came, so no delay either.
    ASSERT_EQ(statsLines().size(), 1u);
    EXPECT_EQ(
        statsLines()[0],
        fmt::format("audio: 5 packets/s, {:.0f} kbps, peak level 0.000, capture buffers 0/s handed over - "
                    "ms after capture",
                    double(25 * size) * 8 / 1000 / 5));
    // The next line counts only what was sent after the first.
    client->channel->send(ControlMessage(Ping{1, 1}));
    queue->drain();
    queue->sync([&] { session()->sound()->packet(packet, 6); });
    queue->advance(platform::seconds(5));
    ASSERT_EQ(statsLines().size(), 2u);
    EXPECT_EQ(statsLines()[1].rfind("audio: 0 packets/s, ", 0), 0u) << statsLines()[1];
}

TEST_F(SessionForwardingTest, TheClipboardGoesBothWaysWithoutEchoes) {
    ASSERT_TRUE(session()->clipboard()->sharing());
    client->channel->send(ControlMessage(ClipboardContent(std::string_view("from the device"))));
    queue->drain();
    EXPECT_TRUE(logged("clipboard: received from the client (" +
                       ClipboardContent(std::string_view("from the device")).summary() + ")"));
    ASSERT_FALSE(pasteboard->items.empty());
    // The same text copied here again is not sent back; something new is.
    pasteboard->copy({{"public.utf8-plain-text",
                       Bytes{'f', 'r', 'o', 'm', ' ', 't', 'h', 'e', ' ', 'd', 'e', 'v', 'i', 'c', 'e'}}});
    queue->drain();
    EXPECT_TRUE(clipboardTexts().empty());
    pasteboard->copy({{"public.utf8-plain-text", Bytes{'h', 'o', 's', 't'}}});
    queue->drain();
    EXPECT_EQ(clipboardTexts(), (std::vector<std::string>{"host"}));

    // A request right after that change is answered by it.
    client->channel->send(ControlMessage(ClipboardContent(ClipboardContent::Kind::request, {})));
    queue->drain();
    EXPECT_EQ(clipboardTexts().size(), 2u);

    // A device that may only watch gets nothing and puts nothing here.
    permissions->set(DevicePermissions::watchOnly, keyID);
    client->channel->send(ControlMessage(ClipboardContent(ClipboardContent::Kind::request, {})));
    client->channel->send(ControlMessage(ClipboardContent(std::string_view("not taken"))));
    queue->drain();
    EXPECT_TRUE(
        logged("clipboard: ignored something from the client (this device may not get this computer's "
               "clipboard)"));
    EXPECT_TRUE(
        logged("clipboard: ignored something from the client (this device may not put things on it)"));
    EXPECT_EQ(clipboardTexts().size(), 2u);
}

// Of a flood of clipboards either way only the newest waits: the device's first clipboard is taken, and of
// the four that came while it was, only the last is put on this computer's clipboard after it; while the
// connection has not taken a clipboard sent to the device (its peer reads nothing), of the changes here only
// the last goes after it.
TEST_F(SessionForwardingTest, OfAFloodOfClipboardsOnlyTheNewestWaits) {
    const auto text = [](std::string_view t) { return ControlMessage(ClipboardContent(t)); };
    const auto writes = pasteboard->count;
    for (const auto* t : {"one", "two", "three", "four", "five"})
        client->channel->send(text(t));
    queue->drain();
    EXPECT_EQ(pasteboard->count, writes + 2);
    EXPECT_EQ(pasteboard->items, (std::vector<std::pair<std::string, Bytes>>{
                                     {"public.utf8-plain-text", Bytes{'f', 'i', 'v', 'e'}}}));
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [](const std::string& line) {
                                return line.rfind("clipboard: received from the client", 0) == 0;
                            }),
              2);

    client->hostSide->holdDone(true);
    for (const std::uint8_t t : {'a', 'b', 'c'}) {
        pasteboard->copy({{"public.utf8-plain-text", Bytes{t}}});
        queue->drain();
    }
    EXPECT_EQ(clipboardTexts(), (std::vector<std::string>{"a"}));
    client->hostSide->holdDone(false);
    queue->drain();
    EXPECT_EQ(clipboardTexts(), (std::vector<std::string>{"a", "c"}));
}

// The pointer for a device that draws the cursor itself, on a 64 x 36 main display.
class SessionCursorTest : public SessionFixture {
protected:
    const Device laptop = Device{DeviceKey(), "Laptop"};
    std::shared_ptr<platform::FakeCursorSource> pointer = std::make_shared<platform::FakeCursorSource>();
    std::shared_ptr<Client> client;

    void SetUp() override {
        pointer->setPointer(platform::PointerLocation{16, 9});
        environment->pointer = pointer;
        environment->main = {3, {64, 36}};
        environment->areas[3] = platform::ScreenRect{0, 0, 64, 36};
        startSessions();
        permissions->set(DevicePermissions::everything, pair(laptop));
        auto hello = helloFor("Laptop");
        hello.cursorInVideo = false;
        client = connect(laptop, hello);
        ASSERT_TRUE(client->last<HelloAck>());
    }
    void cursorInVideo(bool on) {
        ClientOptions o;
        o.cursorInVideo = on;
        client->channel->send(ControlMessage(o));
        queue->drain();
    }
};

TEST_F(SessionCursorTest, ThePointerTravelsApartOnlyWhileTheDeviceDrawsItItself) {
    EXPECT_FALSE(session()->cursor()->tracking()) << "tracked before the stream began";
    openMedia(*client);
    ASSERT_TRUE(session()->cursor()->tracking());
    queue->advance(std::chrono::milliseconds(10));
    ASSERT_TRUE(client->last<CursorPosition>());
    EXPECT_FLOAT_EQ(client->last<CursorPosition>()->x, 0.25f);
    EXPECT_FLOAT_EQ(client->last<CursorPosition>()->y, 0.25f);

    // The cursor back in the picture: no more positions.
    cursorInVideo(true);
    EXPECT_FALSE(session()->cursor()->tracking());
    const auto heard = client->count<CursorPosition>();
    pointer->setPointer(platform::PointerLocation{32, 18});
    queue->advance(std::chrono::milliseconds(100));
    EXPECT_EQ(client->count<CursorPosition>(), heard);

    // And out of it again: the new place arrives.
    cursorInVideo(false);
    queue->advance(std::chrono::milliseconds(10));
    ASSERT_GT(client->count<CursorPosition>(), heard);
    EXPECT_FLOAT_EQ(client->last<CursorPosition>()->x, 0.5f);
}

} // namespace
} // namespace quorvane::host::testing

namespace quorvane::host::testing {
namespace {

// A still screen is sharpened; the figures written every five seconds say how many sharpening pictures that
// took, their bits and the encoder's time on them.
class SharpeningFiguresTest : public SessionFixture {};

TEST_F(SharpeningFiguresTest, TheFiveSecondFiguresSayWhatSharpeningAStillScreenCost) {
    sharpen = true;
    encoders->sharpeningSteps = 2;
    startSessions();
    const Device laptop{DeviceKey(), "Laptop"};
    permissions->set(DevicePermissions::everything, pair(laptop));
    auto client = connect(laptop, helloFor("Laptop"));
    ASSERT_TRUE(client->last<HelloAck>());
    openMedia(*client);
    ASSERT_TRUE(session()->capture());
    queue->drain();
    ASSERT_TRUE(screen->latest());
    screen->latest()->deliver(platform::PixelBuffer::solid(64, 48, 0x336699));
    const auto figures = [this] {
        std::vector<std::string> found;
        for (const auto& line : logs)
            if (line.rfind("sharpening while still: ", 0) == 0) found.push_back(line);
        return found;
    };
    queue->advance(platform::seconds(4.5));
    EXPECT_TRUE(figures().empty());
    queue->advance(platform::seconds(0.6));
    ASSERT_EQ(figures().size(), 1u);
    const std::regex line(R"(sharpening while still: [1-9]\d* repeat frames, \d+ kbit, \d+\.\d ms encoding)");
    EXPECT_TRUE(std::regex_match(figures()[0], line)) << figures()[0];
    // Nothing more to say while nothing more was sharpened.
    queue->advance(platform::seconds(5));
    EXPECT_EQ(figures().size(), 1u);
}

} // namespace
} // namespace quorvane::host::testing
