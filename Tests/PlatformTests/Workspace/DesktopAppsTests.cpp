/*
 * Checks how application entry files become menu items and commands. One test feeds Exec lines to
 * execArguments and compares the word lists, another scans a temporary tree of entry files, and
 * the last derives the folders to scan from the XDG variables. The scan test writes every file
 * before its first scan, and each file stands for one reason to keep or drop an entry. The folder
 * test changes process-wide environment variables and puts them back at its end.
 */
#include "Platform/Workspace/DesktopApps.hpp"

#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

using namespace quorvane;
namespace fs = std::filesystem;
using platform::DesktopApps::execArguments;

namespace {

// Parent folders are created on the way, so a nested path such as kde4/sub.desktop needs no setup.
// Binary mode keeps the bytes as given, which the Latin-1 case relies on.
void writeDesktopEntry(const fs::path& file, const std::string& body) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << body;
}

// The extra text lands inside the main group, right after Exec, and has to end with its own line
// feed because a caller may append another group. The %U must be gone from the scanned command.
std::string desktopAppEntry(const std::string& name, const std::string& more = {}) {
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=/usr/bin/" + name + " %U\n" + more;
}

std::vector<std::string> desktopIDsOf(const std::vector<platform::DesktopApp>& apps) {
    std::vector<std::string> ids;
    for (const auto& app : apps)
        ids.push_back(app.id);
    return ids;
}

} // namespace

TEST(DesktopApps, ExecIsSplitByTheEntryRulesAndNeverReadAsShell) {
    using Args = std::vector<std::string>;
    // Each case pairs an Exec value with its words, or with nullopt where no program is left to
    // run: "%f" alone expands to nothing. A field code grows inside its word, so --title=%c with
    // the name "My App" stays one argument despite the space.
    const std::vector<std::pair<std::string, std::optional<Args>>> cases{
        {"app %U", Args{"app"}},
        {"app --new %f --also %F %u", Args{"app", "--new", "--also"}},
        {"app %i", Args{"app", "--icon", "app-icon"}},
        {"app --title=%c %k", Args{"app", "--title=My App", "/e/app.desktop"}},
        {"app --rate=100%% %%", Args{"app", "--rate=100%", "%"}},
        // Quoted field codes are plain text; quoting keeps spaces and escaped " ` $ and backslash.
        {R"("/opt/My App/app" "%k" "a \"q\" \$HOME \`x\` \\")",
         Args{"/opt/My App/app", "%k", R"(a "q" $HOME `x` \)"}},
        // What a shell would take as operators is one more word for the program.
        {"app ; rm -rf ~ | cat > out & $(id) `id` *",
         Args{"app", ";", "rm", "-rf", "~", "|", "cat", ">", "out", "&", "$(id)", "`id`", "*"}},
        {"app\targ\nnext", Args{"app", "arg", "next"}},
        {R"("unterminated)", std::nullopt},
        {"%f", std::nullopt},
        {"", std::nullopt},
        {R"("" app)", std::nullopt},
    };
    for (const auto& [exec, want] : cases)
        EXPECT_EQ(execArguments(exec, "My App", "app-icon", "/e/app.desktop"), want) << exec;
    // With no icon, %i vanishes whole; a lone --icon would swallow the next argument.
    EXPECT_EQ(execArguments("app %i", "A", "", "/e"), (Args{"app"}));
}

