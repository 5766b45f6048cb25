/*
 * Runs the app list sheet against a RemoteApps whose link to the host is a set of lambdas: what it
 * asks for and opens lands in vectors, and the tests hand in the host's replies themselves. Work
 * waits on two queues run by hand, one of them for decoding icons, so the sheet is read only after
 * settle has emptied both. One test follows a list from the first question through icons, search
 * and keys to an opened app; the other goes through the words shown when no row is there.
 */
#include "Client/Core/Notices.hpp"
#include "Client/Features/Apps/AppListSheet.hpp"
#include "Client/Features/Apps/RemoteApps.hpp"
#include "ClientTests/Support/ClientTestSupport.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <QBuffer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>

#include <filesystem>

using namespace quorvane;
using namespace quorvane::client;

namespace {

// The square runs from 8 to 120 in a clear 128-pixel picture, so its middle is the plain colour
// and stays so when the icon is scaled down; the icon checks read that middle pixel.
Bytes squarePNG(QColor colour) {
    QImage image(128, 128, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(colour);
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(8, 8, 112, 112), 24, 24);
    // Finishes the drawing before the picture is written out; the painter would otherwise stay
    // active on the image until the function returns.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return Bytes(bytes.begin(), bytes.end());
}

// The order of the members matters: main comes first because notices and host are built from it,
// and apps comes last so that the fixture lets go of it before the vectors and the flag that its
// link reaches through this.
struct AppSheetDesk : ::testing::Test {
    std::shared_ptr<platform::ManualQueue> main = platform::ManualQueue::make("main");
    // The app icons' queue main makes, run by hand.
    std::shared_ptr<platform::ManualQueue> icons = platform::ManualQueue::make("app icons");
    std::shared_ptr<Notices> notices = Notices::make(main);
    std::vector<AppListRequest> asks;
    std::vector<AppOpen> opens;
    bool locked = false;
    // What the host says of itself.
    Observers host{main};
    std::shared_ptr<RemoteApps> apps;

    void SetUp() override {
        clienttest::app();
        RemoteApps::Link link;
        link.offered = [] { return true; };
        link.hostName = [] { return std::optional<std::string>("Studio"); };
        link.ask = [this](const AppListRequest& r) { asks.push_back(r); };
        link.open = [this](const AppOpen& o) { opens.push_back(o); };
        link.hostLocked = [this] { return locked; };
        link.observeHost = [this](std::function<void()> observer) {
            return host.subscribe(std::move(observer));
        };
        apps = RemoteApps::make({main, link, notices, {}, {}});
    }
    // The number ties an app to its icon: app(1, …) gets the id 1 padded with zeros to 24 hex
    // digits and the icon key "key1", under which a reply carries its picture.
    static InstalledApp app(int i, const std::string& name, const std::string& path) {
        return InstalledApp{fmt::format("{:024x}", i), name, "org.example." + std::to_string(i), path,
                            "key" + std::to_string(i)};
    }
    // Repeats until a round finds both queues empty, since an event may queue work and work may
    // post events. The sum drains both queues in each round; with || the icons would wait whenever
    // main had work.
    void settle() {
        do
            QCoreApplication::processEvents();
        while (main->drain() + icons->drain() > 0);
    }
    // Delivered straight to the widget before the call returns, so neither keyboard focus nor the
    // event loop plays a part.
    static void key(QWidget* to, int which) {
        QKeyEvent press(QEvent::KeyPress, which, Qt::NoModifier);
        QCoreApplication::sendEvent(to, &press);
    }
};

} // namespace

