// The host's Dock bar in the viewer's window as the program assembles it, against an in-memory host: the
// session menu's "Dock" asks the host to watch, the host's list becomes tiles with their dots and the
// separator, clicks and the tile menus send their acts, and a force quit waits for its confirmation.

#include "Client/Core/Notices.hpp"
#include "Client/Features/Apps/DockBar.hpp"
#include "Client/Features/Apps/RemoteApps.hpp"
#include "Client/Features/Apps/RemoteDock.hpp"
#include "Client/Features/WindowBar/WindowBarStrip.hpp"
#include "Client/Views/ViewerScreen.hpp"
#include "ClientTests/App/LiveViewer.hpp"
#include "QuorvaneKit/Protocol/DockMessages.hpp"
#include "Support/Screens.hpp"

#include <QAbstractButton>
#include <QBuffer>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>

#include <filesystem>

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::testing;

namespace dockbar {

void picture(QWidget* widget, const std::string& file) {
    // The screen switch's cover runs on the real clock (under half a second): the picture waits it out.
    quorvane::testing::saveScreen(widget, quorvane::testing::screenFolder("dock-bar") / file,
                                  std::chrono::milliseconds(700));
}

QAction* sessionItem(QMenuBar* bar, const QString& title) {
    for (QAction* a : bar->actions())
        if (a->text() == "Session" && a->menu()) {
            Q_EMIT a->menu()->aboutToShow();
            for (QAction* item : a->menu()->actions())
                if (item->text() == title) return item;
        }
    return nullptr;
}

// A round-cornered square of one colour, as PNG.
Bytes iconPNG(QColor colour) {
    QImage image(128, 128, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(colour);
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(8, 8, 112, 112), 26, 26);
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return Bytes(bytes.begin(), bytes.end());
}

DockApp dockApp(std::string id, std::string name, bool running, bool front = false,
                std::optional<Bytes> icon = std::nullopt) {
    const std::string key = "key." + id;
    return DockApp{std::move(id), std::move(name), running, front, key, std::move(icon)};
}

struct DockBarDisplay : ::testing::Test {
    QApplication& app = clienttest::app();
};

TEST_F(DockBarDisplay, TheSessionMenusDockShowsTheHostsAppsAndTheirActsGoToTheHost) {
    LiveViewer viewer;
    viewer.goLive(Capabilities::hostActions | Capabilities::dock | Capabilities::appList);
    QAction* dockItem = sessionItem(viewer.window->menuBar(), "Dock");
    ASSERT_TRUE(dockItem);
    EXPECT_TRUE(dockItem->isEnabled());
    EXPECT_FALSE(dockItem->isChecked());
    ViewerScreen* screen = viewer.window->viewerScreen();
    EXPECT_FALSE(screen->dockBar());

    dockItem->trigger();
    viewer.settle();
    ASSERT_EQ(viewer.received<DockRequest>().size(), 1u);
    EXPECT_TRUE(viewer.received<DockRequest>()[0].watch);
    DockBar* bar = screen->dockBar();
    ASSERT_TRUE(bar);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_TRUE(bar->waitingIndicator()->isVisible());
    EXPECT_EQ(bar->waitingIndicator()->accessibleName(), "Asking for the Dock");
    EXPECT_FALSE(bar->allAppsButton()->isVisible()) << "no all-apps button while the list is empty";
    picture(viewer.window, "waiting.png");

    DockList list;
    list.apps = {dockApp("org.example.Terminal", "Terminal", true, true, iconPNG(QColor(40, 40, 40))),
                 dockApp("org.example.Files", "Files", true, false, iconPNG(QColor(60, 140, 230))),
                 dockApp("com.apple.finder", "Finder", true),
                 dockApp("org.example.Mail", "Mail", false, false, iconPNG(QColor(230, 180, 40))),
                 dockApp("org.example.Paint", "Paint", false)};
    viewer.hostSends(list);
    ASSERT_EQ(bar->tiles().size(), 5u);
    EXPECT_FALSE(bar->waitingIndicator()->isVisible());
    EXPECT_EQ(bar->separatorsBefore(), (std::vector<std::size_t>{3}));
    EXPECT_EQ(bar->dotOpacity(0), 1.0);
    EXPECT_EQ(bar->dotOpacity(1), 0.55);
    EXPECT_EQ(bar->dotOpacity(3), 0.0);
    EXPECT_EQ(bar->tiles()[1]->accessibleName(), "Files, running");
    EXPECT_EQ(bar->tiles()[4]->accessibleName(), "Paint");
    EXPECT_TRUE(bar->allAppsButton()->isVisible());
    EXPECT_EQ(bar->allAppsButton()->accessibleName(), "All apps on the computer") << "the host's word";
    // The icons came with the list and are kept for the next ask.
    EXPECT_TRUE(viewer.model->dock()->icon(list.apps[0].iconKey));
    picture(viewer.window, "listing.png");

    const struct {
        std::size_t tile;
        QStringList items;
    } menus[] = {
        {0, {"Bring to the Front", "Quit", "Force Quit\u2026"}},
        {2, {"Bring to the Front"}},
        {4, {"Open"}},
    };
    for (const auto& m : menus)
        EXPECT_EQ(bar->menuFor(m.tile), m.items) << m.tile;

    bar->tiles()[3]->click();
    bar->choose(1, "Quit");
    viewer.settle();
    auto acts = viewer.received<DockAction>();
    ASSERT_EQ(acts.size(), 2u);
    EXPECT_EQ(acts[0], (DockAction{"org.example.Mail", "open"}));
    EXPECT_EQ(acts[1], (DockAction{"org.example.Files", "quit"}));
    EXPECT_EQ(viewer.model->notices()->notice(), "Quitting Files");

    // Force quit: nothing goes until the dialog's "Force Quit"; "Cancel" sends nothing.
    bar->choose(0, "Force Quit\u2026");
    viewer.settle();
    ASSERT_TRUE(bar->confirmation());
    EXPECT_EQ(bar->confirmation()->text(), "Force-quit Terminal?");
    EXPECT_EQ(bar->confirmation()->informativeText(), "Anything not saved in it is lost.");
    EXPECT_EQ(viewer.received<DockAction>().size(), 2u);
    picture(viewer.window, "force-quit.png");
    for (QAbstractButton* b : bar->confirmation()->buttons())
        if (b->text() == "Cancel") b->click();
    viewer.settle();
    EXPECT_EQ(viewer.received<DockAction>().size(), 2u);
    bar->choose(0, "Force Quit\u2026");
    viewer.settle();
    ASSERT_TRUE(bar->confirmation());
    for (QAbstractButton* b : bar->confirmation()->buttons())
        if (b->text() == "Force Quit") b->click();
    viewer.settle();
    acts = viewer.received<DockAction>();
    ASSERT_EQ(acts.size(), 3u);
    EXPECT_EQ(acts[2], (DockAction{"org.example.Terminal", "forceQuit"}));
    EXPECT_EQ(viewer.model->notices()->notice(), "Force-quitting Terminal");

    // The all-apps button opens the host's app list.
    bar->allAppsButton()->click();
    viewer.settle();
    EXPECT_TRUE(viewer.model->remoteApps()->shown());

    // A note from the host shows as a notice; hiding the bar stops the watch.
    list.note = DockList::notQuitNote("Files");
    viewer.hostSends(list);
    EXPECT_EQ(viewer.model->notices()->notice(),
              "Files has not quit. It may be asking something on the computer's screen.");
    sessionItem(viewer.window->menuBar(), "Dock")->trigger();
    viewer.settle();
    EXPECT_FALSE(screen->dockBar());
    // Between, each list that left icons out (Finder's, Paint's) asked again, naming the icons kept.
    const auto requests = viewer.received<DockRequest>();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_TRUE(requests[1].watch);
    EXPECT_EQ(requests[1].haveIcons.size(), 3u);
    EXPECT_EQ(requests.back(), (DockRequest{false, {}}));
}

TEST_F(DockBarDisplay, AnEmptyDockSaysSoAfterItsWaitAndAHostWithoutADockHasTheItemDisabled) {
    LiveViewer viewer;
    viewer.goLive(Capabilities::hostActions | Capabilities::dock);
    sessionItem(viewer.window->menuBar(), "Dock")->trigger();
    viewer.settle();
    DockBar* bar = viewer.window->viewerScreen()->dockBar();
    ASSERT_TRUE(bar);
    viewer.hostSends(DockList{});
    EXPECT_TRUE(bar->waitingIndicator()->isVisible());
    bar->waitOver();
    EXPECT_FALSE(bar->waitingIndicator()->isVisible());
    EXPECT_TRUE(bar->emptyLabel()->isVisible());
    EXPECT_EQ(bar->emptyLabel()->text(), "No apps in the Dock");
    // Without the host's app list the scroll view reaches the end: no all-apps button.
    viewer.hostSends(DockList{{dockApp("org.example.Terminal", "Terminal", true, true)}, std::nullopt});
    EXPECT_FALSE(bar->allAppsButton()->isVisible());
    picture(viewer.window, "no-app-list.png");

    LiveViewer plain;
    plain.goLive(Capabilities::hostActions);
    QAction* dockItem = sessionItem(plain.window->menuBar(), "Dock");
    ASSERT_TRUE(dockItem);
    EXPECT_FALSE(dockItem->isEnabled());
}

// The Dock bar sits above the window bar, also when the window bar comes after it: neither covers the
// other's tiles.
TEST_F(DockBarDisplay, TheDockBarMovesAboveTheWindowBarWhenTheWindowBarComes) {
    LiveViewer viewer;
    viewer.window->resize(1240, 800);
    viewer.goLive(Capabilities::hostActions | Capabilities::dock | Capabilities::appList |
                  Capabilities::windowBar);
    sessionItem(viewer.window->menuBar(), "Dock")->trigger();
    viewer.settle();
    DockList list;
    list.apps = {dockApp("org.example.Terminal", "Terminal", true, true, iconPNG(QColor(40, 40, 40))),
                 dockApp("org.example.Mail", "Mail", false, false, iconPNG(QColor(230, 180, 40)))};
    viewer.hostSends(list);
    ViewerScreen* screen = viewer.window->viewerScreen();
    DockBar* bar = screen->dockBar();
    ASSERT_TRUE(bar);
    // In the picture's coordinates, whichever widget holds the bar.
    const auto barBottom = [screen, bar] { return bar->mapTo(screen, QPoint(0, bar->height() - 1)).y(); };
    EXPECT_EQ(barBottom(), screen->height() - 1 - 12) << "alone, 12 points above the bottom";

    // The menus are made again as the session changes: each step finds its item anew.
    const auto toggleWindowBar = [&viewer] {
        QAction* item = sessionItem(viewer.window->menuBar(), "Window Bar");
        ASSERT_TRUE(item && item->isEnabled());
        item->trigger();
        viewer.settle();
    };
    toggleWindowBar();
    WindowBarStrip* strip = screen->windowStrip();
    ASSERT_TRUE(strip && strip->isVisible());
    EXPECT_LT(barBottom(), strip->mapTo(screen, QPoint(0, 0)).y())
        << "the Dock bar moved above the window bar";
    picture(viewer.window, "dock-above-window-bar.png");

    toggleWindowBar();
    EXPECT_FALSE(strip->isVisible());
    EXPECT_EQ(barBottom(), screen->height() - 1 - 12) << "and back down when it goes";
}

} // namespace dockbar
