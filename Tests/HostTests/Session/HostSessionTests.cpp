#include "SessionFixture.hpp"

#include "Host/Input/PowerKeeper.hpp"
#include "Host/Input/SpeakerSilencer.hpp"
#include "Host/Session/InputGate.hpp"
#include "Host/Session/SoundForwarder.hpp"

#include "Platform/Audio/Speakers.hpp"
#include "Platform/Session/LoginSession.hpp"
#include "QuorvaneKit/Crypto/KeyStore.hpp"
#include "Support/FakeLoginSession.hpp"
#include "Support/FakeSpeakers.hpp"

#include <algorithm>

namespace quorvane::host::testing {
namespace {

// Starts each test with a paired device that has full rights and an answered hello, but no media
// yet. Tests that need pictures call streaming() themselves, which leaves the others free to look
// at a session that has only its control channel.
class HostSessionTest : public SessionFixture {
protected:
    const Device laptop = Device{DeviceKey(), "Laptop"};
    std::shared_ptr<Client> client;

    // The device is paired and given its rights before it connects, because its hello is judged on
    // arrival. A missing HelloAck stops the test here, since everything later relies on an
    // admitted session.
    void SetUp() override {
        startSessions();
        permissions->set(DevicePermissions::everything, pair(laptop));
        client = connect(laptop, helloFor("Laptop"));
        ASSERT_TRUE(client->last<HelloAck>());
    }

    // The session with its media adopted and its stream begun.
    void streaming() {
        // The capture and the stream description follow from the media being adopted, so this call
        // comes first and the two checks prove that it worked.
        openMedia(*client);
        ASSERT_TRUE(session()->capture());
        ASSERT_TRUE(client->last<StreamInfo>());
    }

    // A picture handed straight to the session's outbox.
    void hand(std::size_t bytes, VideoFlags flags = {}) {
        // The bytes are filler that no decoder could use; size and flags are what count here. A
        // full fragment carries 1136 of them, so 1136 * 60 makes 60 fragments. Callers run this
        // inside queue->sync, as the outbox belongs to the session's queue.
        EncodedFrame frame;
        frame.payload = Bytes(bytes, 0x5a);
        frame.flags = flags;
        frame.captureMicros = nowMicros();
        session()->send(frame);
    }
    std::uint64_t nowMicros() const {
        // Takes the time from the fixture queue's clock, so capture stamps agree with the
        // simulated time the session sees.
        return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(queue->now()).count());
    }
    // Feedback travels as a media datagram with the session's token, so media must be open before
    // this is called.
    void feedback(const Feedback& f) { sendMedia(*client, f.datagram(client->token)); }
};

// Tries each half of the proof alone: first the right token under a wrong key, then the right key
// with a token one too high. Both connections are dropped, and a proper offer still succeeds
// afterwards.
TEST_F(HostSessionTest, MediaIsAdoptedOnlyWithTheRightKeyAndToken) {
    auto stranger = std::make_shared<DeviceMedia>();
    // Plays the listener's part by handing the server a new media connection through the handler
    // it registered.
    listeners.made.back()->handlers.media(stranger, "10.0.0.5");
    PacketSealer wrong(Bytes(32, 9));
    stranger->onDatagram(wrong.seal(MediaHeader(client->token, MediaKind::punch).datagram({})), 0);
    queue->drain();
    EXPECT_TRUE(stranger->cancelled);
    EXPECT_FALSE(session()->hasMedia());

    auto otherToken = std::make_shared<DeviceMedia>();
    listeners.made.back()->handlers.media(otherToken, "10.0.0.5");
    // Sealed with the client's real key, so it opens correctly and the token is the sole thing
    // wrong with it.
    otherToken->onDatagram(
        client->sealer->seal(MediaHeader(client->token + 1, MediaKind::punch).datagram({})), 0);
    queue->drain();
    EXPECT_TRUE(otherToken->cancelled);

    streaming();
    EXPECT_EQ(client->last<StreamInfo>()->codec, "h264");
    picture();
    const auto first = client->received();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0].header.kind, MediaKind::video);
    // A device that has just joined holds no earlier picture to build on, so its stream has to
    // open with a key frame.
    EXPECT_TRUE(first[0].header.flags.contains(VideoFlags::keyframe));
    EXPECT_EQ(first[0].header.token, client->token);

    // A second valid offer replaces the first and brings a key frame.
    const auto old = client->media;
    openMedia(*client);
    EXPECT_TRUE(old->cancelled);
    picture(0x111111);
    const auto again = client->received();
    ASSERT_FALSE(again.empty());
    EXPECT_TRUE(again[0].header.flags.contains(VideoFlags::keyframe));
}

