// The app list over the real quorvane-host: a desktop entry in a temporary XDG tree is listed to a device
// made of the module's client session, its icon comes from the tree's icon theme, and opening it runs its
// command on the host without a shell.

#include "QuorvaneKit/Crypto/PairingCode.hpp"
#include "QuorvaneKit/Net/NetworkTransports.hpp"
#include "QuorvaneKit/Session/ClientSession.hpp"
#include "Support/HostProgram.hpp"
#include "Support/HostRoadDevice.hpp"
#include "Support/Inbox.hpp"
#include "Support/ReplyHooks.hpp"
#include "Support/SoftwarePictureDecoder.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#ifndef QUORVANE_HOST_PROGRAM
#define QUORVANE_HOST_PROGRAM ""
#endif

namespace quorvane::host {
namespace {

// What a program writes into the named pipe, read until it closes it; waits at most `limitMs` for each part.
std::string readFromAppPipe(const std::filesystem::path& pipe, int limitMs) {
    const int fd = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return "(no pipe)";
    std::string got;
    bool opened = false;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, limitMs) <= 0) break;
        char buffer[64];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            got.append(buffer, std::size_t(n));
            opened = true;
        } else if (n == 0 && (opened || (p.revents & POLLHUP))) {
            break;
        }
    }
    ::close(fd);
    return got;
}

using namespace std::chrono_literals;
using quorvane::testing::readAll;

class AppListRoadDisplay : public ::testing::Test {
protected:
    quorvane::testing::TempFolder folder;
    std::unique_ptr<quorvane::testing::XServer> x;
    quorvane::testing::HostProgram host{folder.path()};
    std::filesystem::path log;
    DeviceKey deviceKey;
    std::shared_ptr<ClientSession> client;
    std::shared_ptr<quorvane::testing::Inbox<ClientSession::Phase>> phases =
        std::make_shared<quorvane::testing::Inbox<ClientSession::Phase>>();
    std::shared_ptr<quorvane::testing::Inbox<AppListReply>> replies =
        std::make_shared<quorvane::testing::Inbox<AppListReply>>();
    std::shared_ptr<quorvane::testing::Inbox<WindowList>> lists =
        std::make_shared<quorvane::testing::Inbox<WindowList>>();
    std::shared_ptr<quorvane::testing::Inbox<WindowThumb>> thumbs =
        std::make_shared<quorvane::testing::Inbox<WindowThumb>>();

    void TearDown() override {
        if (client) client->stop("client-quit");
        if (HasFailure() && !log.empty()) std::cout << readAll(log);
    }
};

