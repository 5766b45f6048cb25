/*
 * Checks HostServer's rules without sockets or waiting: listeners, discovery, sessions and the
 * lock are fakes, transports live in memory, and the tests advance the queue's time themselves.
 * The listener tests look at what is bound and announced, the answer tests at the reply to each
 * intent, and the connection tests run handshakes and look at what reaches the sessions, the lock
 * and the file intake. Fakes and switches that shape the start are set before startServer(). Work
 * the server posts shows its effect after drain(), and timers after advance().
 */
#include "ServerFixture.hpp"

#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Pairing/MacLock.hpp"
#include "Support/MemoryTransport.hpp"

#include <algorithm>
#include <fstream>

namespace quorvane::host {
namespace {

using quorvane::testing::DressedTransport;
using quorvane::testing::MemoryTransport;
using testing::ConnectionFixture;
using testing::ServerFixture;

// Starting is left to each test, since several have to change the switches, the listener fake, the
// registry or the vault folder before the server comes up.
class HostServerListeners : public ServerFixture {};

TEST_F(HostServerListeners, EveryNetworkListensAndAnnouncesItsRecord) {
    startServer();
    // An empty optional stands for a listener on every network; a string would be the one address
    // it is bound to.
    EXPECT_EQ(listeners.standing(), (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_EQ(server->bound(), "all");
    EXPECT_TRUE(status().listening);
    EXPECT_TRUE(status().onLocalNetwork);
    EXPECT_TRUE(status().announced);
    const auto services = registry->services("_quorvane._tcp");
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].name, "Studio");
    EXPECT_EQ(services[0].port, 47800);
    // The id is derived from the host's public key. The "pair" entry is "0" because no code is on
    // offer; it turns to "1" while there is one.
    EXPECT_EQ(services[0].txt,
              (platform::discovery::TxtRecord{
                  {"id", KeyID::of(*server->publicKey())}, {"v", "2"}, {"pair", "0"}, {"cable", "1"}}));

    // The periodic check leaves standing listeners alone.
    queue->advance(platform::seconds(10));
    // The list of made listeners keeps those that have ended as well, so a size of one shows that
    // nothing was torn down and rebuilt in between.
    EXPECT_EQ(listeners.made.size(), 1u);
}

TEST_F(HostServerListeners, OnceStoppedNothingListensOrIsAnnouncedAgain) {
    // A device told the host quit asks at once: while the program puts things back before it ends, nothing
    // answers for it, not even on a connection taken before that still waits to be let in (of two tables'
    // worth that came at once).
    startServer();
    std::vector<std::shared_ptr<MemoryTransport>> taken;
    // Twice the limit, so the first half fills the handshake table and the second half has to
    // wait.
    for (std::size_t i = 0; i < 2 * HostServer::mostHandshakes; ++i) {
        taken.push_back(MemoryTransport::pair().second);
        server->acceptControl(std::make_shared<quorvane::testing::DressedTransport>(
            taken.back(), std::nullopt,
            std::optional<std::optional<std::string>>("10.9.0." + std::to_string(i))));
    }
    server->stop();
    queue->drain();
    // The last connection taken stands for those still waiting. It must be cancelled with no
    // receive outstanding, so nothing its device sends can be read any more.
    EXPECT_TRUE(taken.back()->cancelled());
    EXPECT_EQ(taken.back()->pendingReceives(), 0u);
    EXPECT_EQ(server->openHandshakes(), HostServer::mostHandshakes) << "those let in before the stop";
    EXPECT_TRUE(listeners.standing().empty());
    EXPECT_TRUE(registry->services("_quorvane._tcp").empty());
    // On a running server a path change or the periodic check can put listeners back; after stop()
    // neither may.
    server->pathChanged();
    queue->advance(platform::seconds(10));
    EXPECT_TRUE(listeners.standing().empty());
    EXPECT_EQ(listeners.made.size(), 1u);
}

TEST_F(HostServerListeners, TheTestLossReachesSessionsThatStartLater) {
    startServer();
    ASSERT_FALSE(sessions->running());
    // No session is running, yet the figure is handed on at once, so it is already there when one
    // starts.
    server->setDropPercent(5);
    queue->drain();
    EXPECT_EQ(sessions->drops, (std::vector<double>{5}));
}

// With no address there is nothing to bind, and the note says what the host is waiting for. The
// periodic check picks the address up within three seconds, with no call from outside.
TEST_F(HostServerListeners, TailscaleOnlyWaitsForTheAddressAndFollowsIt) {
    switches.tailscaleOnly = true;
    startServer();
    EXPECT_TRUE(listeners.made.empty());
    EXPECT_EQ(status().note, "Waiting for Tailscale");
    EXPECT_FALSE(status().listening);

    tailscale->ip = "100.101.102.103";
    queue->advance(platform::seconds(3));
    EXPECT_EQ(listeners.standing(), (std::vector<std::optional<std::string>>{"100.101.102.103"}));
    EXPECT_TRUE(status().listening);
    EXPECT_FALSE(status().onLocalNetwork);
    EXPECT_EQ(status().note, "");
    EXPECT_EQ(status().tailscaleIP, "100.101.102.103");
    EXPECT_TRUE(registry->services("_quorvane._tcp").empty()) << "a Tailscale-only host announces nothing";

    // A changed address has to replace the listener, not add one: the list below holds the new
    // address alone.
    tailscale->ip = "100.64.0.9";
    queue->advance(platform::seconds(3));
    EXPECT_EQ(listeners.standing(), (std::vector<std::optional<std::string>>{"100.64.0.9"}));
}

TEST_F(HostServerListeners, LoopbackTestListensBesideTailscaleUntilTheLocalNetworkIsOn) {
    switches.tailscaleOnly = true;
    // The server is made by hand here because the loopback flag has to be set on it before it
    // starts.
    makeServer();
    server->setLoopbackTest(true);
    startServer();
    EXPECT_EQ(listeners.standing(), (std::vector<std::optional<std::string>>{"127.0.0.1"}));
    EXPECT_TRUE(server->hasLoopbackListeners());

    switches = {};
    makeServer();
    server->setLoopbackTest(true);
    startServer();
    EXPECT_FALSE(server->hasLoopbackListeners());
}

TEST_F(HostServerListeners, AListenerThatCannotBeMadeIsTriedAgainAtTheNextCheck) {
    listeners.failWith = "port in use";
    startServer();
    EXPECT_FALSE(status().listening);
    EXPECT_EQ(status().note,
              "Quorvane Host could not start listening for devices. Quit it and open it again.");
    // The note is the sentence for the person at the host; the listener's own error text goes into
    // the detail beside it.
    EXPECT_EQ(status().noteDetail, "port in use");

    // Nothing but time passes after the cause is gone: the check itself makes the listener and
    // clears the note.
    listeners.failWith.reset();
    queue->advance(platform::seconds(3));
    EXPECT_TRUE(status().listening);
    EXPECT_EQ(status().note, "");

    // A listener that fails while running drops everything; the next check remakes it.
    listeners.made.back()->handlers.failed("network down");
    EXPECT_FALSE(status().listening);
    EXPECT_EQ(server->bound(), std::nullopt);
    queue->advance(platform::seconds(3));
    EXPECT_TRUE(status().listening);
    EXPECT_EQ(listeners.standing().size(), 1u);
}

TEST_F(HostServerListeners, AnUnreadableKeyMeansNoListenerAndSaysWhy) {
    // The vault folder is a file: no key can be stored or read.
    std::ofstream(folder / "vault") << "not a folder";
    startServer();
    EXPECT_TRUE(listeners.made.empty());
    EXPECT_FALSE(status().listening);
    ASSERT_TRUE(status().keyProblem);
    // Nine seconds leave room for several checks, which elsewhere make a listener again within
    // three. Without a key none of them may do so.
    queue->advance(platform::seconds(9));
    EXPECT_TRUE(listeners.made.empty());

    // New connections are cancelled at once.
    auto ends = MemoryTransport::pair();
    server->acceptControl(ends.second);
    EXPECT_EQ(server->openHandshakes(), 0u);
}

// Being reachable and being announced are separate. Without discovery the listeners stay up, and a
// path change is what prompts another announcement.
TEST_F(HostServerListeners, NoDiscoveryDaemonKeepsServingAndTriesAgainOnPathChanges) {
    registry->setAvailable(false);
    startServer();
    EXPECT_TRUE(status().listening);
    EXPECT_FALSE(status().announced);
    registry->setAvailable(true);
    server->pathChanged();
    queue->drain();
    EXPECT_TRUE(status().announced);
}

// MARK: answers by intent

class HostServerAnswers : public ServerFixture {
protected:
    void SetUp() override { startServer(); }
};

// An unknown key gets the same answer whatever it asks, even for an intent the host does not know.
// The host's name stays empty, so a stranger does not learn it.
TEST_F(HostServerAnswers, AnUnknownKeyIsNotPairedForEveryIntentButPair) {
    Device stranger{DeviceKey(), "Stranger"};
    for (const char* intent : {"connect", "status", "lock", "files", "terminal", "other"}) {
        const auto answered = ask(stranger, intent);
        EXPECT_EQ(answered.reply.status.text(), "not-paired") << intent;
        EXPECT_EQ(answered.reply.hostName, "") << intent;
        EXPECT_FALSE(answered.device) << intent;
    }
}

TEST_F(HostServerAnswers, EachIntentOfAPairedDevice) {
    const auto laptop = pair("Laptop");
    // keepsDevice tells whether the answer names the device for a connection that goes on after
    // the reply. A status probe is over with its reply and a refused intent has nothing to go on
    // with, so both leave it empty.
    struct Case {
        const char* intent;
        const char* status;
        bool keepsDevice;
    };
    for (const auto& c : std::vector<Case>{{"connect", "ok", true},
                                           {"lock", "ok", true},
                                           {"files", "files-off", false}, // no file intake on this host yet
                                           {"terminal", "terminal-off", false},
                                           {"whatever", "ok", true},
                                           {"status", "ok", false}}) {
        const auto answered = ask(laptop, c.intent);
        EXPECT_EQ(answered.reply.status.text(), c.status) << c.intent;
        EXPECT_EQ(answered.reply.hostName, "Studio") << c.intent;
        EXPECT_EQ(answered.device.has_value(), c.keepsDevice) << c.intent;
    }

    // Files and terminal were refused before this too, so "lock" is the answer that changes when
    // the device may only watch.
    permissions->set(DevicePermissions::watchOnly, KeyID::of(laptop.key.publicKeyBytes()));
    queue->drain();
    EXPECT_EQ(ask(laptop, "lock").reply.status.text(), "lock-off");
    EXPECT_FALSE(ask(laptop, "lock").device);
    EXPECT_EQ(ask(laptop, "files").reply.status.text(), "files-off");
    EXPECT_EQ(ask(laptop, "terminal").reply.status.text(), "terminal-off");
}

TEST_F(HostServerAnswers, StatusRepliesCarryTheFiguresAndHaveOneLengthLockedOrNot) {
    const auto laptop = pair("Laptop");
    const auto unlocked = ask(laptop, "status").reply;
    EXPECT_EQ(unlocked.locked, false);
    // This server has no terminals: it offers none, as its "terminal" answer is "terminal-off".
    EXPECT_EQ(unlocked.terminal, false);
    EXPECT_EQ(unlocked.secondDisplay, true);
    EXPECT_EQ(unlocked.lock, true);
    ASSERT_TRUE(unlocked.mac);
    // The figures are written at one fixed size, whatever their values, so their length tells
    // nothing about them.
    EXPECT_EQ(json::write(unlocked.mac->toJson()).size(), MacStatus::budget);

    lock->isLocked = true;
    const auto locked = ask(laptop, "status").reply;
    EXPECT_EQ(locked.locked, true);
    // The words true and false differ by one letter, so the rest of the reply has to make up for
    // it. Otherwise the length of an encrypted reply would give away whether the Mac is locked.
    EXPECT_EQ(json::write(locked.toJson()).size(), json::write(unlocked.toJson()).size());
    EXPECT_EQ(status().listVersion, 0) << "a status probe changes nothing";
}

TEST_F(HostServerAnswers, ANewNameOnConnectIsStoredOnceAndRaisesTheListVersion) {
    const auto laptop = pair("Laptop");
    // The copy keeps the key, and the key is what identifies a device. The host must therefore see
    // a known device with a new name, not a second device.
    auto renamed = laptop;
    renamed.name = "Laptop 2";
    ask(renamed, "connect");
    EXPECT_EQ(status().listVersion, 1);
    EXPECT_EQ(devices->find(laptop.key.publicKeyBytes())->name, "Laptop 2");
    // The same name again must not count as a change, so the version stays at 1 after the second
    // connect.
    ask(renamed, "connect");
    EXPECT_EQ(status().listVersion, 1);
}

// Paired by number, a device said no kind: the status probe a viewer sends at once after gives it, so its
// row names the kind as a device paired by code does.
TEST_F(HostServerAnswers, AStatusProbeGivesADevicePairedWithoutAKindItsKind) {
    const auto laptop = pair("Laptop");
    EXPECT_FALSE(devices->find(laptop.key.publicKeyBytes())->kind);
    // The request goes straight to answer() so that it can carry a kind. The stored device had
    // none, so filling it in counts as one change to the list.
    server->answer(laptop.key.publicKeyBytes(),
                   HandshakeRequest{HandshakeIntent::status, laptop.name, {}, std::string("linux")},
                   "10.0.0.5");
    EXPECT_EQ(devices->find(laptop.key.publicKeyBytes())->kind, "linux");
    EXPECT_EQ(status().listVersion, 1);
}

// Follows one code through its life: refused before it exists, refused with a wrong secret,
// redeemed once, repeated for the same key and refused to another.
TEST_F(HostServerAnswers, APairingCodeIsUsedOnceAndAnsweredAgainOnlyToItsRedeemer) {
    Device phone{DeviceKey(), "Phone"};
    const auto pairWith = [&](const Device& device, std::optional<Bytes> secret) {
        return server->answer(
            device.key.publicKeyBytes(),
            HandshakeRequest{HandshakeIntent::pair, device.name, std::move(secret), std::string("iphone")},
            "10.0.0.7");
    };
    EXPECT_EQ(pairWith(phone, Bytes(16, 1)).reply.status.text(), "pairing-refused") << "no code shown";

    std::optional<PairingCode> code;
    server->makePairingCode([&](std::optional<PairingCode> c, std::optional<WallTime>) { code = c; });
    queue->drain();
    ASSERT_TRUE(code);
    EXPECT_EQ(registry->services("_quorvane._tcp")[0].txt.at("pair"), "1");

    // A wrong secret does not use the code up; the right one still pairs on the next call.
    EXPECT_EQ(pairWith(phone, Bytes(16, 1)).reply.status.text(), "pairing-refused") << "wrong secret";
    const auto paired = pairWith(phone, code->secret);
    EXPECT_EQ(paired.reply.status.text(), "paired");
    // Pairing ends with its reply. The answer names no device, so a connection needs a dial of its
    // own.
    EXPECT_FALSE(paired.device);
    const auto stored = devices->find(phone.key.publicKeyBytes());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->kind, "iphone");
    EXPECT_EQ(status().pairedEvents, 1);
    EXPECT_EQ(status().listVersion, 1);
    EXPECT_EQ(status().lastPaired, "Phone");
    // Redeeming the code also takes the pairing mark out of the announcement.
    EXPECT_EQ(registry->services("_quorvane._tcp")[0].txt.at("pair"), "0");