// The session paces its media at its bitrate (10 Mbit/s at the start): a bucket of 8 ms of it leaves at once,
// then about a datagram a millisecond, so a key frame of 100 fragments takes about 100 ms.
TEST_F(HostSessionTest, PacingKeepsTheWireToTheSessionsBitrate) {
    streaming();
    // Empties what the start of the stream sent, so the counts below belong to the frame handed in
    // next.
    client->received();
    queue->sync([&] {
        // About 100 fragments; parity is off until loss is seen.
        hand(1136 * 100, VideoFlags::keyframe | VideoFlags::recoveryPoint);
    });
    // 8 ms at 10 Mbit/s is 10,000 bytes. At 1228 bytes a datagram that is 8.1, so eight leave at
    // once, or nine if the last may overdraw the bucket.
    auto burst = client->received();
    EXPECT_LE(burst.size(), 9u) << "8 ms of 10 Mbit/s";
    EXPECT_GE(burst.size(), 8u) << "the first pass of a stream starts from a full bucket";
    // Most of the key frame is still waiting, and the outbox must know that it holds a recovery
    // point until the last of it has left.
    EXPECT_TRUE(session()->sender().outboxHoldsRecovery());
    // 1.25 kB a millisecond: about one datagram of 1228 bytes on the wire.
    std::size_t left = burst.size();
    // 1250 bytes a millisecond is 1.02 datagrams, or 20.4 after 20 ms. The one extra datagram in
    // the limit covers that fraction.
    for (int ms = 1; ms <= 20; ++ms) {
        queue->advance(std::chrono::milliseconds(1));
        left += client->received().size();
        EXPECT_LE(left, burst.size() + std::size_t(ms) + 1) << ms << " ms";
    }
    int ms = 20;
    // The bound of 200 ends the loop if the outbox never empties; the range check below would then
    // fail instead of the test hanging.
    while (session()->sender().outboxSize() > 0 && ms < 200) {
        queue->advance(std::chrono::milliseconds(1));
        left += client->received().size();
        ++ms;
    }
    // With 8 of 100 gone in the burst, 92 remain, and at 1.02 a millisecond they need about 90 ms.
    // The limits leave 10 ms on either side.
    EXPECT_GE(ms, 80) << left;
    EXPECT_LE(ms, 100) << left;
    EXPECT_EQ(session()->sender().outboxSize(), 0u);
    EXPECT_FALSE(session()->sender().outboxHoldsRecovery());
}

TEST_F(HostSessionTest, ARecoveryPointReplacesWaitingDatagramsOfOlderFrames) {
    streaming();
    client->received();
    // Both frames are handed over without moving the clock. The first bucket covers about 8
    // datagrams, so most of the 60 are still waiting when the recovery point arrives.
    queue->sync([&] {
        hand(1136 * 60);
        hand(1136 * 3, VideoFlags::recoveryPoint);
    });
    // Sent in full, the older frame would need about 51 ms after its burst, so in 50 ms the
    // three-fragment frame can come out last only if it did not have to queue behind it.
    queue->advance(std::chrono::milliseconds(50));
    const auto got = client->received();
    std::set<std::uint32_t> frames;
    for (const auto& d : got)
        frames.insert(d.header.frameID);
    // The older frame's datagrams that had not left never do.
    std::size_t older = 0;
    // The set is ordered, so its first element is the lowest frame ID received.
    for (const auto& d : got)
        older += d.header.frameID == *frames.begin() ? 1 : 0;
    EXPECT_LT(older, 60u);
    EXPECT_EQ(got.back().header.fragmentCount, 3);
}

