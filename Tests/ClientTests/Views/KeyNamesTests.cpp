#include "Client/Features/WindowBar/HostShortcutText.hpp"
#include "Client/Views/KeyNames.hpp"
#include "Client/Views/ShortcutStore.hpp"
#include "ClientTests/Support/ClientTestSupport.hpp"
#include "Support/Screens.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QStyleOptionMenuItem>

#include <filesystem>

using namespace quorvane;
using namespace quorvane::client;

namespace {

// The menu's own item options, as it hands them to the style.
struct OpenMenu : QMenu {
    using QMenu::initStyleOption;
};

// Qt calls the logo key Meta; what the viewer shows calls it Super: key texts, the settings' words and the
// key column of a real menu, which also leaves room for the longer word.
TEST(KeyNames, TheLogoKeyIsSuperInTextsAndMenus) {
    clienttest::app();
    for (const auto& [portable, wanted] :
         std::vector<std::pair<QString, QString>>{{"Meta+I", "Super+I"},
                                                  {"Ctrl+Meta+W", "Super+Ctrl+W"},
                                                  {"Ctrl+Alt+Meta+Esc", "Super+Ctrl+Alt+Esc"},
                                                  {"Ctrl+Q", "Ctrl+Q"},
                                                  {"F5", "F5"}}) {
        EXPECT_EQ(keysText(portable), wanted) << portable.toStdString();
    }
    EXPECT_EQ(ShortcutStore::display(KeyCombo(34, "i", ShortcutModifiers{ShortcutModifiers::command})),
              "Super+I");
    EXPECT_EQ(KeyNameStyle::menuItemText("Stats\tMeta+I"), "Stats\tSuper+I");
    // A title is never renamed, only the key column.
    EXPECT_EQ(KeyNameStyle::menuItemText("Meta+Data"), "Meta+Data");

    nameKeysAsTheDesktopDoes();
    nameKeysAsTheDesktopDoes();
    ASSERT_NE(dynamic_cast<KeyNameStyle*>(QApplication::style()), nullptr);

    OpenMenu menu;
    auto* stats = menu.addAction("Stats");
    stats->setShortcut(QKeySequence::fromString("Meta+I", QKeySequence::PortableText));
    auto* letGo = menu.addAction("Let Go of Keyboard and Pointer");
    letGo->setShortcut(QKeySequence::fromString("Ctrl+Alt+Meta+Esc", QKeySequence::PortableText));
    menu.adjustSize();
    for (auto* action : {stats, letGo}) {
        QStyleOptionMenuItem item;
        menu.initStyleOption(&item, action);
        const QString shown = KeyNameStyle::menuItemText(item.text);
        EXPECT_FALSE(shown.contains("Meta")) << shown.toStdString();
        EXPECT_TRUE(shown.contains("Super")) << shown.toStdString();
        // The title, a gap and the desktop's key words fit the item.
        const auto& metrics = menu.fontMetrics();
        const int needed = metrics.horizontalAdvance(action->text()) +
                           metrics.horizontalAdvance(shown.mid(shown.indexOf('\t') + 1)) + 12;
        EXPECT_GE(menu.actionGeometry(action).width(), needed) << action->text().toStdString();
    }
    menu.popup({0, 0});
    quorvane::testing::saveScreen(&menu, quorvane::testing::screenFolder("key-names") / "menu-super.png");
    menu.close();
}

} // namespace

// The host writes a menu item's shortcut in another system's glyphs (the wire says so); the Menus button
// shows it in this desktop's words, modifiers in the order the viewer writes them.
TEST(KeyNames, AHostMenusShortcutIsShownInTheDesktopsWords) {
    for (const auto& [sent, shown] : std::vector<std::pair<std::string, QString>>{
             {"\u2303Q", "Ctrl+Q"},
             {"\u2303\u21E7S", "Ctrl+Shift+S"},
             {"\u2303\u2325\u21E7\u2318T", "Super+Ctrl+Alt+Shift+T"},
             {"\u2318\u21A9\uFE0E", "Super+Return"},
             {"\u2325\u2190", "Alt+Left"},
             {"\u21DE", "PgUp"},
             {"\u2303\u238B", "Ctrl+Esc"},
             {"\U0001F310\uFE0E\u2303F2", "Ctrl+Fn+F2"},
             {"\u2303Space", "Ctrl+Space"},
             {"F5", "F5"},
             // Only modifiers, or nothing: as it came.
             {"\u2303", "\u2303"},
             {"", ""},
         })
        EXPECT_EQ(hostShortcutText(sent), shown) << sent;
}