    // The answer to a lost reply is repeated, without a second pairing.
    EXPECT_EQ(pairWith(phone, code->secret).reply.status.text(), "paired");
    EXPECT_EQ(status().pairedEvents, 1);
    // Anyone else who learned the secret is refused.
    Device other{DeviceKey(), "Other"};
    EXPECT_EQ(pairWith(other, code->secret).reply.status.text(), "pairing-refused");
    EXPECT_FALSE(devices->find(other.key.publicKeyBytes()));
}

TEST_F(HostServerAnswers, AnExpiredOrWithdrawnCodePairsNobody) {
    Device phone{DeviceKey(), "Phone"};
    std::optional<PairingCode> code;
    server->makePairingCode([&](std::optional<PairingCode> c, std::optional<WallTime>) { code = c; });
    queue->drain();
    // One second past five minutes, by which time the code must have run out.
    queue->advance(platform::seconds(301));
    EXPECT_EQ(server
                  ->answer(phone.key.publicKeyBytes(),
                           HandshakeRequest{HandshakeIntent::pair, "Phone", code->secret, {}}, "?")
                  .reply.status.text(),
              "pairing-refused");

    // The first code is already dead, so a new one is needed to show that withdrawing works
    // without any time passing.
    server->makePairingCode([&](std::optional<PairingCode> c, std::optional<WallTime>) { code = c; });
    queue->drain();
    server->cancelPairing();
    queue->drain();
    EXPECT_EQ(server
                  ->answer(phone.key.publicKeyBytes(),
                           HandshakeRequest{HandshakeIntent::pair, "Phone", code->secret, {}}, "?")
                  .reply.status.text(),
              "pairing-refused");
    EXPECT_EQ(registry->services("_quorvane._tcp")[0].txt.at("pair"), "0");
}

TEST_F(HostServerAnswers, ACodeGivenOutIsTheOneTheWindowShowsAndOutlivesTheWindow) {
    // Each call comes from a new key. A repeat is therefore never taken for the lost reply of a
    // device that has already paired.
    const auto pairWith = [&](const char* name, const Bytes& secret) {
        return server
            ->answer(DeviceKey().publicKeyBytes(), HandshakeRequest{HandshakeIntent::pair, name, secret, {}},
                     "?")
            .reply.status.text();
    };
    std::optional<PairingCode> printed, shown;
    // The extra true marks the code as given out, which keeps it on offer when the window is
    // cancelled. A code made without it is withdrawn by the same cancelPairing().
    server->makePairingCode([&](std::optional<PairingCode> c, std::optional<WallTime>) { printed = c; },
                            true);
    queue->drain();
    ASSERT_TRUE(printed);
    // The window opened and cancelled, twice: the printed code is still the one on offer.
    for (int round = 0; round < 2; ++round) {
        server->pairingCodeForWindow(
            [&](std::optional<PairingCode> c, std::optional<WallTime>) { shown = c; });
        queue->drain();
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->encoded(), printed->encoded());
        server->cancelPairing();
        queue->drain();
    }
    // Two cancels later the announcement still says a code is on offer, and the printed secret
    // still pairs.
    EXPECT_EQ(registry->services("_quorvane._tcp")[0].txt.at("pair"), "1");
    EXPECT_EQ(pairWith("Laptop", printed->secret), "paired");

