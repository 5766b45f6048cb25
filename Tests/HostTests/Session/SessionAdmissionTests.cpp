/*
 * Drives the host's admission from a device's Hello to its HelloAck or Reject, and on to what
 * happens when the session ends. Each test sets permissions, lock or lid, connects paired clients
 * through the fixture, and reads the last message each client got beside the host's status, logs
 * and recorded end actions. At most one session is current: a new device either is refused or
 * replaces it, and the replaced one gets a Bye. Ends and delayed actions run on a manual queue, so
 * a test must drain or advance it before it looks at their results.
 */
#include "SessionFixture.hpp"

#include "QuorvaneKit/Crypto/KeyStore.hpp"

#include <algorithm>

namespace quorvane::host::testing {
namespace {

class SessionAdmissionTest : public SessionFixture {
protected:
    void SetUp() override { startSessions(); }
};

TEST_F(SessionAdmissionTest, AdmittedDeviceGetsKeysTokenAndStatus) {
    const auto laptop = pair("Laptop");
    auto client = connect(laptop, helloFor("Laptop"));
    const auto* ack = client->last<HelloAck>();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->version, 2);
    EXPECT_NE(ack->sessionToken, 0u);
    EXPECT_TRUE(ack->hasMediaKeys());
    // Each direction has a key of its own; one key for both would let the two streams share key
    // material.
    EXPECT_NE(*ack->mediaKeyToHost, *ack->mediaKeyToClient);
    EXPECT_EQ(ack->mediaPort, 47800);
    EXPECT_EQ(ack->path, "local network");
    EXPECT_EQ(ack->hostName, "Studio");
    EXPECT_TRUE(ack->capabilities.contains(Capabilities::h264));
    EXPECT_FALSE(ack->capabilities.contains(Capabilities::devicePermissions));
    // Every bit of the mask must be set, while further bits may be set too; comparing the whole
    // value would break with each added capability.
    EXPECT_EQ(ack->moreCaps().rawValue & 0x10Eu, 0x10Eu);
    ASSERT_TRUE(ack->sessionChoices);
    EXPECT_EQ(status().client, "Laptop");
    EXPECT_EQ(status().path, "local network");
    // An admitted connection must leave the count of open handshakes, or finished ones would go on
    // counting as pending.
    EXPECT_EQ(server->openHandshakes(), 0u);
    ASSERT_TRUE(session());
    EXPECT_EQ(session()->token(), ack->sessionToken);
}

// The path a device came by, as its session is told it: a Tailscale peer's path from the Tailscale tool
// (asked off the server's queue), a cable by its interface, anything else the local network.
class SessionAdmissionPaths : public SessionFixture {
protected:
    void SetUp() override {
        // The hook has to be in place before startSessions(), which builds the admission from the
        // setup it changes.
        moreSetup = [](SessionAdmission::Setup& setup) {
            setup.tailscalePath = [](const std::string& address) {
                // An address the tool cannot place gives "unknown", which the device sees as plain
                // "Tailscale", with no claim of direct or relayed.
                return address == "100.100.1.1"   ? std::string("direct")
                       : address == "100.100.1.2" ? std::string("relayed")
                                                  : std::string("unknown");
            };
            setup.isCable = [](const LinkInterface& interface) { return interface.name == "cable0"; };
            // The lookup shares the setup's queue here, so it runs in step with the test and not
            // on another thread.
            setup.background = setup.queue;
        };
        startSessions();
    }
};

TEST_F(SessionAdmissionPaths, TailscaleDirectOrRelayedCableAndLocalNetwork) {
    const auto laptop = pair("Laptop");
    // `path` as the wire carries it, `shown` as the host's log says it.
    struct Case {
        std::string from;
        std::optional<std::string> interface;
        std::string path;
        std::string shown;
    };
    // The same laptop connects each time, so from the second case on it replaces its own session,
    // and the status must follow to the new path.
    for (const auto& c :
         {Case{"100.100.1.1", {}, "Tailscale, direct", "Tailscale, direct"},
          Case{"100.100.1.2", {}, "Tailscale, relayed", "Tailscale, relayed"},
          Case{"100.100.1.3", {}, "Tailscale", "Tailscale"}, Case{"169.254.3.4", "cable0", "cable", "cable"},
          Case{"10.0.0.5", "wlan0", "local network", "local network"},
          Case{"127.0.0.1", {}, HelloAck::ownMachinePath, "this computer"}}) {
        SCOPED_TRACE(c.from);
        std::optional<LinkInterface> via;
        if (c.interface) {
            via.emplace();
            via->name = *c.interface;
        }
        auto client = connect(laptop, helloFor("Laptop"), c.from, via);
        const auto* ack = client->last<HelloAck>();
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->path, c.path);
        EXPECT_EQ(status().path, c.path);
        const auto logged = [&](const std::string& start, const std::string& part) {
            return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) {
                return l.rfind(start, 0) == 0 && l.find(part) != std::string::npos;
            });
        };
        // Without an interface the part looked for is empty, which any line contains, so only the
        // start of the line counts then.
        EXPECT_TRUE(logged("Laptop came in on ", c.interface.value_or("")));
        EXPECT_TRUE(logged("accepted Laptop", ", path " + c.shown + ",")) << c.shown;
    }
}

