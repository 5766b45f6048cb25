#pragma once

// The host's real assembly, made as main makes it (its threads, stores, server, session wiring and model) in
// this process on a desktop of the test's own, and a device made of the module's client session.

#include "Host/App/HostAssembly.hpp"
#include "Host/Input/MadeInput.hpp"
#include "Host/Windows/HostWindows.hpp"
#include "Platform/Windows/HostWindows.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Crypto/PairingCode.hpp"
#include "QuorvaneKit/Net/NetworkTransports.hpp"
#include "QuorvaneKit/Pairing/PermissionBook.hpp"
#include "QuorvaneKit/Session/ClientSession.hpp"
#include "Shared/MainQueue.hpp"
#include "Support/FakeLogind.hpp"
#include "Support/HostRoadDevice.hpp"
#include "Support/Inbox.hpp"
#include "Support/KeyboardWindow.hpp"
#include "Support/ReplyHooks.hpp"
#include "Support/SoftwarePictureDecoder.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace quorvane::host::assemblytest {

using namespace std::chrono_literals;
using quorvane::testing::Inbox;
using quorvane::testing::readAll;

// One desktop with a sound server, the host's assembly on it serving on loopback, and one paired device.
class HostAssemblyDisplay : public ::testing::Test {
protected:
    std::unique_ptr<quorvane::testing::XServer> x;
    std::unique_ptr<quorvane::testing::SoundServer> sound;
    // With `withLogind` the session manager is a stand-in on a system bus of the test's own (else there is
    // none); a `laptop` has a battery, on mains power.
    bool withLogind = false;
    bool laptop = false;
    // Switches beyond the test's own, as main reads them; without `sharedDisplay` a session gets a virtual
    // display where the X server can make one.
    std::vector<std::string> moreWords;
    bool sharedDisplay = true;
    // The size of the device's view.
    std::int64_t viewWidth = 1280, viewHeight = 720;
    // Switches for the X server; given, the desktop is Xorg with the dummy driver (else Xvfb) started with
    // them.
    std::vector<std::string> xSwitches;
    // What the device's next connect asks for.
    std::optional<SessionChoices> choices;
    bool ownDisplay = false;
    // The device asks for 4:4:4 pictures from the start, as its sharp-text setting does.
    bool sharpText = false;
    std::unique_ptr<quorvane::testing::SessionBus> systemBus;
    std::unique_ptr<quorvane::testing::FakeLogind> logind;
    quorvane::testing::TempFolder folder;
    std::filesystem::path log;
    std::unique_ptr<QApplication> app;
    std::shared_ptr<platform::LoopQueue> main;
    std::optional<HostAssembly> host;
    std::optional<HostThreads> threads;
    std::optional<PairingCode> pairing;
    DeviceKey deviceKey;
    std::shared_ptr<quorvane::testing::SoftwarePictureDecoder> decoder =
        std::make_shared<quorvane::testing::SoftwarePictureDecoder>();
    std::shared_ptr<quorvane::testing::Shown> shown = std::make_shared<quorvane::testing::Shown>();
    std::shared_ptr<Inbox<ClientSession::Phase>> phases = std::make_shared<Inbox<ClientSession::Phase>>();
    std::shared_ptr<Inbox<DevicePermissions>> told = std::make_shared<Inbox<DevicePermissions>>();
    std::shared_ptr<Inbox<WindowAnswer>> windowAnswers = std::make_shared<Inbox<WindowAnswer>>();
    std::shared_ptr<Inbox<StreamInfo>> streams = std::make_shared<Inbox<StreamInfo>>();
    std::shared_ptr<ClientSession> client;
    bool terminated = false;

    // The host's shut-down order, as at quit.
    void terminate() {
        bool done = false;
        main->async([&] {
            host->model->willTerminate();
            done = true;
        });
        pumpUntil([&] { return done; }, 20s);
        main->close();
        terminated = true;
    }

    void TearDown() override {
        if (client) client->stop("client-quit");
        if (host && !terminated) terminate();
        if (HasFailure() && !log.empty()) std::cout << readAll(log);
    }

