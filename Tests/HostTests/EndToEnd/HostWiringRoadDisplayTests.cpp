// What the real quorvane-host does with a device's input, as its own assembly wires it: the program runs on a
// desktop of its own with a session manager of the test's (a private system bus with a stand-in logind), and
// a device made of the module's client session pairs with it and connects.

#include "QuorvaneKit/Crypto/PairingCode.hpp"
#include "QuorvaneKit/Net/NetworkTransports.hpp"
#include "QuorvaneKit/Protocol/Clipboard.hpp"
#include "QuorvaneKit/Protocol/RichClipboard.hpp"
#include "QuorvaneKit/Session/ClientSession.hpp"
#include "QuorvaneKit/Session/Dialer.hpp"
#include "Support/FakeLogind.hpp"
#include "Support/HostProgram.hpp"
#include "Support/HostRoadDevice.hpp"
#include "Support/Inbox.hpp"
#include "Support/KeyboardWindow.hpp"
#include "Support/ReplyHooks.hpp"
#include "Support/SoftwarePictureDecoder.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#ifndef QUORVANE_PROMPT_STANDIN
#define QUORVANE_PROMPT_STANDIN ""
#endif

namespace quorvane::host {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::ChildProcess;
using quorvane::testing::eventually;
using quorvane::testing::Inbox;
using quorvane::testing::readAll;

// How often a line occurs in a text.
std::size_t occurrences(const std::string& text, const std::string& line) {
    std::size_t count = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size()))
        ++count;
    return count;
}

// The host's log lines after the last that reads `text` (whole), with their stamps in milliseconds of the
// day; empty when no line reads it.
std::vector<std::pair<long, std::string>> linesSince(const std::string& log, const std::string& text) {
    std::vector<std::pair<long, std::string>> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        int h = 0, m = 0, sec = 0, ms = 0;
        if (line.size() < 14 || std::sscanf(line.c_str(), "%d:%d:%d.%d", &h, &m, &sec, &ms) != 4) continue;
        const long stamp = ((h * 60L + m) * 60L + sec) * 1000L + ms;
        const std::string said = line.substr(14);
        if (said == text) lines.clear();
        if (said == text || !lines.empty()) lines.emplace_back(stamp, said);
    }
    return lines;
}

// One desktop, its session manager, the real host sharing the desktop as it is, and one device.
class WiredHostRoadDisplay : public ::testing::Test {
protected:
    std::unique_ptr<quorvane::testing::XServer> x;
    std::unique_ptr<quorvane::testing::SessionBus> systemBus;
    std::unique_ptr<quorvane::testing::FakeLogind> logind;
    quorvane::testing::TempFolder folder;
    quorvane::testing::HostProgram hostProgram{folder.path()};
    std::filesystem::path log;
    std::unique_ptr<ChildProcess>& host = hostProgram.process;
    std::optional<PairingCode> pairing;
    DeviceKey deviceKey;
    std::shared_ptr<quorvane::testing::SoftwarePictureDecoder> decoder =
        std::make_shared<quorvane::testing::SoftwarePictureDecoder>();
    std::shared_ptr<quorvane::testing::Shown> shown = std::make_shared<quorvane::testing::Shown>();
    std::shared_ptr<Inbox<ClientSession::Phase>> phases = std::make_shared<Inbox<ClientSession::Phase>>();
    // What the host told the device of a password prompt in front.
    std::shared_ptr<Inbox<bool>> promptShown = std::make_shared<Inbox<bool>>();
    // What the host's clipboard sent.
    std::shared_ptr<Inbox<ClipboardContent>> clipboards = std::make_shared<Inbox<ClipboardContent>>();
    // What the host's answer to the hello said of input.
    std::shared_ptr<Inbox<std::optional<bool>>> inputAllowed = std::make_shared<Inbox<std::optional<bool>>>();
    std::shared_ptr<ClientSession> client;

    void TearDown() override {
        if (client) client->stop("client-quit");
        if (HasFailure() && !log.empty()) std::cout << readAll(log);
    }

    // The desktop, the session manager and the host with `more` switches and `environment`; `defaults` is
    // what the host's stored settings hold. Then pairing with the code it wrote.
    // The desktop the host shares: its X server, and a system bus with a login manager.
    void startDesktop() {
        x = quorvane::testing::XServer::startAny(1280, 720);
        if (!x) GTEST_SKIP() << "no X server is installed here";
        systemBus = quorvane::testing::SessionBus::start();
        if (!systemBus) GTEST_SKIP() << "dbus-daemon is not installed here";
        logind = std::make_unique<quorvane::testing::FakeLogind>(systemBus->address());
        ASSERT_TRUE(logind->ready());
    }

    // The desktop (unless the test made it already), then the host on it, paired.
    void startHostAndPair(const std::vector<std::string>& more, const std::string& defaults = "{}",
                          std::vector<std::string> environment = {}) {
        if (!x) {
            ASSERT_NO_FATAL_FAILURE(startDesktop());
        }
        if (IsSkipped()) return;
        environment.insert(environment.end(), {"DISPLAY=" + x->display(), "QT_QPA_PLATFORM=xcb",
                                               "DBUS_SYSTEM_BUS_ADDRESS=" + systemBus->address()});
        launchAndPair(environment, more, defaults);
    }

    // The host program with `environment` and `more` switches, then pairing with the code it wrote.
    void launchAndPair(std::vector<std::string> environment, const std::vector<std::string>& more,
                       const std::string& defaults = "{}") {
        log = hostProgram.log();
        // Every device may do everything unless the test says otherwise; unless the test gives one, no
        // session bus (so no desktop notification service: the host's connect notices go to its log).
        ASSERT_TRUE(hostProgram.start({.environment = environment,
                                       .switches = more,
                                       .sharedDisplay = true,
                                       .sessionBus = false,
                                       .settings = defaults,
                                       .qtPlatform = std::nullopt}));
        pairing = hostProgram.code();
        ASSERT_EQ(quorvane::testing::pairOverLoopback(*pairing, deviceKey, "Laptop",
                                                      platform::SerialQueue::make("test.device")),
                  "paired");
    }

