/*
 * Checks RemoteDock against a Link of lambdas that records the requests and acts it sends, while
 * the tests play the host by calling dockListReceived. The Dock keeps its icons in a RemoteApps,
 * whose folder is what lets a request name the icons already held, so that one is built first and
 * handed over. Session changes reach the Dock through sessionChanged and only once main is
 * drained.
 */
#include "Client/Features/Apps/RemoteDock.hpp"

#include "Client/Core/Notices.hpp"
#include "Client/Features/Apps/RemoteApps.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

using namespace quorvane;
using namespace quorvane::client;

namespace {

// Encodes a real picture, since bytes that are no PNG would not be kept as an icon. The buffer
// writes straight into bytes and has to be open before the save.
Bytes dockIcon() {
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return Bytes(bytes.begin(), bytes.end());
}

// The Dock over a made-up session on a hand-driven main queue, its icons in the app list's cache folder.
struct RemoteDockDesk : ::testing::Test {
    std::shared_ptr<platform::ManualQueue> main = platform::ManualQueue::make("main");
    std::shared_ptr<Notices> notices = Notices::make(main);
    quorvane::testing::TempFolder folder;
    Observers sessionChanged{main};
    int session = 1;
    int sessionMarks[3] = {};
    bool offered = true;
    std::vector<DockRequest> asks;
    std::vector<DockAction> acts;
    std::vector<std::string> lines;
    std::shared_ptr<RemoteApps> icons;
    std::shared_ptr<RemoteDock> dock;

    void SetUp() override {
        RemoteApps::Link appsLink;
        icons = RemoteApps::make({main, appsLink, notices, folder / "icons", {}});
        RemoteDock::Link link;
        link.offered = [this] { return offered; };
        link.ask = [this](const DockRequest& r) { asks.push_back(r); };
        link.act = [this](const DockAction& a) { acts.push_back(a); };
        link.observe = [this](std::function<void()> f) { return sessionChanged.subscribe(std::move(f)); };
        link.session = [this]() -> const void* { return session ? &sessionMarks[session] : nullptr; };
        dock = RemoteDock::make(
            {main, link, notices, icons, [this](std::string_view l) { lines.emplace_back(l); }});
        // Runs whatever the setup queued, so that each test starts from a settled Dock.
        main->drain();
    }
    void sessionMoved() {
        sessionChanged.notify();
        main->drain();
    }
    // The key serves as icon key and as the end of the bundle id. Without icon data the app is
    // listed as one whose icon the host did not send.
    static DockApp app(std::string key, std::optional<Bytes> icon = std::nullopt, bool running = true) {
        return DockApp{"org.example." + key, "App " + key, running, false, key, std::move(icon)};
    }
};

} // namespace

TEST_F(RemoteDockDesk, ShowingAsksTheHostToWatchWithTheIconsOnDiskAndHidingStops) {
    icons->keepIcon(dockIcon(), "org.example.Shell@1/2 b");
    dock->setShown(true);
    // Showing twice sends one request, so the three calls make two.
    dock->setShown(true);
    dock->setShown(false);
    ASSERT_EQ(asks.size(), 2u);
    EXPECT_EQ(asks[0], (DockRequest{true, {"org.example.Shell@1/2 b"}}))
        << "a key with / and a blank comes back";
    EXPECT_EQ(asks[1], (DockRequest{false, {}}));

    // Not offered (no session, or no control): only the flag changes.
    offered = false;
    dock->setShown(true);
    EXPECT_TRUE(dock->shown());
    EXPECT_EQ(asks.size(), 2u);
}

TEST_F(RemoteDockDesk, ListsKeepTheirIconsAndMissingOnesAreAskedForAtMostFourTimesInARow) {
    dock->setShown(true);
    asks.clear();
    dock->dockListReceived(DockList{{app("a", dockIcon()), app("b")}, std::nullopt});
    ASSERT_EQ(dock->apps().size(), 2u);
    EXPECT_FALSE(dock->apps()[0].icon) << "the kept list holds no icon data";
    EXPECT_TRUE(dock->icon("a"));
    EXPECT_FALSE(dock->icon("b"));
    for (int i = 0; i < 6; ++i)
        dock->dockListReceived(DockList{{app("a"), app("b")}, std::nullopt});
    // Seven lists came without the icon of "b", the first one included, but the requests stop at
    // the limit. Otherwise an icon the host cannot supply would be asked for with every list.
    EXPECT_EQ(asks.size(), std::size_t(RemoteDock::mostIconAsks));
    ASSERT_FALSE(asks.empty());
    // The request names the icons already held, here "a", and so leaves out the missing "b".
    EXPECT_EQ(asks[0], (DockRequest{true, {"a"}}));

    // A complete list starts the count again; a hidden bar asks for nothing.
    dock->dockListReceived(DockList{{app("a"), app("b", dockIcon())}, std::nullopt});
    // Only "c" lacks an icon, and the count was reset by the complete list before it, so exactly
    // one more request goes out.
    dock->dockListReceived(DockList{{app("c")}, std::nullopt});
    EXPECT_EQ(asks.size(), std::size_t(RemoteDock::mostIconAsks) + 1);
    dock->setShown(false);
    asks.clear();
    dock->dockListReceived(DockList{{app("d")}, std::nullopt});
    EXPECT_TRUE(asks.empty());
}

TEST_F(RemoteDockDesk, ActsGoToTheHostWithTheirNoticesAndANoteShows) {
    dock->dock(app("a"), DockAction::open);
    dock->dock(app("b"), DockAction::quit);
    EXPECT_EQ(notices->notice(), "Quitting App b");
    dock->dock(app("c"), DockAction::forceQuit);
    EXPECT_EQ(notices->notice(), "Force-quitting App c");
    // The host gets the bundle id and the action, while the notices use the app's name.
    EXPECT_EQ(acts,
              (std::vector<DockAction>{
                  {"org.example.a", "open"}, {"org.example.b", "quit"}, {"org.example.c", "forceQuit"}}));
    EXPECT_EQ(lines[0], "dock: open org.example.a");

    offered = false;
    dock->dock(app("a"), DockAction::open);
    // With the Dock not offered the act is dropped, so the count stays at three.
    EXPECT_EQ(acts.size(), 3u);

    dock->dockListReceived(DockList{{}, DockList::notQuitNote("App b")});
    EXPECT_EQ(notices->notice(), "App b has not quit. It may be asking something on the computer's screen.");
}

TEST_F(RemoteDockDesk, ANewSessionStartsOverHiddenAndEmptyAndAWithdrawnDockHides) {
    dock->setShown(true);
    dock->dockListReceived(DockList{{app("a")}, std::nullopt});
    // A different index gives a different address, which the Dock takes for a new session. It must
    // not show the old host's apps there.
    session = 2;
    sessionMoved();
    EXPECT_FALSE(dock->shown());
    EXPECT_TRUE(dock->apps().empty());

    dock->setShown(true);
    asks.clear();
    // The session stays the same and only the offer goes. The request to stop is still sent,
    // unlike a setShown(true) made while nothing is offered, which sends nothing.
    offered = false;
    sessionMoved();
    EXPECT_FALSE(dock->shown());
    EXPECT_EQ(asks, (std::vector<DockRequest>{{false, {}}}));
}