TEST(DesktopApps, ScanKeepsTheFirstFolderOfAnIdAndLeavesOutWhatIsNotForTheMenu) {
    quorvane::testing::TempFolder root;
    const auto user = root / "user/applications";
    const auto system = root / "system/applications";
    writeDesktopEntry(user / "shadow.desktop", desktopAppEntry("Shadow", "Icon=user-icon\n"));
    // Same id as the user's entry but in a later folder, so this name must not appear.
    writeDesktopEntry(system / "shadow.desktop", desktopAppEntry("System Shadow"));
    // A hidden entry still claims its id: it is left out itself and also masks the system's
    // gone.desktop written next.
    writeDesktopEntry(user / "gone.desktop",
                      "[Desktop Entry]\nType=Application\nName=Gone\nExec=gone\nHidden=true\n");
    writeDesktopEntry(system / "gone.desktop", desktopAppEntry("Gone"));
    // The second group has its own Name and Exec, which would replace the entry's if the reader
    // ignored group headers.
    writeDesktopEntry(system / "plain.desktop",
                      desktopAppEntry("Plain") + "[Desktop Action New]\nName=Not The Name\nExec=other\n");
    writeDesktopEntry(system / "menuless.desktop", desktopAppEntry("Menuless", "NoDisplay=true\n"));
    writeDesktopEntry(system / "gnome-only.desktop", desktopAppEntry("GnomeOnly", "OnlyShowIn=GNOME;\n"));
    writeDesktopEntry(system / "not-here.desktop", desktopAppEntry("NotHere", "NotShowIn=Openbox;KDE;\n"));
    writeDesktopEntry(system / "link.desktop", "[Desktop Entry]\nType=Link\nName=Link\nURL=http://x\n");
    writeDesktopEntry(system / "no-exec.desktop", "[Desktop Entry]\nType=Application\nName=NoExec\n");
    // TryExec names a program that does not exist, so the entry counts as not installed.
    writeDesktopEntry(system / "try.desktop", desktopAppEntry("Try", "TryExec=/nonexistent/quorvane-try\n"));
    // The subfolder becomes part of the id, with a dash for the slash: kde4-sub.desktop.
    writeDesktopEntry(system / "kde4/sub.desktop", desktopAppEntry("Sub"));
    writeDesktopEntry(system / ".hidden/secret.desktop", desktopAppEntry("Secret"));
    // A lone \xe9 is Latin-1 and not valid UTF-8; the entry is expected to be left out.
    writeDesktopEntry(system / "latin1.desktop",
                      "[Desktop Entry]\nType=Application\nName=Caf\xe9\nExec=cafe\n");
    // The comment alone is 1,048,576 bytes, which puts the file past the size the scan accepts.
    writeDesktopEntry(system / "huge.desktop",
                      desktopAppEntry("Huge", "Comment=" + std::string(1 << 20, 'x') + "\n"));
    writeDesktopEntry(system / "notes.txt", desktopAppEntry("NotAnEntry"));
    fs::create_symlink(system / "plain.desktop", system / "alias.desktop");

    // The missing folder sits in the middle on purpose: it must not keep the scan from reaching
    // the system folder after it.
    const auto apps = platform::DesktopApps::scan({user, root / "missing/applications", system}, {"Openbox"});
    EXPECT_EQ(desktopIDsOf(apps),
              (std::vector<std::string>{"shadow.desktop", "alias.desktop", "kde4-sub.desktop"}))
        << "the link is found before its target and names the file once";
    ASSERT_EQ(apps.size(), 3u);
    EXPECT_EQ(apps[0].name, "Shadow");
    EXPECT_EQ(apps[0].icon, "user-icon");
    EXPECT_EQ(apps[0].entry, user / "shadow.desktop");
    EXPECT_EQ(apps[0].command, (std::vector<std::string>{"/usr/bin/Shadow"}));
    EXPECT_EQ(apps[1].name, "Plain") << "keys of later groups are not the entry's";
    EXPECT_GT(apps[0].modified, 0);

    // Under these desktop names OnlyShowIn=GNOME matches, and NotShowIn=Openbox;KDE; no longer
    // does, so both entries dropped above are now listed.
    const auto onGnome = platform::DesktopApps::scan({system}, {"ubuntu", "GNOME"});
    EXPECT_TRUE(std::ranges::count(desktopIDsOf(onGnome), "gnome-only.desktop"));
    EXPECT_TRUE(std::ranges::count(desktopIDsOf(onGnome), "not-here.desktop"));
}

TEST(DesktopApps, FoldersFollowTheSessionsDataFolders) {
    // An unset variable is remembered as an empty string, since std::string cannot be built from a
    // null pointer.
    const std::string oldHome = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
    const std::string oldDirs = std::getenv("XDG_DATA_DIRS") ? std::getenv("XDG_DATA_DIRS") : "";
    ::setenv("XDG_DATA_HOME", "/u", 1);
    ::setenv("XDG_DATA_DIRS", "/a::/b", 1);
    // The empty item in "/a::/b" yields no folder, and the user's folder comes first, so its
    // entries win over the system's.
    EXPECT_EQ(platform::DesktopApps::applicationFolders(),
              (std::vector<fs::path>{"/u/applications", "/a/applications", "/b/applications"}));
    ::unsetenv("XDG_DATA_DIRS");
    EXPECT_EQ(platform::DesktopApps::applicationFolders().back(), fs::path("/usr/share/applications"));
    oldHome.empty() ? ::unsetenv("XDG_DATA_HOME") : ::setenv("XDG_DATA_HOME", oldHome.c_str(), 1);
    // Nothing to do when the old value was empty, because the variable was already unset above.
    if (!oldDirs.empty()) ::setenv("XDG_DATA_DIRS", oldDirs.c_str(), 1);
}
