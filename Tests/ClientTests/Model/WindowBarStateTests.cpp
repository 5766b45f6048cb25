/*
 * Drives the window bar without a connection: the closures of its Link record the watches and acts
 * it sends, and answer whether it is offered and which session is up. Tests show or hide the bar,
 * feed it window lists and thumbnails as a host would, and read back what it kept. A change of
 * session or offer reaches the bar only once sessionChanged is notified and the main queue
 * drained, which sessionMoved() does.
 */
#include "Client/Model/WindowBarState.hpp"

#include "Platform/Dispatch.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::client;

namespace {

// The window bar over a made-up session on a hand-driven main queue.
struct WindowBarDesk : ::testing::Test {
    std::shared_ptr<platform::ManualQueue> main = platform::ManualQueue::make("main");
    // Declared after main because it is built from it, and members are initialised in the order
    // they are declared.
    Observers sessionChanged{main};
    int session = 1;
    // Only the addresses matter: each element stands for one session, so changing the index gives
    // the bar a different pointer. Index 0 is not used, as session 0 means none.
    int sessionMarks[3] = {};
    bool offered = true;
    std::vector<WindowWatch> watches;
    std::vector<WindowAction> acts;
    std::vector<std::string> lines;
    std::shared_ptr<WindowBarState> bar;
    int heard = 0;
    Observers::Subscription listening;

    void SetUp() override {
        WindowBarState::Link link;
        link.offered = [this] { return offered; };
        link.watch = [this](const WindowWatch& w) { watches.push_back(w); };
        link.act = [this](const WindowAction& a) { acts.push_back(a); };
        link.observe = [this](std::function<void()> f) { return sessionChanged.subscribe(std::move(f)); };
        link.session = [this]() -> const void* { return session ? &sessionMarks[session] : nullptr; };
        bar = WindowBarState::make({main, link, [this](std::string_view l) { lines.emplace_back(l); }});
        // The bar's own observer; the subscription is held as a member so that it lasts for the
        // whole test.
        listening = bar->observe([this] { ++heard; });
        main->drain();
    }
    // The session's parts tell of a change, as the connection does.
    void sessionMoved() {
        sessionChanged.notify();
        main->drain();
    }
    // WindowEntry takes minimized before front, the reverse of this helper's parameters.
    static WindowEntry entry(std::uint32_t id, bool front = false, bool minimized = false) {
        return WindowEntry{id,        "XTerm", std::nullopt, 40, "shell " + std::to_string(id),
                           minimized, false,   front};
    }
    static WindowThumb thumb(std::uint32_t id) { return WindowThumb{id, 200, 120, Bytes{0xFF, 0xD8, 1, 2}}; }
};

} // namespace

TEST_F(WindowBarDesk, ShowingWatchesTheHostsWindowsAndHidingEndsTheWatch) {
    bar->setShown(true);
    ASSERT_EQ(watches.size(), 1u);
    // Switching on asks for thumbnails of a set width; switching off, further down, carries no
    // width.
    EXPECT_EQ(watches[0], (WindowWatch{true, WindowBarState::thumbWidth}));
    bar->setShown(true);
    EXPECT_EQ(watches.size(), 1u) << "already on: nothing sent again";

    bar->windowListReceived(WindowList{1, {entry(7, true), entry(8)}});
    bar->windowThumbReceived(thumb(7));
    bar->windowThumbReceived(thumb(9));
    EXPECT_EQ(bar->kept().windows().size(), 2u);
    EXPECT_EQ(bar->kept().thumbs().size(), 1u) << "window 9 is not listed";

    bar->setShown(false);
    ASSERT_EQ(watches.size(), 2u);
    EXPECT_EQ(watches[1], (WindowWatch{false, std::nullopt}));
    // A list on its way when the bar went off is not taken.
    bar->windowListReceived(WindowList{2, {entry(9)}});
    // Still 1: list 2 was ignored, while the list taken before hiding is kept.
    EXPECT_EQ(*bar->kept().seq(), 1u);

    // Shown again: the host's next list starts over, whatever its number.
    bar->setShown(true);
    // Showing the bar clears the old number, so the list below is taken although it is numbered 1
    // like the last one.
    EXPECT_FALSE(bar->kept().seq());
    bar->windowListReceived(WindowList{1, {entry(9)}});
    EXPECT_EQ(bar->kept().windows().front().id, 9u);
}

TEST_F(WindowBarDesk, NotOfferedItStaysOffAndActsGoNowhere) {
    offered = false;
    bar->setShown(true);
    EXPECT_FALSE(bar->shown());
    EXPECT_TRUE(watches.empty());
    // Not even a watch was sent, and asking for a window sends no act either.
    bar->bringForward(7);
    EXPECT_TRUE(acts.empty());
}

TEST_F(WindowBarDesk, ActsReachTheHostOnlyForListedWindows) {
    bar->setShown(true);
    bar->windowListReceived(WindowList{3, {entry(7, true), entry(8, false, true)}});
    bar->bringForward(8);
    bar->minimise(8);
    bar->fullScreen(7);
    bar->close(7);
    // Window 99 is in no list, so this call adds nothing to the four acts expected below.
    bar->bringForward(99);
    const std::vector<WindowAction> expected{{8, "front"}, {8, "minimise"}, {7, "fullScreen"}, {7, "close"}};
    EXPECT_EQ(acts, expected);
    // The caller gave only the number 8; the application's name in the log comes from the kept
    // list.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "window bar: front 8 (XTerm)"), lines.end());
}

TEST_F(WindowBarDesk, ANewSessionStartsOverHiddenAndAWithdrawnControlHidesTheBar) {
    bar->setShown(true);
    bar->windowListReceived(WindowList{3, {entry(7)}});
    bar->windowThumbReceived(thumb(7));
    // Gives the bar another session pointer, which it looks at when sessionMoved() tells it of a
    // change.
    session = 2;
    sessionMoved();
    EXPECT_FALSE(bar->shown());
    EXPECT_FALSE(bar->kept().seq());
    EXPECT_TRUE(bar->kept().thumbs().empty());
    EXPECT_EQ(watches.size(), 1u) << "the new session's host never heard of the old watch";

    bar->setShown(true);
    offered = false;
    sessionMoved();
    EXPECT_FALSE(bar->shown());
    // The first showing, the showing in the new session and the withdrawal make three. The off
    // message still goes out although the bar is no longer offered, because this session's host
    // had been told to watch.
    ASSERT_EQ(watches.size(), 3u);
    EXPECT_EQ(watches.back(), (WindowWatch{false, std::nullopt}));
    EXPECT_GT(heard, 0);
}

TEST_F(WindowBarDesk, PeerTextIsCutAndAListIsHeldToTheLimit) {
    bar->setShown(true);
    WindowList big{1, {}};
    // Sixty windows, numbered from 1, of which the bar keeps the first maxWindows at most.
    for (std::uint32_t i = 0; i < 60; ++i)
        big.windows.push_back(entry(i + 1));
    // The overlong texts go into the first window, which is still there after the list is cut, so
    // their lengths can be checked.
    big.windows[0].title = std::string(100'000, 'x');
    big.windows[0].app = std::string(5'000, 'y');
    bar->windowListReceived(big);
    EXPECT_EQ(bar->kept().windows().size(), WindowList::maxWindows);
    // Checks only an upper bound, so the exact length at which texts are cut can change without
    // touching this test.
    EXPECT_LT(bar->kept().windows()[0].title.size(), 1000u);
    EXPECT_LT(bar->kept().windows()[0].app.size(), 1000u);
}
