#include "HostTests/Input/HostLogCapture.hpp"
#include "HostTests/Server/ServerFixture.hpp"

#include <chrono>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

using namespace quorvane;
using namespace quorvane::host;
using namespace quorvane::host::testing;

namespace {

// The real server with real shells (/bin/sh) behind memory connections. The server and the devices run on
// the fixture's drained queue; the shells run on a queue of their own, so the test waits, bounded, for
// what the processes do.
class TerminalServer : public ConnectionFixture {
protected:
    std::shared_ptr<platform::SerialQueue> shells = platform::SerialQueue::make("pty-shell");
    WallTime wall = WallTime{} + std::chrono::hours(500000);

    void SetUp() override {
        dressEnvironment = [this](HostServer::Environment& env) {
            env.terminals = shells;
            env.terminalShell = "/bin/sh";
            env.wallNow = [this] { return wall; };
        };
        ConnectionFixture::SetUp();
        laptop = pair("Laptop");
    }
    void TearDown() override {
        for (auto& c : open)
            c->close("test over");
        queue->drain();
        ConnectionFixture::TearDown();
        shells->sync([] {});
        shells->close();
    }

    struct Link {
        std::shared_ptr<ControlChannel> channel;
        std::vector<ControlMessage> heard;
        bool closed = false;
        std::string output() const {
            std::string out;
            for (const auto& m : heard)
                if (const auto* o = m.as<TermOutput>())
                    out.append(o->bytes.bytes.begin(), o->bytes.bytes.end());
            return out;
        }
        template <class T> const T* last() const {
            for (auto it = heard.rbegin(); it != heard.rend(); ++it)
                if (const auto* m = it->as<T>()) return m;
            return nullptr;
        }
    };
    std::shared_ptr<Link> connect(const Device& device, TermOpen request) {
        auto link = std::make_shared<Link>();
        link->channel = dial(device, "terminal");
        // The channel's callbacks hold the link weakly: the link holds the channel.
        std::weak_ptr<Link> weak = link;
        link->channel->setOnMessage([weak](const ControlMessage& m) {
            if (auto l = weak.lock()) l->heard.push_back(m);
        });
        link->channel->setOnClose([weak](const ChannelEnd&) {
            if (auto l = weak.lock()) l->closed = true;
        });
        open.push_back(link->channel);
        link->channel->send(request);
        queue->drain();
        return link;
    }
    static TermOpen opening(std::optional<std::string> resume = {}, std::optional<std::uint64_t> from = {}) {
        return TermOpen{80, 24, true, std::move(resume), from};
    }
    void type(const Link& link, const std::string& text) {
        link.channel->send(TermInput{TermBytes{Bytes(text.begin(), text.end())}});
        queue->drain();
    }
    // Generous: it returns as soon as the event happens, and on a busy machine a login shell's forks alone
    // can take over ten seconds.
    template <class Pred> bool waitUntil(Pred pred) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            shells->sync([] {});
            queue->drain();
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    std::uint64_t ringTotal() {
        std::uint64_t total = 0;
        const auto list = server->shells();
        shells->sync([&] {
            for (const auto& t : list)
                total += t->ring().total();
        });
        return total;
    }

    Device laptop;
    std::vector<std::shared_ptr<ControlChannel>> open;
};

} // namespace

TEST_F(TerminalServer, AShellAnswersAndIsListed) {
    auto link = connect(laptop, opening());
    ASSERT_TRUE(waitUntil([&] { return link->last<TermKept>() != nullptr; }));
    EXPECT_EQ(link->last<TermKept>()->from, 0u);
    EXPECT_EQ(link->last<TermKept>()->seconds, 3600);
    EXPECT_EQ(status().terminals, std::vector<std::string>{"Laptop"});
    EXPECT_EQ(status().terminalsKeptUntil.size(), 1u);
    EXPECT_FALSE(status().terminalsKeptUntil[0]);

    type(*link, "echo $TERM_PROGRAM-$((6*7)) $TERM; exit 2\n");
    ASSERT_TRUE(waitUntil([&] { return link->closed; }));
    EXPECT_NE(link->output().find("Quorvane-42 xterm-256color"), std::string::npos) << link->output();
    ASSERT_TRUE(link->last<TermEnd>());
    EXPECT_EQ(*link->last<TermEnd>(), (TermEnd{"exited", 2}));
    EXPECT_TRUE(waitUntil([&] { return status().terminals.empty(); }));
}

