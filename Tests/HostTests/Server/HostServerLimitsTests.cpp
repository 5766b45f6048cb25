#include "ServerFixture.hpp"

#include "HostTests/Input/HostLogCapture.hpp"
#include "Support/MemoryTransport.hpp"

namespace quorvane::host {
namespace {

using quorvane::testing::MemoryTransport;

// The server under attack: slots that strangers hold, dialling floods, the replay guard and the log.
class HostServerLimits : public testing::ConnectionFixture {};

// The caps hold, but nobody can hold every slot: a full share of one address, or a full table, makes room by
// closing the oldest connection that has not proved itself a paired device.
TEST_F(HostServerLimits, FullTablesMakeRoomByClosingTheOldestUnprovenConnection) {
    std::vector<std::shared_ptr<MemoryTransport>> fromNine;
    for (int i = 0; i < 5; ++i)
        fromNine.push_back(silent("10.0.0.9"));
    EXPECT_TRUE(fromNine[0]->cancelled()) << "a fifth from one address closes its oldest";
    for (int i = 1; i < 5; ++i)
        EXPECT_FALSE(fromNine[i]->cancelled()) << i;
    EXPECT_EQ(server->openHandshakes(), 4u);

    // A paired device's connection, once answered, is never closed for room.
    const auto laptop = pair("Laptop");
    auto channel = dial(laptop, "connect", nullptr, std::string("10.0.0.8"));
    ASSERT_TRUE(channel->isSecured());
    std::vector<std::shared_ptr<MemoryTransport>> others;
    for (int i = 0; server->openHandshakes() < HostServer::mostHandshakes; ++i)
        others.push_back(silent("10.1.0." + std::to_string(i)));
    for (int i = 0; i < 6; ++i)
        silent("10.2.0." + std::to_string(i));
    EXPECT_EQ(server->openHandshakes(), HostServer::mostHandshakes);
    for (int i = 1; i < 5; ++i)
        EXPECT_TRUE(fromNine[i]->cancelled()) << "the oldest go first: " << i;
    EXPECT_TRUE(others[0]->cancelled());
    EXPECT_TRUE(others[1]->cancelled());
    EXPECT_FALSE(others[2]->cancelled());
    EXPECT_FALSE(channel->isClosed());
    Hello hello;
    hello.version = 2;
    channel->send(ControlMessage(hello));
    queue->drain();
    EXPECT_EQ(sessions->identified.size(), 1u);
    queue->advance(platform::seconds(6));
    EXPECT_EQ(server->openHandshakes(), 1u) << "the silent ones run out of time; the identified one waits";
}

// A device's new connection waits in the table until its first message is read; under a flood that can be
// after dozens of strangers dialled. From an address where a paired device proved itself lately, it makes
// room last.
TEST_F(HostServerLimits, ConnectionsFromWhereADeviceProvedItselfMakeRoomLast) {
    const auto laptop = pair("Laptop");
    ASSERT_EQ(dial(laptop, "status", nullptr, std::string("10.30.0.1"))->reply()->status.text(), "ok");
    const auto unread = silent("10.30.0.1");
    std::vector<std::shared_ptr<MemoryTransport>> strangers;
    for (int i = 0; i < 3 * static_cast<int>(HostServer::mostHandshakes); ++i)
        strangers.push_back(silent("10.31.0." + std::to_string(i)));
    EXPECT_FALSE(unread->cancelled());
    EXPECT_TRUE(strangers[0]->cancelled());
    EXPECT_FALSE(strangers.back()->cancelled());

    // A stranger never proved anything: its address gets no such room.
    const auto before = silent("10.31.0.200");
    for (int i = 0; i < static_cast<int>(HostServer::mostHandshakes); ++i)
        silent("10.32.0." + std::to_string(i));
    EXPECT_TRUE(before->cancelled());
    EXPECT_FALSE(unread->cancelled());
}

// Connections that come while the host is busy wait apart from its other work and go in those that have shown
// the most first: a paired device's, before three tables' worth of strangers that came before it, when its
// first message is there whole or when its address is new beside theirs, or when it has been silent for less
// time than they. Beyond a table's worth waiting, the ones that have shown the least, the longest silent of
// those (the last come of those that came at once), are closed unread.
TEST_F(HostServerLimits, ConnectionsThatComeWhileTheHostIsBusyGoInThoseThatHaveShownTheMostFirst) {
    const auto laptop = pair("Laptop");
    struct Case {
        const char* name;
        // Where the i-th stranger dials from.
        std::string (*from)(std::size_t);
        // The laptop's first message is there before the host reads anything; else it is sent once the
        // laptop's connection is read.
        bool spokeFirst;
        // How long the host is busy elsewhere between the strangers' dials and the laptop's.
        double busyFor = 0;
    };
    const Case cases[] = {
        {"strangers each from an address of its own; the laptop's first message there whole",
         [](std::size_t i) { return "10.90.0." + std::to_string(i); }, true},
        {"strangers from a few addresses that dial again and again; the laptop's address new",
         [](std::size_t i) { return "10.92.0." + std::to_string(i % 8); }, false},
        {"strangers each from an address of its own, longer silent than the laptop, whose address is new",
         [](std::size_t i) { return "10.93.0." + std::to_string(i); }, false, 0.5},
    };
    int round = 0;
    for (const auto& c : cases) {
        std::vector<std::shared_ptr<MemoryTransport>> strangers;
        const auto waiting = [&](const std::shared_ptr<MemoryTransport>& host, const std::string& from) {
            server->acceptControl(std::make_shared<quorvane::testing::DressedTransport>(
                host, std::nullopt, std::optional<std::optional<std::string>>(from)));
        };
        for (std::size_t i = 0; i < 3 * HostServer::mostHandshakes; ++i) {
            auto [stranger, host] = MemoryTransport::pair();
            silentDevices.push_back(stranger);
            strangers.push_back(host);
            waiting(host, c.from(i));
        }
        queue->manualClock()->set(queue->now() + platform::seconds(c.busyFor));
        const auto deviceQueue = platform::ManualQueue::make("device");
        auto [deviceSide, host] = MemoryTransport::pair();
        waiting(host, "10.91.0." + std::to_string(++round));
        const auto channel = ControlChannel::over(
            deviceSide, deviceQueue,
            ControlChannel::Initiator{laptop.key, *server->publicKey(),
                                      HandshakeRequest{HandshakeIntent::connect, laptop.name, {}, {}}});
        channel->start();
        if (c.spokeFirst) deviceQueue->drain();
        for (int turn = 0; turn < 3; ++turn) {
            queue->drain();
            deviceQueue->drain();
        }
        ASSERT_TRUE(channel->reply()) << c.name;
        EXPECT_EQ(channel->reply()->status.text(), "ok") << c.name;
        EXPECT_TRUE(strangers.back()->cancelled()) << c.name;
        EXPECT_EQ(strangers.back()->pendingReceives(), 0u) << c.name << ": closed unread";
        EXPECT_GT(strangers.front()->pendingReceives(), 0u) << c.name << ": the first come of them was read";
        EXPECT_EQ(server->openHandshakes(), HostServer::mostHandshakes) << c.name;
    }
}

// Strangers that redial as fast as their allowance lets them, from addresses of their own, turn the table
// over many times while a device's first message is on its way; the device's address dialled once, so its
// connection is not the one that makes room, however many have come since it.
TEST_F(HostServerLimits, StrangersRedialingWithinTheirAllowanceMakeRoomBeforeANewAddress) {
    const auto round = [&] {
        std::vector<std::shared_ptr<MemoryTransport>> strangers;
        for (std::size_t i = 0; i < HostServer::mostHandshakes; ++i)
            strangers.push_back(silent("10.94.0." + std::to_string(i)));
        return strangers;
    };
    for (int i = 0; i < 8; ++i) {
        round();
        queue->advance(platform::seconds(1 / HostServer::dialRate.perSecond));
    }
    const auto newcomer = silent("10.95.0.1");
    const auto strangers = round();
    EXPECT_FALSE(newcomer->cancelled());
    EXPECT_TRUE(strangers.front()->cancelled()) << "the strangers make room among themselves";
    EXPECT_FALSE(strangers.back()->cancelled());
    EXPECT_EQ(server->openHandshakes(), HostServer::mostHandshakes);
}

TEST_F(HostServerLimits, ATableOfProvenConnectionsRefusesNewOnes) {
    const auto laptop = pair("Laptop");
    std::vector<std::shared_ptr<ControlChannel>> proven;
    for (std::size_t i = 0; i < HostServer::mostHandshakes; ++i)
        proven.push_back(dial(laptop, "connect", nullptr, "10.3.0." + std::to_string(i)));
    ASSERT_EQ(server->openHandshakes(), HostServer::mostHandshakes);
    const auto stranger = silent("10.4.0.1");
    EXPECT_TRUE(stranger->cancelled());
    for (const auto& channel : proven)
        EXPECT_FALSE(channel->isClosed());
}

// Under pressure a connection has a second, not five, to deliver its first message whole.
TEST_F(HostServerLimits, UnderPressureAFirstMessageThatIsLateClosesSooner) {
    const auto calm = silent("10.5.0.1");
    queue->advance(platform::seconds(1.5));
    EXPECT_FALSE(calm->cancelled()) << "below the mark the five seconds hold";

    const auto laptop = pair("Laptop");
    auto proven = dial(laptop, "connect", nullptr, std::string("10.5.0.2"));
    std::vector<std::shared_ptr<MemoryTransport>> crowd;
    while (server->openHandshakes() < HostServer::handshakePressure)
        crowd.push_back(silent("10.6.0." + std::to_string(crowd.size())));
    EXPECT_FALSE(calm->cancelled());
    // The next connection finds the table under pressure.
    crowd.push_back(silent("10.7.0.1"));
    EXPECT_TRUE(calm->cancelled());
    EXPECT_FALSE(crowd[0]->cancelled()) << "young ones keep their second";

    queue->advance(platform::seconds(HostServer::slowFirstMessageSeconds));
    for (const auto& end : crowd)
        EXPECT_TRUE(end->cancelled());
    EXPECT_FALSE(proven->isClosed()) << "a connection that answered is not late";
    EXPECT_EQ(server->openHandshakes(), 1u);
}

// Each address may dial a burst, then a few a second; beyond that a connection is closed at once and costs
// nobody their slot.
TEST_F(HostServerLimits, AnAddressDiallingFasterThanItsAllowanceIsClosedAtOnce) {
    const auto burst = static_cast<int>(HostServer::dialRate.burst);
    std::vector<std::shared_ptr<MemoryTransport>> ends;
    for (int i = 0; i < burst; ++i)
        ends.push_back(silent("10.8.0.1"));
    const auto over = silent("10.8.0.1");
    EXPECT_TRUE(over->cancelled());
    for (int i = burst - 4; i < burst; ++i)
        EXPECT_FALSE(ends[i]->cancelled()) << "the address's four newest stay: " << i;
    EXPECT_FALSE(silent("10.8.0.2")->cancelled()) << "another address has its own allowance";

    queue->advance(platform::seconds(1 / HostServer::dialRate.perSecond));
    EXPECT_FALSE(silent("10.8.0.1")->cancelled());
    EXPECT_TRUE(silent("10.8.0.1")->cancelled());
}

// Strangers cannot flush the replay guard: their handshakes are never recorded, and one paired device
// dialling a great deal pushes out only its own entries.
TEST_F(HostServerLimits, NeitherStrangersNorAnotherDeviceCanPushADevicesCaptureOut) {
    server.reset();
    queue->drain();
    guardCapacity = 4;
    startServer();
    const auto laptop = pair("Laptop");
    const auto phone = pair("Phone");
    std::shared_ptr<MemoryTransport> laptopEnd;
    ASSERT_TRUE(dial(laptop, "status", nullptr, std::nullopt, &laptopEnd)->reply());
    const Bytes captured = laptopEnd->sent();

    // Each from an address of its own, within every address's allowance.
    for (int i = 0; i < 20; ++i) {
        const Device stranger{DeviceKey(), "Stranger"};
        const std::string from = "10.20.0." + std::to_string(i);
        auto probe = dial(stranger, "status", nullptr, from);
        ASSERT_TRUE(probe->reply());
        EXPECT_EQ(probe->reply()->status.text(), "not-paired");
        auto wrongCode = dial(stranger, "pair", nullptr, from);
        ASSERT_TRUE(wrongCode->reply());
        EXPECT_EQ(wrongCode->reply()->status.text(), "pairing-refused");
    }
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(dial(phone, "status", nullptr, "10.21.0." + std::to_string(i))->reply()->status.text(),
                  "ok");

    auto [attacker, host] = MemoryTransport::pair();
    server->acceptControl(host);
    attacker->send(captured);
    queue->drain();
    EXPECT_TRUE(host->sent().empty()) << "the laptop's capture is still refused";
    EXPECT_EQ(dial(laptop, "status")->reply()->status.text(), "ok") << "a fresh one is answered";
}

// A stranger's refusals and wrong pairing codes are logged a few times a minute per address; the rest are
// counted and the count is said once the minute is over.
TEST_F(HostServerLimits, StrangersAreLoggedAFewLinesAMinutePerAddress) {
    quorvane::testing::HostLogCapture log;
    const Device stranger{DeviceKey(), "Stranger"};
    auto askFrom = [&](const std::string& intent, const std::string& ip) {
        return server
            ->answer(stranger.key.publicKeyBytes(),
                     HandshakeRequest{Word<HandshakeIntent>::fromText(intent), "Stranger", Bytes(16, 1), {}},
                     ip)
            .reply.status.text();
    };
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(askFrom("status", "10.9.0.1"), "not-paired");
        EXPECT_EQ(askFrom("pair", "10.9.0.1"), "pairing-refused");
    }
    EXPECT_EQ(askFrom("status", "10.9.0.2"), "not-paired");
    const auto lines = [&](const std::string& part) {
        const auto text = log.text();
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(lines("at 10.9.0.1: "), LogAllowance::linesPerMinute);
    EXPECT_EQ(lines("at 10.9.0.2: "), 1u);
    EXPECT_EQ(lines("more refusals"), 0u);

    queue->advance(platform::seconds(LogAllowance::minute));
    // Half the pairing attempts came beyond the limit for all addresses: those are counted on their own.
    EXPECT_TRUE(
        log.has("handshakes: 25 more refusals at 10.9.0.1 in the last minute were not logged one by one"));
    EXPECT_TRUE(
        log.has("pairing: 10 wrong codes beyond the limit in the last minute were refused without a line "
                "of their own"));
    EXPECT_EQ(lines("more refusals"), 1u);
    EXPECT_EQ(askFrom("status", "10.9.0.1"), "not-paired");
    EXPECT_EQ(lines("at 10.9.0.1: "), LogAllowance::linesPerMinute + 1) << "a new minute, new lines";
    queue->advance(platform::seconds(LogAllowance::minute));
    EXPECT_EQ(lines("more refusals"), 1u) << "nothing held back, nothing to say";
}

// A device that called before it was paired (its card still asking a computer that had forgotten it): what
// it sent then, captured on the way, is refused once it is paired again, after a restart too, and renames
// nothing.
TEST_F(HostServerLimits, AFirstMessageMadeBeforePairingIsRefusedAfterIt) {
    quorvane::testing::HostLogCapture log;
    const Device phone{DeviceKey(), "Phone"};
    std::shared_ptr<MemoryTransport> phoneEnd;
    auto early = dial(Device{phone.key, "Renamed by a replay"}, "connect", nullptr, std::string("10.40.0.1"),
                      &phoneEnd);
    ASSERT_TRUE(early->reply());
    EXPECT_EQ(early->reply()->status.text(), "not-paired");
    const Bytes captured = phoneEnd->sent();
    for (int i = 0; i < 20; ++i)
        dial(Device{DeviceKey(), "Stranger"}, "status", nullptr, "10.41.0." + std::to_string(i));

    std::optional<PairingCode> code;
    server->makePairingCode([&](std::optional<PairingCode> c, std::optional<WallTime>) { code = c; });
    queue->drain();
    ASSERT_TRUE(code);
    auto pairing = dial(phone, "pair", nullptr, std::string("10.40.0.1"), nullptr, code->secret);
    ASSERT_TRUE(pairing->reply());
    ASSERT_EQ(pairing->reply()->status.text(), "paired");

    for (const bool restarted : {false, true}) {
        if (restarted) {
            server.reset();
            queue->drain();
            startServer();
        }
        const auto listed = status().listVersion;
        EXPECT_TRUE(replay(captured, "10.40.0.9")->sent().empty()) << "restarted: " << restarted;
        ASSERT_TRUE(devices->find(phone.key.publicKeyBytes()));
        EXPECT_EQ(devices->find(phone.key.publicKeyBytes())->name, "Phone");
        EXPECT_EQ(status().listVersion, listed);
        EXPECT_TRUE(sessions->identified.empty());
    }
    EXPECT_TRUE(log.has("control: refused a replayed handshake (connect) from device " +
                        KeyID::of(phone.key.publicKeyBytes())));
    EXPECT_EQ(dial(phone, "connect")->reply()->status.text(), "ok") << "a fresh one is answered";
}

// Replays are logged within the allowance strangers have: a few lines a minute per address, a few more for
// all addresses together, and what was held back counted once a minute. The log (standard output echoes the
// same lines) is measured per 10,000 replays, from one address dialling as fast as it may and from 200
// addresses over ten minutes.
TEST_F(HostServerLimits, ReplaysAreLoggedAFewLinesAMinuteFromOneAddressOrFromMany) {
    quorvane::testing::HostLogCapture log;
    const auto laptop = pair("Laptop");
    std::shared_ptr<MemoryTransport> end;
    ASSERT_TRUE(dial(laptop, "status", nullptr, std::string("10.50.0.1"), &end)->reply());
    const Bytes captured = end->sent();
    struct Attack {
        int addresses;
        double secondsPerRound;
    };
    constexpr int replays = 10000;
    for (const Attack attack : {Attack{1, 1 / HostServer::dialRate.perSecond}, Attack{200, 12}}) {
        queue->advance(platform::seconds(2 * LogAllowance::minute));
        const auto before = log.text().size();
        int answered = 0;
        for (int i = 0; i < replays; ++i) {
            if (i % attack.addresses == 0) queue->advance(platform::seconds(attack.secondsPerRound));
            answered += !replay(captured, "10.51." + std::to_string(attack.addresses) + "." +
                                              std::to_string(i % attack.addresses))
                             ->sent()
                             .empty();
        }
        queue->advance(platform::seconds(2 * LogAllowance::minute));
        const auto text = log.text().substr(before);
        const auto lines = std::count(text.begin(), text.end(), '\n');
        std::cout << "log per " << replays << " replays from " << attack.addresses
                  << " address(es): " << lines << " lines, " << text.size() << " bytes\n";
        EXPECT_EQ(answered, 0);
        const double minutes = replays / attack.addresses * attack.secondsPerRound / LogAllowance::minute + 2;
        EXPECT_LE(static_cast<double>(lines), minutes * (LogAllowance::linesPerMinuteInAll + 5))
            << attack.addresses;
        EXPECT_NE(text.find("more refusals at "), std::string::npos) << attack.addresses;
    }
}

// Pairing guesses from many addresses, each within its own allowance: beyond a burst and a steady rate for
// all of them together, a guess is refused without a look at its code or a line of its own, its address's
// next connections are closed before anything is read, and the count is said once a minute. The device with
// the code still pairs.
TEST_F(HostServerLimits, PairingGuessesBeyondALimitForAllAddressesCostNoLineAndNoHandshake) {
    quorvane::testing::HostLogCapture log;
    std::optional<PairingCode> code;
    server->makePairingCode([&](std::optional<PairingCode> c, std::optional<WallTime>) { code = c; });
    queue->drain();
    ASSERT_TRUE(code);
    const Device guesser{DeviceKey(), "Guesser"};
    constexpr int addresses = 200;
    for (int i = 0; i < addresses; ++i) {
        auto guess = dial(guesser, "pair", nullptr, "10.60.0." + std::to_string(i), nullptr, Bytes(16, 7));
        ASSERT_TRUE(guess->reply()) << i;
        EXPECT_EQ(guess->reply()->status.text(), "pairing-refused");
    }
    const auto text = log.text();
    const auto refusals = [&] {
        std::size_t n = 0;
        for (auto at = text.find("pairing refused for"); at != std::string::npos;
             at = text.find("pairing refused for", at + 1))
            ++n;
        return n;
    }();
    EXPECT_EQ(refusals, static_cast<std::size_t>(HostServer::pairingRate.burst)) << "the rest have no line";
    EXPECT_TRUE(silent("10.60.0.199")->cancelled()) << "an address beyond the limit is not read for a while";
    EXPECT_FALSE(silent("10.60.0.0")->cancelled()) << "one within it is";

    queue->advance(platform::seconds(HostServer::pairingHoldOffSeconds));
    EXPECT_FALSE(silent("10.60.0.198")->cancelled());
    const Device phone{DeviceKey(), "Phone"};
    auto pairing = dial(phone, "pair", nullptr, std::string("10.61.0.1"), nullptr, code->secret);
    ASSERT_TRUE(pairing->reply());
    EXPECT_EQ(pairing->reply()->status.text(), "paired");
    queue->advance(platform::seconds(LogAllowance::minute));
    EXPECT_TRUE(
        log.has("pairing: " + std::to_string(addresses - static_cast<int>(HostServer::pairingRate.burst)) +
                " wrong codes beyond the limit in the last minute were refused without a line of their own"));
}

// Guessing never keeps the owner from pairing: the code is looked at before the limit is charged, so the
// right one pairs however many wrong ones came from however many addresses, and while they keep coming. The
// pairing window's status says while guessers are held off.
TEST_F(HostServerLimits, TheRightCodePairsWhileTwoHundredAddressesGuess) {
    std::optional<PairingCode> code;
    server->makePairingCode([&](std::optional<PairingCode> c, std::optional<WallTime>) { code = c; });
    queue->drain();
    ASSERT_TRUE(code);
    const Device guesser{DeviceKey(), "Guesser"};
    const auto guess = [&](const std::string& from) {
        Bytes wrong = code->secret;
        wrong[0] ^= 1;
        return dial(guesser, "pair", nullptr, from, nullptr, wrong);
    };
    // A thousand wrong codes from one address, then a thousand from two hundred, a round at a time.
    for (int i = 0; i < 1000; ++i) {
        guess("10.62.0.1");
        if (i % 4 == 3) queue->advance(platform::seconds(1 / HostServer::dialRate.perSecond));
    }
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 200; ++i)
            guess("10.63.0." + std::to_string(i));
        queue->advance(platform::seconds(0.2));
    }
    EXPECT_TRUE(status().guessesHeldOff);

