// The viewer's terminal link against a real host server on 127.0.0.1 running real shells (/bin/sh): a
// command's output, a connection cut while the shell prints, and the way back into the kept shell with what
// it printed meanwhile replayed; the host's limit; another device's shell id refused.
#include "Client/Features/Terminal/TerminalLink.hpp"
#include "Client/Features/Terminal/Terminals.hpp"
#include "ClientTests/Model/ModelFixture.hpp"
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Net/NetworkTransports.hpp"
#include "Support/Inbox.hpp"
#include "Support/LoopbackHost.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane::client {
namespace {

// The real connector, with every transport it made kept so a test can cut it, and a switch that sends new
// connections to a port where nothing listens (the host is out of reach).
class CuttableConnector final : public ChannelConnector {
public:
    std::shared_ptr<ChannelTransport> transport(const HostEndpoint& endpoint,
                                                const ConnectionWishes& wishes) const override {
        const bool down = unreachable.load();
        auto made = real.transport(down ? HostEndpoint::hostPort("127.0.0.1", 9) : endpoint, wishes);
        std::lock_guard guard(lock);
        madeTransports.push_back(made);
        return made;
    }
    std::size_t made() const {
        std::lock_guard guard(lock);
        return madeTransports.size();
    }
    void cutAll() const {
        std::lock_guard guard(lock);
        for (const auto& t : madeTransports)
            if (const auto live = t.lock()) live->cancel();
    }
    NetworkConnector real;
    std::atomic<bool> unreachable = false;
    mutable std::mutex lock;
    mutable std::vector<std::weak_ptr<ChannelTransport>> madeTransports;
};

class TerminalLinkNetwork : public ::testing::Test {
protected:
    quorvane::testing::TempFolder folder;
    std::shared_ptr<platform::SerialQueue> hostQueue = platform::SerialQueue::make("quorvane.host");
    std::shared_ptr<platform::SerialQueue> background = platform::SerialQueue::make("test.background");
    std::shared_ptr<platform::SerialQueue> shells = platform::SerialQueue::make("pty-shell");
    quorvane::testing::LoopbackHost loopback{folder.path(), hostQueue, background, background};
    std::shared_ptr<host::HostServer>& server = loopback.server;
    // The viewer's main queue runs when the test pumps it, on a clock the test moves.
    std::shared_ptr<platform::ManualQueue> main = platform::ManualQueue::make("main");
    std::shared_ptr<platform::SerialQueue> work = platform::SerialQueue::make("quorvane.pairing");
    std::shared_ptr<platform::SerialQueue> terminalQueue =
        platform::SerialQueue::make("app.quorvane.client.terminal");
    std::shared_ptr<CuttableConnector> connector = std::make_shared<CuttableConnector>();
    std::vector<std::string> lines;
    std::mutex linesLock;
    // Told every line the viewer logs as it logs it, on the queue that logs it (set under linesLock).
    std::function<void(const std::string&)> onLine;
    // Stands in for logind's sleep signal: what the model's sleep watch was given.
    std::function<void(bool sleeping)> sleepSignal;

    void SetUp() override {
        loopback.environment.terminals = shells;
        loopback.environment.terminalShell = "/bin/sh";
        ASSERT_TRUE(loopback.start());
    }
    void TearDown() override {
        loopback.stop();
        shells->sync([] {});
    }