    // How the stand-in prompt comes: after the device's session started; in front before the host started;
    // or before the host, silent on the accessibility bus, and taking the focus only once the host has read
    // its window's state (so the host knows the window as one not active).
    enum class PromptComes { inSession, beforeTheHost, silentlyAfterALook };

    void passwordPromptRoad(PromptComes comes) {
        const bool promptFirst = comes != PromptComes::inSession;
        const std::string standIn = QUORVANE_PROMPT_STANDIN;
        ASSERT_TRUE(std::filesystem::exists(standIn)) << "the stand-in prompt is not built: " << standIn;
        // The desktop's session bus, with its accessibility bus started as a desktop session starts it (by
        // asking for its address) before the host comes.
        const auto sessionBus = quorvane::testing::SessionBus::start();
        if (!sessionBus) GTEST_SKIP() << "dbus-daemon is not installed here";
        if (!std::filesystem::exists("/usr/libexec/at-spi-bus-launcher"))
            GTEST_SKIP() << "at-spi2-core is not installed here";
        {
            ChildProcess ask({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                              "/org/a11y/bus", "org.a11y.Bus.GetAddress"},
                             {"DBUS_SESSION_BUS_ADDRESS=" + sessionBus->address()}, std::nullopt,
                             (folder / "a11y.out").string());
            ASSERT_TRUE(eventually([&] { return !ask.running(); }, 20s) && ask.exitStatus() == 0)
                << "at-spi2-core is installed but its accessibility bus did not start: "
                << readAll(folder / "a11y.out");
        }
        const auto typed = folder / "prompt.out";
        std::optional<ChildProcess> standInPrompt;
        const auto showPrompt = [&] {
            std::vector<std::string> argv{standIn};
            if (comes == PromptComes::silentlyAfterALook) argv.push_back("--silent");
            standInPrompt.emplace(
                argv,
                std::vector<std::string>{"DISPLAY=" + x->display(), "QT_QPA_PLATFORM=xcb",
                                         "DBUS_SESSION_BUS_ADDRESS=" + sessionBus->address(),
                                         "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"},
                std::nullopt, typed.string());
            ASSERT_TRUE(standInPrompt->started());
        };
        if (promptFirst) {
            ASSERT_NO_FATAL_FAILURE(startDesktop());
            if (IsSkipped()) return;
            ASSERT_NO_FATAL_FAILURE(showPrompt());
            const std::string shown =
                comes == PromptComes::silentlyAfterALook ? "shown without the focus\n" : "shown\n";
            ASSERT_TRUE(eventually([&] { return readAll(typed).find(shown) != std::string::npos; }, 60s))
                << readAll(typed);
        }
        ASSERT_NO_FATAL_FAILURE(
            startHostAndPair({}, "{}", {"DBUS_SESSION_BUS_ADDRESS=" + sessionBus->address()}));
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(connect());
        if (!promptFirst) {
            ASSERT_NO_FATAL_FAILURE(showPrompt());
        }
        const auto focusNow = [&] {
            const auto out = folder / "focus.out";
            std::filesystem::remove(out);
            ChildProcess tool({"xdotool", "getwindowfocus", "getwindowname"}, {"DISPLAY=" + x->display()},
                              std::nullopt, out.string());
            eventually([&] { return !tool.running(); }, 10s);
            return "the X focus: " + readAll(out);
        };
        ASSERT_TRUE(logSays(
            "password prompt: pinentry-qt is in front, but its password field does not have focus", 60s))
            << readAll(typed) << focusNow() << readAll(log);
        // Its button has the focus: nothing is typed.
        client->send(InputEvent::passwordPromptText("s3cret"));
        EXPECT_TRUE(
            logSays("password prompt: not typed: no password prompt has its password field in focus"));

        // The device clicks into the field (at 300,205 of the 1280x720 desktop).
        client->send(InputEvent::pointerAbsolute(300.f / 1280, 205.f / 720));
        client->send(InputEvent::button(0, true, 1));
        client->send(InputEvent::button(0, false, 1));
        ASSERT_TRUE(
            logSays("password prompt: one of the system's password prompts has its password field in focus"));
        EXPECT_TRUE(promptShown->waitForAny([](bool showing) { return showing; }, 10s));
        client->send(InputEvent::passwordPromptText("s3cret"));
        EXPECT_TRUE(logSays("password prompt: typed into the prompt, and Return pressed"));
        EXPECT_TRUE(eventually([&] { return readAll(typed).find("s3cret\n") != std::string::npos; }, 10s))
            << readAll(typed);
        EXPECT_EQ(readAll(log).find("s3cret"), std::string::npos);
    }

    // Starts the device's session.
    void dial(std::optional<SessionChoices> choices = {}) {
        phases = std::make_shared<Inbox<ClientSession::Phase>>();
        auto hooks = std::make_shared<quorvane::testing::ReplyHooks>();
        hooks->onHostState = [shown = promptShown](const HostState& state) {
            shown->put(state.passwordPrompt.value_or(false));
        };
        hooks->onClipboard = [got = clipboards](const ClipboardContent& c) { got->put(c); };
        hooks->onInputAllowed = [said = inputAllowed](std::optional<bool> allowed) { said->put(allowed); };
        auto start = quorvane::testing::loopbackStart(*pairing, deviceKey, 1280, 720);
        start.sessionChoices = choices;
        // The last session goes before the next one starts.
        client.reset();
        client = quorvane::testing::startDeviceSession(
            *pairing, start,
            {.decoder = decoder,
             .sink = shown,
             .onPhase = [phases = phases](const ClientSession::Phase& p) { phases->put(p); },
             .replies = hooks});
    }

    // Connects and waits for the first picture.
    void connect(std::optional<SessionChoices> choices = {}) {
        dial(choices);
        ASSERT_TRUE(quorvane::testing::connectedWithin(*phases, 20s)) << readAll(log);
        ASSERT_TRUE(eventually([&] { return shown->count.load() > 0; }, 20s)) << readAll(log);
    }