// One report mixes repeats with indexes outside the frame. It must cost a single datagram, or a
// careless report could multiply the traffic on a link that is already losing packets.
TEST_F(HostSessionTest, ANackResendsEachRetainedIndexOnceAndSkipsWhatTheFrameLacks) {
    streaming();
    picture();
    // Longer ago than a fragment that has just left is resent again.
    queue->advance(std::chrono::microseconds(MediaSender::resendAgainMicros) + std::chrono::milliseconds(50));
    auto sent = client->received();
    ASSERT_FALSE(sent.empty());
    const auto frameID = sent[0].header.frameID;
    const auto count = sent[0].header.fragmentCount;
    // The number the next datagram will take. The resent fragment carries it, so a resend keeps
    // its fragment index but gets a fresh sequence number.
    const auto seqBefore = session()->sender().datagramSeq();
    // Index 0 appears four times. Valid indexes run from 0 to count - 1, so count itself is the
    // first one past the end, and 700 is far beyond it.
    sendMedia(*client, Nack(frameID, {0, 0, 0, std::uint16_t(count), 700, 0}).datagram(client->token));
    const auto resent = client->received();
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0].header.fragmentIndex, 0);
    EXPECT_EQ(resent[0].header.datagramSeq, seqBefore);
    EXPECT_EQ(session()->sender().resent(), 1);

    // A report about a frame that is not retained is not answered.
    sendMedia(*client, Nack(frameID + 7, {0}).datagram(client->token));
    EXPECT_TRUE(client->received().empty());
}

// A client repeats its request until the answer reaches it, so the same recoverySeq is sent three
// times. At 0 ms it is answered, at 50 ms it falls inside the 120 ms window, and at 140 ms (50 +
// 90) it is answered again.
TEST_F(HostSessionTest, RecoveryRequestsAreAnsweredOnceWithinTheirWindow) {
    streaming();
    Feedback f;
    f.needsRecovery = true;
    f.needsKeyframe = true;
    f.recoverySeq = 4;
    f.datagramsReceived = 1;
    feedback(f);
    EXPECT_EQ(session()->mediaLoop().recoveries(), 1);
    queue->advance(std::chrono::milliseconds(50));
    client->received();
    feedback(f);
    EXPECT_EQ(session()->mediaLoop().recoveries(), 1) << "a repeat within 120 ms";
    queue->advance(std::chrono::milliseconds(90));
    client->received();
    feedback(f);
    EXPECT_EQ(session()->mediaLoop().recoveries(), 2);
}

TEST_F(HostSessionTest, KeepAliveAfterNinetyMillisecondsOfNoPicture) {
    // Media is open but no picture has been sent. 300 ms is more than three keep-alive intervals,
    // so an idle datagram would have shown up by now if one were due.
    openMedia(*client);
    queue->advance(std::chrono::milliseconds(300));
    for (const auto& d : client->received())
        EXPECT_NE(d.header.kind, MediaKind::idle) << "no picture sent yet";
    picture();
    client->received();
    // 200 ms is well past the 90 ms of quiet after which the keep-alive is due.
    queue->advance(std::chrono::milliseconds(200));
    const auto got = client->received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().header.kind, MediaKind::idle);
    // An idle datagram names the last frame sent, which is one below the next ID to be given out.
    EXPECT_EQ(got.back().header.frameID, session()->sender().nextFrameID() - 1);
}

// Four pings two seconds apart take the clock to 8 s with the session still alive, so the limit
// counts from the last message and not from the start. Then 8.2 s without a word ends it.
TEST_F(HostSessionTest, SilenceOfEightSecondsEndsTheSession) {
    for (int i = 0; i < 4; ++i) {
        queue->advance(platform::seconds(2));
        client->channel->send(ControlMessage(Ping{std::uint32_t(i), 1}));
        queue->drain();
    }
    ASSERT_TRUE(session());
    EXPECT_EQ(client->count<Pong>(), 4);
    queue->advance(platform::seconds(8.2));
    ASSERT_TRUE(client->last<Bye>());
    EXPECT_EQ(client->last<Bye>()->reason, "client-silent");
    EXPECT_FALSE(session());
}

// The counters are 32 bits wide and start again at 0. From 0xFFFFFFF0 it is 16 steps to 0 and 5
// more to 5, hence 21. A later value that lies behind the earlier one counts as no movement, so
// the two backward cases give 0 and not a number near four billion.
TEST_F(HostSessionTest, TheDatagramCountersAreComparedAcrossTheirWrap) {
    struct Case {
        std::uint32_t earlier, later;
        std::int64_t distance;
    };
    for (const auto& c :
         std::vector<Case>{{10, 15, 5}, {0xFFFFFFF0u, 5, 21}, {15, 10, 0}, {5, 0xFFFFFFF0u, 0}})
        EXPECT_EQ(MediaFeedback::forwardDistance(c.earlier, c.later), c.distance)
            << c.earlier << " " << c.later;
}

