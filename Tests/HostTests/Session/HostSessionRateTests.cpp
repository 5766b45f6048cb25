// The frame rate giving way to sharp pictures and the simulated bottleneck, through a session the server
// admits, with the host's own switches read as quorvane-host reads them.
#include "SessionFixture.hpp"

#include "Host/App/HostOptions.hpp"

#include <algorithm>

namespace quorvane::host::testing {
namespace {

bool saidLine(const std::vector<std::string>& logs, const std::string& line) {
    return std::find(logs.begin(), logs.end(), line) != logs.end();
}

// A 1920 x 1080 stream whose client allows 2 Mbit/s: sharp pictures at 60 fps need 3.7 Mbit/s.
class HostSessionSharpness : public SessionFixture {
protected:
    const Device laptop = Device{DeviceKey(), "Laptop"};
    std::shared_ptr<Client> client;

    void begin(std::optional<bool> favourSharp) {
        switches.forceSize = "1920x1080";
        startSessions();
        permissions->set(DevicePermissions::everything, pair(laptop));
        auto hello = helloFor("Laptop");
        hello.maxBitrate = 2'000'000;
        hello.favourSharp = favourSharp;
        client = connect(laptop, hello);
        ASSERT_TRUE(client->last<HelloAck>());
        openMedia(*client);
        ASSERT_TRUE(session()->capture());
        ASSERT_EQ(session()->capture()->fps(), 60);
        ASSERT_EQ(client->last<StreamInfo>()->width, 1920);
    }
    // Whole seconds of the session's tick, the client pinging as it does.
    void seconds(int n) {
        for (int i = 0; i < n; ++i) {
            queue->advance(std::chrono::seconds(1));
            client->channel->send(ControlMessage(Ping{std::uint32_t(i), 1}));
            queue->drain();
        }
    }
    void options(bool favourSharp) {
        ClientOptions o;
        o.favourSharp = favourSharp;
        client->channel->send(ControlMessage(o));
        queue->drain();
    }
};

TEST_F(HostSessionSharpness, AShortBitrateHalvesTheFrameRateWhenSharpPicturesArePreferred) {
    begin(true);
    seconds(1);
    EXPECT_EQ(session()->capture()->fps(), 60) << "one short second is tolerated";
    seconds(1);
    EXPECT_EQ(session()->capture()->fps(), 30);
    EXPECT_EQ(session()->effectiveFPS(), 30);
    EXPECT_EQ(session()->requestedFPS(), 60);
    EXPECT_EQ(client->last<StreamInfo>()->fps, 30);
    EXPECT_TRUE(saidLine(logs,
                         "the bitrate (2.0 Mbps for the picture) is short for 60 fps at 1920x1080: 30 fps, "
                         "to keep each picture sharp"));
    EXPECT_TRUE(saidLine(logs, "frame rate is now 30 fps, normal encoder"));
    // At 30 the bitrate is enough, but not with room for 60: the rate stays.
    seconds(5);
    EXPECT_EQ(session()->capture()->fps(), 30);

    // Smooth movement preferred again: the asked rate applies at once.
    options(false);
    EXPECT_TRUE(saidLine(logs,
                         "when the bitrate is short the client now wants smooth movement (the frame rate is "
                         "kept)"));
    EXPECT_EQ(session()->capture()->fps(), 60);
    EXPECT_EQ(client->last<StreamInfo>()->fps, 60);
    EXPECT_FALSE(session()->sharpness().limit());
}

TEST_F(HostSessionSharpness, TheFrameRateIsKeptWhenSmoothMovementIsPreferred) {
    begin(std::nullopt);
    seconds(5);
    EXPECT_EQ(session()->capture()->fps(), 60);
    EXPECT_FALSE(session()->sharpness().limit()) << "the governor is never asked";

    // Asked for during the session, the governor acts from the next second on.
    options(true);
    EXPECT_TRUE(saidLine(logs,
                         "when the bitrate is short the client now wants sharp pictures (the frame rate "
                         "gives way)"));
    EXPECT_EQ(session()->capture()->fps(), 60);
    seconds(2);
    EXPECT_EQ(session()->capture()->fps(), 30);
    // A repeated option changes nothing and says nothing.
    const auto said = std::count_if(logs.begin(), logs.end(), [](const std::string& l) {
        return l.starts_with("when the bitrate is short");
    });
    options(true);
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [](const std::string& l) { return l.starts_with("when the bitrate is short"); }),
              said);
}