    // One short handshake of `intent` from the paired device: the host's reply, none when none came.
    std::optional<HandshakeReply> ask(HandshakeIntent intent) {
        auto answered = std::make_shared<std::promise<std::shared_ptr<ControlChannel>>>();
        std::vector<Dialer::Route> routes;
        routes.emplace_back(HostEndpoint::hostPort("127.0.0.1", pairing->port), "127.0.0.1", true, 0);
        const auto queue = platform::SerialQueue::make("test.ask");
        auto dialer = Dialer::make(std::move(routes), std::make_shared<NetworkConnector>(),
                                   LinkJudge::system(), deviceKey, pairing->hostKey,
                                   HandshakeRequest{intent, "Laptop", std::nullopt, std::string("mac")},
                                   queue, true, [answered](Dialer::Outcome outcome) {
                                       auto* done = std::get_if<Dialer::Answered>(&outcome);
                                       answered->set_value(done ? done->channel : nullptr);
                                   });
        queue->async([dialer] { dialer->start(10); });
        auto future = answered->get_future();
        if (future.wait_for(20s) != std::future_status::ready) return std::nullopt;
        const auto channel = future.get();
        if (!channel || !channel->reply()) return std::nullopt;
        auto reply = *channel->reply();
        queue->sync([&] { channel->close("done"); });
        return reply;
    }

    bool logSays(const std::string& line, std::chrono::milliseconds limit = 30s) {
        return eventually([&] { return readAll(log).find(line) != std::string::npos; }, limit);
    }

    // Whether the host's input queue has taken a marker `span` or more after the last log line that reads
    // `text`, by the host's own stamps: markers (a shortcut that --log-keys logs and does not press, so that
    // held keys stay as they are) go one at a time until one is. Whatever that queue's timers would have done
    // within `span` of the line (a held key's repeat) has been done by then, however busy the machine.
    bool hostWaitedAfter(const std::string& text, std::chrono::milliseconds span) {
        const std::string marker = "key character with modifiers 0x100000, not pressed: --log-keys";
        std::size_t sent = 0;
        return eventually(
            [&] {
                const auto lines = linesSince(readAll(log), text);
                if (lines.empty()) return false;
                std::size_t seen = 0;
                for (const auto& [stamp, said] : lines) {
                    if (said != marker) continue;
                    ++seen;
                    const long day = 24L * 3600 * 1000;
                    if ((stamp - lines.front().first + day) % day >= span.count()) return true;
                }
                if (seen >= sent) {
                    client->send(InputEvent::character("a", InputEvent::KeyModifiers::command));
                    ++sent;
                }
                return false;
            },
            30s);
    }

    // The accessibility bus's launcher on `sessionBus`, run as a desktop session runs it, once it answers
    // with the bus's address; null (the test skips) where at-spi2-core is not installed.
    std::unique_ptr<ChildProcess> accessibilityBus(const quorvane::testing::SessionBus& sessionBus) {
        const std::string launcher = "/usr/libexec/at-spi-bus-launcher";
        if (!std::filesystem::exists(launcher)) return nullptr;
        // Its bus's socket goes to a runtime folder of the test's own.
        std::filesystem::create_directories(folder / "a11y-run");
        auto process = std::make_unique<ChildProcess>(
            std::vector<std::string>{launcher},
            std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + sessionBus.address(),
                                     "XDG_RUNTIME_DIR=" + (folder / "a11y-run").string()},
            std::nullopt, (folder / "a11y-launcher.out").string());
        // Asked before the launcher owns its name, the session bus would start a launcher of its own to
        // answer, and the bus this test stops would be that one's: ask only once the name is this launcher's.
        const bool named = eventually(
            [&] {
                ChildProcess ask({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                  "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                  "string:org.a11y.Bus"},
                                 {"DBUS_SESSION_BUS_ADDRESS=" + sessionBus.address()}, std::nullopt,
                                 (folder / "a11y-named.out").string());
                return eventually([&] { return !ask.running(); }, 10s) && ask.exitStatus() == 0 &&
                       readAll(folder / "a11y-named.out").find("boolean true") != std::string::npos;
            },
            20s);
        EXPECT_TRUE(named) << "at-spi2-core is installed but its launcher did not take its name: "
                           << readAll(folder / "a11y-launcher.out") << readAll(folder / "a11y-named.out");
        if (!named) return nullptr;
        // The launcher answers with no address while its bus is still starting (or failed to): asked again
        // until the address is there.
        const bool answers = eventually(
            [&] {
                std::filesystem::remove(folder / "a11y.out");
                ChildProcess ask({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                                  "/org/a11y/bus", "org.a11y.Bus.GetAddress"},
                                 {"DBUS_SESSION_BUS_ADDRESS=" + sessionBus.address()}, std::nullopt,
                                 (folder / "a11y.out").string());
                return eventually([&] { return !ask.running(); }, 10s) && ask.exitStatus() == 0 &&
                       readAll(folder / "a11y.out").find("unix:") != std::string::npos;
            },
            60s);
        EXPECT_TRUE(answers) << "at-spi2-core is installed but its accessibility bus did not start: "
                             << readAll(folder / "a11y-launcher.out") << readAll(folder / "a11y.out");
        return answers ? std::move(process) : nullptr;
    }
};

// The processes `pid` started, from any of its threads (the launcher starts its bus from a worker thread).
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream children(task.path() / "children");
        for (pid_t child = 0; children >> child;)
            out.push_back(child);
    }
    return out;
}

