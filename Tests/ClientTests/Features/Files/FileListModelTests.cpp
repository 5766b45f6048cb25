// The browser's rows: a host's listing cut to what the viewer shows (and saying what it left out), then put
// into the list a slice per turn, each row's words made only when asked for.
#include "Client/Features/Files/FileListModel.hpp"
#include "Client/Features/Files/FileSendQueue.hpp"
#include "ClientTests/Support/ClientTestSupport.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quorvane::client {
namespace {

FileListing listingOf(std::size_t files, std::optional<std::string> note = std::nullopt) {
    FileListing listing;
    listing.path = "/home/ada/Pictures";
    listing.note = std::move(note);
    listing.entries.reserve(files);
    for (std::size_t n = 0; n < files; ++n) {
        FileEntry entry;
        entry.name = "IMG_" + std::to_string(n) + ".jpg";
        entry.path = listing.path + "/" + entry.name;
        entry.size = 1000 + n;
        listing.entries.push_back(std::move(entry));
    }
    return listing;
}

TEST(FileListBound, AListingIsCutToWhatIsShownAndSaysHowManyItLeftOut) {
    const auto most = FileSendQueue::mostShown;
    struct Case {
        std::size_t entries;
        std::optional<std::string> note;
        std::size_t shown;
        std::optional<std::string> said;
    };
    const Case cases[] = {
        {0, std::nullopt, 0, std::nullopt},
        {most, std::nullopt, most, std::nullopt},
        {most + 1, std::nullopt, most, "1 of the 10001 items are not shown."},
        {50000, std::nullopt, most, "40000 of the 50000 items are not shown."},
        // The host's own note stays first.
        {most + 5, "Showing the first 10005 of 60000.", most,
         "Showing the first 10005 of 60000. 5 of the 10005 items are not shown."},
    };
    for (const auto& c : cases) {
        const auto shown = FileSendQueue::bounded(listingOf(c.entries, c.note));
        EXPECT_EQ(shown->entries.size(), c.shown) << c.entries;
        EXPECT_EQ(shown->note, c.said) << c.entries;
        if (!shown->entries.empty()) {
            EXPECT_EQ(shown->entries.front().name, "IMG_0.jpg") << "the host's order is kept";
        }
    }
}

TEST(FileListModel, PutsAListingInBySlicesAndMakesEachRowWhenAsked) {
    clienttest::app();
    std::set<std::string> picked{"/home/ada/Pictures/IMG_1.jpg"};
    FileListModel rows([&](const std::string& path) { return picked.count(path) > 0; });
    auto listing = listingOf(FileListModel::sliceRows * 2 + 500, "Showing the first 4500 of 9000.");
    {
        FileEntry folder;
        folder.name = "Holidays";
        folder.path = "/home/ada/Pictures/Holidays";
        folder.folder = true;
        listing.entries.insert(listing.entries.begin(), folder);
    }
    const int all = int(listing.entries.size()) + 1;
    rows.show(std::make_shared<const FileListing>(std::move(listing)), false, true);

    // One slice at first, then a slice per call, never past the listing's end.
    EXPECT_EQ(rows.rowCount(), FileListModel::sliceRows);
    EXPECT_FALSE(rows.complete());
    EXPECT_TRUE(rows.addSlice());
    EXPECT_EQ(rows.rowCount(), FileListModel::sliceRows * 2);
    EXPECT_FALSE(rows.addSlice());
    EXPECT_EQ(rows.rowCount(), all);
    EXPECT_TRUE(rows.complete());
    EXPECT_FALSE(rows.addSlice());
    EXPECT_EQ(rows.rowCount(), all);

    // The note leads, and cannot be clicked or picked.
    EXPECT_EQ(rows.entryAt(0), nullptr);
    EXPECT_EQ(rows.index(0).data().toString().toStdString(), "Showing the first 4500 of 9000.");
    EXPECT_EQ(rows.flags(rows.index(0)), Qt::NoItemFlags);
    // A folder opens; a file is picked, its check mark following the picks.
    ASSERT_NE(rows.entryAt(1), nullptr);
    EXPECT_TRUE(rows.entryAt(1)->folder);
    EXPECT_EQ(rows.flags(rows.index(1)), Qt::ItemIsEnabled);
    EXPECT_FALSE(rows.index(1).data(Qt::CheckStateRole).isValid());
    const auto file = rows.index(3);
    EXPECT_EQ(rows.entryAt(3)->name, "IMG_1.jpg");
    EXPECT_EQ(file.data().toString().toStdString(), "IMG_1.jpg\n1 KB");
    EXPECT_EQ(file.data(Qt::CheckStateRole).toInt(), Qt::Checked);
    picked.clear();
    rows.pickChanged(3);
    EXPECT_EQ(file.data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
    EXPECT_EQ(rows.entryAt(all), nullptr);

    // A new listing starts again from one slice; none leaves no rows.
    rows.show(std::make_shared<const FileListing>(listingOf(3)), true, true);
    EXPECT_EQ(rows.rowCount(), 3) << "no note, no note row";
    EXPECT_TRUE(rows.complete());
    EXPECT_EQ(rows.index(0).data().toString().toStdString(), "IMG_0.jpg\n~/Pictures\n1 KB");
    EXPECT_EQ(rows.linesPerRow(), 3);
    rows.clear();
    EXPECT_EQ(rows.rowCount(), 0);
    EXPECT_EQ(rows.entryAt(0), nullptr);
}

} // namespace
} // namespace quorvane::client
