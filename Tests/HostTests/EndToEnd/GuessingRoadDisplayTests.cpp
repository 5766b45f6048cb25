// The real quorvane-host while strangers guess its pairing code: a thousand wrong codes from one address,
// then two hundred addresses (127.0.1.x, each connection bound to its own source address) that keep
// guessing, while the owner, at an address of its own, pairs with the right code again and again. Every
// handshake is the module's own (the Dialer a viewer uses), so each guess costs the host what a real one
// does.

#include "QuorvaneKit/Crypto/PairingCode.hpp"
#include "QuorvaneKit/Net/NetworkTransports.hpp"
#include "QuorvaneKit/Session/Dialer.hpp"
#include "Support/HostProgram.hpp"
#include "Support/Inbox.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>

namespace quorvane::host {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::ChildProcess;
using quorvane::testing::eventually;
using quorvane::testing::Inbox;
using quorvane::testing::readAll;
using Clock = std::chrono::steady_clock;

// The connector a viewer uses, with each connection bound to one source address first: on loopback every
// 127.x.y.z is this machine, so one process stands for many addresses.
class BoundToSource final : public ChannelConnector {
public:
    explicit BoundToSource(std::string source) : source_(std::move(source)) {}
    std::shared_ptr<ChannelTransport> transport(const HostEndpoint& endpoint,
                                                const ConnectionWishes&) const override {
        const auto& to = std::get<HostEndpoint::HostPort>(endpoint.value);
        auto connection = std::make_shared<SocketTransport>(to.host, to.port, 10, true);
        connection->setPrepare([source = source_](int fd, auto&) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1) return EINVAL;
            return ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 ? 0 : errno;
        });
        return connection;
    }

private:
    std::string source_;
};

// What one pairing handshake from `source` got: the host's status word, or empty when the connection was
// closed unanswered (as the host does to an address it holds off).
struct PairingAnswer {
    std::string status;
    std::chrono::milliseconds took{};
};

class GuessingRoadDisplay : public ::testing::Test {
protected:
    std::unique_ptr<quorvane::testing::XServer> x;
    quorvane::testing::TempFolder folder;
    quorvane::testing::HostProgram hostProgram{folder.path()};
    std::filesystem::path log = hostProgram.log();
    std::optional<PairingCode> code;
    std::vector<std::shared_ptr<platform::DispatchQueue>> queues;

    // Guessers: how many answers came, how many were looked at and refused, and whether any paired.
    std::atomic<bool> guessing{true};
    std::atomic<int> answered{0}, refused{0}, guessedIn{0};
    // Guesses waiting for their turn on a queue's timer.
    std::atomic<int> waiting{0};
    // The dialers under way (a dialer lives as long as its owner holds it), each let go on its queue once
    // it has answered.
    std::mutex dialersLock;
    std::map<std::uint64_t, std::shared_ptr<Dialer>> dialers;
    std::uint64_t nextDialer = 0;
    // The thousand guesses from one address: how many went, and the next one.
    std::atomic<int> sent{0};
    std::function<void()> nextGuess;

    void SetUp() override {
        x = quorvane::testing::XServer::startAny(1280, 720);
        if (!x) GTEST_SKIP() << "no X server is installed here";
        ASSERT_TRUE(
            hostProgram.start({.environment = {"DISPLAY=" + x->display(), "PULSE_SERVER=unix:/nonexistent"},
                               .devicesMayEverything = false,
                               .sessionBus = false}));
        code = hostProgram.code();
        for (int i = 0; i < 4; ++i)
            queues.push_back(platform::SerialQueue::make("test.guessers"));
    }

    void TearDown() override {
        guessing = false;
        EXPECT_TRUE(eventually([&] { return waiting.load() == 0; }));
        {
            std::lock_guard lock(dialersLock);
            for (const auto& [id, dialer] : dialers)
                dialer->cancel();
        }
        for (const auto& queue : queues)
            queue->sync([] {});
        {
            std::lock_guard lock(dialersLock);
            dialers.clear();
        }
        if (HasFailure()) std::cout << hostProgram.said();
    }