// A key the device holds with "repeats" goes on repeating on the host, at the display's own rate, for as
// long as the device is heard (its session speaks every 50 ms) - past the 2.5 s a silent device gets - and
// stops with the key's release. One connect raises one connect notice.
TEST_F(WiredHostRoadDisplay, AHeldKeyRepeatsAtTheDisplaysRateWhileTheDeviceIsHeard) {
    // The display's keyboard repeats after 300 ms, 25 times a second.
    const auto xset = [&](std::vector<std::string> argv) {
        ChildProcess tool(argv, {"DISPLAY=" + x->display()});
        return eventually([&] { return !tool.running(); }, 10s) && tool.exitStatus() == 0;
    };
    ASSERT_NO_FATAL_FAILURE(startHostAndPair({"--log-keys"}));
    if (IsSkipped()) return;
    ASSERT_TRUE(xset({"xset", "r", "rate", "300", "25"}));
    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_TRUE(logSays("key repeat: as this display's keyboard, after 300 ms then every 40 ms"));
    // Without "--encoder" the mode is the session's own choice.
    EXPECT_TRUE(logSays(", low-latency encoder, ")) << readAll(log);

    client->send(InputEvent::key(0, true, InputEvent::KeyModifiers::repeats));
    ASSERT_TRUE(logSays("key 0 down"));
    // Held until the display's rate has made 70 repeats: at 25 a second after the delay that is over 3 s,
    // past the grace a silent device gets, however long a busy machine takes to make them.
    ASSERT_TRUE(eventually([&] { return occurrences(readAll(log), "key 0 down (repeat)") >= 70u; }, 60s))
        << readAll(log);
    const auto held = readAll(log);
    client->send(InputEvent::key(0, false));
    ASSERT_TRUE(logSays("key 0 up"));
    EXPECT_EQ(held.find("key repeat: stopped"), std::string::npos) << held;
    ASSERT_TRUE(hostWaitedAfter("key 0 up", 500ms)) << readAll(log);
    for (const auto& [stamp, said] : linesSince(readAll(log), "key 0 up"))
        EXPECT_NE(said, "key 0 down (repeat)") << "a repeat after the key went up";

    // The display's repeat switched off as soon as the session has ended (a session keeps it off for the
    // keys it posts and gives back what it found before its end is told, so nothing undoes the user's
    // change): the next session's held keys are posted once.
    client->stop("client-quit");
    ASSERT_TRUE(phases->waitForAny(
        [](const ClientSession::Phase& p) { return p.kind == ClientSession::Phase::Case::ended; }, 10s));
    ASSERT_TRUE(logSays("session with Laptop ended"));
    ASSERT_TRUE(xset({"xset", "r", "off"}));
    shown->count = 0;
    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_TRUE(logSays("key repeat: off on this display, so held keys are not repeated")) << readAll(log);
    const auto pressedBefore = occurrences(readAll(log), "  key 0 down\n");
    client->send(InputEvent::key(0, true, InputEvent::KeyModifiers::repeats));
    ASSERT_TRUE(eventually([&] { return occurrences(readAll(log), "  key 0 down\n") > pressedBefore; }, 10s));
    // Held past the first session's repeat delay, by the host's own clock.
    ASSERT_TRUE(hostWaitedAfter("key 0 down", 500ms)) << readAll(log);
    client->send(InputEvent::key(0, false));
    ASSERT_TRUE(eventually(
        [&] {
            const auto lines = linesSince(readAll(log), "key 0 down");
            return std::any_of(lines.begin(), lines.end(),
                               [](const auto& l) { return l.second == "key 0 up"; });
        },
        10s));
    for (const auto& [stamp, said] : linesSince(readAll(log), "key 0 down"))
        EXPECT_NE(said, "key 0 down (repeat)") << "a held key repeated with the display's repeat off";

    // Two connects, two notices: each connect is told once.
    EXPECT_EQ(occurrences(readAll(log), "notification: Laptop connected to this computer"), 2u)
        << readAll(log);
}

// At the lock screen, with "remoteUnlock" on, the password a device sends is typed into what has the keyboard
// there, and Return pressed after it.
TEST_F(WiredHostRoadDisplay, ALockedScreenTakesTheDevicesPassword) {
    ASSERT_NO_FATAL_FAILURE(startHostAndPair({}, R"({"remoteUnlock": true})"));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(connect());
    // The stand-in lock screen: a window that takes the keyboard where the pointer rests.
    quorvane::testing::KeyboardWindow window(x->display(), 320, 180, 640, 360, 0x303030);
    client->send(InputEvent::pointerAbsolute(0.5f, 0.5f));
    client->send(InputEvent::button(0, true, 1));
    client->send(InputEvent::button(0, false, 1));
    free(window.next(XCB_BUTTON_PRESS, 5s));

    logind->setLocked(true);
    ASSERT_TRUE(logSays("this computer is now locked"));
    client->send(InputEvent::lockScreenText("s3cret"));
    EXPECT_TRUE(logSays("lock screen password: typed at the lock screen, and Return pressed"));
    EXPECT_EQ(window.typed(), "s3cret");
    EXPECT_EQ(readAll(log).find("s3cret"), std::string::npos);

    // Unlocked, the same text is refused: it is typed only at a lock screen.
    logind->setLocked(false);
    ASSERT_TRUE(logSays("this computer is now unlocked"));
    client->send(InputEvent::lockScreenText("s3cret"));
    EXPECT_EQ(window.typed(), "");
}

// A system password prompt in front: the password a device sends is typed into it only while its password
// field has the focus (the device's own click puts it there), with Return after it, and never logged. The
// prompt is seen whether it came while the host was listening or took the focus before the host started
// (its program then sent the accessibility bus no focus event the host could hear).
TEST_F(WiredHostRoadDisplay, APasswordPromptTakesTheDevicesPasswordOnlyWhileItsFieldHasFocus) {
    passwordPromptRoad(PromptComes::inSession);
}

TEST_F(WiredHostRoadDisplay, APasswordPromptInFrontBeforeTheHostStartedIsSeen) {
    passwordPromptRoad(PromptComes::beforeTheHost);
}

// The host may look at a prompt's window in the moment between its showing and its taking the focus; what it
// read then must not hide the focus it takes after.
TEST_F(WiredHostRoadDisplay, APasswordPromptLookedAtBeforeItTookTheFocusIsSeenOnceItHasIt) {
    passwordPromptRoad(PromptComes::silentlyAfterALook);
}

// The status a device's home screen asks says a terminal is there exactly when a terminal connection would be
// taken.
TEST_F(WiredHostRoadDisplay, AStatusReplyOffersTheTerminalAsATerminalConnectionIsAnswered) {
    struct Case {
        std::string may;
        bool offered;
    };
    for (const auto& c : {Case{"everything", true}, Case{"control, sound", false}}) {
        SCOPED_TRACE(c.may);
        host.reset();
        logind.reset();
        systemBus.reset();
        x.reset();
        std::filesystem::remove_all(folder / "home");
        std::filesystem::remove(folder / "code");
        ASSERT_NO_FATAL_FAILURE(startHostAndPair({"--devices-may", c.may}));
        if (IsSkipped()) return;
        const auto status = ask(HandshakeIntent::status);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->terminal, std::optional<bool>(c.offered));
        const auto terminal = ask(HandshakeIntent::terminal);
        ASSERT_TRUE(terminal);
        EXPECT_EQ(terminal->status.text() == "ok", c.offered) << terminal->status.text();
    }
}

