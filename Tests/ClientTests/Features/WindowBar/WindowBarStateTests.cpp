#include "Client/Features/WindowBar/WindowBarState.hpp"

#include "ClientTests/Support/ClientTestSupport.hpp"
#include "Platform/Dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <QBuffer>
#include <QImage>

using namespace quorvane;
using namespace quorvane::client;

namespace {

// A window's picture as a host makes it: a JPEG of that size, of one colour.
Bytes jpegOf(int width, int height, QColor colour = QColor(200, 30, 30)) {
    clienttest::app();
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 80);
    return Bytes(bytes.begin(), bytes.end());
}

// The window bar over a made-up session on a hand-driven main queue.
struct WindowBarDesk : ::testing::Test {
    std::shared_ptr<platform::ManualQueue> main = platform::ManualQueue::make("main");
    Observers sessionChanged{main};
    int session = 1;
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
        listening = bar->observe([this] { ++heard; });
        main->drain();
    }
    // The session's parts tell of a change, as the connection does.
    void sessionMoved() {
        sessionChanged.notify();
        main->drain();
    }
    static WindowEntry entry(std::uint32_t id, bool front = false, bool minimized = false) {
        return WindowEntry{id,        "XTerm", std::nullopt, 40, "shell " + std::to_string(id),
                           minimized, false,   front};
    }
    static WindowThumb thumb(std::uint32_t id) { return WindowThumb{id, 200, 120, jpegOf(200, 120)}; }
};

} // namespace

TEST_F(WindowBarDesk, ShowingWatchesTheHostsWindowsAndHidingEndsTheWatch) {
    bar->setShown(true);
    ASSERT_EQ(watches.size(), 1u);
    EXPECT_EQ(watches[0], (WindowWatch{true, WindowBarState::thumbWidth}));
    bar->setShown(true);
    EXPECT_EQ(watches.size(), 1u) << "already on: nothing sent again";

    bar->windowListReceived(WindowList{1, {entry(7, true), entry(8)}});
    bar->windowThumbReceived(thumb(7));
    bar->windowThumbReceived(thumb(9));
    main->drain();
    EXPECT_EQ(bar->kept().windows().size(), 2u);
    EXPECT_EQ(bar->kept().thumbs().size(), 1u) << "window 9 is not listed";

    bar->setShown(false);
    ASSERT_EQ(watches.size(), 2u);
    EXPECT_EQ(watches[1], (WindowWatch{false, std::nullopt}));
    // A list on its way when the bar went off is not taken.
    bar->windowListReceived(WindowList{2, {entry(9)}});
    EXPECT_EQ(*bar->kept().seq(), 1u);

    // Shown again: the host's next list starts over, whatever its number.
    bar->setShown(true);
    EXPECT_FALSE(bar->kept().seq());
    bar->windowListReceived(WindowList{1, {entry(9)}});
    EXPECT_EQ(bar->kept().windows().front().id, 9u);
}

TEST_F(WindowBarDesk, NotOfferedItStaysOffAndActsGoNowhere) {
    offered = false;
    bar->setShown(true);
    EXPECT_FALSE(bar->shown());
    EXPECT_TRUE(watches.empty());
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
    bar->bringForward(99);
    const std::vector<WindowAction> expected{{8, "front"}, {8, "minimise"}, {7, "fullScreen"}, {7, "close"}};
    EXPECT_EQ(acts, expected);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "window bar: front 8 (XTerm)"), lines.end());
}

TEST_F(WindowBarDesk, ANewSessionStartsOverHiddenAndAWithdrawnControlHidesTheBar) {
    bar->setShown(true);
    bar->windowListReceived(WindowList{3, {entry(7)}});
    bar->windowThumbReceived(thumb(7));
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
    ASSERT_EQ(watches.size(), 3u);
    EXPECT_EQ(watches.back(), (WindowWatch{false, std::nullopt}));
    EXPECT_GT(heard, 0);
}