TEST_F(HostSessionTest, LossPerSecondStaysSaneWhenTheCountersWrap) {
    streaming();
    // The first report sets the starting point just below the wrap; the second, a simulated second
    // later, is the one being measured.
    Feedback f;
    f.highestDatagramSeq = 0xFFFFFFF0u;
    f.datagramsReceived = 0xFFFFFFF0u;
    feedback(f);
    queue->advance(platform::seconds(1));
    f.highestDatagramSeq = 20; // moved 36 forward through the wrap
    f.datagramsReceived = 40;  // 56 arrived, some of them late from before
    feedback(f);
    queue->advance(platform::seconds(1));
    queue->sync([&] {
        // 16 steps to the wrap and 20 after it make 36 expected. 56 arrived, so expected minus
        // arrived would be -20, and the loss is held at 0.
        EXPECT_EQ(session()->mediaLoop().lastSecondExpected(), 36);
        EXPECT_EQ(session()->mediaLoop().lastSecondLost(), 0);
    });
}

// Input runs over the control channel, so no media is opened here. The two reasons for refusal
// have separate counters, and rights changed during the session apply to the next event without a
// new connection.
TEST_F(HostSessionTest, InputGoesToTheInjectorOnlyWhenTheDeviceMayControl) {
    client->channel->send(ControlMessage(InputEvent::key(12, true)));
    queue->drain();
    EXPECT_EQ(injector->events().size(), 1u);
    permissions->set(DevicePermissions::watchOnly, KeyID::of(laptop.key.publicKeyBytes()));
    client->channel->send(ControlMessage(InputEvent::key(12, false)));
    queue->drain();
    EXPECT_EQ(injector->events().size(), 1u);
    EXPECT_EQ(session()->inputGate()->refusedNotAllowed(), 1);
    lock->isLocked = true;
    defaults->set("remoteUnlock", false);
    // Full rights come back before the next key, so the lock is the one reason left to refuse it.
    permissions->set(DevicePermissions::everything, KeyID::of(laptop.key.publicKeyBytes()));
    client->channel->send(ControlMessage(InputEvent::key(12, false)));
    queue->drain();
    EXPECT_EQ(session()->inputGate()->refusedWhileLocked(), 1);
}

TEST_F(HostSessionTest, RefusedInputIsSaidInOneLineEveryFiveSeconds) {
    const auto id = KeyID::of(laptop.key.publicKeyBytes());
    // Counts lines equal to the whole text, so a wrong number or wording gives 0.
    const auto said = [this](const std::string& line) { return std::count(logs.begin(), logs.end(), line); };
    // Three keys from a device that may only watch, then two while this machine is locked.
    permissions->set(DevicePermissions::watchOnly, id);
    for (int i = 0; i < 3; ++i)
        client->channel->send(ControlMessage(InputEvent::key(12, i % 2 == 0)));
    queue->drain();
    // 4.9 s is just short of the interval, so the count still stands at 3. Another 0.2 s passes
    // the mark, which writes the line and sets the count back to 0.
    queue->advance(platform::seconds(4.9));
    EXPECT_EQ(session()->inputGate()->refusedNotAllowed(), 3) << "said before its five seconds";
    queue->advance(platform::seconds(0.2));
    EXPECT_EQ(said("input: 3 events refused because this device may only watch"), 1);
    EXPECT_EQ(session()->inputGate()->refusedNotAllowed(), 0);

    permissions->set(DevicePermissions::everything, id);
    defaults->set("remoteUnlock", false);
    lock->isLocked = true;
    for (int i = 0; i < 2; ++i)
        client->channel->send(ControlMessage(InputEvent::key(12, i % 2 == 0)));
    queue->drain();
    queue->advance(platform::seconds(5));
    EXPECT_EQ(said("input: 2 events refused because this computer is locked and unlocking from a client is "
                   "switched off"),
              1);
    // Nothing refused since: no line.
    const auto lines = logs.size();
    // The device last spoke five seconds ago, and five more in silence would pass the eight-second
    // limit and end the session. The ping prevents that without being an input event.
    client->channel->send(ControlMessage(Ping{1, 1}));
    queue->drain();
    queue->advance(platform::seconds(5));
    for (auto i = lines; i < logs.size(); ++i)
        EXPECT_EQ(logs[i].find("events refused"), std::string::npos) << logs[i];
}