TEST_F(TerminalServer, AKeptShellComesBackWithWhatItPrintedMeanwhile) {
    auto first = connect(laptop, opening());
    ASSERT_TRUE(waitUntil([&] { return first->last<TermKept>() != nullptr; }));
    const std::string id = first->last<TermKept>()->id;
    type(*first, "echo before-$((1+1))\n");
    ASSERT_TRUE(waitUntil([&] { return first->output().find("before-2") != std::string::npos; }));
    const std::uint64_t reached = first->output().size();

    // The connection is cut; what the shell prints now only fills the ring.
    type(*first, "sleep 0.2; echo meanwhile-$((3+4))\n");
    first->channel->close("cut");
    queue->drain();
    ASSERT_TRUE(
        waitUntil([&] { return status().terminalsKeptUntil.size() == 1 && status().terminalsKeptUntil[0]; }));
    EXPECT_EQ(*status().terminalsKeptUntil[0], wall + std::chrono::hours(1));
    ASSERT_TRUE(waitUntil([&] { return ringTotal() > reached + 10; }));

    // Another device cannot take it, and learns nothing of it.
    const auto stranger = pair("Stranger");
    auto other = connect(stranger, opening(id, 0));
    ASSERT_TRUE(waitUntil([&] { return other->closed; }));
    ASSERT_TRUE(other->last<TermEnd>());
    EXPECT_EQ(other->last<TermEnd>()->reason, "gone");
    EXPECT_TRUE(other->output().empty());
    EXPECT_FALSE(other->last<TermKept>());

    auto back = connect(laptop, opening(id, reached));
    ASSERT_TRUE(waitUntil([&] { return back->output().find("meanwhile-7") != std::string::npos; }));
    ASSERT_TRUE(back->last<TermKept>());
    EXPECT_EQ(back->last<TermKept>()->id, id);
    EXPECT_EQ(back->last<TermKept>()->from, reached);
    EXPECT_EQ(back->output().find("before-2"), std::string::npos) << "only what was missed is sent again";
    type(*back, "echo still-$((5+5))\n");
    EXPECT_TRUE(waitUntil([&] { return back->output().find("still-10") != std::string::npos; }));
    EXPECT_FALSE(status().terminalsKeptUntil[0]);
}

TEST_F(TerminalServer, AGoodbyeAndTheConnectionsEndTakenTogetherStillHangTheShellUp) {
    // A viewer that quits says goodbye and is gone at once: the server takes both before the shells' queue
    // has run. The goodbye is still acted on (the shell is hung up, and the log says why) rather than lost
    // with the terminal the server lets go.
    quorvane::testing::HostLogCapture log;
    auto link = connect(laptop, opening());
    ASSERT_TRUE(waitUntil([&] { return link->last<TermKept>() != nullptr; }));

    std::promise<void> release;
    shells->async([held = release.get_future().share()] { held.wait(); });
    link->channel->send(TermClose{});
    link->channel->close("viewer quit");
    queue->drain();
    release.set_value();
    EXPECT_TRUE(waitUntil([&] {
        return log.has("terminal for Laptop: closed on the device; hanging up the shell");
    })) << log.text();
    EXPECT_TRUE(waitUntil([&] { return status().terminals.empty(); }));
}

// The host quits: its shells end with it, an attached one's device is told the shell ended (not that it is
// kept), and a kept one goes too.
TEST_F(TerminalServer, StoppingTheHostEndsItsShellsAndTellsTheirDevices) {
    auto kept = connect(laptop, opening());
    ASSERT_TRUE(waitUntil([&] { return kept->last<TermKept>() != nullptr; }));
    kept->channel->close("cut");
    queue->drain();
    auto attached = connect(laptop, opening());
    ASSERT_TRUE(waitUntil([&] { return attached->last<TermKept>() != nullptr; }));
    ASSERT_TRUE(waitUntil([&] { return status().terminals.size() == 2; }));

    server->stop();
    ASSERT_TRUE(waitUntil([&] { return attached->closed; }));
    ASSERT_TRUE(attached->last<TermEnd>());
    EXPECT_EQ(*attached->last<TermEnd>(), (TermEnd{"exited"}));
    EXPECT_TRUE(waitUntil([&] { return status().terminals.empty(); }));
    EXPECT_TRUE(waitUntil([&] { return server->shells().empty(); }));
}

TEST_F(TerminalServer, SixShellsAtMostKeptOnesIncluded) {
    std::vector<std::shared_ptr<Link>> links;
    for (int i = 0; i < 6; ++i)
        links.push_back(connect(laptop, opening()));
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& l : links)
            if (!l->last<TermKept>()) return false;
        return true;
    }));
    // One of them is only kept now.
    const std::string keptID = links[0]->last<TermKept>()->id;
    links[0]->channel->close("cut");
    queue->drain();
    auto seventh = connect(laptop, opening());
    ASSERT_TRUE(waitUntil([&] { return seventh->closed; }));
    ASSERT_TRUE(seventh->last<TermEnd>());
    EXPECT_EQ(seventh->last<TermEnd>()->reason, "busy");
    EXPECT_EQ(status().terminals.size(), 6u);

    auto back = connect(laptop, opening(keptID, 0));
    EXPECT_TRUE(waitUntil([&] { return back->last<TermKept>() && back->last<TermKept>()->id == keptID; }));
}

