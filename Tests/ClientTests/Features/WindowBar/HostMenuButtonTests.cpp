/*
 * Drives the host menu button and the menu model behind it against a host played by the test:
 * flags and vectors take the place of the session. Opening a level sends an ask through the link;
 * the test answers it by hand with that ask's `seq` and the level's path, then reads the button's
 * menus back as titles. Choosing an item comes out as a recorded press. Changes travel through a
 * manual queue and Qt's event loop, so `settle()` has to run between a change and a look at the
 * button.
 */
#include "Client/Features/WindowBar/HostMenuButton.hpp"
#include "Client/Features/WindowBar/HostMenus.hpp"
#include "ClientTests/Support/ClientTestSupport.hpp"

#include <gtest/gtest.h>

#include <QMenu>

#include <filesystem>

using namespace quorvane;
using namespace quorvane::client;

namespace {

// The button is not part of the fixture, so a test can set `offered` before making one. Member
// order matters: `sessionChanged` is built from `main`, and `menus` comes last so that it is
// released before the members its link's functions use.
struct HostMenuDesk : ::testing::Test {
    std::shared_ptr<platform::ManualQueue> main = platform::ManualQueue::make("main");
    Observers sessionChanged{main};
    // Only its address is used, as the session's identity. It stays the same for a whole test, so
    // a changed offer never looks like a new session.
    int session = 1;
    bool offered = true;
    std::vector<MenuAsk> asks;
    std::vector<MenuPress> presses;
    std::shared_ptr<HostMenus> menus;

    void SetUp() override {
        clienttest::app();
        // The functions read the fixture's members at each call, so a test can flip `offered` at
        // any time; `sessionChanged` is what tells the menus to look again.
        HostMenus::Link link;
        link.offered = [this] { return offered; };
        link.ask = [this](const MenuAsk& a) { asks.push_back(a); };
        link.press = [this](const MenuPress& p) { presses.push_back(p); };
        link.observe = [this](std::function<void()> f) { return sessionChanged.subscribe(std::move(f)); };
        link.session = [this]() -> const void* { return &session; };
        menus = HostMenus::make({main, link, {}});
    }
    void settle() {
        // The queue goes first, so that Qt events posted by its tasks are handled in the same
        // call.
        main->drain();
        QCoreApplication::processEvents();
    }
    static QStringList titles(QMenu* menu) {
        QStringList out;
        for (auto* action : menu->actions())
            out << (action->isSeparator() ? QString("-") : action->text());
        return out;
    }
    // The fields are positional. As the tests below show, the third is the mark, where a tick
    // makes a checked action, the fourth the shortcut, and the last makes a separator.
    static MenuItem item(std::string title, bool submenu = false, std::optional<std::string> shortcut = {}) {
        return MenuItem{std::move(title), true, std::nullopt, std::move(shortcut), submenu, false};
    }
};

} // namespace

TEST_F(HostMenuDesk, EachMenuAsksTheHostAsItOpensAndAChosenItemIsPressedThere) {
    HostMenuButton button(menus);
    settle();
    // An empty path is the menu bar itself, and {0} is its first menu.
    button.openMenu({});
    settle();
    ASSERT_EQ(asks.size(), 1u);
    // The number is compared with itself, so any will do; what is checked is that the first ask
    // names no app and has an empty path.
    EXPECT_EQ(asks[0], (MenuAsk{asks[0].seq, std::nullopt, {}}));
    EXPECT_EQ(titles(button.menuAt({})), QStringList{"Asking the host\u2026"});

    menus->menuItemsReceived(
        MenuItems{asks[0].seq, true, "Text Editor", 42, {}, {item("File", true), item("Edit", true)}});
    settle();
    EXPECT_EQ(titles(button.menuAt({})), (QStringList{"File", "Edit"}));
    EXPECT_EQ(button.text().toStdString(), "Text Editor \u25BE");

    button.openMenu({0});
    settle();
    ASSERT_EQ(asks.size(), 2u);
    EXPECT_EQ(asks[1].pid, 42) << "deeper levels belong to the app whose menu bar was read";
    EXPECT_EQ(asks[1].path, (MenuPath{0}));
    // An answer to an older ask of the same level is not taken.
    menus->menuItemsReceived(MenuItems{asks[0].seq, true, "Text Editor", 42, {0}, {item("Stale")}});
    menus->menuItemsReceived(
        MenuItems{asks[1].seq,
                  true,
                  "Text Editor",
                  42,
                  {0},
                  {item("Save", false, "\u2303S"), MenuItem{"", false, {}, {}, false, true},
                   MenuItem{"Word Wrap", true, "\u2713", {}, false, false}}});
    settle();
    // The same QMenu is filled again by later answers, so this pointer still shows the new items
    // further down.
    QMenu* file = button.menuAt({0});
    ASSERT_NE(file, nullptr);
    // The host's shortcut text, in this desktop's words.
    EXPECT_EQ(titles(file), (QStringList{"Save\tCtrl+S", "-", "Word Wrap"}));
    // The tick becomes the check state and is not part of the title. The separator counts as an
    // action, which puts "Word Wrap" at index 2.
    EXPECT_TRUE(file->actions()[2]->isChecked());
    EXPECT_EQ(titles(button.menuAt({})), (QStringList{"File", "Edit"})) << "the open menu bar stays as it is";

    file->actions()[0]->trigger();
    settle();
    ASSERT_EQ(presses.size(), 1u);
    // The press carries the app's pid, the path (menu 0, item 0) and the title without its
    // shortcut.
    EXPECT_EQ(presses[0], (MenuPress{42, {0, 0}, "Save"}));

    // Showing a menu asks the host for it afresh; the picture is taken last.
    const auto screens = std::filesystem::current_path() / "screens";
    std::filesystem::create_directories(screens);
    file->popup(QPoint(10, 10));
    settle();
    ASSERT_EQ(asks.back().path, (MenuPath{0}));
    menus->menuItemsReceived(
        MenuItems{asks.back().seq,
                  true,
                  "Text Editor",
                  42,
                  {0},
                  {item("Save", false, "\u2303S"), item("Save As\u2026", false, "\u2303\u21E7S"),
                   MenuItem{"Word Wrap", true, "\u2713", {}, false, false}}});
    settle();
    // The new answer replaces the old items, separator included, and both modifier signs of "Save
    // As…" are translated.
    EXPECT_EQ(titles(file), (QStringList{"Save\tCtrl+S", "Save As\u2026\tCtrl+Shift+S", "Word Wrap"}));
    EXPECT_TRUE(file->grab().save(QString::fromStdString((screens / "host-menu.png").string())));
    file->hide();

    // A menu bar that is not found says so.
    button.openMenu({});
    // Nothing settles in between, so `openMenu` must have recorded its ask by the time it returns;
    // otherwise `back()` would still be the ask for {0}. The answer also drops the levels read
    // before, which is why `menuAt({0})` is null below.
    menus->menuItemsReceived(MenuItems{asks.back().seq, false, "", 0, {}, {}});
    settle();
    EXPECT_EQ(titles(button.menuAt({})), QStringList{"The app in front shows no menus here"});
    EXPECT_EQ(button.menuAt({0}), nullptr);
}