TEST_F(HostSessionTest, ClientOptionsClampTheFrameRateAndPauseTheVideo) {
    streaming();
    ClientOptions o;
    o.fps = 500;
    o.paused = true;
    o.audio = false;
    client->channel->send(ControlMessage(o));
    queue->drain();
    // 500 is cut to the upper limit of 120, and the stream description below reports the cut
    // value, so the device learns what it really gets.
    EXPECT_EQ(session()->requestedFPS(), 120);
    EXPECT_TRUE(session()->clientPaused());
    EXPECT_FALSE(session()->sound()->wanted());
    EXPECT_EQ(client->last<StreamInfo>()->fps, 120);
}

// Full colour asked for mid-session rebuilds the encoder with 4:4:4 at the same size and tells the device;
// asked off, 4:2:0 again.
class HostSessionColourTest : public SessionFixture {
protected:
    // A streaming session of a device that decodes these besides the usual, on a host of these tiers.
    auto connectTo(std::vector<EncoderTier> hostTiers, Capabilities decodes) {
        // Set before startSessions, since the sessions are offered these tiers from then on.
        tiers = std::move(hostTiers);
        startSessions();
        const Device laptop{DeviceKey(), "Laptop"};
        permissions->set(DevicePermissions::everything, pair(laptop));
        auto hello = helloFor("Laptop");
        // Adds to the usual capabilities instead of replacing them, so the device can still take
        // an ordinary stream.
        hello.capabilities = hello.capabilities | decodes;
        auto client = connect(laptop, hello);
        openMedia(*client);
        queue->drain();
        return client;
    }
};

TEST_F(HostSessionColourTest, FullColourAskedMidSessionReachesTheEncoder) {
    // The fixture's own tiers are copied into the parameter and assigned back, which leaves the
    // host with its usual set.
    const auto client = connectTo(tiers, Capabilities::hevc | Capabilities::chroma444);
    ASSERT_TRUE(client->last<StreamInfo>());
    ASSERT_FALSE(client->last<StreamInfo>()->chroma444.value_or(false));
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on);
        ClientOptions o;
        o.chroma444 = on;
        client->channel->send(ControlMessage(o));
        queue->drain();
        ASSERT_TRUE(session()->capture());
        EXPECT_EQ(session()->capture()->full444(), on);
        // The field may be absent before the device has asked. Afterwards it must be present even
        // when off, so it is compared as an optional and not through value_or.
        EXPECT_EQ(client->last<StreamInfo>()->chroma444, std::optional<bool>(on));
        EXPECT_NE(std::find(logs.begin(), logs.end(), on ? "4:4:4 colour: on" : "4:4:4 colour: off"),
                  logs.end());
    }
}

// A host whose usual picture is H.264 offers 4:4:4 colour all the same, and streams it as HEVC once the
// device asks; asked off, the picture is H.264 again. Each change is a new encoder and a key frame.
TEST_F(HostSessionColourTest, FullColourOnAnH264StreamComesAsHEVCAndGoesBack) {
    const auto client =
        connectTo({EncoderTier::h264, EncoderTier::hevc}, Capabilities::hevc | Capabilities::chroma444);
    ASSERT_TRUE(client->last<HelloAck>());
    EXPECT_TRUE(client->last<HelloAck>()->capabilities.contains(Capabilities::chroma444));
    ASSERT_TRUE(client->last<StreamInfo>());
    EXPECT_EQ(client->last<StreamInfo>()->codec, "h264");
    // The second "on" shows that going back to H.264 does not close the way to HEVC.
    for (const bool on : {true, false, true}) {
        SCOPED_TRACE(on);
        ClientOptions o;
        o.chroma444 = on;
        client->channel->send(ControlMessage(o));
        queue->drain();
        ASSERT_TRUE(session()->capture());
        EXPECT_EQ(session()->capture()->tier(), on ? EncoderTier::hevc : EncoderTier::h264);
        EXPECT_EQ(session()->capture()->full444(), on);
        ASSERT_TRUE(client->last<StreamInfo>());
        EXPECT_EQ(client->last<StreamInfo>()->codec, on ? "hevc" : "h264");
        EXPECT_EQ(client->last<StreamInfo>()->chroma444, std::optional<bool>(on));
    }
}

