#include "Support/BusRestart.hpp"
#include "Support/FakeSettingsPortal.hpp"
#include "Support/Inbox.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <vector>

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

// The real viewer, off screen, on a session bus of the test's own whose settings portal asks for light
// colours; set up once the viewer has started, light.
class ViewerProgramAppearanceDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string program = QUORVANE_VIEWER_PROGRAM;
        if (program.empty() || !std::filesystem::exists(program))
            FAIL() << "the viewer is not built: " << program;
        bus_ = quorvane::testing::SessionBus::start();
        if (!bus_) GTEST_SKIP() << "dbus-daemon is not installed here";
        portal_ = std::make_unique<quorvane::testing::FakeSettingsPortal>(bus_->address(), 2);
        ASSERT_TRUE(portal_->ready());
        std::filesystem::create_directories(folder_ / "home");
        std::filesystem::create_directories(folder_ / "run");
        viewer_ = std::make_unique<quorvane::testing::ChildProcess>(
            std::vector<std::string>{program, "--scratch", "--log", (folder_ / "client.log").string()},
            std::vector<std::string>{"QT_QPA_PLATFORM=offscreen", "HOME=" + (folder_ / "home").string(),
                                     "QUORVANE_HOME=" + (folder_ / "home").string(),
                                     "XDG_RUNTIME_DIR=" + (folder_ / "run").string(),
                                     "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(),
                                     "GSETTINGS_BACKEND=memory"},
            std::nullopt, (folder_ / "out").string());
        ASSERT_TRUE(viewer_->started());
        ASSERT_TRUE(said("appearance: light, as the desktop asks")) << log() << readAll(folder_ / "out");
        ASSERT_TRUE(said("Quorvane Client started")) << log();
    }

    // Whether the viewer's log comes to hold `line`.
    bool said(const std::string& line) const {
        return quorvane::testing::eventually([&] { return log().find(line) != std::string::npos; }, 20s);
    }
    std::string log() const { return readAll(folder_ / "client.log"); }
    static std::string readAll(const std::filesystem::path& file) { return quorvane::testing::readAll(file); }

    std::unique_ptr<quorvane::testing::SessionBus> bus_;
    quorvane::testing::TempFolder folder_;
    std::unique_ptr<quorvane::testing::FakeSettingsPortal> portal_;
    std::unique_ptr<quorvane::testing::ChildProcess> viewer_;
};

// The user switches the desktop to dark while the viewer runs: it follows.
TEST_F(ViewerProgramAppearanceDisplay, TheViewerFollowsTheDesktopsColourSchemeWhileItRuns) {
    portal_->setScheme(1);
    EXPECT_TRUE(said("appearance: dark")) << log();
}

// The desktop's session bus ends while the viewer runs, and a new one starts at the same address with the
// settings portal on it again: the user's switch to dark, made there, still reaches the running viewer.
TEST_F(ViewerProgramAppearanceDisplay, TheViewerFollowsTheColourSchemeOnASessionBusStartedAgain) {
    // The portal goes with its bus; the new bus's portal still asks for light.
    portal_.reset();
    const auto again = quorvane::testing::restartBus(bus_->address(), folder_ / "bus-run");
    ASSERT_TRUE(again.daemon) << again.failed;
    portal_ = std::make_unique<quorvane::testing::FakeSettingsPortal>(again.address, 2);
    ASSERT_TRUE(portal_->ready());
    ASSERT_TRUE(said("appearance: the session bus is back; the colour scheme is followed again")) << log();
    portal_->setScheme(1);
    EXPECT_TRUE(said("appearance: dark")) << log();
}

} // namespace
} // namespace quorvane::client