    // Turns the main thread's event loop until `done` holds or `limit` passed.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    bool logSays(const std::string& line, std::size_t times = 1) {
        return pumpUntil([&] {
            const auto text = readAll(log);
            std::size_t count = 0;
            for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
                ++count;
            return count >= times;
        });
    }

    // The host started on its desktop, its pairing code written out and read back into `pairing`.
    void startHost() {
        using Kind = quorvane::testing::XServer::Kind;
        if (xSwitches.empty())
            x = quorvane::testing::XServer::startAny(1280, 720);
        else
            x = quorvane::testing::XServer::start(
                quorvane::testing::XServer::installed(Kind::xorgDummy) ? Kind::xorgDummy : Kind::xvfb, 1280,
                720, xSwitches);
        if (!x) GTEST_SKIP() << "no X server is installed here";
        sound = quorvane::testing::SoundServer::start();
        if (!sound) GTEST_SKIP() << "pulseaudio is not installed here";
        std::filesystem::create_directories(folder / "run");
        const auto code = folder / "code";
        log = folder / "host.log";
        ::setenv("DISPLAY", x->display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("QUORVANE_HOME", (folder / "home").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (folder / "run").c_str(), 1);
        ::setenv("PULSE_SERVER", sound->server().c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder / "no-bus").string()).c_str(), 1);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (folder / "no-bus").string()).c_str(), 1);
        if (withLogind) {
            systemBus = quorvane::testing::SessionBus::start();
            if (!systemBus) GTEST_SKIP() << "dbus-daemon is not installed here";
            logind = std::make_unique<quorvane::testing::FakeLogind>(systemBus->address());
            ASSERT_TRUE(logind->ready());
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus->address().c_str(), 1);
        }
        const auto machine = folder / "machine";
        for (const auto& [supply, type, online] :
             {std::tuple{"BAT0", "Battery", ""}, std::tuple{"AC", "Mains", "1"}}) {
            if (!laptop && std::string(type) == "Battery") continue;
            std::filesystem::create_directories(machine / "sys/class/power_supply" / supply);
            std::ofstream(machine / "sys/class/power_supply" / supply / "type") << type << "\n";
            std::ofstream(machine / "sys/class/power_supply" / supply / "online") << online << "\n";
        }
        ::setenv("QUORVANE_MACHINE_ROOT", machine.c_str(), 1);
        static int argc = 1;
        static char name[] = "HostTests";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QApplication>(argc, argv);
        main = shared::makeMainQueue();
        std::vector<std::string> words{
            "--scratch",   "--loopback-test", "--shared-display", "--write-pairing-code",
            code.string(), "--log",           log.string()};
        words.insert(words.end(), moreWords.begin(), moreWords.end());
        if (!sharedDisplay) words.erase(std::find(words.begin(), words.end(), "--shared-display"));
        const auto options = HostOptions::parse(words).options;
        ASSERT_TRUE(options);
        // As main makes it.
        threads = HostThreads::make(main);
        host = HostAssembly::make(*options, *threads);
        std::optional<int> refused;
        bool started = false;
        main->async([&] {
            refused = host->model->start();
            started = true;
        });
        ASSERT_TRUE(pumpUntil([&] { return started; }));
        ASSERT_FALSE(refused);
        ASSERT_TRUE(pumpUntil([&] { return std::filesystem::exists(code); }, 60s)) << readAll(log);
        pairing = PairingCode::read(readAll(code));
        ASSERT_TRUE(pairing);
    }

    void startHostAndPair() {
        ASSERT_NO_FATAL_FAILURE(startHost());
        if (::testing::Test::IsSkipped()) return;
        ASSERT_EQ(pairDevice(), "paired");
    }

    // The device pairs with the code the host wrote at start: the host's answer.
    std::string pairDevice() {
        std::string paired;
        std::thread device([&] {
            paired = quorvane::testing::pairOverLoopback(*pairing, deviceKey, "Laptop",
                                                         platform::SerialQueue::make("test.device"));
        });
        pumpUntil([&] { return !paired.empty(); }, 20s);
        device.join();
        return paired;
    }

    // Starts the device's session.
    void dial() {
        phases = std::make_shared<Inbox<ClientSession::Phase>>();
        auto hooks = std::make_shared<quorvane::testing::ReplyHooks>();
        hooks->onPermissions = [told = told](const DevicePermissions& p) { told->put(p); };
        hooks->onWindowAnswer = [answers = windowAnswers](const WindowAnswer& a) { answers->put(a); };
        hooks->onStreamInfo = [streams = streams](const StreamInfo& s) { streams->put(s); };
        auto start = quorvane::testing::loopbackStart(*pairing, deviceKey, viewWidth, viewHeight);
        start.audio = true;
        start.sessionChoices = choices;
        start.ownDisplay = ownDisplay;
        start.chroma444 = sharpText;
        // The last session goes before the next one starts.
        client.reset();
        client = quorvane::testing::startDeviceSession(
            *pairing, start,
            {.decoder = decoder,
             .sink = shown,
             .makeSound = [] { return std::shared_ptr<SoundSink>(); },
             .onPhase = [phases = phases](const ClientSession::Phase& p) { phases->put(p); },
             .replies = hooks});
    }

    // Connects and waits for the first picture.
    void connect() {
        shown->count = 0;
        dial();
        ASSERT_TRUE(pumpUntil([&] { return shown->count.load() > 0; }, 20s)) << readAll(log);
    }

    // How the device's session ended; none when it did not within the limit.
    std::optional<ClientSession::Phase> ending(std::chrono::milliseconds limit = 20s) {
        std::optional<ClientSession::Phase> ended;
        pumpUntil(
            [&] {
                for (const auto& p : phases->items())
                    if (p.kind == ClientSession::Phase::Case::ended) ended = p;
                return ended.has_value();
            },
            limit);
        return ended;
    }

    std::string deviceID() const { return KeyID::of(deviceKey.publicKeyBytes()); }

    // How many recordings the sound server has open; none when it cannot be asked.
    std::optional<int> recordings() {
        const auto out = folder / "recordings.out";
        std::filesystem::remove(out);
        quorvane::testing::ChildProcess tool({"pactl", "list", "short", "source-outputs"},
                                             {"PULSE_SERVER=" + sound->server()}, std::nullopt, out.string());
        if (!pumpUntil([&] { return !tool.running(); }) || tool.exitStatus() != 0) return std::nullopt;
        const auto text = readAll(out);
        return int(std::count(text.begin(), text.end(), '\n'));
    }
};

} // namespace quorvane::host::assemblytest