    // Used, the window makes a code of its own, and closing the window withdraws that one.
    server->pairingCodeForWindow([&](std::optional<PairingCode> c, std::optional<WallTime>) { shown = c; });
    queue->drain();
    ASSERT_TRUE(shown);
    // The printed code was used up by the pairing above, so the window cannot show it again. The
    // new code belongs to the window and goes when the window closes.
    EXPECT_NE(shown->encoded(), printed->encoded());
    server->cancelPairing();
    queue->drain();
    EXPECT_EQ(pairWith("Phone", shown->secret), "pairing-refused");
}

// MARK: connections

class HostServerConnections : public ConnectionFixture {};

TEST_F(HostServerConnections, AConnectHandshakeReachesAdmissionWithItsHello) {
    const auto laptop = pair("Laptop");
    auto channel = dial(laptop, "connect");
    ASSERT_TRUE(channel->isSecured());
    EXPECT_EQ(channel->reply()->status.text(), "ok");
    EXPECT_EQ(channel->reply()->kind, "pc");

    channel->send(ControlMessage(Ping{1, 2})); // not a hello: ignored
    Hello hello;
    hello.version = 2;
    hello.clientName = "Laptop";
    channel->send(ControlMessage(hello));
    channel->send(ControlMessage(hello)); // only the first counts
    queue->drain();
    ASSERT_EQ(sessions->identified.size(), 1u);
    EXPECT_EQ(sessions->identified[0].device.name, "Laptop");
    // The hello has been passed on, but the connection goes on holding its handshake slot until
    // the sessions say it is admitted.
    EXPECT_EQ(server->openHandshakes(), 1u);
    // The test plays the sessions here: the server gave them this callback, and calling it frees
    // the slot.
    sessions->identified[0].admitted();
    EXPECT_EQ(server->openHandshakes(), 0u) << "an admitted session does not count against the limit";

    // Taken before the time limit: the channel stays.
    queue->advance(platform::seconds(6));
    EXPECT_FALSE(sessions->identified[0].channel->isClosed());
}