// The programs the user chose run with the device's name as it connects and as it leaves, and the end
// action the device chose puts this computer's display to sleep once it leaves; "--encoder" reaches the
// session.
TEST_F(WiredHostRoadDisplay, TheUsersProgramsRunAsADeviceComesAndGoesAndItsEndActionRuns) {
    const auto said = folder / "said";
    const auto shortcuts = folder / "home/.config/quorvane/shortcuts";
    std::filesystem::create_directories(shortcuts);
    std::ofstream(shortcuts / "note") << "#!/bin/sh\necho \"$1 $2\" >> '" << said.string() << "'\n";
    std::filesystem::permissions(shortcuts / "note", std::filesystem::perms::owner_all);
    // The encoder's mode given on the command line reaches the session (a small picture for a device that
    // recovers with reference pictures would otherwise get the low-latency one).
    ASSERT_NO_FATAL_FAILURE(startHostAndPair({"--encoder", "normal"},
                                             R"({"shortcutOnConnect": "note", "shortcutOnLeave": "note"})"));
    if (IsSkipped()) return;
    SessionChoices choices;
    choices.onEnd = SessionEndAction::sleepDisplay;
    ASSERT_NO_FATAL_FAILURE(connect(choices));
    EXPECT_TRUE(logSays(", normal encoder, ")) << readAll(log);
    EXPECT_TRUE(eventually([&] { return readAll(said) == "Laptop connects\n"; }, 10s)) << readAll(said);

    client->stop("client-quit");
    EXPECT_TRUE(eventually([&] { return readAll(said) == "Laptop connects\nLaptop leaves\n"; }, 10s))
        << readAll(said);
    // Left on purpose: the display sleeps at once rather than after the grace.
    EXPECT_TRUE(logSays("end of session: putting the display to sleep (Laptop's session)")) << readAll(log);
}

