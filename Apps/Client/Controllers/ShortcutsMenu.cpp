#include "Client/Controllers/ShortcutsMenu.hpp"

#include "Client/Model/QuickActionStore.hpp"

namespace quorvane::client {

ShortcutsMenu::ShortcutsMenu(std::shared_ptr<QuickActionStore> store,
                             std::function<void(const QuickAction&)> run, std::function<void()> edit,
                             QWidget* parent)
    : QMenu("Shortcuts", parent), store_(std::move(store)), run_(std::move(run)), edit_(std::move(edit)) {
    connect(this, &QMenu::aboutToShow, this, [this] { fill(); });
    fill();
}

QString ShortcutsMenu::title(const QuickAction& action) {
    // Names are the user's own text: an ampersand is shown, never taken as a mnemonic mark.
    QString text = QString::fromStdString(action.name).replace('&', "&&");
    if (action.kind == QuickAction::Kind::shortcut)
        text += "   " + QString::fromStdString(action.keysLabel()).replace('&', "&&");
    return text;
}

void ShortcutsMenu::fill() {
    clear();
    const auto add = [this](QMenu* menu, const QuickAction& action) {
        connect(menu->addAction(title(action)), &QAction::triggered, this, [this, action] {
            if (run_) run_(action);
        });
    };
    for (const auto& action : store_->pinned())
        add(this, action);
    addSeparator();
    if (!store_->own().empty()) {
        QMenu* yours = addMenu("Yours");
        for (const auto& action : store_->own())
            add(yours, action);
    }
    QMenu* common = addMenu(QString::fromStdString(HostKind::word(store_->hostKind()) + " shortcuts"));
    for (const auto& action : CommonShortcuts::all(store_->hostKind()))
        add(common, action);
    addSeparator();
    connect(addAction("Edit Shortcuts and Text\u2026"), &QAction::triggered, this, [this] {
        if (edit_) edit_();
    });
}

} // namespace quorvane::client