TEST_F(TerminalServer, ALockAtTheMachineKeepsAnAttachedShellAndRefusesItsResumeUntilUnlocked) {
    auto link = connect(laptop, opening());
    ASSERT_TRUE(waitUntil([&] { return link->last<TermKept>() != nullptr; }));
    const std::string id = link->last<TermKept>()->id;
    lock->isLocked = true;
    lock->byHand = true;
    for (const auto& listener : lock->listeners)
        listener(true);
    ASSERT_TRUE(waitUntil([&] { return link->closed; }));
    ASSERT_TRUE(link->last<TermEnd>());
    EXPECT_EQ(*link->last<TermEnd>(), (TermEnd{"locked", {}, {}, 3600}));

    wall += std::chrono::minutes(10);
    auto early = connect(laptop, opening(id, 0));
    ASSERT_TRUE(waitUntil([&] { return early->closed; }));
    EXPECT_EQ(*early->last<TermEnd>(), (TermEnd{"locked", {}, {}, 3000}));

    lock->isLocked = false;
    auto back = connect(laptop, opening(id, 0));
    EXPECT_TRUE(waitUntil([&] { return back->last<TermKept>() && back->last<TermKept>()->id == id; }));
}

TEST_F(TerminalServer, AKeptShellNobodyTakesBackIsHungUpAtItsDeadline) {
    auto link = connect(laptop, opening());
    ASSERT_TRUE(waitUntil([&] { return link->last<TermKept>() != nullptr; }));
    const std::string id = link->last<TermKept>()->id;
    link->channel->close("cut");
    queue->drain();
    // The machine slept: the timer fires early on the wall clock's terms and waits for the rest.
    wall += std::chrono::minutes(30);
    queue->advance(std::chrono::hours(1));
    EXPECT_EQ(status().terminals.size(), 1u);
    wall += std::chrono::minutes(31);
    queue->advance(std::chrono::hours(1));
    EXPECT_TRUE(waitUntil([&] { return status().terminals.empty(); }));
    auto late = connect(laptop, opening(id, 0));
    ASSERT_TRUE(waitUntil([&] { return late->closed; }));
    EXPECT_EQ(late->last<TermEnd>()->reason, "gone");
}

TEST_F(TerminalServer, TurningKeepingOffHangsUpKeptShellsAndLeavesAttachedOnes) {
    auto dropped = connect(laptop, opening());
    auto attached = connect(laptop, opening());
    ASSERT_TRUE(waitUntil([&] { return dropped->last<TermKept>() && attached->last<TermKept>(); }));
    dropped->channel->close("cut");
    queue->drain();
    ASSERT_EQ(status().terminals.size(), 2u);
    defaults->set("terminalKeep", 0);
    server->terminalKeepTurnedOff();
    queue->drain();
    EXPECT_EQ(status().terminals.size(), 1u);
    type(*attached, "echo alive-$((1+1))\n");
    EXPECT_TRUE(waitUntil([&] { return attached->output().find("alive-2") != std::string::npos; }));
    // Its next drop ends it: nothing is kept any more.
    attached->channel->close("cut");
    queue->drain();
    EXPECT_TRUE(waitUntil([&] { return status().terminals.empty(); }));
}

// The size a device asks for, at the opening and later, is held to what a terminal can be before it reaches
// the pty: an empty one gets the fewest rows and columns, an enormous one the most.
TEST_F(TerminalServer, TheAskedSizeIsHeldToSaneBoundsOnThePty) {
    struct Case {
        std::int64_t columns, rows;
        const char* size; // as `stty size` says it: rows, then columns
    };
    const std::vector<Case> cases{
        {0, 0, "5 20"},
        {65535, 65535, "200 400"},
        {-1, std::numeric_limits<std::int64_t>::max(), "200 20"},
        {120, 40, "40 120"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows));
        auto link = connect(laptop, TermOpen{c.columns, c.rows, true});
        ASSERT_TRUE(waitUntil([&] { return link->last<TermKept>() != nullptr; })) << link->output();
        // The marks are put together by the shell, so the echoed command line never matches them.
        const std::string opened = std::string("open-") + c.size + "-";
        type(*link, "echo open-$(stty size)-\n");
        EXPECT_TRUE(waitUntil([&] { return link->output().find(opened) != std::string::npos; }))
            << link->output();

        link->channel->send(TermSize{33, 11});
        link->channel->send(TermSize{c.columns, c.rows});
        queue->drain();
        const std::string resized = std::string("resized-") + c.size + "-";
        type(*link, "echo resized-$(stty size)-\n");
        EXPECT_TRUE(waitUntil([&] { return link->output().find(resized) != std::string::npos; }))
            << link->output();
        type(*link, "exit\n");
        EXPECT_TRUE(waitUntil([&] { return link->closed; }));
    }
}
