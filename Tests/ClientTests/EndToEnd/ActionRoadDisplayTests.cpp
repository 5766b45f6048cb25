// The viewer's actions with the real programs: quorvane-host on an X display of its own, a viewer paired with
// it, and `quorvane action status` / `quorvane action lock` run as a desktop entry or a script would, with no
// window of their own. The host's login manager is a small one of the test's own on a private bus, so the
// lock is seen where it lands. And a scratch viewer beside the user's real stores, which it leaves alone.

#include "Platform/Defaults.hpp"
#include "QuorvaneKit/Crypto/PairingCode.hpp"
#include "QuorvaneKit/Pairing/SavedHost.hpp"
#include "Support/FakeLogind.hpp"
#include "Support/Inbox.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sys/stat.h>

#ifndef QUORVANE_HOST_PROGRAM
#define QUORVANE_HOST_PROGRAM ""
#endif
#ifndef QUORVANE_VIEWER_PROGRAM
#define QUORVANE_VIEWER_PROGRAM ""
#endif

namespace quorvane::client {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::ChildProcess;
using quorvane::testing::eventually;
using quorvane::testing::readAll;
using quorvane::testing::XServer;

struct ActionRoad {
    quorvane::testing::TempFolder folder;
    std::unique_ptr<XServer> hostX = XServer::start(XServer::Kind::xvfb, 1024, 768);
    std::unique_ptr<quorvane::testing::SessionBus> bus = quorvane::testing::SessionBus::start();
    std::unique_ptr<quorvane::testing::FakeLogind> logind;
    std::unique_ptr<ChildProcess> host;
    std::string code;

    std::filesystem::path hostLog() const { return folder.path() / "host.log"; }
    std::filesystem::path viewerConfig() const { return folder.path() / "viewer-config"; }
    std::string hostSaid() const { return readAll(hostLog()) + readAll(folder.path() / "host.out"); }

    bool startHost() {
        const auto codeFile = folder.path() / "code";
        std::filesystem::create_directories(folder.path() / "host-run");
        ::chmod((folder.path() / "host-run").c_str(), 0700);
        host = std::make_unique<ChildProcess>(
            std::vector<std::string>{QUORVANE_HOST_PROGRAM, "--scratch", "--loopback-test",
                                     "--write-pairing-code", codeFile.string(), "--devices-may", "everything",
                                     "--log", hostLog().string()},
            std::vector<std::string>{"DISPLAY=" + hostX->display(),
                                     "QUORVANE_HOME=" + (folder.path() / "host-home").string(),
                                     "XDG_RUNTIME_DIR=" + (folder.path() / "host-run").string(),
                                     "DBUS_SYSTEM_BUS_ADDRESS=" + bus->address(), "QT_QPA_PLATFORM=xcb",
                                     "PULSE_SERVER=unix:/nonexistent"},
            std::nullopt, (folder.path() / "host.out").string());
        if (!host->started() || !eventually([&] { return std::filesystem::exists(codeFile); }, 60s))
            return false;
        code = readAll(codeFile);
        while (!code.empty() && std::isspace(static_cast<unsigned char>(code.back())))
            code.pop_back();
        return PairingCode::read(code).has_value();
    }

    // The viewer program, its output kept in `name`.out.
    std::unique_ptr<ChildProcess> start(std::vector<std::string> arguments, const std::string& name) {
        std::filesystem::create_directories(folder.path() / "viewer-run");
        ::chmod((folder.path() / "viewer-run").c_str(), 0700);
        std::vector<std::string> argv{QUORVANE_VIEWER_PROGRAM};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return std::make_unique<ChildProcess>(
            argv,
            std::vector<std::string>{"QT_QPA_PLATFORM=offscreen",
                                     "HOME=" + (folder.path() / "viewer-home").string(),
                                     "QUORVANE_HOME=" + (folder.path() / "viewer-home").string(),
                                     "QUORVANE_CONFIG_DIR=" + viewerConfig().string(),
                                     "XDG_RUNTIME_DIR=" + (folder.path() / "viewer-run").string(),
                                     "PULSE_SERVER=unix:/nonexistent"},
            std::nullopt, (folder.path() / (name + ".out")).string());
    }
    // One run to its end.
    int viewer(std::vector<std::string> arguments, const std::string& name,
               std::chrono::seconds limit = 40s) {
        return start(std::move(arguments), name)->waitForExit(limit).value_or(-1);
    }
    std::string said(const std::string& name) const { return readAll(folder.path() / (name + ".out")); }