// A device that cannot decode 4:4:4 pictures is offered no 4:4:4 colour, and asking for it changes nothing.
TEST_F(HostSessionColourTest, NoFullColourForADeviceThatCannotDecodeIt) {
    const auto client = connectTo({EncoderTier::h264, EncoderTier::hevc}, Capabilities::hevc);
    ASSERT_TRUE(client->last<HelloAck>());
    // The device does decode HEVC, so the missing 4:4:4 capability alone decides this.
    EXPECT_FALSE(client->last<HelloAck>()->capabilities.contains(Capabilities::chroma444));
    ClientOptions o;
    o.chroma444 = true;
    client->channel->send(ControlMessage(o));
    queue->drain();
    ASSERT_TRUE(session()->capture());
    // With 4:4:4 refused there is no reason to leave H.264, although the host has an HEVC tier and
    // the device could decode it.
    EXPECT_EQ(session()->capture()->tier(), EncoderTier::h264);
    EXPECT_FALSE(client->last<StreamInfo>()->chroma444.value_or(false));
}

TEST_F(HostSessionTest, AViewportDuringAChangeWaitsInOneSlot) {
    streaming();
    // The first size starts a change at once. The second waits in the slot, and the third takes
    // its place there before the change is done.
    client->channel->send(ControlMessage(Viewport{1280, 720, 2, 100}));
    client->channel->send(ControlMessage(Viewport{1000, 600, 2, 100}));
    client->channel->send(ControlMessage(Viewport{800, 500, 2, 100}));
    queue->drain();
    queue->advance(std::chrono::milliseconds(500));
    EXPECT_FALSE(session()->reconfiguring());
    EXPECT_FALSE(session()->queuedViewport());
    std::vector<std::int64_t> widths;
    // The device's record goes back to the start of the connection, so the first width, 320, is
    // that of the stream as it began.
    for (const auto& m : client->heard)
        if (const auto* info = m.as<StreamInfo>()) widths.push_back(info->width);
    // The one that waited behind a newer one was never applied.
    EXPECT_EQ(widths, (std::vector<std::int64_t>{320, 1280, 800}));
}

// The goodbye from the device has to undo everything the session took hold of: the injector is
// closed, the media connection cancelled, the screen capture stopped, and the server no longer has
// a session.
TEST_F(HostSessionTest, TheEndReleasesEverythingOnceAndTellsTheServer) {
    streaming();
    const auto capture = session()->capture();
    client->channel->send(ControlMessage(Bye{Bye::clientQuit, ""}));
    queue->drain();
    EXPECT_FALSE(session());
    EXPECT_TRUE(injector->closed());
    EXPECT_TRUE(client->media->cancelled);
    EXPECT_TRUE(screen->latest()->stopped());
    const auto ended = std::find_if(logs.begin(), logs.end(), [](const std::string& l) {
        return l.find("session with Laptop ended: client left (client-quit)") != std::string::npos;
    });
    EXPECT_NE(ended, logs.end());
}

// A session with this machine's speakers and power holds behind fakes.
class HostSessionMachineTest : public HostSessionTest {
protected:
    std::shared_ptr<platform::FakeSpeakers> speakers = std::make_shared<platform::FakeSpeakers>();
    std::shared_ptr<platform::FakeLoginSession> login = std::make_shared<platform::FakeLoginSession>();
    // Both stay null until the callback in SetUp builds them, which happens while the base class
    // starts its session.
    std::shared_ptr<SpeakerSilencer> silencer;
    std::shared_ptr<PowerKeeper> power;

    void SetUp() override {
        speakers->devices["out"] = platform::FakeSpeakers::Device{"Speakers"};
        speakers->current = "out";
        // Adds the two services to those the fixture prepares, and keeps pointers to them so that
        // tests can ask what they hold.
        moreServices = [this](SessionServices& services) {
            silencer = SpeakerSilencer::make(speakers, defaults);
            power = PowerKeeper::make(login, nullptr, defaults, queue);
            services.speakers = silencer;
            services.power = power;
        };
        // Comes last because it starts the sessions and connects the device, and by then the
        // speakers and the callback must be in place.
        HostSessionTest::SetUp();
    }
};