TEST_F(HostServerConnections, AChannelWithoutAFirstMessageClosesAfterFiveSeconds) {
    const auto laptop = pair("Laptop");
    dial(laptop, "connect");
    // Both sides of the five-second limit: 4.9 seconds are still within it, and 0.2 more make 5.1.
    queue->advance(platform::seconds(4.9));
    EXPECT_EQ(server->openHandshakes(), 1u);
    queue->advance(platform::seconds(0.2));
    EXPECT_EQ(server->openHandshakes(), 0u);
}

TEST_F(HostServerConnections, AReplayedFirstMessageGetsNoReplyAndChangesNothing) {
    const auto laptop = pair("Laptop");
    std::shared_ptr<MemoryTransport> deviceSide;
    // The last argument hands back the device's end of the transport, where the raw bytes it sent
    // can be read.
    auto first = dial(laptop, "connect", nullptr, std::nullopt, &deviceSide);
    ASSERT_TRUE(first->isSecured());
    // Everything the device sent so far is its first flight, as anyone on the path could have captured it.
    const Bytes captured = deviceSide->sent();
    ASSERT_FALSE(captured.empty());
    const auto before = status();
    const auto handshakesBefore = server->openHandshakes();

    // The same bytes arrive on a new connection. They are a genuine first message, so the host can
    // turn them away only because it remembers having seen them.
    auto [attacker, host] = MemoryTransport::pair();
    server->acceptControl(host);
    attacker->send(captured);
    queue->drain();
    EXPECT_TRUE(host->sent().empty()) << "no reply to a replay";
    // The replay must not keep a slot either, or repeating one message could fill the table.
    EXPECT_EQ(server->openHandshakes(), handshakesBefore);
    // The whole status is compared, so a change in any of its fields would fail the test.
    EXPECT_EQ(status(), before);
    EXPECT_TRUE(sessions->identified.empty());
}