TEST_F(WindowBarDesk, PeerTextIsCutAndAListIsHeldToTheLimit) {
    bar->setShown(true);
    WindowList big{1, {}};
    for (std::uint32_t i = 0; i < 60; ++i)
        big.windows.push_back(entry(i + 1));
    big.windows[0].title = std::string(100'000, 'x');
    big.windows[0].app = std::string(5'000, 'y');
    bar->windowListReceived(big);
    EXPECT_EQ(bar->kept().windows().size(), WindowList::maxWindows);
    EXPECT_LT(bar->kept().windows()[0].title.size(), 1000u);
    EXPECT_LT(bar->kept().windows()[0].app.size(), 1000u);
}

TEST_F(WindowBarDesk, PicturesAreCheckedByTheirSizeBeforeDecodingAndKeptAtTheTilesSize) {
    bar->setShown(true);
    bar->windowListReceived(WindowList{1, {entry(7, true)}});
    Bytes junk(512 * 1024, 0x5A);
    junk[0] = 0xFF;
    junk[1] = 0xD8;
    struct Case {
        const char* what;
        WindowThumb thumb;
    };
    const Case refused[] = {
        {"a header larger than any watch asks for", WindowThumb{7, 65535, 65535, jpegOf(200, 120)}},
        {"a JPEG larger than its header says", WindowThumb{7, 200, 120, jpegOf(2000, 1200)}},
        {"512 KiB of junk behind a JPEG's first bytes", WindowThumb{7, 200, 120, junk}},
        {"nothing", WindowThumb{7, 200, 120, {}}},
        {"no width", WindowThumb{7, 0, 120, jpegOf(200, 120)}},
    };
    for (const auto& c : refused) {
        bar->windowThumbReceived(c.thumb);
        main->drain();
        EXPECT_TRUE(bar->kept().thumbs().empty()) << c.what;
    }
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.find("was not shown") != std::string::npos; }),
        1)
        << "said once, not once a picture";

    // The largest a watch may ask for is decoded, at about the tile's size.
    bar->windowThumbReceived(WindowThumb{7, 480, 300, jpegOf(480, 300)});
    main->drain();
    ASSERT_EQ(bar->kept().thumbs().size(), 1u);
    const auto& picture = bar->kept().thumbs().at(7).picture;
    EXPECT_GE(picture.width, WindowBarState::pictureFit.width);
    EXPECT_GE(picture.height, WindowBarState::pictureFit.height);
    EXPECT_LE(picture.width, 2 * WindowBarState::pictureFit.width + 80);
    EXPECT_EQ(picture.pixels.size(), std::size_t(picture.width) * std::size_t(picture.height) * 4);
}

TEST_F(WindowBarDesk, AFloodOfPicturesDecodesTheNewestOfEachWindowOnlyAndNoMoreWindowsThanAListHolds) {
    // Decoded on a queue of its own that the test runs by hand.
    auto pictures = platform::ManualQueue::make("pictures", main->clock());
    WindowBarState::Link link;
    link.offered = [] { return true; };
    auto flooded = WindowBarState::make({main, link, {}, pictures});
    flooded->setShown(true);

    // Before any list: pictures of made-up windows, far more than a list may name.
    for (std::uint32_t id = 1; id <= 500; ++id)
        flooded->windowThumbReceived(WindowThumb{id, 200, 120, jpegOf(200, 120)});
    EXPECT_LE(pictures->drain(), WindowList::maxWindows);
    main->drain();
    EXPECT_EQ(flooded->kept().thumbs().size(), WindowList::maxWindows);

    // A hundred pictures of one listed window while one is being decoded: the newest alone follows it.
    flooded->windowListReceived(WindowList{1, {entry(700)}});
    EXPECT_TRUE(flooded->kept().thumbs().empty());
    for (int n = 0; n < 100; ++n)
        flooded->windowThumbReceived(WindowThumb{
            700, 200, 120, jpegOf(200, 120, n == 99 ? QColor(20, 20, 220) : QColor(200, 30, 30))});
    EXPECT_EQ(pictures->drain(), 1u);
    main->drain();
    EXPECT_EQ(pictures->drain(), 1u) << "the newest, and only it, after the one under way";
    main->drain();
    EXPECT_EQ(pictures->drain(), 0u);
    ASSERT_EQ(flooded->kept().thumbs().size(), 1u);
    const auto& picture = flooded->kept().thumbs().at(700).picture;
    // Blue, green, red, 255: the blue one came last.
    EXPECT_GT(picture.pixels[0], 180);
    EXPECT_LT(picture.pixels[2], 80);
}