// The two holds begin at different moments: power as soon as the device is admitted, the speakers
// when the stream starts. The end of the session gives both back.
TEST_F(HostSessionMachineTest, ASessionSilencesTheSpeakersAndHoldsPowerUntilItEnds) {
    queue->drain();
    EXPECT_TRUE(power->holdsSession());
    // The speakers go quiet once the stream begins, not before.
    EXPECT_FALSE(speakers->devices["out"].muted);
    streaming();
    EXPECT_TRUE(speakers->devices["out"].muted);
    EXPECT_TRUE(power->holdsSession());
    client->channel->send(ControlMessage(Bye{Bye::clientQuit, ""}));
    queue->drain();
    EXPECT_FALSE(session());
    EXPECT_FALSE(speakers->devices["out"].muted);
    EXPECT_FALSE(power->holdsSession());
}

TEST_F(HostSessionMachineTest, TheSpeakersStayOnWhenTheSettingIsOff) {
    // SetUp has already begun a session under the default setting, so that one is ended first and
    // a new one is begun after the change.
    client->channel->send(ControlMessage(Bye{Bye::clientQuit, ""}));
    queue->drain();
    defaults->set("silenceSpeakers", false);
    client = connect(laptop, helloFor("Laptop"));
    queue->drain();
    ASSERT_TRUE(session());
    streaming();
    EXPECT_FALSE(speakers->devices["out"].muted);
    // The speaker setting has no bearing on power, which is held all the same.
    EXPECT_TRUE(power->holdsSession());
}

// The session on a queue of its own beside the server's, which the control channel calls back on.
class HostSessionQueuesTest : public SessionFixture {
protected:
    const Device laptop = Device{DeviceKey(), "Laptop"};
    // Shares the clock of the fixture's queue but has its own list of work, so a test can run one
    // queue and leave the other standing.
    std::shared_ptr<platform::ManualQueue> sessionQueue =
        platform::ManualQueue::make("quorvane.session", queue->clock());
    std::shared_ptr<Client> client;

    void SetUp() override {
        // Has to be set before startSessions, so that the session admitted in SetUp is given this
        // queue.
        environment->ownQueue = sessionQueue;
        startSessions();
        permissions->set(DevicePermissions::everything, pair(laptop));
        client = connect(laptop, helloFor("Laptop"));
        ASSERT_TRUE(client->last<HelloAck>());
    }
    void TearDown() override {
        // The base teardown comes first, then the drain runs whatever it left on the session's
        // queue while the fixture's members still exist.
        SessionFixture::TearDown();
        sessionQueue->drain();
    }
};

TEST_F(HostSessionQueuesTest, InputAndPingsAreAnsweredOnTheChannelsQueueTheRestOnTheSessions) {
    // Input and pings never wait for the session's queue.
    client->channel->send(ControlMessage(InputEvent::key(12, true)));
    client->channel->send(ControlMessage(Ping{7, 1}));
    // Drains the channel's queue alone. Had the key or the ping been passed on to the session's
    // queue, neither answer would be here yet.
    queue->drain();
    EXPECT_EQ(injector->events().size(), 1u);
    EXPECT_EQ(client->count<Pong>(), 1);

    // Options and the goodbye wait for it, in the order they came.
    ClientOptions o;
    o.fps = 30;
    client->channel->send(ControlMessage(o));
    client->channel->send(ControlMessage(Bye{Bye::clientQuit, ""}));
    queue->drain();
    // Both messages have been taken off the channel but wait on the session's queue, so the rate
    // is still the 60 it began with.
    EXPECT_EQ(session()->requestedFPS(), 60);
    EXPECT_FALSE(session()->ended());
    sessionQueue->drain();
    // The new rate shows that the options were handled ahead of the goodbye. The server still has
    // the session at this point, as it learns of the end on its own queue, which the next drain
    // runs.
    EXPECT_EQ(session()->requestedFPS(), 30);
    queue->drain();
    EXPECT_FALSE(session());
    EXPECT_TRUE(injector->closed());
}

// Has no SetUp of its own, because each test must arrange its refusal before the device connects.
class HostSessionScreenRefusedTest : public SessionFixture {};