TEST_F(HostServerConnections, ALockThatDidNotTakeIsNotConfirmed) {
    const auto laptop = pair("Laptop");
    // The fake still counts the request but does not become locked, like a system that ignores it.
    lock->lockTakes = false;
    auto channel = dial(laptop, "lock");
    channel->send(ControlMessage(Ping{7, 1234}));
    queue->drain();
    EXPECT_EQ(lock->lockRequests, 1);
    EXPECT_TRUE(heard.empty()) << "no pong for a lock that did not take";
    // A pong would tell the device that the Mac is locked. Closing without one leaves the lock
    // unconfirmed.
    EXPECT_TRUE(channel->isClosed());
}

// On a lock connection the first message has to be a ping. It sets off the lock, and the pong with
// the same number confirms it.
TEST_F(HostServerConnections, ALockRequestLocksOnceAndAnswersWithAPong) {
    const auto laptop = pair("Laptop");
    auto channel = dial(laptop, "lock");
    ASSERT_TRUE(channel->isSecured());
    channel->send(ControlMessage(Ping{7, 1234}));
    queue->drain();
    EXPECT_EQ(lock->lockRequests, 1);
    ASSERT_EQ(heard.size(), 1u);
    ASSERT_TRUE(heard[0].is<Pong>());
    EXPECT_EQ(heard[0].as<Pong>()->seq, 7u);

    EXPECT_TRUE(lock->isLocked);
    heard.clear();
    auto again = dial(laptop, "lock");
    again->send(ControlMessage(Ping{8, 1}));
    queue->drain();
    EXPECT_EQ(lock->lockRequests, 1) << "already locked: answered, not locked again";
    ASSERT_EQ(heard.size(), 1u);

    heard.clear();
    // Anything but a ping closes a lock connection without an answer, here a hello that would be
    // right on a connect.
    auto wrong = dial(laptop, "lock");
    wrong->send(ControlMessage(Hello{}));
    queue->drain();
    EXPECT_TRUE(heard.empty());
    EXPECT_TRUE(wrong->isClosed());
}