TEST_F(SessionAdmissionTest, RefusalsInTheirOrder) {
    const auto laptop = pair("Laptop");
    // `change` spoils a fresh hello, while `before` alters the host's state, which stays altered
    // for the cases after it.
    struct Case {
        const char* name;
        std::function<void(Hello&)> change;
        std::function<void()> before;
        std::string reason;
    };
    const auto id = KeyID::of(laptop.key.publicKeyBytes());
    // The cases must run in this order, as each starts from the state the one before left: the
    // third lifts the watch-only permission of the second, and the fourth undoes the lock of the
    // third.
    const std::vector<Case> cases{
        {"version", [](Hello& h) { h.version = 1; }, [] {}, "version"},
        {"second display of a watcher",
         [](Hello& h) {
             // The hello also offers no codec, so "second-display-off" as the answer shows that
             // the permission is judged before the codecs.
             h.secondDisplay = true;
             h.capabilities = {};
         },
         [&] { permissions->set(DevicePermissions::watchOnly, id); }, "second-display-off"},
        {"second display while locked",
         [](Hello& h) {
             h.secondDisplay = true;
             h.capabilities = {};
         },
         [&] {
             // With full permissions back, the lock is what stands in the second display's way;
             // the empty capabilities again show that it is judged before the codecs.
             permissions->set(DevicePermissions::everything, id);
             lock->isLocked = true;
         },
         "second-display-locked"},
        {"no codec", [](Hello& h) { h.capabilities = Capabilities::audio; }, [&] { lock->isLocked = false; },
         "codec"},
    };
    for (const auto& c : cases) {
        c.before();
        auto hello = helloFor("Laptop");
        c.change(hello);
        auto client = connect(laptop, hello);
        const auto* reject = client->last<Reject>();
        ASSERT_TRUE(reject) << c.name;
        EXPECT_EQ(reject->reason, c.reason) << c.name;
        EXPECT_FALSE(client->closes.empty()) << c.name;
        EXPECT_FALSE(session()) << c.name;
    }
    // The detail names both versions, the host's 2 and the 1 the device sent, so the user can tell
    // which side is behind.
    auto versionOne = helloFor("Laptop");
    versionOne.version = 1;
    EXPECT_NE(connect(laptop, versionOne)->last<Reject>()->detail.find("(2 and 1)"), std::string::npos);
}

// A closed lid that puts this machine back to sleep refuses first, even a second display, with advice that
// follows the lid-closed mode; the lid is read afresh for each device.
class LidAdmissionTest : public SessionFixture {
protected:
    // The setup's functions read these two members at each call, so a test may change them after
    // the sessions have started.
    bool shut = true;
    std::string mode;
    void SetUp() override {
        moreSetup = [this](SessionAdmission::Setup& setup) {
            setup.lidShut = [this] { return shut; };
            setup.lidMode = [this] { return mode; };
        };
        startSessions();
    }
};