    std::shared_ptr<ClientModel>
    pairedViewer(std::function<void(platform::Defaults&, const std::string& hostID)> prepare = {}) {
        auto code = loopback.askCode().get();
        EXPECT_TRUE(code);
        ClientModel::Environment env;
        env.switches.address = "127.0.0.1";
        env.switches.ephemeralKey = true;
        env.main = main;
        env.standard = std::make_shared<platform::Defaults>(folder / "client.json");
        env.store = env.standard;
        if (prepare) prepare(*env.standard, KeyID::of(code->hostKey));
        env.vault = std::make_shared<platform::KeyVault>(folder / "client-vault");
        env.clientName = "Laptop";
        env.work = work;
        env.terminal = terminalQueue;
        env.connector = connector;
        env.watchSleep = [this](std::function<void(bool)> onChange) -> std::shared_ptr<void> {
            sleepSignal = std::move(onChange);
            return std::make_shared<int>(0);
        };
        env.log = [this](std::string_view line) {
            std::function<void(const std::string&)> hook;
            {
                std::lock_guard lock(linesLock);
                lines.emplace_back(line);
                hook = onLine;
            }
            if (hook) hook(std::string(line));
        };
        auto viewer = ClientModel::make(std::move(env));
        std::optional<bool> paired;
        viewer->pairing()->pair(code->encoded(), [&](bool ok) { paired = ok; });
        EXPECT_TRUE(pumpUntil([&] { return paired.has_value(); }));
        EXPECT_TRUE(paired.value_or(false));
        return viewer;
    }