TEST_F(HostServerConnections, UnpairingEndsTheSessionAndClosesSideConnections) {
    const auto laptop = pair("Laptop");
    const auto other = pair("Other");
    sessions->session =
        SessionStarter::Running{KeyID::of(laptop.key.publicKeyBytes()), "Laptop", "10.0.0.5", false};
    // Neither channel sends its ping, so both are still open and waiting when the pairing is
    // removed.
    auto lockChannel = dial(laptop, "lock");
    auto otherChannel = dial(other, "lock");
    ASSERT_TRUE(lockChannel->isSecured());

    // Removing the device changes the list; pairingsChanged() is what makes the server compare its
    // session and side connections with it.
    devices->remove(KeyID::of(laptop.key.publicKeyBytes()));
    server->pairingsChanged();
    queue->drain();
    ASSERT_EQ(sessions->ended.size(), 1u);
    EXPECT_EQ(sessions->ended[0].reason, "unpaired");
    EXPECT_TRUE(lockChannel->isClosed());
    // Only connections of the removed key are closed; another device's stays as it was.
    EXPECT_FALSE(otherChannel->isClosed());
}

TEST_F(HostServerConnections, DisconnectAtThisComputerGoesToTheSessionsOnTheServersQueue) {
    server->disconnectClient();
    // The call only posts its work, so nothing has happened before the drain.
    EXPECT_EQ(sessions->disconnects, 0);
    queue->drain();
    EXPECT_EQ(sessions->disconnects, 1);
}