// A host that cannot open its X display serves all the same, and a device that connects is told why there is
// no picture and what helps on a Linux computer: the display it could not open, DISPLAY and the Xauthority.
TEST_F(WiredHostRoadDisplay, ADeviceIsToldWhatHelpsWhenTheHostHasNoDisplay) {
    struct Case {
        std::vector<std::string> environment;
        std::vector<std::string> said;
    };
    const std::vector<Case> cases{
        {{"DISPLAY="}, {"(DISPLAY is not set)", "set DISPLAY to the session's X display", "XAUTHORITY"}},
        {{"DISPLAY=:31999", "QT_QPA_PLATFORM=offscreen"},
         {"(cannot open the X display)", "the X display :31999 (named by DISPLAY)", "XAUTHORITY"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.environment.front());
        if (client) client->stop("client-quit");
        client.reset();
        host.reset();
        std::filesystem::remove_all(folder / "home");
        std::filesystem::remove(folder / "code");
        ASSERT_NO_FATAL_FAILURE(launchAndPair(c.environment, {}));
        dial();
        ASSERT_TRUE(phases->waitForAny(
            [](const ClientSession::Phase& p) { return p.kind == ClientSession::Phase::Case::ended; }, 20s))
            << readAll(log);
        const auto items = phases->items();
        const auto end = std::find_if(items.begin(), items.end(), [](const ClientSession::Phase& p) {
            return p.kind == ClientSession::Phase::Case::ended;
        });
        ASSERT_NE(end, items.end());
        EXPECT_EQ(end->reason.rfind("Quorvane Host could not capture that computer's screen", 0), 0u)
            << end->reason;
        for (const auto& words : c.said)
            EXPECT_NE(end->reason.find(words), std::string::npos) << words << " in: " << end->reason;
        for (const char* other : {"Mac", "System Settings", "Screen Recording"})
            EXPECT_EQ(end->reason.find(other), std::string::npos) << end->reason;
        // It arrives whole: the device cuts what a host says at 300 bytes.
        EXPECT_EQ(end->reason.back(), '.');
    }
}

// A display whose screen the host may read but cannot follow (it has no DAMAGE extension): the host tries
// to start the capture eight times a second apart, then the device is told why and what helps.
TEST_F(WiredHostRoadDisplay, ACaptureThatCannotStartIsTriedThenTheDeviceIsToldWhy) {
    x = quorvane::testing::XServer::start(quorvane::testing::XServer::Kind::xvfb, 1280, 720,
                                          {"-extension", "DAMAGE"});
    if (!x) GTEST_SKIP() << "Xvfb is not installed here";
    ASSERT_NO_FATAL_FAILURE(launchAndPair({"DISPLAY=" + x->display(), "QT_QPA_PLATFORM=xcb"}, {}));
    const auto dialled = std::chrono::steady_clock::now();
    dial();
    ASSERT_TRUE(phases->waitForAny(
        [](const ClientSession::Phase& p) { return p.kind == ClientSession::Phase::Case::ended; }, 30s))
        << readAll(log);
    // Not given up at the first refusal: seven more tries, a second apart, came first.
    EXPECT_GE(std::chrono::steady_clock::now() - dialled, 7s);
    const auto items = phases->items();
    const auto end = std::find_if(items.begin(), items.end(), [](const ClientSession::Phase& p) {
        return p.kind == ClientSession::Phase::Case::ended;
    });
    ASSERT_NE(end, items.end());
    EXPECT_EQ(end->reason.rfind("Quorvane Host could not capture that computer's screen", 0), 0u)
        << end->reason;
    EXPECT_NE(end->reason.find("(the X server has no DAMAGE extension)"), std::string::npos) << end->reason;
    EXPECT_TRUE(logSays("capture failed to start: the X server has no DAMAGE extension"));
    EXPECT_EQ(shown->count.load(), 0);
}

// A display whose X server takes no posted input (no XTEST) is shared all the same, and the device is told in
// the answer to its hello that its input goes nowhere; one that takes input says so.
TEST_F(WiredHostRoadDisplay, TheDeviceIsToldWhetherTheDisplayTakesItsInput) {
    for (const bool xtest : {true, false}) {
        SCOPED_TRACE(xtest ? "with XTEST" : "without XTEST");
        if (client) client->stop("client-quit");
        client.reset();
        host.reset();
        x.reset();
        std::filesystem::remove_all(folder / "home");
        std::filesystem::remove(folder / "code");
        inputAllowed = std::make_shared<Inbox<std::optional<bool>>>();
        x = quorvane::testing::XServer::start(quorvane::testing::XServer::Kind::xvfb, 1280, 720,
                                              xtest ? std::vector<std::string>{}
                                                    : std::vector<std::string>{"-extension", "XTEST"});
        if (!x) GTEST_SKIP() << "Xvfb is not installed here";
        ASSERT_NO_FATAL_FAILURE(launchAndPair({"DISPLAY=" + x->display(), "QT_QPA_PLATFORM=xcb"}, {}));
        ASSERT_NO_FATAL_FAILURE(connect());
        ASSERT_TRUE(inputAllowed->waitForAny([](const std::optional<bool>&) { return true; }, 10s));
        EXPECT_EQ(inputAllowed->items().front(), std::optional<bool>(xtest));
        const std::string note =
            "note: this display takes no posted input (its X server has no XTEST extension)";
        if (xtest) {
            EXPECT_EQ(readAll(log).find(note), std::string::npos) << readAll(log);
        } else {
            EXPECT_TRUE(logSays(note)) << readAll(log);
        }
    }
}

// The accessibility bus is named on the session bus but does not answer (its launcher stopped, or the bus it
// started stopped): the host starts and serves all the same, with what needs the bus off and said so.
TEST_F(WiredHostRoadDisplay, ADeadAccessibilityBusLeavesTheHostServingWithoutWhatNeedsIt) {
    for (const std::string dead : {"launcher stopped", "bus stopped"}) {
        SCOPED_TRACE(dead);
        if (client) client->stop("client-quit");
        client.reset();
        host.reset();
        logind.reset();
        systemBus.reset();
        x.reset();
        std::filesystem::remove_all(folder / "home");
        std::filesystem::remove(folder / "code");
        const auto sessionBus = quorvane::testing::SessionBus::start();
        if (!sessionBus) GTEST_SKIP() << "dbus-daemon is not installed here";
        const auto launcher = accessibilityBus(*sessionBus);
        if (!launcher) {
            if (HasFailure()) return;
            GTEST_SKIP() << "at-spi2-core is not installed here";
        }
        // A bus that is gone would be started again by the session bus; one that is stopped stays named.
        // The launcher may answer before /proc lists the bus it started under the thread that started it.
        std::vector<pid_t> buses;
        ASSERT_TRUE(eventually([&] { return !(buses = childrenOf(launcher->pid())).empty(); }, 30s))
            << readAll(folder / "a11y-launcher.out") << readAll(folder / "a11y.out");
        const auto wake = [&] {
            for (const auto bus : buses)
                ::kill(bus, SIGCONT);
            launcher->signal(SIGCONT);
        };
        if (dead == "launcher stopped")
            launcher->signal(SIGSTOP);
        else
            for (const auto bus : buses)
                ::kill(bus, SIGSTOP);
        ASSERT_NO_FATAL_FAILURE(
            startHostAndPair({}, "{}", {"DBUS_SESSION_BUS_ADDRESS=" + sessionBus->address()}));
        if (IsSkipped()) return;
        // Said before the log file opens, on the program's output.
        const auto said = readAll(folder / "host.out");
        EXPECT_NE(said.find(dead == "launcher stopped" ? "the accessibility bus's launcher does not answer; "
                                                       : "does not answer; password prompts"),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("app menus: not offered ("), std::string::npos) << said;
        ASSERT_NO_FATAL_FAILURE(connect());
        EXPECT_TRUE(host->running());
        EXPECT_FALSE(client->hostCapabilities().contains(Capabilities::appMenus));
        wake();
    }
}

// The acknowledgement announces every ability this host has (with a live accessibility bus, the app menus
// too), and the system actions a device asks for are done by the window manager's own requests: a swipe
// moves to the next workspace, Mission Control's place is taken by the app switcher's first step.
TEST_F(WiredHostRoadDisplay, TheAcknowledgementAnnouncesEveryAbilityAndSystemActionsActOnTheDesktop) {
    const auto sessionBus = quorvane::testing::SessionBus::start();
    if (!sessionBus) GTEST_SKIP() << "dbus-daemon is not installed here";
    const auto launcher = accessibilityBus(*sessionBus);
    if (!launcher) {
        if (HasFailure()) return;
        GTEST_SKIP() << "at-spi2-core is not installed here";
    }
    ASSERT_NO_FATAL_FAILURE(
        startHostAndPair({}, "{}", {"DBUS_SESSION_BUS_ADDRESS=" + sessionBus->address()}));
    if (IsSkipped()) return;
    const auto wm = quorvane::testing::WindowManager::start(x->display());
    ASSERT_TRUE(wm) << "openbox is not installed here";
    ChildProcess logo({"xlogo", "-geometry", "300x200+100+100"}, {"DISPLAY=" + x->display()});
    ChildProcess eyes({"xeyes", "-geometry", "300x200+500+100"}, {"DISPLAY=" + x->display()});
    const auto rootProperty = [&](const std::string& name) {
        const auto out = folder / "xprop.out";
        ChildProcess tool({"xprop", "-root", name}, {"DISPLAY=" + x->display()}, std::nullopt, out.string());
        eventually([&] { return !tool.running(); }, 10s);
        return readAll(out);
    };
    ASSERT_TRUE(
        eventually([&] { return rootProperty("_NET_CLIENT_LIST").find(',') != std::string::npos; }, 20s))
        << rootProperty("_NET_CLIENT_LIST");
    ASSERT_NO_FATAL_FAILURE(connect());

    const auto caps = client->hostCapabilities();
    const auto picture =
        Capabilities::hevc | Capabilities::h264 | Capabilities::ltrRecovery | Capabilities::chroma444;
    EXPECT_EQ(caps.rawValue & ~picture.rawValue, 0xFFCFFDF8u) << std::hex << caps.rawValue;
    EXPECT_FALSE(caps.contains(Capabilities::devicePermissions));

    const auto active = rootProperty("_NET_ACTIVE_WINDOW");
    client->send(SystemActionRequest(SystemAction::missionControl));
    EXPECT_TRUE(logSays("system action missionControl: switching to the next app")) << readAll(log);
    EXPECT_TRUE(eventually([&] { return rootProperty("_NET_ACTIVE_WINDOW") != active; }, 10s)) << active;

    const auto before = rootProperty("_NET_CURRENT_DESKTOP");
    client->send(SystemActionRequest(SystemAction::spaceRight));
    EXPECT_TRUE(logSays("system action spaceRight: one workspace to the right")) << readAll(log);
    EXPECT_TRUE(eventually([&] { return rootProperty("_NET_CURRENT_DESKTOP") != before; }, 10s)) << before;
    // An action of a newer build is named in the log, cut short, and skipped; the session goes on.
    SystemActionRequest unknown;
    unknown.action = "teleport" + std::string(60, 'x');
    client->send(unknown);
    EXPECT_TRUE(
        logSays("system action teleport" + std::string(31, 'x') + "\u2026: not known to this build, skipped"))
        << readAll(log);
    client->send(SystemActionRequest(SystemAction::spaceLeft));
    EXPECT_TRUE(logSays("system action spaceLeft: one workspace to the left")) << readAll(log);
    // Done as actions, not typed into the window in front as another system's keys.
    EXPECT_EQ(readAll(log).find("key 124 down"), std::string::npos);
}

// A scratch run reads and writes its own stores only: the settings it keeps reach the code that acts on them,
// and every store of the real home stays as it was.
TEST_F(WiredHostRoadDisplay, AScratchRunLeavesTheRealStoresAsTheyWere) {
    const auto home = folder / "home";
    const auto said = folder / "said";
    std::filesystem::create_directories(home / ".config/quorvane/shortcuts");
    std::filesystem::create_directories(home / ".local/share/Quorvane");
    for (const char* name : {"note", "real-note"}) {
        std::ofstream(home / ".config/quorvane/shortcuts" / name)
            << "#!/bin/sh\necho \"" << name << " $1 $2\" >> '" << said.string() << "'\n";
        std::filesystem::permissions(home / ".config/quorvane/shortcuts" / name,
                                     std::filesystem::perms::owner_all);
    }
    // The real stores, as a user's real runs left them.
    std::ofstream(home / ".config/quorvane/host.json")
        << R"({"shortcutOnConnect": "real-note", "blackout": false})";
    std::ofstream(home / ".config/quorvane/dock.json") << R"({"wvous-tl-corner": 4})";
    std::ofstream(home / ".local/share/Quorvane/displays-before-session.json") << "[]";
    std::map<std::filesystem::path, std::pair<std::string, std::filesystem::file_time_type>> real;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
        if (entry.is_regular_file()) real[entry.path()] = {readAll(entry.path()), entry.last_write_time()};

    ASSERT_NO_FATAL_FAILURE(startHostAndPair({}, R"({"shortcutOnConnect": "note"})"));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_TRUE(eventually([&] { return readAll(said) == "note Laptop connects\n"; }, 10s)) << readAll(said);
    client->stop("client-quit");
    ASSERT_TRUE(logSays("session with Laptop ended"));
    host.reset();

    for (const auto& [path, was] : real) {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(readAll(path), was.first);
        EXPECT_EQ(std::filesystem::last_write_time(path), was.second);
    }
    // What the scratch run kept is in stores of its own (the key vault spells a key's name in hex).
    const std::string scratchInHex = "73637261746368";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
        if (!entry.is_regular_file() || real.count(entry.path())) continue;
        const auto relative = std::filesystem::relative(entry.path(), home).string();
        if (relative.rfind("Downloads/", 0) == 0) continue;
        EXPECT_TRUE(relative.find("scratch") != std::string::npos ||
                    relative.find(scratchInHex) != std::string::npos)
            << relative;
    }
}