    bool pumpUntil(const std::function<bool()>& condition) {
        return quorvane::testing::eventually([&] {
            main->drain();
            return condition();
        });
    }
    // Moves the viewer's clock a second at a time until `link` is open again, for as long as the longest wait
    // between its tries: a try that comes due makes a connection, which is waited for; a second that brings
    // none due makes none, and the clock moves on once none has come a moment later.
    void advanceUntilOpen(const std::shared_ptr<TerminalLink>& link) {
        const auto open = [&] { return link->state().kind == TerminalLink::State::Kind::open; };
        for (int i = 0; i < 16 && !open(); ++i) {
            const auto before = connector->made();
            main->advance(std::chrono::seconds(1));
            const auto dialled = [&] { return connector->made() > before; };
            if (quorvane::testing::eventually(
                    [&] {
                        main->drain();
                        return open() || dialled();
                    },
                    std::chrono::seconds(1)) &&
                dialled())
                pumpUntil(open);
        }
        pumpUntil(open);
    }
    // What the host's shells printed, as their rings hold it.
    std::string kept() {
        std::vector<std::shared_ptr<host::HostTerminal>> list;
        hostQueue->sync([&] { list = server->shells(); });
        std::string all;
        shells->sync([&] {
            for (const auto& t : list) {
                const auto bytes = t->ring().content();
                all.append(bytes.begin(), bytes.end());
            }
        });
        return all;
    }
    // Lets a shell waiting to read the named pipe `gate` go on, once it is there to read.
    static bool openGate(const std::filesystem::path& gate) {
        int fd = -1;
        if (!quorvane::testing::eventually([&] {
                fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return fd >= 0;
            }))
            return false;
        const bool wrote = ::write(fd, "go\n", 3) == 3;
        ::close(fd);
        return wrote;
    }
    static void type(TerminalLink& link, const std::string& text) {
        link.type(Bytes(text.begin(), text.end()));
    }
    // The machine sleeps for a minute, its shell printing meanwhile, then wakes; the model hears both
    // through its sleep watch.
    void sleepAndWake(bool droppedInTheSleep) {
        auto viewer = pairedViewer();
        ASSERT_TRUE(sleepSignal) << "the model follows sleep";
        auto terminals = viewer->terminals();
        terminals->openTerminal("Studio", true);
        auto link = terminals->terminal();
        std::string screen;
        link->onOutput = [&](const Bytes& bytes) { screen.append(bytes.begin(), bytes.end()); };
        link->viewSize(80, 24);
        ASSERT_TRUE(pumpUntil([&] { return link->state().kind == TerminalLink::State::Kind::open; }))
            << link->state().describe();
        const std::string id = *link->track().id;
        const auto gate = folder / "gate";
        ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
        type(*link, "echo before-$((6*7)); read go < " + gate.string() + "; echo meanwhile-$((5*5))\n");
        ASSERT_TRUE(pumpUntil([&] { return screen.find("before-42") != std::string::npos; })) << screen;

        sleepSignal(true);
        ASSERT_TRUE(pumpUntil([&] { return said("this machine is going to sleep"); }));
        if (droppedInTheSleep) {
            connector->cutAll();
            ASSERT_TRUE(pumpUntil([&] { return said("getting back in once the app is in front"); }));
        }
        ASSERT_TRUE(openGate(gate));
        ASSERT_TRUE(quorvane::testing::eventually([&] {
            return kept().find("meanwhile-25") != std::string::npos;
        })) << kept();
        // No try is made while asleep, however long the waits.
        main->advance(std::chrono::seconds(60));
        main->drain();
        EXPECT_EQ(link->state().kind, droppedInTheSleep ? TerminalLink::State::Kind::reconnecting
                                                        : TerminalLink::State::Kind::open);

        sleepSignal(false);
        ASSERT_TRUE(pumpUntil([&] { return said("terminal: back in the kept shell on Studio"); }))
            << link->state().describe();
        ASSERT_TRUE(pumpUntil([&] { return screen.find("meanwhile-25") != std::string::npos; })) << screen;
        EXPECT_EQ(link->state().kind, TerminalLink::State::Kind::open) << link->state().describe();
        if (!droppedInTheSleep) {
            EXPECT_TRUE(said("back after 60 s away")) << "a connection that looks alive is not trusted";
        }
        EXPECT_EQ(*link->track().id, id) << "the same shell";
        EXPECT_NE(screen.find("before-42"), std::string::npos) << "what it showed before stays";
        type(*link, "echo awake-$((2+2))\n");
        ASSERT_TRUE(pumpUntil([&] { return screen.find("awake-4") != std::string::npos; })) << screen;
        EXPECT_EQ(quorvane::testing::occurrences(screen, "meanwhile-25"), 1u) << screen;
        std::size_t shellsThere = 0;
        hostQueue->sync([&] { shellsThere = server->shells().size(); });
        EXPECT_EQ(shellsThere, 1u) << "no second shell was started";
    }
    bool said(const std::string& text) {
        std::lock_guard lock(linesLock);
        for (const auto& line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
};

} // namespace

TEST_F(TerminalLinkNetwork, RunsACommandThenComesBackToTheKeptShellWithWhatItPrintedMeanwhile) {
    auto viewer = pairedViewer();
    auto terminals = viewer->terminals();
    terminals->openTerminal("Studio", true);
    auto link = terminals->terminal();
    ASSERT_TRUE(link);
    std::string screen;
    link->onOutput = [&](const Bytes& bytes) { screen.append(bytes.begin(), bytes.end()); };
    link->viewSize(100, 30);
    ASSERT_TRUE(pumpUntil([&] { return link->state().kind == TerminalLink::State::Kind::open; }))
        << link->state().describe();
    ASSERT_TRUE(terminals->keptShell(viewer->savedHosts()->paired()[0].id()))
        << "the kept shell is remembered";
    const std::string id = *link->track().id;

    type(*link, "echo answer-$((6*7)); stty size\n");
    ASSERT_TRUE(pumpUntil([&] {
        return screen.find("answer-42") != std::string::npos && screen.find("30 100") != std::string::npos;
    })) << screen;
    link->viewSize(120, 40);
    type(*link, "stty size\n");
    ASSERT_TRUE(pumpUntil([&] { return screen.find("40 120") != std::string::npos; })) << screen;

    // The shell will print after the cut, once the test opens the pipe it waits on; the host is out of reach
    // until it has. The line is cut only once the shell has it (its echo is on screen).
    const auto gate = folder / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    type(*link, "read go < " + gate.string() + "; echo meanwhile-$((5*5))\n");
    ASSERT_TRUE(pumpUntil([&] { return screen.find("echo meanwhile-$((5*5))") != std::string::npos; }))
        << screen;
    connector->unreachable = true;
    connector->cutAll();
    ASSERT_TRUE(pumpUntil([&] { return link->state().kind == TerminalLink::State::Kind::reconnecting; }));
    type(*link, "echo typed-while-away\n");
    ASSERT_TRUE(openGate(gate));
    ASSERT_TRUE(quorvane::testing::eventually([&] {
        return kept().find("meanwhile-25") != std::string::npos;
    })) << kept();
    EXPECT_EQ(screen.find("meanwhile-25"), std::string::npos);

    connector->unreachable = false;
    // Whichever try the link is at, its next one comes within the longest wait.
    advanceUntilOpen(link);
    ASSERT_EQ(link->state().kind, TerminalLink::State::Kind::open) << link->state().describe();
    ASSERT_TRUE(pumpUntil([&] { return screen.find("meanwhile-25") != std::string::npos; })) << screen;
    EXPECT_EQ(*link->track().id, id) << "the same shell";
    EXPECT_EQ(screen.find("typed-while-away"), std::string::npos) << "typing while away is dropped";
    type(*link, "echo back-$((2+2))\n");
    EXPECT_TRUE(pumpUntil([&] { return screen.find("back-4") != std::string::npos; })) << screen;

    // Done: the shell is hung up and forgotten.
    terminals->closeTerminal();
    EXPECT_FALSE(terminals->keptShell(viewer->savedHosts()->paired()[0].id()));
    EXPECT_TRUE(quorvane::testing::eventually([&] {
        std::size_t left = 0;
        hostQueue->sync([&] { left = server->shells().size(); });
        return left == 0;
    }));
}

// The machine sleeps for a minute while its shell prints: its connection either dropped in the sleep or still
// looks alive on waking. Either way, once the model hears the wake the terminal is back in the same shell,
// with what it showed before and what the shell printed meanwhile, each once.
TEST_F(TerminalLinkNetwork, AfterSleepAndWakeWithTheConnectionDroppedTheTerminalIsBackInTheSameShell) {
    sleepAndWake(true);
}

TEST_F(TerminalLinkNetwork, AfterSleepAndWakeWithTheConnectionLookingAliveTheTerminalIsBackInTheSameShell) {
    sleepAndWake(false);
}

// A nap of a few seconds is not reason enough to distrust a connection that looks alive.
TEST_F(TerminalLinkNetwork, AfterAShortSleepAnOpenTerminalKeepsItsConnection) {
    auto viewer = pairedViewer();
    auto terminals = viewer->terminals();
    terminals->openTerminal("Studio", true);
    auto link = terminals->terminal();
    std::string screen;
    link->onOutput = [&](const Bytes& bytes) { screen.append(bytes.begin(), bytes.end()); };
    link->viewSize(80, 24);
    ASSERT_TRUE(pumpUntil([&] { return link->state().kind == TerminalLink::State::Kind::open; }));
    sleepSignal(true);
    main->advance(std::chrono::seconds(4));
    sleepSignal(false);
    ASSERT_TRUE(pumpUntil([&] { return said("this machine woke"); }));
    EXPECT_EQ(link->state().kind, TerminalLink::State::Kind::open);
    EXPECT_FALSE(said("getting back in"));
    type(*link, "echo still-$((3*3))\n");
    EXPECT_TRUE(pumpUntil([&] { return screen.find("still-9") != std::string::npos; })) << screen;
    EXPECT_FALSE(said("back in the kept shell")) << "the same connection carried it";
}

TEST_F(TerminalLinkNetwork, AShellIDThatIsNotTheDevicesOwnIsRefusedAndANewShellStarts) {
    // An id this device never had, as if remembered from an earlier run: the host keeps no such shell for it.
    auto viewer = pairedViewer([](platform::Defaults& standard, const std::string& hostID) {
        standard.set(Terminals::keptShellsKey, nlohmann::json{{hostID, "AAAAAAAAAAAAAAAAAAAAAA"}});
    });
    auto terminals = viewer->terminals();
    terminals->openTerminal("Studio", true);
    auto link = terminals->terminal();
    std::string screen;
    link->onOutput = [&](const Bytes& bytes) { screen.append(bytes.begin(), bytes.end()); };
    link->viewSize(80, 24);
    ASSERT_TRUE(pumpUntil([&] { return link->state().kind == TerminalLink::State::Kind::open; }))
        << link->state().describe();
    EXPECT_NE(screen.find("The kept shell had ended; this is a new one."), std::string::npos);
    EXPECT_NE(*link->track().id, "AAAAAAAAAAAAAAAAAAAAAA");
}

// Typing while the terminal gets back in after a cut: with no connection at all, and once the new connection
// is up and the kept shell asked for but the host has not yet answered. Neither reaches a shell later, blind
// to what the shell did meanwhile: the person sees "Reconnecting…" and types again once the shell is back.
// What is typed then reaches the kept shell, once, and no other shell is started.
TEST_F(TerminalLinkNetwork, TypingWhileGettingBackInReachesNoShellAndTypingAfterwardsReachesTheKeptOneOnce) {
    auto viewer = pairedViewer();
    auto terminals = viewer->terminals();
    terminals->openTerminal("Studio", true);
    auto link = terminals->terminal();
    std::string screen;
    link->onOutput = [&](const Bytes& bytes) { screen.append(bytes.begin(), bytes.end()); };
    link->viewSize(80, 24);
    ASSERT_TRUE(pumpUntil([&] { return link->state().kind == TerminalLink::State::Kind::open; }))
        << link->state().describe();
    const std::string id = *link->track().id;
    type(*link, "echo before-$((6*7))\n");
    ASSERT_TRUE(pumpUntil([&] { return screen.find("before-42") != std::string::npos; })) << screen;

    connector->unreachable = true;
    connector->cutAll();
    ASSERT_TRUE(pumpUntil([&] { return link->state().kind == TerminalLink::State::Kind::reconnecting; }));
    type(*link, "echo away-$((2+1))\n");

    // The moment the link has asked for the kept shell on its new connection, before any answer can be back,
    // the person types again.
    std::optional<TerminalLink::State::Kind> typedIn;
    const std::string asking = "terminal: asking Studio for the kept shell " + id.substr(0, 6);
    {
        std::lock_guard lock(linesLock);
        onLine = [this, link, &typedIn, asking](const std::string& line) {
            if (line.find(asking) == std::string::npos) return;
            main->async([link, &typedIn] {
                typedIn = link->state().kind;
                type(*link, "echo gap-$((3+1))\n");
            });
        };
    }
    connector->unreachable = false;
    advanceUntilOpen(link);
    {
        std::lock_guard lock(linesLock);
        onLine = nullptr;
    }
    ASSERT_EQ(link->state().kind, TerminalLink::State::Kind::open) << link->state().describe();
    ASSERT_EQ(typedIn, TerminalLink::State::Kind::reconnecting)
        << "typed in the gap, before the shell was back";
    EXPECT_TRUE(said("terminal: back in the kept shell on Studio"));
    EXPECT_EQ(*link->track().id, id) << "the same shell";

    type(*link, "echo after-$((4+1))\n");
    ASSERT_TRUE(pumpUntil([&] { return screen.find("after-5") != std::string::npos; })) << screen;
    // A last command, so anything still on its way to the shell has come out before the checks.
    type(*link, "echo done-$((5+1))\n");
    ASSERT_TRUE(pumpUntil([&] { return screen.find("done-6") != std::string::npos; })) << screen;
    const std::string shellSaw = kept();
    for (const char* dropped : {"away-", "gap-"}) {
        EXPECT_EQ(shellSaw.find(dropped), std::string::npos) << dropped << " reached a shell: " << shellSaw;
        EXPECT_EQ(screen.find(dropped), std::string::npos) << dropped << " is on screen: " << screen;
    }
    EXPECT_EQ(quorvane::testing::occurrences(shellSaw, "echo after-$((4+1))"), 1u) << shellSaw;
    EXPECT_EQ(quorvane::testing::occurrences(shellSaw, "\nafter-5"), 1u) << shellSaw;
    EXPECT_EQ(quorvane::testing::occurrences(screen, "\nafter-5"), 1u) << screen;
    std::size_t shellsThere = 0;
    hostQueue->sync([&] { shellsThere = server->shells().size(); });
    EXPECT_EQ(shellsThere, 1u) << "no second shell was started";
}

} // namespace quorvane::client