TEST_F(AppSheetDesk, ShowsTheListWithPlacesForSharedNamesAndOpensTheHighlightedRow) {
    apps->showAppList();
    AppListSheet sheet(apps, icons);
    sheet.show();
    settle();
    EXPECT_TRUE(sheet.statusLabel()->isVisible());
    EXPECT_EQ(sheet.statusLabel()->text().toStdString(), "Asking Studio\u2026");

    const std::vector<InstalledApp> list{
        app(1, "Text Editor", "/usr/share/applications/org.gnome.TextEditor.desktop"),
        app(2, "Terminal", "/usr/share/applications/xterm.desktop"),
        app(3, "Terminal", "/home/ann/.local/share/applications/term.desktop"),
        app(4, "Calculator", "/usr/share/applications/calc.desktop"),
        app(5, "Files", "/usr/share/applications/files.desktop"),
    };
    apps->appListReceived(AppListReply{list,
                                       std::vector<AppIcon>{{"key1", squarePNG(QColor(230, 120, 40))},
                                                            {"key4", squarePNG(QColor(60, 140, 230))}},
                                       {}});
    settle();
    EXPECT_FALSE(sheet.statusLabel()->isVisible());
    ASSERT_EQ(sheet.list()->count(), 5);
    // The rows are sorted, unlike the reply: Calculator, Files, the two Terminals, Text Editor.
    // Only the shared name needs its place read out, and the Terminal under the home folder comes
    // first.
    EXPECT_EQ(sheet.list()->item(3)->data(Qt::AccessibleTextRole).toString().toStdString(),
              "Terminal, /usr/share/applications/xterm.desktop");
    EXPECT_EQ(sheet.list()->item(2)->data(Qt::AccessibleTextRole).toString().toStdString(),
              "Terminal, ~/.local/share/applications/term.desktop");
    EXPECT_EQ(sheet.list()->item(0)->data(Qt::AccessibleTextRole).toString().toStdString(), "Calculator");
    // Rows in view ask for their icons, but not for the ones held.
    main->advance(std::chrono::milliseconds(100));
    ASSERT_FALSE(asks.empty());
    // The ids of Files and the two Terminals, in row order. Text Editor and Calculator are left
    // out because the reply brought key1 and key4.
    EXPECT_EQ(asks.back().icons, (std::vector<std::string>{list[4].id, list[2].id, list[1].id}));
    // The icons held are decoded on the icons' queue and come to their rows at the rows' size.
    const auto centre = [&](int row) {
        const auto icon = sheet.list()->item(row)->data(Qt::DecorationRole).value<QPixmap>().toImage();
        // A missing icon or one of another size gives an invalid colour, so the comparisons below
        // check the size as well. Pixel 16,16 of 32 is the middle of the drawn square.
        return icon.size() == QSize(32, 32) ? icon.pixelColor(16, 16) : QColor();
    };
    settle();
    EXPECT_EQ(centre(0), QColor(60, 140, 230));
    EXPECT_EQ(centre(4), QColor(230, 120, 40));

    const auto folder = std::filesystem::current_path() / "screens";
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(sheet.grab().save(QString::fromStdString((folder / "app-list.png").string())));

    // Search, arrows and Return.
    key(sheet.searchField(), Qt::Key_Down);
    key(sheet.searchField(), Qt::Key_Down);
    EXPECT_EQ(sheet.highlighted(), 2);
    sheet.searchField()->setText("term");
    // QLineEdit emits textEdited only for a user's typing, not for setText, so the test sends the
    // signal itself.
    sheet.searchField()->textEdited("term");
    settle();
    EXPECT_EQ(sheet.highlighted(), 0) << "typing puts the highlight back on the first row";
    ASSERT_EQ(sheet.list()->count(), 2);
    key(sheet.searchField(), Qt::Key_Down);
    key(sheet.searchField(), Qt::Key_Down);
    EXPECT_EQ(sheet.highlighted(), 1) << "the last row holds";
    EXPECT_TRUE(sheet.list()->item(0)->data(Qt::AccessibleTextRole).toString().contains("~/.local"))
        << "places stay when the search leaves one of the pair";
    key(sheet.searchField(), Qt::Key_Return);
    ASSERT_EQ(opens.size(), 1u);
    // The highlight counts the rows the search left: row 1 is now the Terminal in /usr/share,
    // where the full list has Files.
    EXPECT_EQ(opens[0].id, list[1].id);
    EXPECT_FALSE(apps->shown());
}

// Goes through the cases in turn: no answer yet, an empty list, a locked host, a search without a
// match and a search of blanks.
TEST_F(AppSheetDesk, TheEmptyStateSaysWhy) {
    apps->showAppList();
    AppListSheet sheet(apps, icons);
    EXPECT_EQ(sheet.emptyText(), "") << "nothing while the host has not answered";
    apps->appListReceived(AppListReply{std::vector<InstalledApp>{}, {}, {}});
    settle();
    EXPECT_EQ(sheet.emptyText(), "No apps\nStudio did not list any apps.");
    // The words on the open sheet follow the host's lock as it changes, with nothing else new.
    const auto shown = [&] {
        // Reads the label on the sheet itself instead of emptyText(), so a sheet that is not
        // refreshed fails. The label is found by its object name and must exist by then, as
        // findChild gives null otherwise.
        return sheet.list()->viewport()->findChild<QLabel*>("empty")->text().toStdString();
    };
    // Locked comes first because the sheet already says "No apps"; the second round then shows
    // that the words also change back.
    for (const bool lock : {true, false}) {
        // Set before the notice goes out, because the link reads the flag at the moment it is
        // asked.
        locked = lock;
        host.notify();
        settle();
        EXPECT_EQ(shown(), lock ? "Studio is locked\nUnlock it to see its apps."
                                : "No apps\nStudio did not list any apps.");
        const auto folder = std::filesystem::current_path() / "screens";
        std::filesystem::create_directories(folder);
        sheet.resize(420, 360);
        EXPECT_TRUE(sheet.grab().save(QString::fromStdString(
            (folder / (lock ? "app-list-locked.png" : "app-list-unlocked.png")).string())));
    }
    apps->appListReceived(AppListReply{std::vector<InstalledApp>{app(1, "Files", "/f")}, {}, {}});
    apps->setQuery("zzz");
    settle();
    EXPECT_EQ(sheet.emptyText(), "No results for \u201czzz\u201d");
    // Blanks alone do not count as a search, so the "No results" words go away.
    apps->setQuery("   ");
    settle();
    EXPECT_EQ(sheet.emptyText(), "");

    // A path below a home folder is shortened to ~, but the home folder itself, with nothing after
    // it, stays whole, as does a path elsewhere.
    for (const auto& [path, place] : std::vector<std::pair<std::string, std::string>>{
             {"/home/ann/Apps/x.desktop", "~/Apps/x.desktop"},
             {"/home/ann", "/home/ann"},
             {"/usr/share/applications/x.desktop", "/usr/share/applications/x.desktop"}})
        EXPECT_EQ(AppListSheet::place(path), place);
}
