/*
 * Pins down the words that the file chip and the cards show for transfers under way, failed,
 * fetched and sent. The functions under test turn items, records, paths and host names into text,
 * so no queue, host or window is needed. Two small builders make the inputs, and the expected
 * strings are written out in full.
 */
#include "Client/Features/Files/FileStatus.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::client;
namespace filestatustests {

using Item = FileSendQueue::Item;

namespace {

// A remote path is what makes an item a fetch; a send leaves it unset.
Item item(std::string name, Item::State state, bool fetch, std::string host = "Studio") {
    Item i;
    i.name = std::move(name);
    i.state = state;
    i.host = std::move(host);
    if (fetch) i.remotePath = "/home/ada/" + i.name;
    return i;
}

// Direction and the chance of a retry are set apart here: incoming gives the first, and a remote
// path stands for the second.
FileRecord record(std::string id, std::string name, std::optional<std::string> failure, bool incoming = false,
                  bool canRetry = true) {
    FileRecord r;
    r.id = std::move(id);
    r.name = std::move(name);
    r.failure = std::move(failure);
    r.incoming = incoming;
    if (canRetry) r.remotePath = "/somewhere";
    return r;
}

} // namespace

TEST(FileStatusChip, SaysWhatGoesWhereAndHowFar) {
    // Having a lockedSince at all marks the item as waiting for an unlock, even at time zero. The
    // chip then says so in place of the progress.
    const auto waitingLocked = [] {
        auto i = item("b.txt", Item::State::waiting, false, "Loft");
        i.lockedSince = platform::Duration{};
        return i;
    }();
    struct Case {
        FileSendQueue::Items items;
        double progress;
        std::string title, subtitle;
    };
    // Percentages are cut, not rounded: 0.999 shows 99%, so 100% does not appear early. In the
    // case of four items the sent one is left out, giving "3 files", and the host is that of the
    // first unfinished item, b for Loft, although c is the one being sent.
    const std::vector<Case> cases{
        {{item("a.txt", Item::State::sending, true)}, 0.42, "Getting a.txt", "42% from Studio"},
        {{item("a.txt", Item::State::sending, false)}, 0.999, "Sending a.txt", "99% to Studio"},
        {{item("a", Item::State::sent, false), item("b", Item::State::waiting, false, "Loft"),
          item("c", Item::State::sending, true), item("d", Item::State::waiting, false)},
         0,
         "3 files",
         "0% to Loft"},
        {{waitingLocked}, 0.1, "Sending b.txt", "Waiting for Loft to be unlocked"},
    };
    for (const auto& c : cases) {
        const auto text = filestatus::chipText(c.items, c.progress);
        ASSERT_TRUE(text) << c.title;
        EXPECT_EQ(text->title, c.title);
        EXPECT_EQ(text->subtitle, c.subtitle);
    }
    // Only ended items, sent or failed, give no text at all.
    EXPECT_FALSE(
        filestatus::chipText({item("a", Item::State::sent, false), item("b", Item::State::failed, true)}, 1));
}

TEST(FileStatusCards, FailedTitleLinesAndWhatCanBeTriedAgain) {
    EXPECT_EQ(filestatus::failedTitle({record("1", "a.txt", "Gone.")}), "\"a.txt\" was not sent");
    EXPECT_EQ(filestatus::failedTitle({record("1", "a.txt", "Gone.", true)}), "\"a.txt\" was not fetched");
    // For a single file the title already has the name, so its line holds the reason alone, empty
    // when there is none.
    EXPECT_EQ(filestatus::failedLines({record("1", "a.txt", std::nullopt)}), std::vector<std::string>{""});
    std::vector<FileRecord> five;
    for (int i = 0; i < 5; ++i)
        five.push_back(record(std::to_string(i), "f" + std::to_string(i), "No room."));
    EXPECT_EQ(filestatus::failedTitle(five), "5 files did not make it");
    // Three files are named and the rest counted: 5 - 3 = 2. With two files, as checked below,
    // there is no counting line.
    EXPECT_EQ(filestatus::failedLines(five),
              (std::vector<std::string>{"f0: No room.", "f1: No room.", "f2: No room.",
                                        "And 2 more, in the list."}));
    EXPECT_EQ(filestatus::failedLines({five[0], five[1]}).size(), 2u);

    // Only what can go again and is still in the history.
    const std::vector<FileRecord> failures{record("1", "a", "x"), record("2", "b", "x"),
                                           record("3", "c", "x", false, false)};
    // Record 1 is no longer in the history and record 3 has no remote path, which leaves only
    // record 2.
    const auto again = filestatus::retriable(failures, {failures[1], failures[2]});
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].id, "2");
}

TEST(FileStatusCards, FetchedTitleAndDetail) {
    EXPECT_EQ(filestatus::fetchedTitle({"/d/Quorvane/a.txt"}, "Studio"), "a.txt");
    EXPECT_EQ(filestatus::fetchedDetail({"/d/Quorvane/a.txt"}, "Studio"),
              "From Studio. It is in Downloads, in the Quorvane folder.");
    EXPECT_EQ(filestatus::fetchedTitle({"/a", "/b", "/c"}, "Studio"), "3 files from Studio");
    EXPECT_EQ(filestatus::fetchedDetail({"/a", "/b", "/c"}, "Studio"),
              "They are in Downloads, in the Quorvane folder.");
    // The time is optional; when given, it goes into the opening sentence and the rest stays as it
    // was.
    EXPECT_EQ(filestatus::fetchedDetail({"/d/Quorvane/a.txt"}, "Studio", "10:52"),
              "Arrived from Studio at 10:52. It is in Downloads, in the Quorvane folder.");
    EXPECT_EQ(filestatus::sentTitle(1, "Studio"), "Sent to Studio");
    EXPECT_EQ(filestatus::sentTitle(3, "Studio"), "3 files sent to Studio");
    EXPECT_EQ(filestatus::sentDetail(3, "Studio", "10:52"),
              "Arrived at 10:52. On Studio they are in Downloads, in the Quorvane folder.");
}

} // namespace filestatustests
