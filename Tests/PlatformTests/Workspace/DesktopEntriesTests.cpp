/*
 * Checks that an entry file's Exec line turns into an argument list, that lookups take plain names
 * only, and that a failed launch explains itself. The first test rewrites one temporary file for
 * each case and reads it back through command, where an empty list means there is nothing to run.
 */
#include "Platform/Workspace/Workspace.hpp"

#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace quorvane;
using Args = std::vector<std::string>;

TEST(DesktopEntries, ExecBecomesAnArgvWithoutAShell) {
    quorvane::testing::TempFolder folder;
    const auto entry = folder.path() / "app.desktop";
    // In "app\\sone two" the file holds \s, which becomes a space before the line is split, giving
    // three words.
    const std::vector<std::pair<std::string, Args>> cases{
        {"Exec=app %U", {"app"}},
        {"Exec=/usr/bin/app --new-window %f", {"/usr/bin/app", "--new-window"}},
        {R"(Exec="/opt/My App/app" "a \"quoted\" word")", {"/opt/My App/app", R"(a "quoted" word)"}},
        {"Exec=app --rate=100%% ; rm -rf x", {"app", "--rate=100%", ";", "rm", "-rf", "x"}},
        {"Exec=app\\sone two", {"app", "one", "two"}},
        {R"(Exec="unterminated)", {}},
        {"Name=No command", {}},
    };
    for (const auto& [line, argv] : cases) {
        // The temporary stream closes at the end of the statement, so command reads a complete
        // file. The trailing group's Exec must not stand in for a missing one.
        std::ofstream(entry) << "[Desktop Entry]\nType=Application\n"
                             << line << "\n[Desktop Action New]\nExec=other\n";
        EXPECT_EQ(platform::DesktopEntries::command(entry), argv) << line;
    }
    std::ofstream(entry) << "[Desktop Entry]\nExec=app\nHidden=true\n";
    EXPECT_TRUE(platform::DesktopEntries::command(entry).empty());
}

TEST(DesktopEntries, FindsEntriesOnlyByPlainNames) {
    EXPECT_FALSE(platform::DesktopEntries::find("../../etc/passwd"));
    EXPECT_FALSE(platform::DesktopEntries::find("a/b.desktop"));
    EXPECT_FALSE(platform::DesktopEntries::find(""));
    std::string error;
    EXPECT_FALSE(platform::DesktopEntries::launch({"/nonexistent/quorvane-tool"}, error));
    EXPECT_FALSE(error.empty());
}