TEST_F(LidAdmissionTest, AClosedLidRefusesWithAdviceForTheModeInForce) {
    const auto laptop = pair("Laptop");
    struct Case {
        std::string mode;
        std::string advice;
    };
    const std::vector<Case> cases{
        {"off", "Set \"With the lid closed\" in Quorvane Host's settings to stay reachable."},
        {"plugged", "Plug it in, or set \"With the lid closed\" to \"Stay reachable always\" in Quorvane "
                    "Host's settings."},
        {"always", "Open the lid: its system would not let Quorvane Host keep it awake with the lid closed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        mode = c.mode;
        auto hello = helloFor("Laptop");
        hello.secondDisplay = true;
        auto client = connect(laptop, hello);
        const auto* reject = client->last<Reject>();
        ASSERT_TRUE(reject);
        EXPECT_EQ(reject->reason, "asleep");
        EXPECT_EQ(reject->detail, "That computer's lid is closed and it is going back to sleep. " + c.advice);
        EXPECT_FALSE(session());
    }
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        "refused Laptop: the lid is shut and this computer is about to sleep again"),
              logs.end());
    // Opened, the same device is let in.
    shut = false;
    auto client = connect(laptop, helloFor("Laptop"));
    EXPECT_TRUE(client->last<HelloAck>());
    EXPECT_TRUE(session());
}

TEST_F(SessionAdmissionTest, TakeoverNeedsPermissionsThatCoverTheRunningDevice) {
    const auto laptop = pair("Laptop");
    const auto phone = pair("Phone");
    const auto tablet = pair("Tablet");
    // Watch-only covers less than the laptop may do, so the phone cannot take over; the tablet
    // keeps what pairing gave it, the same as the laptop, and equal permissions are enough.
    permissions->set(DevicePermissions::watchOnly, KeyID::of(phone.key.publicKeyBytes()));
    auto first = connect(laptop, helloFor("Laptop"));
    ASSERT_TRUE(first->last<HelloAck>());
    const auto running = session();

    auto weaker = connect(phone, helloFor("Phone"));
    ASSERT_TRUE(weaker->last<Reject>());
    EXPECT_EQ(weaker->last<Reject>()->reason, "in-use");
    EXPECT_EQ(session(), running);

    auto equal = connect(tablet, helloFor("Tablet"));
    ASSERT_TRUE(equal->last<HelloAck>());
    // The replaced session ends on the queue, so its Bye and any late reset of the status show
    // only after a drain.
    queue->drain();
    ASSERT_TRUE(first->last<Bye>());
    EXPECT_EQ(first->last<Bye>()->reason, "takeover");
    EXPECT_EQ(first->last<Bye>()->detail, "Tablet");
    EXPECT_EQ(status().client, "Tablet") << "the replaced session resets nothing";

    // The same device again replaces its own session without a comparison; the one replaced learns that
    // it was this device's key from elsewhere, not a stranger.
    const auto previous = session();
    auto again = connect(tablet, helloFor("Tablet"), "10.0.0.9");
    ASSERT_TRUE(again->last<HelloAck>());
    queue->drain();
    EXPECT_NE(session(), previous);
    EXPECT_TRUE(previous->ended());
    ASSERT_TRUE(equal->last<Bye>());
    EXPECT_EQ(equal->last<Bye>()->userText("Studio"),
              "Another Quorvane of this device (at 10.0.0.9) took over Studio.");

    // Another device of the same name is told apart by where it connects from.
    const auto twin = pair("tablet");
    auto third = connect(twin, helloFor("tablet"), "10.0.0.12");
    ASSERT_TRUE(third->last<HelloAck>());
    queue->drain();
    ASSERT_TRUE(again->last<Bye>());
    EXPECT_EQ(again->last<Bye>()->userText("Studio"),
              "tablet (another device, at 10.0.0.12) took over Studio.");
    // The log tells the two apart as the panel does: by name and the start of each one's key.
    const auto key = [](const auto& device) { return KeyID::of(device.key.publicKeyBytes()).substr(0, 8); };
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        "takeover: tablet (key " + key(twin) + ") replaces Tablet (key " + key(tablet) + ")"),
              logs.end());
}

// The first disconnect finds no session and must leave nothing behind: the laptop that connects
// next is still admitted, and only the second call ends its session.
TEST_F(SessionAdmissionTest, DisconnectAtThisComputerEndsTheSessionWithItsSentence) {
    admission->disconnectClient();
    queue->drain();
    const auto laptop = pair("Laptop");
    auto device = connect(laptop, helloFor("Laptop"));
    ASSERT_TRUE(device->last<HelloAck>());
    admission->disconnectClient();
    queue->drain();
    ASSERT_TRUE(device->last<Bye>());
    EXPECT_EQ(device->last<Bye>()->reason, "host-stopped");
    EXPECT_EQ(device->last<Bye>()->detail, "Disconnected from the computer.");
}