TEST_F(HostMenuDesk, HiddenAndSilentWhileTheHostDoesNotOfferMenus) {
    offered = false;
    HostMenuButton button(menus);
    settle();
    EXPECT_TRUE(button.isHidden());
    // Called on the model directly, past the hidden button: the model itself has to hold back asks
    // and presses.
    menus->open({});
    menus->press({0, 1}, "Quit");
    EXPECT_TRUE(asks.empty());
    EXPECT_TRUE(presses.empty());
}

// The session is made before its host says what it offers: the button comes when the acknowledgement brings
// the offer on that same session, and goes when the offer is withdrawn (control taken away).
TEST_F(HostMenuDesk, TheButtonComesWhenTheOfferArrivesOnTheSameSession) {
    offered = false;
    // The window outlives the button it holds: made first, it is destroyed last.
    QWidget window;
    HostMenuButton button(menus);
    button.setParent(&window);
    // Showing a window also shows the children that were not hidden explicitly, so the button has
    // to keep itself hidden here.
    window.show();
    settle();
    EXPECT_TRUE(button.isHidden());
    offered = true;
    // The flag alone changes nothing on screen; the button follows once the observers are told.
    sessionChanged.notify();
    settle();
    EXPECT_FALSE(button.isHidden()) << "the acknowledgement's offer shows the button";
    button.openMenu({});
    settle();
    ASSERT_EQ(asks.size(), 1u);
    // Gives the model a level to hold, so that its loss at the end means something.
    menus->menuItemsReceived(MenuItems{asks[0].seq, true, "Text Editor", 42, {}, {item("File", true)}});
    settle();
    offered = false;
    sessionChanged.notify();
    settle();
    EXPECT_TRUE(button.isHidden());
    EXPECT_EQ(menus->level({}), nullptr) << "what was read goes with the offer";
}

// A submenu opens with one line while the host is asked, low on the screen as a menu near the window's foot
// does; filled with its items it is placed again, whole on the screen.
TEST_F(HostMenuDesk, AFilledSubmenuIsPlacedAgainWholeOnTheScreen) {
    HostMenuButton button(menus);
    settle();
    button.openMenu({});
    settle();
    menus->menuItemsReceived(MenuItems{asks.back().seq, true, "Text Editor", 42, {}, {item("File", true)}});
    settle();
    QMenu* file = button.menuAt({0});
    ASSERT_NE(file, nullptr);
    const QRect room = file->screen()->availableGeometry();
    // Forty pixels from the right edge and sixty from the bottom: too little room for the seven
    // items that follow, so staying put would run off the screen.
    file->popup(QPoint(room.right() - 40, room.bottom() - 60));
    settle();
    ASSERT_TRUE(file->isVisible());
    std::vector<MenuItem> items;
    for (const char* title :
         {"New", "Open\u2026", "Open Recent", "Save", "Save As\u2026", "Print\u2026", "Close"})
        items.push_back(item(title));
    // Showing the submenu sent an ask of its own, and this answers that latest one.
    menus->menuItemsReceived(MenuItems{asks.back().seq, true, "Text Editor", 42, {0}, items});
    settle();
    ASSERT_EQ(file->actions().size(), 7);
    EXPECT_TRUE(room.contains(file->geometry()))
        << "the menu at " << file->geometry().x() << "," << file->geometry().y() << " " << file->width()
        << "x" << file->height() << " runs off the screen";
    // Being inside the screen is not enough: a menu squeezed to fit would pass the check above but
    // be shorter than its size hint.
    EXPECT_GE(file->height(), file->sizeHint().height()) << "every item shows";
    file->hide();
}
