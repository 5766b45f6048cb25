#include "Client/Features/WindowBar/WindowBarState.hpp"
#include "Client/Features/WindowBar/WindowBarStrip.hpp"
#include "ClientTests/Support/ClientTestSupport.hpp"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QToolButton>

#include <filesystem>

using namespace quorvane;
using namespace quorvane::client;

namespace {

// A window's picture as the host sends it: a JPEG of a title bar over a body of one colour.
Bytes windowJPEG(QColor body, int width = 200, int height = 125) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(body);
    QPainter painter(&image);
    painter.fillRect(0, 0, width, 16, QColor(60, 60, 64));
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 80);
    return Bytes(bytes.begin(), bytes.end());
}

struct WindowStripDesk : ::testing::Test {
    std::shared_ptr<platform::ManualQueue> main = platform::ManualQueue::make("main");
    std::vector<WindowAction> acts;
    std::shared_ptr<WindowBarState> bar;

    void SetUp() override {
        clienttest::app();
        WindowBarState::Link link;
        link.offered = [] { return true; };
        link.watch = [](const WindowWatch&) {};
        link.act = [this](const WindowAction& a) { acts.push_back(a); };
        bar = WindowBarState::make({main, link, {}});
    }
    void settle() {
        main->drain();
        QCoreApplication::processEvents();
    }
    static WindowEntry entry(std::uint32_t id, std::string app, std::string title, bool front = false,
                             bool minimized = false, bool fullScreen = false) {
        return WindowEntry{id,        std::move(app), std::nullopt, 40, std::move(title),
                           minimized, fullScreen,     front};
    }
};

} // namespace

TEST_F(WindowStripDesk, TilesFollowTheListAndAClickBringsTheWindowForward) {
    WindowBarStrip strip(bar);
    strip.resize(900, strip.stripHeight());
    settle();
    EXPECT_TRUE(strip.isHidden()) << "hidden while the bar is off";

    bar->setShown(true);
    strip.show();
    settle();
    EXPECT_TRUE(strip.isVisible());
    EXPECT_TRUE(strip.emptyLabel()->isVisible());
    EXPECT_EQ(strip.emptyLabel()->text().toStdString(), "Asking the host for its windows\u2026");

    bar->windowListReceived(WindowList{1,
                                       {entry(11, "XTerm", "Left", true), entry(12, "XLogo", "xlogo"),
                                        entry(13, "Firefox", std::string(400, 'T')),
                                        entry(14, "Gimp", "picture.png", false, true)}});
    bar->windowThumbReceived(WindowThumb{11, 200, 125, windowJPEG(QColor(30, 30, 30))});
    bar->windowThumbReceived(WindowThumb{12, 200, 133, windowJPEG(QColor(220, 40, 40), 200, 133)});
    bar->windowThumbReceived(WindowThumb{14, 200, 125, windowJPEG(QColor(40, 120, 220))});
    settle();
    ASSERT_EQ(strip.tiles().size(), 4u);
    EXPECT_FALSE(strip.emptyLabel()->isVisible());
    EXPECT_EQ(strip.windowOf(strip.tiles()[1]), 12u);
    EXPECT_EQ(strip.tiles()[0]->text().toStdString(), "Left");
    EXPECT_TRUE(strip.tiles()[0]->property("front").toBool());
    EXPECT_FALSE(strip.tiles()[1]->property("front").toBool());
    EXPECT_LT(strip.tiles()[2]->text().size(), 60) << "a long title is cut to the tile";
    // The red window's picture is on its tile.
    const QImage red = strip.tiles()[1]->icon().pixmap(strip.tiles()[1]->iconSize()).toImage();
    const QColor middle = red.pixelColor(red.width() / 2, red.height() / 2);
    EXPECT_GT(middle.red(), 180);
    EXPECT_LT(middle.green(), 90);

    const auto folder = std::filesystem::current_path() / "screens";
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(strip.grab().save(QString::fromStdString((folder / "window-bar.png").string())));

    strip.tiles()[1]->click();
    settle();
    ASSERT_EQ(acts.size(), 1u);
    EXPECT_EQ(acts[0], (WindowAction{12, "front"}));

    // A newer list: the tiles follow it.
    bar->windowListReceived(WindowList{2, {entry(12, "XLogo", "xlogo", true), entry(11, "XTerm", "Left")}});
    settle();
    ASSERT_EQ(strip.tiles().size(), 2u);
    EXPECT_EQ(strip.windowOf(strip.tiles()[0]), 12u);
    EXPECT_TRUE(strip.tiles()[0]->property("front").toBool());

    bar->windowListReceived(WindowList{3, {}});
    settle();
    EXPECT_TRUE(strip.tiles().empty());
    EXPECT_EQ(strip.emptyLabel()->text().toStdString(), "No windows are open on the host.");

    bar->setShown(false);
    settle();
    EXPECT_FALSE(strip.isVisible());
}

TEST_F(WindowStripDesk, TheRightClickOffersTheActsThatFitTheWindow) {
    bar->setShown(true);
    bar->windowListReceived(WindowList{1,
                                       {entry(21, "XTerm", "plain"), entry(22, "Gimp", "small", false, true),
                                        entry(23, "Player", "film", true, false, true)}});
    WindowBarStrip strip(bar);
    settle();
    const struct {
        std::uint32_t id;
        QStringList acts;
    } cases[] = {
        {21, {"Bring Forward", "Minimise", "Enter Full Screen", "Close"}},
        {22, {"Bring Forward", "Show Again", "Enter Full Screen", "Close"}},
        {23, {"Bring Forward", "Minimise", "Leave Full Screen", "Close"}},
        {99, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(strip.actsFor(c.id), c.acts) << c.id;

    strip.runAct(22, "Show Again");
    strip.runAct(23, "Leave Full Screen");
    strip.runAct(21, "Close");
    const std::vector<WindowAction> expected{{22, "minimise"}, {23, "fullScreen"}, {21, "close"}};
    EXPECT_EQ(acts, expected);
}