TEST_F(HostSessionScreenRefusedTest, AScreenThatMayNotBeCapturedEndsTheSessionBeforeAnythingChanges) {
    environment->refusal = "no X display";
    startSessions();
    const Device laptop{DeviceKey(), "Laptop"};
    permissions->set(DevicePermissions::everything, pair(laptop));
    const auto client = connect(laptop, helloFor("Laptop"));
    queue->drain();
    // The hello is still answered, so the device has a channel on which to hear why the session
    // ends.
    ASSERT_TRUE(client->last<HelloAck>());
    const auto* bye = client->last<Bye>();
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->reason, Bye::noScreenPermission);
    EXPECT_NE(bye->detail.find("(no X display)"), std::string::npos) << bye->detail;
    EXPECT_FALSE(session());
    EXPECT_TRUE(injector->closed());
    EXPECT_EQ(std::count(logs.begin(), logs.end(),
                         "screen capture is not allowed for Quorvane Host (no X display); ending before "
                         "anything on this computer is changed"),
              1);
}

// A capture the display refuses is asked again a second later; a start that comes within eight tries says
// which try it was, and eight refusals end the session with a goodbye the device shows.
TEST_F(HostSessionScreenRefusedTest, ACaptureRefusedIsTriedEightTimesASecondApartThenEndsWithAGoodbye) {
    struct Case {
        int refusals;
        bool ends;
    };
    for (const auto& c : {Case{2, false}, Case{8, true}}) {
        SCOPED_TRACE(c.refusals);
        // Both cases run in one fixture, so lines from the first must not satisfy the checks of
        // the second.
        logs.clear();
        startSessions();
        const Device laptop{DeviceKey(), "Laptop"};
        permissions->set(DevicePermissions::everything, pair(laptop));
        // Set before the device connects, so that even the first try is refused.
        screen->startError = "the display is not ready";
        const auto client = connect(laptop, helloFor("Laptop"));
        openMedia(*client);
        queue->drain();
        ASSERT_TRUE(session());
        // The device keeps talking, so only the capture can end the session.
        for (int second = 1; second < c.refusals; ++second) {
            EXPECT_FALSE(client->last<Bye>()) << second;
            client->channel->send(ControlMessage(Ping{std::uint32_t(second), 0}));
            queue->advance(std::chrono::seconds(1));
        }
        // The error is lifted after the second refusal, so the try a second later is the third,
        // which is the number the log line must give.
        if (!c.ends) screen->startError.reset();
        queue->advance(std::chrono::seconds(1));
        queue->drain();
        const auto* bye = client->last<Bye>();
        if (!c.ends) {
            EXPECT_FALSE(bye);
            EXPECT_NE(std::find(logs.begin(), logs.end(), "capture started on attempt 3"), logs.end());
            // Clears away the first case's session before startSessions runs again. The test
            // framework calls TearDown once more at the end, for the second case.
            TearDown();
            continue;
        }
        ASSERT_TRUE(bye);
        EXPECT_EQ(bye->reason, Bye::noScreenPermission);
        EXPECT_NE(bye->detail.find("(the display is not ready)"), std::string::npos) << bye->detail;
        EXPECT_NE(bye->detail.find("DISPLAY"), std::string::npos) << bye->detail;
        EXPECT_NE(std::find(logs.begin(), logs.end(), "capture failed to start: the display is not ready"),
                  logs.end());
        EXPECT_FALSE(session());
    }
}

TEST_F(HostSessionTest, TheLockScreenPasswordIsTypedOnlyWhileLockedAndAllowed) {
    // Keys are refused while locked; the password text goes on to the injector, which checks the
    // "remoteUnlock" setting itself at every keystroke.
    defaults->set("remoteUnlock", false);
    lock->isLocked = true;
    client->channel->send(ControlMessage(InputEvent::key(12, true)));
    const InputEvent typed = InputEvent::LockScreenText{"pw"};
    client->channel->send(ControlMessage(typed));
    queue->drain();
    // One event out of the two sent. Its kind is checked next, since the count alone would not
    // tell the password from the key.
    ASSERT_EQ(injector->events().size(), 1u);
    EXPECT_TRUE(injector->events()[0].is<InputEvent::LockScreenText>());
    // A device that may only watch types nothing, locked or not.
    permissions->set(DevicePermissions::watchOnly, KeyID::of(laptop.key.publicKeyBytes()));
    // The same text that got through above, so the changed right is what stops it this time.
    client->channel->send(ControlMessage(typed));
    queue->drain();
    EXPECT_EQ(injector->events().size(), 1u);
}

} // namespace
} // namespace quorvane::host::testing