// Formatted text crosses the clipboard both ways as formatted text: what the device copied is on this
// desktop's clipboard as HTML, and HTML copied here reaches the device with its formatting.
TEST_F(WiredHostRoadDisplay, FormattedTextCrossesTheClipboardBothWays) {
    ASSERT_NO_FATAL_FAILURE(startHostAndPair({}));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(connect());
    const std::string sent = "<b>Hello</b>";
    client->send(ClipboardContent(RichClipboard{"Hello", std::nullopt, Bytes(sent.begin(), sent.end())}));
    EXPECT_TRUE(logSays("clipboard: received from the client (formatted text, 5 characters)"))
        << readAll(log);
    const auto pasted = [&] {
        const auto out = folder / "paste.out";
        ChildProcess tool({"xclip", "-o", "-selection", "clipboard", "-t", "text/html"},
                          {"DISPLAY=" + x->display()}, std::nullopt, out.string());
        eventually([&] { return !tool.running(); }, 10s);
        return readAll(out);
    };
    EXPECT_TRUE(eventually([&] { return pasted().find(sent) != std::string::npos; }, 10s)) << pasted();

    // Another app copies formatted text, as apps do: the HTML beside its plain text.
    if (!std::filesystem::exists("/usr/bin/wish")) GTEST_SKIP() << "tk (wish) is not installed here";
    const auto copier = folder / "copy.tcl";
    std::ofstream(copier) << "wm withdraw .\nclipboard clear\n"
                             "clipboard append -type UTF8_STRING -- There\n"
                             "clipboard append -type text/html -- {<i>There</i>}\n";
    ChildProcess owner({"wish", copier.string()}, {"DISPLAY=" + x->display()}, std::nullopt,
                       (folder / "copy.out").string());
    EXPECT_TRUE(clipboards->waitForAny(
        [](const ClipboardContent& c) {
            const auto rich = c.rich();
            return rich && rich->html &&
                   std::string(rich->html->begin(), rich->html->end()) == "<i>There</i>";
        },
        20s))
        << readAll(log);

    // An app that copies HTML alone, with no plain text beside it: the device gets it formatted, with the
    // text it reads as.
    const auto htmlCopier = folder / "copy-html.tcl";
    std::ofstream(htmlCopier) << "wm withdraw .\nclipboard clear\n"
                                 "clipboard append -type text/html -- {<b>Only</b>\n  HTML}\n";
    ChildProcess htmlOwner({"wish", htmlCopier.string()}, {"DISPLAY=" + x->display()}, std::nullopt,
                           (folder / "copy-html.out").string());
    EXPECT_TRUE(clipboards->waitForAny(
        [](const ClipboardContent& c) {
            const auto rich = c.rich();
            return rich && rich->plain == "Only HTML" && rich->html &&
                   std::string(rich->html->begin(), rich->html->end()) == "<b>Only</b>\n  HTML";
        },
        20s))
        << readAll(log);
}

