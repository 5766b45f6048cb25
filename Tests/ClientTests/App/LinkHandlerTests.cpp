/*
 * Checks LinkHandler::install by running it on a temporary data folder and config folder and
 * comparing the desktop entry and mimeapps.list it leaves with exact text. The fixture's log
 * callback collects lines, so their number tells a run that wrote something from one that found it
 * all in place. The last test starts the built viewer as a child process, with a home of its own,
 * and looks there for the same two files.
 */
#include "Client/App/LinkHandler.hpp"
#include "Support/Inbox.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#ifndef QUORVANE_VIEWER_PROGRAM
// Without a path from the build the file still compiles, and the test that starts the viewer fails
// at its check for an empty program.
#define QUORVANE_VIEWER_PROGRAM ""
#endif

namespace quorvane::client {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened reads as an empty string, so a comparison with
// expected text fails and prints instead of throwing.
std::string fileText(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct LinkHandlerFolders : ::testing::Test {
    // Declared before data and config because both are initialised from it, and members are
    // initialised in the order of declaration.
    quorvane::testing::TempFolder folder;
    fs::path data = folder / "share";
    fs::path config = folder / "config";
    std::vector<std::string> lines;
    // Reads data and config at the time of the call, so a test can point either elsewhere first.
    bool install(const fs::path& program = "/opt/quorvane/bin/quorvane") {
        return LinkHandler::install(program, data, config,
                                    [this](std::string_view l) { lines.emplace_back(l); });
    }
};

TEST_F(LinkHandlerFolders, TheEntryNamesTheSchemeAndTheDefaultIsAddedOnce) {
    ASSERT_TRUE(install());
    const auto entry = fileText(data / "applications" / "quorvane.desktop");
    // Several files (or a link) at once, as URLs: the viewer takes file:// and quorvane: arguments alike.
    EXPECT_NE(entry.find("Exec=\"/opt/quorvane/bin/quorvane\" %U\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/quorvane;application/octet-stream;\n"), std::string::npos)
        << entry;
    EXPECT_EQ(fileText(config / "mimeapps.list"),
              "[Default Applications]\nx-scheme-handler/quorvane=quorvane.desktop\n");
    // Two files were written but one line is logged. The same count after the second call shows
    // that nothing was written again.
    ASSERT_EQ(lines.size(), 1u);

    // A second start finds everything in place and writes nothing.
    ASSERT_TRUE(install());
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(fileText(config / "mimeapps.list"),
              "[Default Applications]\nx-scheme-handler/quorvane=quorvane.desktop\n");
}

TEST_F(LinkHandlerFolders, TheDesktopActionsWrittenAfterTheEntryStayAndAnOldEntryIsReplaced) {
    const auto file = data / "applications" / "quorvane.desktop";
    fs::create_directories(file.parent_path());
    // The file starts with the exact text of entry() and goes on after it, so install has to
    // accept a matching beginning; comparing the whole file would wipe out the actions.
    const std::string withActions =
        LinkHandler::entry("/opt/quorvane/bin/quorvane") +
        "Actions=connect-1;\n\n[Desktop Action connect-1]\nName=Connect to Studio\n";
    // The unnamed stream closes at the end of the statement, so the text is on disk before install
    // reads it.
    std::ofstream(file) << withActions;
    ASSERT_TRUE(install());
    EXPECT_EQ(fileText(file), withActions);
    EXPECT_TRUE(lines.empty());
    // An entry of an earlier version, which took one link and no files, is written anew.
    std::ofstream(file)
        << "[Desktop Entry]\nType=Application\nName=Quorvane\nExec=\"/opt/quorvane/bin/quorvane\" %u\n"
           "MimeType=x-scheme-handler/quorvane;\n";
    ASSERT_TRUE(install());
    EXPECT_EQ(fileText(file), LinkHandler::entry("/opt/quorvane/bin/quorvane"));
}

TEST_F(LinkHandlerFolders, TheUsersOwnListIsKeptAndTheirChoiceStands) {
    struct Case {
        const char* what;
        std::string before;
        std::string after;
    };
    // Our line goes directly under the section's header, ahead of the entries already there. With
    // no such section, a blank line and a new section are appended. A handler already named for
    // the scheme leaves the text unchanged.
    const std::vector<Case> cases{
        {"other defaults kept, ours added in their section",
         "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default "
         "Applications]\ntext/html=firefox.desktop\n",
         "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
         "x-scheme-handler/quorvane=quorvane.desktop\ntext/html=firefox.desktop\n"},
        {"no defaults section yet", "[Added Associations]\ntext/plain=gedit.desktop;\n",
         "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
         "x-scheme-handler/quorvane=quorvane.desktop\n"},
        {"the user chose another handler",
         "[Default Applications]\nx-scheme-handler/quorvane=other.desktop\n",
         "[Default Applications]\nx-scheme-handler/quorvane=other.desktop\n"},
    };
    // The rounds share one folder. The list is overwritten each time, while the desktop entry from
    // the first round stays, so later rounds are about the list alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(config);
        std::ofstream(config / "mimeapps.list") << c.before;
        ASSERT_TRUE(install());
        EXPECT_EQ(fileText(config / "mimeapps.list"), c.after);
    }
}

TEST_F(LinkHandlerFolders, AProgramPathWithQuotesAndPercentIsEscaped) {
    ASSERT_TRUE(install("/home/a b/\"q\"/50%/$x\\y"));
    const auto entry = fileText(data / "applications" / "quorvane.desktop");
    // Two layers of escaping show here. Inside the quotes a backslash goes before a quote, a
    // dollar sign and a backslash; then every backslash is doubled for the desktop file's string
    // value. So the one backslash before y becomes four, the one added before $ becomes two, and %
    // becomes %%.
    EXPECT_NE(entry.find("Exec=\"/home/a b/\\\\\"q\\\\\"/50%%/\\\\$x\\\\\\\\y\" %U\n"), std::string::npos)
        << entry;
}

TEST_F(LinkHandlerFolders, AFolderThatCannotBeWrittenIsSaidAndNothingElseBreaks) {
    fs::create_directories(folder / "file");
    // A plain file takes the name of the folder install needs, so creating that folder fails
    // whatever rights the test runs with.
    std::ofstream(folder / "file" / "applications") << "not a folder";
    data = folder / "file";
    EXPECT_FALSE(install());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("links: could not write ", 0), 0u) << lines[0];
}

