#include "Support/FakeSettingsPortal.hpp"
#include "Support/Inbox.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <fstream>

#ifndef QUORVANE_VIEWER_PROGRAM
#define QUORVANE_VIEWER_PROGRAM ""
#endif

namespace quorvane::client {
namespace {

using namespace std::chrono_literals;

// The real viewer, off screen, with a test feed in scratch mode: main's own checker reads the feed on its
// queue and the offer reaches the log.
TEST(ViewerProgramUpdateDisplay, AScratchRunWithATestFeedReadsItAndLogsTheOffer) {
    const std::string program = QUORVANE_VIEWER_PROGRAM;
    if (program.empty() || !std::filesystem::exists(program))
        FAIL() << "the viewer is not built: " << program;
    quorvane::testing::TempFolder folder;
    std::filesystem::create_directories(folder / "home");
    std::filesystem::create_directories(folder / "run");
    const auto feed = folder / "version.json";
    std::ofstream(feed) << R"({"linux":{"version":"9.9","url":"https://quorvane.app/download/9.9"}})";
    const auto log = folder / "client.log";
    quorvane::testing::ChildProcess viewer(
        {program, "--scratch", "--update-feed", feed.string(), "--log", log.string()},
        {"QT_QPA_PLATFORM=offscreen", "HOME=" + (folder / "home").string(),
         "QUORVANE_HOME=" + (folder / "home").string(), "XDG_RUNTIME_DIR=" + (folder / "run").string(),
         "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (folder / "no-bus").string()},
        std::nullopt, (folder / "out").string());
    ASSERT_TRUE(viewer.started());
    const std::string line =
        "update: this is 0.1.0; Quorvane 9.9 is available. Link: https://quorvane.app/download/9.9";
    EXPECT_TRUE(quorvane::testing::eventually(
        [&] { return quorvane::testing::readAll(log).find(line) != std::string::npos; }, 20s))
        << quorvane::testing::readAll(log) << quorvane::testing::readAll(folder / "out");
}

// The real viewer on a desktop whose settings portal asks for light colours: it starts light, and follows
// the user's switch to dark while it runs.
TEST(ViewerProgramAppearanceDisplay, TheViewerFollowsTheDesktopsColourSchemeWhileItRuns) {
    const std::string program = QUORVANE_VIEWER_PROGRAM;
    if (program.empty() || !std::filesystem::exists(program))
        FAIL() << "the viewer is not built: " << program;
    auto bus = quorvane::testing::SessionBus::start();
    if (!bus) GTEST_SKIP() << "dbus-daemon is not installed here";
    quorvane::testing::FakeSettingsPortal portal(bus->address(), 2);
    ASSERT_TRUE(portal.ready());
    quorvane::testing::TempFolder folder;
    std::filesystem::create_directories(folder / "home");
    std::filesystem::create_directories(folder / "run");
    const auto log = folder / "client.log";
    quorvane::testing::ChildProcess viewer(
        {program, "--scratch", "--log", log.string()},
        {"QT_QPA_PLATFORM=offscreen", "HOME=" + (folder / "home").string(),
         "QUORVANE_HOME=" + (folder / "home").string(), "XDG_RUNTIME_DIR=" + (folder / "run").string(),
         "DBUS_SESSION_BUS_ADDRESS=" + bus->address(), "GSETTINGS_BACKEND=memory"},
        std::nullopt, (folder / "out").string());
    ASSERT_TRUE(viewer.started());
    const auto said = [&](const std::string& line) {
        return quorvane::testing::eventually(
            [&] { return quorvane::testing::readAll(log).find(line) != std::string::npos; }, 20s);
    };
    ASSERT_TRUE(said("appearance: light, as the desktop asks"))
        << quorvane::testing::readAll(log) << quorvane::testing::readAll(folder / "out");
    ASSERT_TRUE(said("Quorvane Client started")) << quorvane::testing::readAll(log);
    portal.setScheme(1);
    EXPECT_TRUE(said("appearance: dark")) << quorvane::testing::readAll(log);
}

} // namespace
} // namespace quorvane::client
