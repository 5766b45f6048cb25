/*
 * Lists real files in temporary folders and checks what a listing contains, in which order, and
 * how it reports trouble. FileBrowser::list resolves the folder's path, sorts the entries and cuts
 * long results, with a note for a cut or unreadable folder; places offers existing well-known
 * folders in the same listing form. The id passed in comes back with the places, so an answer can
 * be matched to its request.
 */
#include "QuorvaneKit/Files/FileBrowser.hpp"
#include "Support/TempFolder.hpp"

#include <fstream>
#include <gtest/gtest.h>

using namespace quorvane;
using quorvane::testing::TempFolder;

namespace {

std::vector<std::string> entryNames(const FileListing& listing) {
    std::vector<std::string> names;
    for (const auto& e : listing.entries)
        names.push_back(e.name);
    return names;
}

} // namespace

TEST(FileBrowser, FoldersComeFirstThenNamesWithNumbersByValue) {
    TempFolder home;
    std::filesystem::create_directory(home / "zeta");
    std::filesystem::create_directory(home / "Alpha");
    // Each temporary stream closes at the end of its statement, so the one byte is on disk before
    // the listing reads sizes. The hidden name is expected to be left out.
    for (const char* name : {"file10.txt", "file9.txt", "Beta.txt", ".hidden"})
        std::ofstream(home / name) << "x";
    std::ofstream(home / "not-\xFF-utf8") << "x"; // cannot travel as text: left out
    std::filesystem::create_directory_symlink(home / "zeta", home / "link");
    const auto listing = FileBrowser::list(4, (home / "link").string());
    EXPECT_EQ(listing.path, std::filesystem::canonical(home / "zeta").string()) << "the resolved path";
    const auto all = FileBrowser::list(5, home.path().string());
    EXPECT_EQ(entryNames(all),
              (std::vector<std::string>{"Alpha", "link", "zeta", "Beta.txt", "file9.txt", "file10.txt"}));
    EXPECT_TRUE(all.entries[1].folder) << "a link to a folder is a folder, under its own path";
    EXPECT_EQ(all.entries[1].path, (home / "link").string());
    EXPECT_EQ(all.entries[4].size, 1u);
    EXPECT_FALSE(all.entries[0].size);
    EXPECT_FALSE(all.note);
}

TEST(FileBrowser, BigFoldersAreCutAndMissingOnesSaySo) {
    TempFolder home;
    for (int i = 0; i < 2001; ++i)
        std::ofstream(home / ("f" + std::to_string(i))) << "";
    const auto listing = FileBrowser::list(1, home.path().string());
    EXPECT_EQ(listing.entries.size(), 2000u);
    EXPECT_EQ(listing.note, "Showing the first 2000 of 2001.");
    // The names run from f0 to f2000, so sorting by value before cutting drops f2000. In plain
    // text order f999 would be the last of them.
    EXPECT_EQ(listing.entries.back().name, "f1999");

    const auto missing = FileBrowser::list(2, (home / "nowhere").string());
    EXPECT_TRUE(missing.entries.empty());
    // A missing folder gives an empty listing with a note instead of an exception.
    EXPECT_EQ(missing.note, std::string(FileBrowser::unreadable));
}

TEST(FileBrowser, PlacesAreTheFoldersThatExist) {
    TempFolder home;
    std::filesystem::create_directory(home / "Documents");
    std::ofstream(home / "Videos") << "an ordinary file, not a place";
    std::filesystem::create_directory(home / "Desktop");
    // The missing disks folder adds nothing and causes no failure, and the ordinary file called
    // Videos is not offered.
    const auto places = FileBrowser::places(3, home.path(), home / "no-disks");
    EXPECT_EQ(entryNames(places), (std::vector<std::string>{"Desktop", "Documents", "Home"}));
    EXPECT_EQ(places.id, 3u);
    EXPECT_TRUE(places.path.empty());
}