// The real viewer registers the links at its first start, in the home it is given.
TEST(LinkHandlerDisplay, TheViewerRegistersItsLinksWhenItStarts) {
    const std::string program = QUORVANE_VIEWER_PROGRAM;
    ASSERT_TRUE(!program.empty() && fs::exists(program)) << "the viewer is not built: " << program;
    quorvane::testing::TempFolder folder;
    fs::create_directories(folder / "home");
    fs::create_directories(folder / "run");
    const auto entry = folder / "home" / ".local" / "share" / "applications" / "quorvane.desktop";
    // Not a scratch run: that leaves the desktop entries alone. The home is the test's own.
    quorvane::testing::ChildProcess viewer({program},
                                           {"QT_QPA_PLATFORM=offscreen", "HOME=" + (folder / "home").string(),
                                            "QUORVANE_HOME=" + (folder / "home").string(),
                                            "XDG_RUNTIME_DIR=" + (folder / "run").string()},
                                           std::nullopt, (folder / "out").string());
    ASSERT_TRUE(viewer.started());
    // The result is kept instead of asserted at once: a failed assertion here would leave the test
    // before the viewer is told to stop and its exit status is read.
    const bool written = quorvane::testing::eventually([&] { return fs::exists(entry); });
    viewer.signal(SIGTERM);
    EXPECT_EQ(viewer.waitForExit(std::chrono::seconds(20)), 0) << fileText(folder / "out");
    ASSERT_TRUE(written) << fileText(folder / "out");
    // The entry must name the program's resolved path, with symbolic links followed, which can
    // differ from the path it was started by.
    EXPECT_NE(fileText(entry).find("Exec=\"" + fs::canonical(program).string() + "\" %U"), std::string::npos)
        << fileText(entry);
    // Read after the viewer has exited, so this file needs no waiting of its own, though only the
    // entry was waited for.
    EXPECT_NE(fileText(folder / "home" / ".config" / "mimeapps.list")
                  .find("x-scheme-handler/quorvane=quorvane.desktop"),
              std::string::npos);
}

} // namespace
} // namespace quorvane::client
