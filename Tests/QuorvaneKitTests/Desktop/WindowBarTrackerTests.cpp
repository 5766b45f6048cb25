/*
 * Checks how a tracker joins numbered window lists with pictures that arrive separately. Both go
 * in through overloads of take, whose result tells whether the item was accepted: a list must have
 * a higher number than the one held, and a picture must belong to a listed window once there is a
 * list. Accepting a list also prunes the pictures, and reset returns the tracker to its empty
 * state.
 */
#include "QuorvaneKit/Desktop/WindowBarTracker.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace quorvane;

namespace {

WindowEntry window(std::uint32_t id, std::string title = "w") {
    return WindowEntry{id, "App", std::nullopt, 100, std::move(title), false, false, false};
}

WindowList list(std::uint32_t seq, std::vector<std::uint32_t> ids) {
    WindowList l{seq, {}};
    for (const auto id : ids)
        l.windows.push_back(window(id));
    return l;
}

} // namespace

TEST(WindowBarTracker, TakesOnlyNewerListsAndKeepsPicturesOfListedWindowsOnly) {
    WindowBarTracker<std::string> bar;
    EXPECT_TRUE(bar.take(list(0, {1}))) << "any number is taken while none is held";
    EXPECT_TRUE(bar.take(list(5, {1, 2})));
    EXPECT_TRUE(bar.take("one", 1));
    // An equal number is refused like a lower one, and a refused list leaves both windows and
    // pictures as they were.
    for (const std::uint32_t stale : {5u, 4u, 0u}) {
        EXPECT_FALSE(bar.take(list(stale, {9}))) << stale;
        ASSERT_EQ(bar.windows().size(), 2u);
        EXPECT_EQ(bar.thumbs().at(1), "one");
    }
    EXPECT_FALSE(bar.take("three", 3)) << "window 3 is not listed";
    EXPECT_TRUE(bar.take("two", 2));
    EXPECT_TRUE(bar.take("two again", 2));
    EXPECT_EQ(bar.thumbs().at(2), "two again");

    // A newer list without window 2 drops its picture, however late that came.
    EXPECT_TRUE(bar.take(list(6, {1})));
    EXPECT_EQ(*bar.seq(), 6u);
    EXPECT_EQ(bar.thumbs().count(2), 0u);
    EXPECT_EQ(bar.thumbs().at(1), "one");
}

TEST(WindowBarTracker, PicturesBeforeTheFirstListAreKeptUntilItComes) {
    WindowBarTracker<int> bar;
    EXPECT_TRUE(bar.take(10, 1));
    EXPECT_TRUE(bar.take(20, 2));
    // The first list settles which early pictures stay: 2 is listed, 1 is not.
    EXPECT_TRUE(bar.take(list(3, {2})));
    EXPECT_EQ(bar.thumbs().size(), 1u);
    EXPECT_EQ(bar.thumbs().at(2), 20);
}

TEST(WindowBarTracker, TheHighestNumberEndsTakingUntilReset) {
    WindowBarTracker<int> bar;
    EXPECT_TRUE(bar.take(list(0xFFFFFFFFu, {1})));
    EXPECT_FALSE(bar.take(list(0, {2}))) << "no wrap-around";
    // Puts a picture in place so that reset has one to clear.
    bar.take(7, 1);
    bar.reset();
    EXPECT_FALSE(bar.seq());
    EXPECT_TRUE(bar.windows().empty());
    EXPECT_TRUE(bar.thumbs().empty());
    EXPECT_TRUE(bar.take(list(0, {2})));
}

TEST(WindowBarTracker, WindowGivesTheFirstEntryOfAnId) {
    WindowBarTracker<int> bar;
    // Ids may repeat within a list, so a lookup by id needs a fixed choice: the earlier entry.
    WindowList l{1, {window(4, "first"), window(4, "second"), window(5)}};
    bar.take(l);
    ASSERT_NE(bar.window(4), nullptr);
    EXPECT_EQ(bar.window(4)->title, "first");
    EXPECT_EQ(bar.window(6), nullptr);
}