TEST_F(HostServerConnections, StoppingEndsARunningSessionAsTheHostQuits) {
    // With no session running there is nothing to end. stop() may be called again, and the second
    // call ends the session that has been set since.
    server->stop();
    EXPECT_TRUE(sessions->ended.empty());
    sessions->session = SessionStarter::Running{"0123456789abcdef", "Laptop", "10.0.0.5", false};
    server->stop();
    // There is no drain before this check: the session has to be told by the time stop() returns,
    // since a program that is quitting may not run the queue again.
    ASSERT_EQ(sessions->ended.size(), 1u);
    EXPECT_EQ(sessions->ended[0].reason, "host-quit");
}

TEST_F(HostServerConnections, PermissionChangesReachTheDevicesSession) {
    const auto laptop = pair("Laptop");
    const auto other = pair("Other");
    sessions->session =
        SessionStarter::Running{KeyID::of(laptop.key.publicKeyBytes()), "Laptop", "10.0.0.5", false};
    // A change for a device without a session must not reach the session of another, so the count
    // stays at zero.
    permissions->set(DevicePermissions::watchOnly, KeyID::of(other.key.publicKeyBytes()));
    queue->drain();
    EXPECT_EQ(sessions->permissionChanges, 0);
    permissions->set(DevicePermissions::watchOnly, KeyID::of(laptop.key.publicKeyBytes()));
    queue->drain();
    EXPECT_EQ(sessions->permissionChanges, 1);
}

// A media connection as the UDP listener hands it over.
class FakeDatagram final : public DatagramTransport {
public:
    // Kept from start(), so a test can play an arriving datagram by calling it.
    DatagramHandler onDatagram;
    bool cancelled = false;
    void start(std::shared_ptr<platform::DispatchQueue>, StateHandler, DatagramHandler handler) override {
        onDatagram = std::move(handler);
    }
    void send(Bytes) override {}
    void cancel() override { cancelled = true; }
    std::optional<LinkInterface> interface() const override { return std::nullopt; }
};

