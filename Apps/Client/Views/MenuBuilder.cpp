/*
 * Builds Qt menus from lists of items and sends the chosen item's command and value to the
 * controls. A fill replaces the menu's contents and calls itself for submenus; a live menu repeats
 * the fill with a fresh list whenever it is about to open. The menus keep a reference to the
 * controls, and live ones the shortcut store's pointer, so both must outlive them.
 */
#include "Client/Views/MenuBuilder.hpp"

#include "Client/Views/ScreenControls.hpp"
#include "Shared/Menus.hpp"

#include <QActionGroup>
#include <QKeySequence>

namespace quorvane::client {

QString menuText(const std::string& title) {
    // Host names come from the peer: an ampersand is shown, never taken as a mnemonic mark.
    return QString::fromStdString(title).replace('&', "&&");
}

void fillMenu(QMenu* menu, const std::vector<Item>& items, ScreenControls& controls,
              const ShortcutStore* keys) {
    // A menu filled at every change of the window: what the last fill made goes with it.
    shared::emptyMenu(*menu);
    menu->setToolTipsVisible(true);
    // The group of the current run of adjacent choices. Any other kind ends the run: two choices,
    // a rule and a third choice make two groups, each with its own checked item.
    QActionGroup* choices = nullptr;
    for (const Item& item : items) {
        if (item.kind != Item::Kind::choice) choices = nullptr;
        switch (item.kind) {
        case Item::Kind::rule:
            menu->addSeparator();
            continue;
        case Item::Kind::submenu: {
            QMenu* sub = menu->addMenu(menuText(item.title));
            // The controls' own filler, where set, replaces the item's children; a disabled item
            // still gets its children.
            if (item.command == Command::shortcuts && item.enabled && controls.fillQuickActions)
                controls.fillQuickActions(*sub);
            else
                fillMenu(sub, item.children, controls, keys);
            sub->menuAction()->setEnabled(item.enabled);
            if (!item.help.empty()) sub->menuAction()->setToolTip(QString::fromStdString(item.help));
            continue;
        }
        default:
            break;
        }
        QAction* action = menu->addAction(menuText(item.title));
        action->setEnabled(item.enabled && item.kind != Item::Kind::note);
        if (!item.help.empty()) action->setToolTip(QString::fromStdString(item.help));
        if (item.kind == Item::Kind::check || item.kind == Item::Kind::choice) {
            action->setCheckable(true);
            action->setChecked(item.checked);
        }
        if (item.kind == Item::Kind::choice) {
            if (!choices) choices = new QActionGroup(menu);
            choices->addAction(action);
        }
        // A shortcut without a menu key leaves the action without a key equivalent.
        if (keys && item.shortcut) {
            if (auto text = keys->menuKey(*item.shortcut))
                action->setShortcut(
                    QKeySequence::fromString(QString::fromStdString(*text), QKeySequence::PortableText));
        }
        if (item.kind == Item::Kind::note) continue;
        // Copied because the list may be gone when the action fires: a live menu's list is a
        // temporary.
        const Command command = item.command;
        const std::int64_t value = item.value;
        QObject::connect(action, &QAction::triggered, menu,
                         [&controls, command, value] { controls.run(command, value); });
    }
}

QMenu* liveMenu(const QString& title, std::function<std::vector<Item>()> items, ScreenControls& controls,
                QWidget* parent, const ShortcutStore* keys) {
    auto* menu = new QMenu(title, parent);
    QObject::connect(menu, &QMenu::aboutToShow, menu,
                     [menu, items, &controls, keys] { fillMenu(menu, items(), controls, keys); });
    // Filled at once as well, so the actions and their key equivalents exist before the first
    // opening.
    fillMenu(menu, items(), controls, keys);
    return menu;
}

} // namespace quorvane::client