TEST_F(SessionAdmissionTest, ALockChosenForTheEndWaitsThirtySecondsUnlessTheDeviceReturns) {
    const auto laptop = pair("Laptop");
    auto hello = helloFor("Laptop");
    // The third choice is the action at the end; the first two are left unset.
    hello.sessionChoices = SessionChoices{std::nullopt, std::nullopt, SessionEndAction::lock};
    auto client = connect(laptop, hello);
    ASSERT_TRUE(client->last<HelloAck>());
    client->channel->close("gone");
    queue->drain();
    EXPECT_FALSE(session());
    EXPECT_FALSE(status().client);
    EXPECT_TRUE(admission->graceRunning());
    // One second short of the thirty, so the lock must still be pending.
    queue->advance(platform::seconds(29));
    EXPECT_TRUE(actionsRun.empty());

    // Back within the grace: the lock is called off.
    auto back = connect(laptop, helloFor("Laptop"));
    ASSERT_TRUE(back->last<HelloAck>());
    // 29 + 5 = 34 seconds since the connection was lost, past the first deadline, so a lock that
    // was only postponed to it would have run by now.
    queue->advance(platform::seconds(5));
    EXPECT_TRUE(actionsRun.empty());
    EXPECT_FALSE(admission->graceRunning());

    // A client that quits on purpose after choosing the lock locks at once.
    back->channel->close("x");
    queue->drain();
    auto quitter = connect(laptop, hello);
    // A Bye with clientQuit tells a deliberate end from a lost connection, so no grace is given.
    // The queue is drained but not advanced: the lock has to run with no time passing, and exactly
    // once.
    quitter->channel->send(ControlMessage(Bye{Bye::clientQuit, ""}));
    queue->drain();
    EXPECT_EQ(actionsRun, std::vector<SessionEndAction>{SessionEndAction::lock});
}

TEST_F(SessionAdmissionTest, ALockIsNotRunWhenTheScreenIsAlreadyLocked) {
    const auto laptop = pair("Laptop");
    auto hello = helloFor("Laptop");
    hello.sessionChoices = SessionChoices{std::nullopt, std::nullopt, SessionEndAction::lock};
    auto client = connect(laptop, hello);
    // Locked only after the device was admitted, so the lock it chose is accepted and then found
    // needless at the end.
    lock->isLocked = true;
    client->channel->close("gone");
    queue->advance(platform::seconds(31));
    EXPECT_TRUE(actionsRun.empty());
    EXPECT_FALSE(admission->graceRunning());
}

// A machine that cannot lock (no session manager) does not say it will: the lock asked for, or the host's own
// lock at the end, comes back as nothing, the log says so, and the end runs nothing.
TEST_F(SessionAdmissionTest, AMachineThatCannotLockPromisesNoLockAtTheEnd) {
    lock->can = false;
    // The host's own setting asks for a lock too, which the second round relies on: there the
    // device sends no choices and the setting alone would decide.
    defaults->set("lockOnEnd", true);
    const auto laptop = pair("Laptop");
    for (const auto& asked :
         {std::optional<SessionChoices>(SessionChoices{true, true, SessionEndAction::lock}),
          std::optional<SessionChoices>()}) {
        auto hello = helloFor("Laptop");
        hello.sessionChoices = asked;
        auto client = connect(laptop, hello);
        const auto* ack = client->last<HelloAck>();
        ASSERT_TRUE(ack && ack->sessionChoices);
        EXPECT_EQ(ack->sessionChoices->onEnd, std::optional(SessionEndAction::nothing));
        // Searched from the back to find the newest line about the choices; clearing the logs
        // below keeps this round's line from answering for the next.
        const auto said = std::find_if(logs.rbegin(), logs.rend(), [](const std::string& line) {
            return line.starts_with("session choices for Laptop: ");
        });
        ASSERT_NE(said, logs.rend());
        EXPECT_NE(said->find(", at the end nothing ("), std::string::npos) << *said;
        logs.clear();
        client->channel->send(ControlMessage(Bye{Bye::clientQuit, ""}));
        // 31 seconds outlast the grace, so neither an immediate lock nor a delayed one can go
        // unseen.
        queue->advance(platform::seconds(31));
        EXPECT_TRUE(actionsRun.empty());
        EXPECT_EQ(lock->lockRequests, 0);
    }
}

} // namespace
} // namespace quorvane::host::testing