    // The owner, at an address of its own, pairs at once, between rounds of guesses that go on.
    const Device phone{DeviceKey(), "Phone"};
    auto pairing = dial(phone, "pair", nullptr, std::string("10.64.0.1"), nullptr, code->secret);
    ASSERT_TRUE(pairing->reply());
    EXPECT_EQ(pairing->reply()->status.text(), "paired");
    for (int i = 0; i < 200; ++i)
        guess("10.63.0." + std::to_string(i));
    // Its answer lost, it asks again and is answered the same.
    auto again = dial(phone, "pair", nullptr, std::string("10.64.0.1"), nullptr, code->secret);
    ASSERT_TRUE(again->reply());
    EXPECT_EQ(again->reply()->status.text(), "paired");
    // Nobody else gets in with the used code, guessing or not.
    auto late = dial(guesser, "pair", nullptr, std::string("10.65.0.1"), nullptr, code->secret);
    ASSERT_TRUE(late->reply());
    EXPECT_EQ(late->reply()->status.text(), "pairing-refused");

    EXPECT_TRUE(status().guessesHeldOff);
    queue->advance(platform::seconds(HostServer::pairingHoldOffSeconds));
    EXPECT_FALSE(status().guessesHeldOff) << "said only while guesses are held off";
}

// Under a low limit of open descriptors the connection caps shrink to fit below it.
TEST_F(HostServerLimits, TheConnectionCapsStayBelowTheDescriptorLimit) {
    EXPECT_EQ(server->connectionCaps(),
              std::pair(HostServer::mostHandshakes, HostServer::mostHandshakesPerAddress));
    server.reset();
    queue->drain();
    dressEnvironment = [](HostServer::Environment& env) { env.descriptorLimit = 256; };
    startServer();
    const auto [table, perAddress] = server->connectionCaps();
    EXPECT_EQ(table, 8u);
    EXPECT_EQ(perAddress, 2u);
    for (int i = 0; i < 12; ++i)
        silent("10.70.0." + std::to_string(i));
    for (int i = 0; i < 3; ++i)
        silent("10.71.0.1");
    EXPECT_EQ(server->openHandshakes(), table);
}

} // namespace
} // namespace quorvane::host
