/*
 * Runs small shell scripts from a temporary folder to check which files are offered as shortcuts,
 * which names are refused and how arguments reach the script. The script writes its arguments into
 * a named pipe, and the test reads them back to compare.
 */
#include "Host/Input/SessionShortcuts.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using namespace quorvane;
using namespace quorvane::host;

namespace {

void writeScript(const std::filesystem::path& path, const std::string& body) {
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

} // namespace

TEST(SessionShortcutsTests, ListsRunnableFilesByName) {
    quorvane::testing::TempFolder folder;
    writeScript(folder / "b dim lights", "exit 0\n");
    writeScript(folder / "a pause", "exit 0\n");
    std::ofstream(folder / "notes.txt") << "not runnable";
    SessionShortcuts shortcuts(folder.path());
    EXPECT_EQ(shortcuts.available(), (std::vector<std::string>{"a pause", "b dim lights"}));
    EXPECT_TRUE(SessionShortcuts(folder / "missing").available().empty());
}

TEST(SessionShortcutsTests, RunsWithTheDeviceNameAsAnArgumentNeverThroughAShell) {
    quorvane::testing::TempFolder folder;
    FileLog::shared().setEcho(false);
    // A pipe: reading it waits for the shortcut to write, with no clock involved.
    const auto out = folder / "out";
    ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
    writeScript(folder / "record", "printf '%s|%s' \"$1\" \"$2\" > '" + out.string() + "'\n");
    SessionShortcuts shortcuts(folder.path());
    const std::string device = "Ann's phone; rm -rf $HOME `x`";
    // Refused in turn: no name, an empty name, a path leading out of the folder, and a name with
    // no file in it.
    EXPECT_FALSE(shortcuts.run(std::nullopt, "connects", device));
    EXPECT_FALSE(shortcuts.run(std::string(), "connects", device));
    EXPECT_FALSE(shortcuts.run(std::string("../record"), "connects", device));
    EXPECT_FALSE(shortcuts.run(std::string("notes.txt"), "connects", device));
    const auto pid = shortcuts.run(std::string("record"), "connects", device);
    // This must stop the test on failure, since opening the pipe below would block forever without
    // a writer.
    ASSERT_TRUE(pid);
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, device + "|connects");
}
