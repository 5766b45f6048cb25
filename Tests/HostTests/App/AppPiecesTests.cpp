/*
 * Tests small pieces of the host that need no session: writing a private file, describing the
 * system from os-release text, wording the login item's status and drawing a QR code as text. Only
 * the file test touches the disk, inside a temporary folder of its own.
 */
#include "Host/App/LinuxHostSystem.hpp"
#include "Host/App/PrivateFile.hpp"
#include "Host/App/TerminalCode.hpp"

#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane::host {
namespace {

// A file that cannot be opened gives an empty string, so a comparison with expected text fails
// instead of throwing.
std::string contents(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(PrivateFile, IsOwnerOnlyAndReplacesALinkWithoutFollowingIt) {
    quorvane::testing::TempFolder folder;
    const auto target = folder / "elsewhere";
    std::ofstream(target) << "keep";
    const auto path = folder / "code";
    std::filesystem::create_symlink(target, path);
    // The result is an error that tests true on failure, so false here means the write succeeded.
    ASSERT_FALSE(writePrivateFile(path, "quorvane-pair:abc"));
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(contents(path), "quorvane-pair:abc");
    EXPECT_EQ(contents(target), "keep");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permissions; 0600 is read and write for the
    // owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Nothing is left beside it, and a missing folder is an error, not a crash.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 2);
    EXPECT_TRUE(writePrivateFile(folder / "missing" / "code", "x"));
}

TEST(OsRelease, NamesTheSystem) {
    EXPECT_EQ(
        osReleaseDescription("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
        "Debian GNU/Linux 12 (bookworm)");
    // Without PRETTY_NAME the description is NAME and VERSION joined by a space, with single
    // quotes removed as well.
    EXPECT_EQ(osReleaseDescription("NAME=Fedora\nVERSION='40'\n"), "Fedora 40");
    EXPECT_EQ(osReleaseDescription("garbage"), "Linux");
}

TEST(LoginItemWord, ForEveryStatus) {
    EXPECT_EQ(loginItemWord(LoginItemStatus::notRegistered), "off");
    EXPECT_EQ(loginItemWord(LoginItemStatus::enabled), "on");
    EXPECT_EQ(loginItemWord(LoginItemStatus::requiresApproval),
              "needs approval in the desktop's startup applications");
    EXPECT_EQ(loginItemWord(LoginItemStatus::notFound), "no autostart folder to write to");
}

TEST(TerminalCode, DrawsTwoModuleRowsALine) {
    const auto drawn = terminalQRCode("quorvane-pair:test");
    ASSERT_TRUE(drawn);
    const auto lines = std::count(drawn->begin(), drawn->end(), '\n');
    // Version 2 (25 modules) with the quiet zone: 33 rows, 17 lines.
    EXPECT_GE(lines, 15);
    // U+2588 takes three bytes in UTF-8, so the first three bytes are one whole character, a full
    // block covering both module rows.
    EXPECT_EQ(drawn->substr(0, 3), "\u2588") << "the quiet zone is light";
}

} // namespace
} // namespace quorvane::host