// The host's resident memory in MB, read from /proc.
double residentMB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
    return 0;
}

// Whether every connection to or from the host's control port (in the test's own network) has nothing queued
// in the kernel either way: what the device wrote has all been read by the host. False while none is open.
bool controlConnectionsDrained() {
    bool open = false;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            const auto port = [](const std::string& address) {
                const auto colon = address.rfind(':');
                return colon == std::string::npos ? 0ul : std::stoul(address.substr(colon + 1), nullptr, 16);
            };
            if (state != "01" || (port(local) != 47800 && port(remote) != 47800)) continue;
            open = true;
            if (queues != "00000000:00000000") return false;
        }
    }
    return open;
}

// A device floods the clipboard, as the attack did: 3 MiB clipboards, each a text of its own, then it leaves.
// The attack sent ten a second to a host that took three to seven; this machine's host takes more, so the
// flood here is forty a second (a host that queued each one grew by 50-70 MB and more). The newest wins: the
// host's memory stays within 50 MB of what it was before the flood, the last clipboard is on this desktop's
// clipboard within a second of the flood's end, and the device's leaving is seen within two seconds; on a
// machine so busy that one clipboard alone takes longer to come through, within twice what it took (a
// host that set the flood's clipboards one after another takes many times that). Each is waited for as it
// comes and its time printed. The flood ends when the host has read all of it: on a busy machine
// the device itself falls behind its forty a second, and what it still held when it left was lost.
TEST_F(WiredHostRoadDisplay, AClipboardFloodKeepsTheNewestAndTheDevicesLeavingIsSeenAtOnce) {
    ASSERT_NO_FATAL_FAILURE(startHostAndPair({}));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(connect());
    constexpr int clipboards = 100;
    const auto text = [](std::string t) {
        // Filled with a character that takes three bytes (the text's characters are counted for the log).
        while (t.size() + 3 <= ClipboardContent::maxBytes)
            t += "\xe7\x95\x8c";
        return t;
    };
    // The start of this desktop's clipboard, as long as `start`.
    const auto pasted = [&](const std::string& start) {
        // The tool's output is appended to: each read starts from an empty file.
        const auto out = folder / "flood-paste.out";
        std::filesystem::remove(out);
        ChildProcess tool({"xclip", "-o", "-selection", "clipboard"}, {"DISPLAY=" + x->display()},
                          std::nullopt, out.string());
        eventually([&] { return !tool.running(); }, 10s);
        std::ifstream in(out);
        std::string read(start.size(), '\0');
        in.read(read.data(), std::streamsize(read.size()));
        return read == start;
    };
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    // One clipboard alone, and what it takes to come through on this machine now.
    const std::string alone = "flood alone ";
    const auto sentAlone = Clock::now();
    client->send(ClipboardContent(std::string_view(text(alone))));
    ASSERT_TRUE(eventually([&] { return pasted(alone); }, 30s)) << readAll(log);
    const double one = seconds(Clock::now() - sentAlone);

    const pid_t pid = host->pid();
    const double before = residentMB(pid);
    std::atomic<bool> flooding{true};
    std::atomic<double> peak{before};
    std::thread watch([&] {
        while (flooding) {
            peak = std::max(peak.load(), residentMB(pid));
            std::this_thread::sleep_for(20ms);
        }
    });
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < clipboards; ++i) {
        client->send(ClipboardContent(std::string_view(text("flood " + std::to_string(i) + " "))));
        next += 25ms;
        std::this_thread::sleep_until(next);
    }
    const std::string last = "flood " + std::to_string(clipboards - 1) + " ";
    // The flood's end: the first look from which nothing stays queued either way for half a second (the
    // device's channel writes as the socket takes it, so a short gap between its writes is not the end).
    std::optional<Clock::time_point> clearSince, appliedAt;
    const bool drained = eventually(
        [&] {
            const auto now = Clock::now();
            if (!controlConnectionsDrained())
                clearSince.reset();
            else if (!clearSince)
                clearSince = now;
            if (!appliedAt && pasted(last)) appliedAt = Clock::now();
            return appliedAt && clearSince && now - *clearSince >= 500ms;
        },
        60s);
    std::optional<double> applied;
    if (appliedAt && clearSince)
        applied = std::max(0.0, seconds(*appliedAt - *clearSince));
    const auto ended = Clock::now();
    const auto since = [&] { return seconds(Clock::now() - ended); };
    // The device leaves once the last is on the desktop (or given up on).
    client->stop("client-quit");
    std::optional<double> left;
    if (logSays("session with Laptop ended", 20s)) left = since();
    flooding = false;
    watch.join();
    std::cout << "clipboard flood: host memory " << before << " MB before, " << peak.load()
              << " MB at most; one clipboard alone came through in " << one
              << " s, the flood's last on the desktop's clipboard "
              << (applied ? std::to_string(*applied) + " s" : std::string("never"))
              << " after the flood, the device's leaving seen "
              << (left ? std::to_string(*left) + " s" : std::string("never")) << " after it" << std::endl;
    EXPECT_LE(peak.load(), before + 50);
    EXPECT_TRUE(drained) << "the host did not read the whole flood, or did not apply its last, within a minute";
    ASSERT_TRUE(applied) << readAll(log);
    EXPECT_LE(*applied, std::max(1.0, 2 * one));
    ASSERT_TRUE(left) << readAll(log);
    EXPECT_LE(*left, std::max(2.0, 2 * one));
}

} // namespace
} // namespace quorvane::host