    // One pairing handshake as `device` (named `name`) from `source` with `secret`; `done` gets what it came
    // to, on `queue`.
    void dial(const std::string& source, const std::string& name, const DeviceKey& device,
              const Bytes& secret, const std::shared_ptr<platform::DispatchQueue>& queue,
              std::function<void(PairingAnswer)> done) {
        std::vector<Dialer::Route> routes;
        routes.emplace_back(HostEndpoint::hostPort("127.0.0.1", code->port), "127.0.0.1", true, 0);
        const auto began = Clock::now();
        std::uint64_t id = 0;
        {
            std::lock_guard lock(dialersLock);
            id = nextDialer++;
        }
        auto dialer = Dialer::make(
            std::move(routes), std::make_shared<BoundToSource>(source), LinkJudge::system(), device,
            code->hostKey, HandshakeRequest{HandshakeIntent::pair, name, secret, std::string("mac")}, queue,
            true, [this, id, queue, began, done = std::move(done)](Dialer::Outcome outcome) {
                PairingAnswer answer;
                answer.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
                if (const auto* reply = std::get_if<Dialer::Answered>(&outcome)) {
                    if (reply->channel && reply->channel->reply())
                        answer.status = reply->channel->reply()->status.text();
                    if (reply->channel) reply->channel->close("done");
                } else if (const auto* failed = std::get_if<Dialer::Failed>(&outcome);
                           failed && !failed->refusedBy.empty()) {
                    answer.status = failed->refusedBy.front();
                }
                done(answer);
                queue->async([this, id] {
                    std::lock_guard lock(dialersLock);
                    dialers.erase(id);
                });
            });
        {
            std::lock_guard lock(dialersLock);
            dialers.emplace(id, dialer);
        }
        queue->async([dialer] { dialer->start(10); });
    }

    Bytes wrongCode() const {
        Bytes wrong = code->secret;
        wrong[0] ^= 1;
        return wrong;
    }
    void counted(const PairingAnswer& answer) {
        ++answered;
        if (answer.status == "pairing-refused") ++refused;
        if (answer.status == "paired") ++guessedIn;
    }

    // A stranger at `source` guessing until the test ends: another wrong code 100 ms after each answer.
    void keepGuessing(const std::string& source, const std::shared_ptr<platform::DispatchQueue>& queue) {
        if (!guessing) return;
        dial(source, "Guesser", DeviceKey(), wrongCode(), queue, [this, source, queue](PairingAnswer answer) {
            counted(answer);
            if (!guessing) return;
            ++waiting;
            queue->asyncAfter(platform::seconds(0.1), [this, source, queue] {
                keepGuessing(source, queue);
                --waiting;
            });
        });
    }
};

// Guessing never keeps the owner from pairing: after a thousand wrong codes from one address and with two
// hundred addresses guessing all along, every one of the owner's tries with the right code pairs, and no
// guess gets in.
TEST_F(GuessingRoadDisplay, TheRightCodePairsWhileTwoHundredAddressesGuess) {
    // A thousand wrong codes from one address, sixteen at a time.
    nextGuess = [this] {
        if (!guessing || sent++ >= 1000) return;
        dial("127.0.1.250", "Guesser", DeviceKey(), wrongCode(), queues[0], [this](PairingAnswer answer) {
            counted(answer);
            nextGuess();
        });
    };
    for (int i = 0; i < 16; ++i)
        queues[0]->async([this] { nextGuess(); });
    ASSERT_TRUE(eventually([&] { return answered.load() >= 1000; }, 300s)) << answered.load();
    EXPECT_GE(refused.load(), 1) << "the host looked at some of them";

    // Two hundred addresses guessing from now on.
    const int before = answered.load();
    for (int i = 1; i <= 200; ++i) {
        const auto& queue = queues[std::size_t(i) % queues.size()];
        queue->async([this, i, queue] { keepGuessing("127.0.1." + std::to_string(i), queue); });
    }
    ASSERT_TRUE(eventually([&] { return answered.load() >= before + 1000; }, 300s)) << answered.load();

    // The owner tries ten times, from an address of its own, while they go on: the first try pairs, and each
    // later one (as when an answer was lost) is answered the same.
    const DeviceKey owner;
    const auto ownerQueue = platform::SerialQueue::make("test.owner");
    std::vector<PairingAnswer> tries;
    for (int attempt = 0; attempt < 10; ++attempt) {
        auto got = std::make_shared<Inbox<PairingAnswer>>();
        const int during = answered.load();
        dial("127.0.2.1", "Owner", owner, code->secret, ownerQueue,
             [got](PairingAnswer answer) { got->put(answer); });
        ASSERT_TRUE(got->waitCount(1)) << "try " << attempt << " had no answer";
        const auto answer = got->items().front();
        tries.push_back(answer);
        EXPECT_EQ(answer.status, "paired") << "try " << attempt;
        // Guesses kept coming while it was answered.
        EXPECT_TRUE(eventually([&] { return answered.load() > during + 50; }, 60s));
    }
    std::string took;
    for (const auto& t : tries)
        took += std::to_string(t.took.count()) + " ms ";
    std::cout << "the owner's tries took " << took << "with " << answered.load() << " guesses answered, "
              << refused.load() << " of them looked at and refused\n";
    EXPECT_EQ(guessedIn.load(), 0) << "no wrong code pairs";
    EXPECT_NE(readAll(log).find("paired with Owner"), std::string::npos);
    EXPECT_EQ(readAll(log).find("paired with Guesser"), std::string::npos);
}

} // namespace
} // namespace quorvane::host
