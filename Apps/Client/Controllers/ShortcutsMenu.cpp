/*
 * Turns the store's quick actions into menu entries, either in this menu or in one the caller
 * passes. Both ways end in the static fill, which empties the target and builds it again from the
 * store's present state. Each entry calls back with its own copy of the action it was made from.
 */
#include "Client/Controllers/ShortcutsMenu.hpp"

#include "Client/Controllers/QuickActionStore.hpp"
#include "Shared/Menus.hpp"

namespace quorvane::client {

ShortcutsMenu::ShortcutsMenu(std::shared_ptr<QuickActionStore> store,
                             std::function<void(const QuickAction&)> run, std::function<void()> edit,
                             QWidget* parent)
    : QMenu("Shortcuts", parent), store_(std::move(store)), run_(std::move(run)), edit_(std::move(edit)) {
    // Filling again before every showing picks up changes made in the store since the last one.
    connect(this, &QMenu::aboutToShow, this, [this] { fill(); });
    fill();
}

QString ShortcutsMenu::title(const QuickAction& action) {
    // Names are the user's own text: an ampersand is shown, never taken as a mnemonic mark.
    QString text = QString::fromStdString(action.name).replace('&', "&&");
    // An action named "R&D" with the keys label Ctrl+C becomes "R&&D   Ctrl+C", which the menu
    // draws with one ampersand.
    if (action.kind == QuickAction::Kind::shortcut)
        text += "   " + QString::fromStdString(action.linuxKeysLabel()).replace('&', "&&");
    return text;
}

void ShortcutsMenu::fill() {
    fill(*this, *store_, run_, edit_);
}

void ShortcutsMenu::fill(QMenu& menu, const QuickActionStore& store,
                         std::function<void(const QuickAction&)> run, std::function<void()> edit) {
    // The code below only adds entries, so without this a second fill would list them twice.
    shared::emptyMenu(menu);
    const auto add = [&menu, &run](QMenu* into, const QuickAction& action) {
        // The handler fires long after fill has returned, so it copies run and action; the
        // references held by add are good only during this call.
        QObject::connect(into->addAction(title(action)), &QAction::triggered, &menu, [run, action] {
            if (run) run(action);
        });
    };
    for (const auto& action : store.pinned())
        add(&menu, action);
    menu.addSeparator();
    if (!store.own().empty()) {
        QMenu* yours = menu.addMenu("Yours");
        for (const auto& action : store.own())
            add(yours, action);
    }
    QMenu* common = menu.addMenu(QString::fromStdString(HostKind::title(store.hostKind()) + " shortcuts"));
    for (const auto& action : CommonShortcuts::all(store.hostKind()))
        add(common, action);
    menu.addSeparator();
    QObject::connect(menu.addAction("Edit Shortcuts and Text\u2026"), &QAction::triggered, &menu,
                     [edit = std::move(edit)] {
                         if (edit) edit();
                     });
}

} // namespace quorvane::client