// quorvane-host started with "--bottleneck" and a speed: the session's media leave through a simulated link.
class HostSessionBottleneck : public SessionFixture {
protected:
    const Device laptop = Device{DeviceKey(), "Laptop"};
    std::shared_ptr<Client> client;

    void begin(const std::vector<std::string>& arguments) {
        const auto parsed = HostOptions::parse(arguments);
        ASSERT_TRUE(parsed.options) << parsed.refusal.value_or("help");
        switches = parsed.options->preferences;
        startSessions();
        permissions->set(DevicePermissions::everything, pair(laptop));
        client = connect(laptop, helloFor("Laptop"));
        ASSERT_TRUE(client->last<HelloAck>());
        openMedia(*client);
        ASSERT_TRUE(session()->capture());
        client->received();
    }
    std::uint64_t nowMicros() const {
        return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(queue->now()).count());
    }
    // A picture of `fragments` full datagrams straight to the session's send stage.
    void hand(int fragments) {
        queue->sync([&] {
            EncodedFrame frame;
            frame.payload = Bytes(std::size_t(1136 * fragments), 0x5a);
            frame.flags = VideoFlags::keyframe | VideoFlags::recoveryPoint;
            frame.captureMicros = nowMicros();
            session()->send(frame);
        });
    }
    int videoReceived() {
        const auto got = client->received();
        return int(std::count_if(got.begin(), got.end(),
                                 [](const MediaDatagram& d) { return d.header.kind == MediaKind::video; }));
    }
};

TEST_F(HostSessionBottleneck, ALowBottleneckLosesWhatOverflowsItsQueueAndReleasesTheRestOnTime) {
    begin({"--bottleneck", "1"});
    ASSERT_TRUE(session()->sender().simulatesLink());
    hand(100);
    // A full datagram is 1200 bytes sealed, 1228 with IP and UDP: 9824 µs at 1 Mbit/s. None has left yet.
    EXPECT_EQ(videoReceived(), 0);
    // They are released by a re-check every millisecond: the third is out 1 ms after it is due.
    queue->advance(std::chrono::microseconds(9'824 * 3 + 1'000));
    EXPECT_EQ(videoReceived(), 3);
    queue->advance(std::chrono::milliseconds(400));
    const int arrived = 3 + videoReceived();
    const int lost = session()->sender().linkDropped();
    EXPECT_EQ(session()->sender().linkHeld(), 0u);
    // 0.3 s of queue holds about 31 datagrams; the pacing adds a few more while the burst goes out.
    EXPECT_GE(arrived, 31);
    EXPECT_LE(arrived, 40);
    EXPECT_EQ(arrived + lost, 100);
    // The host's statistics line counts the losses.
    queue->advance(std::chrono::seconds(5));
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const std::string& l) {
        return l.starts_with("host: ") && l.ends_with(", simulated link dropped " + std::to_string(lost));
    }));
}

TEST_F(HostSessionBottleneck, NoLinkWhenTheSpeedIsNotAboveZero) {
    begin({"--bottleneck", "0"});
    EXPECT_FALSE(session()->sender().simulatesLink());
    hand(100);
    queue->advance(std::chrono::milliseconds(100));
    EXPECT_EQ(videoReceived(), 100);
    EXPECT_EQ(session()->sender().linkDropped(), 0);
}

} // namespace
} // namespace quorvane::host::testing