TEST_F(HostServerConnections, MediaFromTheSessionsAddressReachesItAndAnyOtherIsCancelled) {
    sessions->session = SessionStarter::Running{"0123456789abcdef", "Laptop", "10.0.0.5", false};
    auto& handlers = listeners.made.back()->handlers;
    auto ours = std::make_shared<FakeDatagram>();
    auto stranger = std::make_shared<FakeDatagram>();
    auto silent = std::make_shared<FakeDatagram>();
    handlers.media(ours, "10.0.0.5");
    handlers.media(stranger, "10.0.0.6");
    handlers.media(silent, "10.0.0.5");
    ours->onDatagram(Bytes{1, 2, 3}, 0);
    stranger->onDatagram(Bytes{1, 2, 3}, 0);
    // Both connections delivered the same bytes, so a single entry shows that the stranger's were
    // dropped.
    EXPECT_EQ(sessions->media, std::vector<Bytes>{(Bytes{1, 2, 3})});
    EXPECT_FALSE(ours->cancelled);
    EXPECT_TRUE(stranger->cancelled);
    // Both sides of a three-second limit for a connection that has sent nothing: 2.9 seconds are
    // allowed, 3.1 are not. The first connection has delivered a datagram and is kept.
    queue->advance(platform::seconds(2.9));
    EXPECT_FALSE(silent->cancelled);
    queue->advance(platform::seconds(0.2));
    EXPECT_TRUE(silent->cancelled);
    EXPECT_FALSE(ours->cancelled);
}

// A file intake that records what the server hands it.
struct FakeIntake final : FileIntake {
    std::string id;
    std::function<void(std::string)> onSaved;
    // The names of the calls in the order they came, so a test can check the sequence and not just
    // that each one happened.
    std::vector<std::string> calls;
    const std::string& deviceID() const override { return id; }
    void handle(const ControlMessage&) override { calls.push_back("handle"); }
    void close() override { calls.push_back("close"); }
    void permissionsChanged() override { calls.push_back("permissions"); }
    void lockedAtTheMac() override { calls.push_back("locked"); }
    void endUnpaired() override { calls.push_back("unpaired"); }
};

class HostServerFiles : public HostServerConnections {
protected:
    std::vector<std::shared_ptr<FakeIntake>> intakes;
    void SetUp() override {
        // Has to be set before startServer(). A server without this factory answers "files-off",
        // as the answer tests show.
        fileIntakes = [this](std::shared_ptr<ControlChannel>, const std::string&, const std::string& id,
                             std::function<void(std::string)> onSaved) {
            auto intake = std::make_shared<FakeIntake>();
            intake->id = id;
            intake->onSaved = std::move(onSaved);
            // The test keeps a reference too, so the record can still be read after the server has
            // let go of the intake.
            intakes.push_back(intake);
            return intake;
        };
        startServer();
    }
};

// Takes one files connection through its whole life: messages, a saved file, a permission change,
// a lock by hand and the unpairing that ends it.
TEST_F(HostServerFiles, AFilesConnectionGetsAnIntakeThatFollowsTheDevice) {
    const auto laptop = pair("Laptop");
    lock->isLocked = true; // a locked Mac still takes the connection; the intake judges each request
    auto channel = dial(laptop, "files");
    ASSERT_TRUE(channel->isSecured());
    EXPECT_EQ(channel->reply()->status.text(), "ok");
    channel->send(ControlMessage(Ping{1, 1}));
    channel->send(ControlMessage(Ping{2, 1}));
    queue->drain();
    // Two messages on one connection go to one intake; a second intake would split the requests of
    // a single transfer.
    ASSERT_EQ(intakes.size(), 1u);
    EXPECT_EQ(intakes[0]->calls, (std::vector<std::string>{"handle", "handle"}));

    // The intake reports a saved file through the callback it was given. The server shows the name
    // and the count in its status after the drain.
    intakes[0]->onSaved("photo.png");
    queue->drain();
    EXPECT_EQ(status().lastFile, "photo.png");
    EXPECT_EQ(status().filesReceived, 1);

    permissions->set(DevicePermissions::watchOnly, KeyID::of(laptop.key.publicKeyBytes()));
    // Marks the lock as one made at the Mac itself, then calls the listeners as the real lock
    // would.
    lock->byHand = true;
    for (const auto& listener : lock->listeners)
        listener(true);
    queue->drain();
    devices->remove(KeyID::of(laptop.key.publicKeyBytes()));
    server->pairingsChanged();
    queue->drain();
    // The intake is told that the device was unpaired before it is closed, so it can still act on
    // the reason while its channel is there.
    EXPECT_EQ(intakes[0]->calls,
              (std::vector<std::string>{"handle", "handle", "permissions", "locked", "unpaired", "close"}));
    // The closed files connection must give back its slot as well.
    EXPECT_EQ(server->openHandshakes(), 0u);
}

} // namespace
} // namespace quorvane::host