TEST_F(AppListRoadDisplay, AnAppOpensFromTheListAndItsWindowComesToTheBarAndToTheFront) {
    const std::string program = QUORVANE_HOST_PROGRAM;
    if (program.empty() || !std::filesystem::exists(program))
        FAIL() << "the host program is not built: " << program;
    x = quorvane::testing::XServer::startAny(1280, 720);
    if (!x) GTEST_SKIP() << "no X server is installed here";
    const auto wm = quorvane::testing::WindowManager::start(x->display());
    if (!wm) GTEST_SKIP() << "openbox is not installed here";

    // The tree: one app whose command copies its own status (its signals among it) into a pipe named with
    // shell characters.
    const auto data = folder / "data";
    std::filesystem::create_directories(data / "applications");
    std::filesystem::create_directories(data / "icons/hicolor/scalable/apps");
    std::filesystem::create_directories(folder / "system");
    ASSERT_EQ(::mkfifo((folder / "out;$(id).fifo").c_str(), 0600), 0);
    std::ofstream(data / "applications/org.example.Copier.desktop")
        << "[Desktop Entry]\nType=Application\nName=Copier\nIcon=org.example.Copier\nExec=/bin/cp "
           "/proc/self/status \""
        << folder.path().string() << "/out;\\$(id).fifo\" %F\n";
    // Apps with windows: a red logo, and two terminals.
    std::ofstream(data / "applications/org.example.Logo.desktop")
        << "[Desktop Entry]\nType=Application\nName=Red Logo\nExec=xlogo -geometry 300x200+40+40 -bg red -fg "
           "red\n";
    // Terminals take the keyboard focus (the logo's toolkit asks for none), so "front" shows in the list.
    std::ofstream(data / "applications/org.example.Left.desktop")
        << "[Desktop Entry]\nType=Application\nName=Left\nExec=xterm -T Left -geometry 40x10+400+40\n";
    std::ofstream(data / "applications/org.example.Right.desktop")
        << "[Desktop Entry]\nType=Application\nName=Right\nExec=xterm -T Right -geometry 40x10+700+40\n";
    std::ofstream(data / "icons/hicolor/scalable/apps/org.example.Copier.svg")
        << R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><rect width="4" height="4" fill="#00ff00"/></svg>)";

    log = host.log();
    ASSERT_TRUE(host.start({.environment = {"DISPLAY=" + x->display(), "XDG_DATA_HOME=" + data.string(),
                                            "XDG_DATA_DIRS=" + (folder / "system").string()}}));
    const auto pairing = host.code();
    ASSERT_EQ(quorvane::testing::pairOverLoopback(*pairing, deviceKey, "Laptop",
                                                  platform::SerialQueue::make("test.device")),
              "paired");

    auto hooks = std::make_shared<quorvane::testing::ReplyHooks>();
    hooks->onAppList = [replies = replies](const AppListReply& r) { replies->put(r); };
    hooks->onWindowList = [lists = lists](const WindowList& l) { lists->put(l); };
    hooks->onWindowThumb = [thumbs = thumbs](const WindowThumb& t) { thumbs->put(t); };
    client = quorvane::testing::startDeviceSession(
        *pairing, quorvane::testing::loopbackStart(*pairing, deviceKey, 640, 360),
        {.onPhase = [phases = phases](const ClientSession::Phase& p) { phases->put(p); }, .replies = hooks});
    ASSERT_TRUE(quorvane::testing::connectedWithin(*phases, 20s));
    ASSERT_TRUE(client->hostCapabilities().contains(Capabilities::appList));

    client->send(AppListRequest{true, {}});
    ASSERT_TRUE(replies->waitCount(1, 20s));
    const auto listed = replies->items()[0];
    ASSERT_TRUE(listed.apps);
    ASSERT_EQ(listed.apps->size(), 4u) << "only the tree's own apps";
    const auto named = [&](const std::string& name) {
        for (const auto& app : *listed.apps)
            if (app.name == name) return app;
        return InstalledApp{};
    };
    const InstalledApp copier = named("Copier");
    EXPECT_EQ(copier.name, "Copier");
    EXPECT_EQ(copier.bundleID, "org.example.Copier");

    client->send(AppListRequest{false, {copier.id}});
    ASSERT_TRUE(replies->waitCount(2, 20s));
    const auto icons = replies->items()[1].icons;
    ASSERT_TRUE(icons && icons->size() == 1u);
    EXPECT_EQ(icons->front().key, copier.iconKey);
    // A PNG of 128 by 128 (its header's width and height, big-endian, at bytes 16 to 23).
    const auto& png = icons->front().png;
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png[1], 'P');
    EXPECT_EQ((png[18] << 8) | png[19], 128);
    EXPECT_EQ((png[22] << 8) | png[23], 128);

    client->send(AppOpen{copier.id});
    const std::string got = readFromAppPipe((folder / "out;$(id).fifo"), 20'000);
    EXPECT_NE(got.find("Name:\tcp\n"), std::string::npos) << got;
    // The host blocks SIGTERM and SIGINT (it reads them from a descriptor); the app it opens has neither
    // blocked, so it ends when asked and a terminal opened so passes Ctrl+C on.
    const auto mask = [&](const std::string& name) {
        const auto at = got.find(name + ":\t");
        return at == std::string::npos ? ~0ull : std::stoull(got.substr(at + name.size() + 2), nullptr, 16);
    };
    const auto bit = [](int signal) { return 1ull << (signal - 1); };
    EXPECT_EQ(mask("SigBlk") & (bit(SIGTERM) | bit(SIGINT)), 0u) << got;
    EXPECT_EQ(mask("SigIgn") & bit(SIGPIPE), 0u) << got;
    EXPECT_NE(readAll(log).find("apps: opening Copier (org.example.Copier)"), std::string::npos);
    EXPECT_NE(readAll(log).find("apps: 4 installed apps found in "), std::string::npos);

    // The window bar: the logo's window is listed with its picture, and comes to the front when asked.
    ASSERT_TRUE(client->hostCapabilities().contains(Capabilities::windowBar));
    client->send(WindowWatch{true, 160});
    client->send(AppOpen{named("Red Logo").id});
    const auto logoIn = [](const WindowList& list) -> std::optional<WindowEntry> {
        for (const auto& w : list.windows)
            if (w.app == "XLogo") return w;
        return std::nullopt;
    };
    ASSERT_TRUE(lists->waitForAny([&](const WindowList& l) { return logoIn(l).has_value(); }, 20s))
        << readAll(log);
    std::uint32_t logo = 0;
    for (const auto& l : lists->items())
        if (const auto w = logoIn(l)) logo = w->id;
    ASSERT_TRUE(thumbs->waitForAny([&](const WindowThumb& t) { return t.id == logo; }, 20s));
    for (const auto& t : thumbs->items())
        if (t.id == logo) {
            EXPECT_EQ(t.width, 160);
            EXPECT_NEAR(t.height, 107, 2);
            ASSERT_GT(t.jpeg.size(), 2u);
            EXPECT_EQ(t.jpeg[0], 0xFF);
            EXPECT_EQ(t.jpeg[1], 0xD8);
        }

    const auto described = [&] {
        std::string text;
        for (const auto& l : lists->items()) {
            text += "list " + std::to_string(l.seq) + ":";
            for (const auto& w : l.windows)
                text += " " + w.app + "/" + std::to_string(w.id) + (w.front ? "/front" : "");
            text += "\n";
        }
        return text;
    };
    client->send(AppOpen{named("Left").id});
    client->send(AppOpen{named("Right").id});
    std::uint32_t left = 0, right = 0;
    ASSERT_TRUE(lists->waitUntil(
        [&](const std::vector<WindowList>& all) {
            for (const auto& w : all.back().windows) {
                if (w.title == "Left") left = w.id;
                if (w.title == "Right") right = w.id;
            }
            return left != 0 && right != 0;
        },
        20s))
        << described();
    // Each in turn to the front: first in the list and the one with the focus.
    for (const auto id : {left, right, left}) {
        client->send(WindowAction{id, "front"});
        ASSERT_TRUE(lists->waitUntil(
            [&](const std::vector<WindowList>& all) {
                const auto& l = all.back();
                return !l.windows.empty() && l.windows[0].id == id && l.windows[0].front;
            },
            20s))
            << described();
    }
    EXPECT_NE(readAll(log).find("window bar: window " + std::to_string(right) + " to the front (asked)"),
              std::string::npos);
}

} // namespace
} // namespace quorvane::host