    // Pairs the viewer with the host and keeps the host at the loopback address (as a host on the network is
    // kept at its own): the name it is saved under, empty when that failed.
    std::string pairAtLoopback() {
        if (viewer({"--address", "127.0.0.1", "--pair", code}, "pair") != 0) return {};
        platform::Defaults defaults(viewerConfig() / "client.json");
        auto saved = SavedHostList::load(defaults);
        if (saved.hosts.size() != 1) return {};
        saved.hosts[0].addresses = {"127.0.0.1"};
        if (!saved.save(defaults)) return {};
        return saved.hosts[0].name;
    }
};

// Every file under `roots` with its bytes, by path.
std::map<std::string, std::string> filesUnder(const std::vector<std::filesystem::path>& roots) {
    std::map<std::string, std::string> files;
    for (const auto& root : roots) {
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(root, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
            if (it->is_regular_file()) files[it->path().string()] = readAll(it->path());
    }
    return files;
}

} // namespace

// A scratch viewer run beside the user's real stores (settings, saved hosts, the desktop entry and the link
// handler): it pairs, holds a session and quits, and reads and writes none of them.
TEST(ScratchRoadDisplay, AScratchViewerLeavesTheRealStoresAsTheyWere) {
    if (!std::filesystem::exists(QUORVANE_HOST_PROGRAM) || !std::filesystem::exists(QUORVANE_VIEWER_PROGRAM))
        FAIL() << "the programs are not built";
    ActionRoad road;
    if (!XServer::installed(XServer::Kind::xvfb)) GTEST_SKIP() << "no Xvfb is installed here";
    ASSERT_TRUE(road.hostX) << "an X server did not start";
    ASSERT_TRUE(road.startHost()) << road.hostSaid();
    // The user's own: a saved computer, shortcuts and settings, the desktop entry with its actions, the
    // link handler's default.
    const auto home = road.folder.path() / "viewer-home";
    const auto config = road.viewerConfig();
    std::filesystem::create_directories(config);
    std::filesystem::create_directories(home / ".local/share/applications");
    std::ofstream(config / "client.json")
        << R"({"pairedHosts":[{"name":"Attic","key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",)"
        << R"("addresses":["192.0.2.7"],"port":47800}],"keyboardShortcuts":{"disconnect":"Meta+Ctrl+Q"},)"
        << R"("showLastScreens":true,"clipboardSharing":{"auto":false}})";
    std::ofstream(home / ".local/share/applications/quorvane.desktop")
        << "[Desktop Entry]\nType=Application\nName=Quorvane\nExec=quorvane %u\nActions=lock-1;\n\n"
           "[Desktop Action lock-1]\nName=Lock Attic\nExec=quorvane action lock Attic\n";
    std::ofstream(road.folder.path() / "mimeapps.list") << "[Default Applications]\n";
    const std::vector<std::filesystem::path> real{home, config, road.folder.path() / "mimeapps.list"};
    const auto before = filesUnder(real);

    const auto log = road.folder.path() / "scratch.log";
    ASSERT_EQ(road.viewer({"--scratch", "--address", "127.0.0.1", "--pair", road.code, "--log", log.string()},
                          "scratch-pair"),
              0)
        << road.said("scratch-pair") << readAll(log);
    const std::string name = PairingCode::read(road.code)->hostName;
    ASSERT_EQ(road.viewer({"--scratch", "--address", "127.0.0.1", "--connect", name, "--seconds", "6",
                           "--log", log.string()},
                          "scratch-session", 60s),
              0)
        << road.said("scratch-session") << readAll(log);
    EXPECT_NE(readAll(log).find("phase: connected"), std::string::npos) << "no session: " << readAll(log);
    EXPECT_EQ(readAll(log).find("Attic"), std::string::npos) << "the real saved computer was read";

    // What the scratch run may add beside the real stores: its own scratch stores, and its own key (the vault
    // names an item by its account in hex: "-scratch" is 2d73637261746368).
    auto after = filesUnder(real);
    std::erase_if(after, [](const auto& file) {
        return file.first.find("scratch") != std::string::npos ||
               file.first.find("2d73637261746368") != std::string::npos;
    });
    for (const auto& [path, bytes] : before) {
        const auto now = after.find(path);
        ASSERT_NE(now, after.end()) << path << " went";
        EXPECT_EQ(now->second, bytes) << path << " changed";
    }
    for (const auto& [path, bytes] : after)
        EXPECT_TRUE(before.contains(path)) << path << " was written:\n" << bytes.substr(0, 400);
}

TEST(ActionRoadDisplay, StatusLockConnectAndSendReachThePairedHost) {
    if (!std::filesystem::exists(QUORVANE_HOST_PROGRAM) || !std::filesystem::exists(QUORVANE_VIEWER_PROGRAM))
        FAIL() << "the programs are not built";
    ActionRoad road;
    if (!XServer::installed(XServer::Kind::xvfb)) GTEST_SKIP() << "no Xvfb is installed here";
    ASSERT_TRUE(road.hostX) << "an X server did not start";
    if (!road.bus) GTEST_SKIP() << "dbus-daemon is not installed here";
    road.logind = std::make_unique<quorvane::testing::FakeLogind>(road.bus->address());
    ASSERT_TRUE(road.logind->ready());
    ASSERT_TRUE(road.startHost()) << road.hostSaid();

    const std::string name = road.pairAtLoopback();
    ASSERT_FALSE(name.empty()) << road.said("pair");

    EXPECT_EQ(road.viewer({"action", "status", "no such computer"}, "nobody"), 1);
    EXPECT_NE(road.said("nobody").find("No paired computer is called no such computer."), std::string::npos)
        << road.said("nobody");

    // Found ignoring case; the report's first line is the spoken summary, then its figures.
    std::string shouted = name;
    for (auto& c : shouted)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_EQ(road.viewer({"action", "status", shouted}, "status"), 0)
        << road.said("status") << road.hostSaid();
    const std::string status = road.said("status");
    EXPECT_NE(status.find(name), std::string::npos) << status;
    EXPECT_NE(status.find("Reachable: yes"), std::string::npos) << status;
    EXPECT_NE(status.find("Locked: no"), std::string::npos) << status;
    EXPECT_NE(status.find("Memory (GB): "), std::string::npos) << "the host's own figures: " << status;
    // The lock: asked of the host's login manager, confirmed by the host, said in one sentence.
    ASSERT_EQ(road.viewer({"action", "lock", name}, "lock"), 0) << road.said("lock") << road.hostSaid();
    EXPECT_NE(road.said("lock").find("Locked " + name + "."), std::string::npos) << road.said("lock");
    EXPECT_EQ(road.logind->locks(), 1);
    EXPECT_NE(road.hostSaid().find("asked to lock this computer, from outside a session"), std::string::npos)
        << road.hostSaid();
    // Asked again, the host says it is locked already and the action says so.
    ASSERT_EQ(road.viewer({"action", "status", name}, "after"), 0) << road.said("after");
    EXPECT_NE(road.said("after").find("Locked: yes"), std::string::npos) << road.said("after");
    ASSERT_EQ(road.viewer({"action", "lock", name}, "again"), 0) << road.said("again");
    EXPECT_NE(road.said("again").find(name + " was already locked."), std::string::npos)
        << road.said("again");
    for (const char* run : {"status", "lock", "after", "again"})
        EXPECT_EQ(road.said(run).find("Trying to construct"), std::string::npos) << road.said(run);

    // Connect and send go through the running viewer: each action hands its link over and returns at once.
    const auto viewerLog = road.folder.path() / "viewer.log";
    auto running = road.start({"--address", "127.0.0.1", "--log", viewerLog.string()}, "running");
    ASSERT_TRUE(eventually(
        [&] { return readAll(viewerLog).find("Quorvane Client started") != std::string::npos; }, 30s))
        << readAll(viewerLog) << road.said("running");
    // The desktop entry the running viewer keeps offers the paired computer's actions.
    const auto entry = road.folder.path() / "viewer-home" / ".local/share/applications/quorvane.desktop";
    EXPECT_TRUE(
        eventually([&] { return readAll(entry).find("Name=Lock " + name) != std::string::npos; }, 10s))
        << readAll(entry);
    ASSERT_EQ(road.viewer({"action", "connect", name}, "connect"), 0) << road.said("connect");
    EXPECT_TRUE(eventually(
        [&] { return readAll(viewerLog).find("link: connect to " + name) != std::string::npos; }, 10s))
        << readAll(viewerLog);
    const auto note = road.folder.path() / "note for the host.txt";
    std::ofstream(note) << "sent by an action";
    ASSERT_EQ(road.viewer({"action", "send", name, note.string()}, "send"), 0) << road.said("send");
    const auto arrived = [&] {
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(road.folder.path() / "host-home", error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
            if (it->path().filename() == note.filename()) return readAll(it->path()) == "sent by an action";
        return false;
    };
    EXPECT_TRUE(eventually(arrived, 30s)) << readAll(viewerLog) << road.hostSaid();
    EXPECT_TRUE(eventually(
        [&] {
            return readAll(viewerLog).find("action: Sent \"note for the host.txt\" to " + name) !=
                   std::string::npos;
        },
        10s))
        << readAll(viewerLog);
}

// A host with nothing that locks its screen (no session manager answers there): the lock action says so, in
// the words the viewer's own menu uses, rather than blaming this device's permissions; it changes nothing and
// ends as a refusal.
TEST(ActionRoadDisplay, ALockOfAHostWithoutASessionManagerSaysWhy) {
    if (!std::filesystem::exists(QUORVANE_HOST_PROGRAM) || !std::filesystem::exists(QUORVANE_VIEWER_PROGRAM))
        FAIL() << "the programs are not built";
    ActionRoad road;
    if (!XServer::installed(XServer::Kind::xvfb)) GTEST_SKIP() << "no Xvfb is installed here";
    ASSERT_TRUE(road.hostX) << "an X server did not start";
    if (!road.bus) GTEST_SKIP() << "dbus-daemon is not installed here";
    ASSERT_TRUE(road.startHost()) << road.hostSaid();
    const std::string name = road.pairAtLoopback();
    ASSERT_FALSE(name.empty()) << road.said("pair");

    EXPECT_EQ(road.viewer({"action", "lock", name}, "lock"), 1) << road.said("lock") << road.hostSaid();
    EXPECT_NE(road.said("lock").find(name + " cannot lock its screen: no session manager runs there."),
              std::string::npos)
        << road.said("lock");
    EXPECT_EQ(road.said("lock").find("watch"), std::string::npos) << road.said("lock");
    EXPECT_EQ(road.said("lock").find("Trying to construct"), std::string::npos) << road.said("lock");
    EXPECT_EQ(road.hostSaid().find("locking this computer"), std::string::npos) << road.hostSaid();
}

} // namespace quorvane::client
