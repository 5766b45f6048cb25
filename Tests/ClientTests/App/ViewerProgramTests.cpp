#include "Client/App/ViewerOptions.hpp"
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

// "--help" and a refused switch end the real viewer before it opens anything: with a display that does not
// exist, a viewer that made its application would fail; it writes nothing in its home or runtime folders.
class ViewerProgram : public ::testing::Test {
protected:
    const std::string program = QUORVANE_VIEWER_PROGRAM;
    quorvane::testing::TempFolder folder;

    struct Ended {
        std::optional<int> status;
        std::string output;
    };
    Ended run(const std::vector<std::string>& arguments) {
        std::filesystem::create_directories(folder / "home");
        std::filesystem::create_directories(folder / "run");
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const auto output = folder / "out";
        std::filesystem::remove(output);
        Ended ended;
        {
            quorvane::testing::ChildProcess viewer(argv,
                                                   {"DISPLAY=:31998", "QT_QPA_PLATFORM=xcb",
                                                    "HOME=" + (folder / "home").string(),
                                                    "QUORVANE_HOME=" + (folder / "home").string(),
                                                    "XDG_RUNTIME_DIR=" + (folder / "run").string()},
                                                   std::nullopt, output.string());
            EXPECT_TRUE(viewer.started());
            ended.status = viewer.waitForExit(20s);
        }
        ended.output = quorvane::testing::readAll(output);
        return ended;
    }
    bool leftNothing() const {
        return std::filesystem::is_empty(folder / "home") && std::filesystem::is_empty(folder / "run");
    }
    void SetUp() override {
        if (program.empty() || !std::filesystem::exists(program))
            FAIL() << "the viewer is not built: " << program;
    }
};

// "--help" prints the user's switches, "--help-all" every one, the aids too; neither opens anything.
TEST_F(ViewerProgram, HelpPrintsTheUsersSwitchesHelpAllEveryOneAndOpensNothing) {
    for (const bool all : {false, true}) {
        const auto ended = run({"quorvane://connect?host=Studio", all ? "--help-all" : "--help"});
        EXPECT_EQ(ended.status, 0) << ended.output;
        EXPECT_EQ(ended.output, ViewerOptions::help(all));
        for (const auto& row : ViewerOptions::table())
            EXPECT_EQ(ended.output.find("  " + std::string(row.name) + " ") != std::string::npos,
                      all || !row.aid)
                << row.name;
        EXPECT_TRUE(leftNothing());
    }
}

TEST_F(ViewerProgram, AnUnknownSwitchIsRefusedWithTheList) {
    const auto ended = run({"--scratch", "--bogus"});
    EXPECT_EQ(ended.status, 2) << ended.output;
    EXPECT_EQ(ended.output.substr(0, ended.output.find('\n')), "quorvane: unknown switch --bogus");
    EXPECT_NE(ended.output.find(ViewerOptions::help()), std::string::npos) << ended.output;
    EXPECT_TRUE(leftNothing());
}

} // namespace
} // namespace quorvane::client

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
