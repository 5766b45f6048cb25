#include "Client/App/ViewerOptions.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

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

TEST_F(ViewerProgram, HelpPrintsEverySwitchAndOpensNothing) {
    const auto ended = run({"quorvane://connect?host=Studio", "--help"});
    EXPECT_EQ(ended.status, 0) << ended.output;
    EXPECT_EQ(ended.output, ViewerOptions::help());
    for (const auto& row : ViewerOptions::table())
        EXPECT_NE(ended.output.find("  " + std::string(row.name) + " "), std::string::npos) << row.name;
    EXPECT_TRUE(leftNothing());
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
