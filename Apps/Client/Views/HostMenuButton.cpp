/*
 * Shows the menus of the host's front app under a tool button, loading each level as it is opened.
 * A menu about to show asks HostMenus to open its path, and the observer then runs refresh, which
 * refills the menus whose level differs from what was last drawn. shown_ maps each path to its
 * live QMenu and drawn_ to the level drawn there, so an entry has to leave both when its menu
 * goes. A path lists item indexes from the root, whose own path is empty.
 */
#include "Client/Views/HostMenuButton.hpp"
#include "Client/Views/KeyNames.hpp"

#include "Client/Model/HostMenus.hpp"

#include <QAction>
#include <QMenu>
#include <QPointer>

#include <algorithm>

namespace quorvane::client {

HostMenuButton::HostMenuButton(std::shared_ptr<HostMenus> menus, QWidget* parent)
    : QToolButton(parent), menus_(std::move(menus)) {
    setObjectName("hostMenus");
    setText("Menus");
    setToolTip("The menus of the app in front on the host");
    setPopupMode(QToolButton::InstantPopup);
    root_ = new QMenu(this);
    shown_[MenuPath{}] = root_;
    setMenu(root_);
    connect(root_, &QMenu::aboutToShow, this, [this] { menus_->open({}); });
    QPointer<HostMenuButton> self(this);
    watch_ = menus_->observe([self] {
        if (self) self->refresh();
    });
    refresh();
}

HostMenuButton::~HostMenuButton() = default;

QMenu* HostMenuButton::menuAt(const MenuPath& path) const {
    const auto it = shown_.find(path);
    return it == shown_.end() ? nullptr : it->second;
}

// Emits the signal without popping the menu up, so the model is asked for the path just as when a
// user opens it.
void HostMenuButton::openMenu(const MenuPath& path) {
    if (auto* menu = menuAt(path)) Q_EMIT menu->aboutToShow();
}

void HostMenuButton::refresh() {
    setVisible(menus_->offered());
    const QString app = QString::fromStdString(menus_->app());
    setText(app.isEmpty() ? QString("Menus") : app + QString::fromUtf8(" \u25BE"));
    // The paths are copied first because fill adds and erases entries in shown_. A path erased by
    // an earlier fill in this pass is skipped below.
    std::vector<MenuPath> paths;
    for (const auto& [path, menu] : shown_)
        paths.push_back(path);
    for (const auto& path : paths) {
        if (!menuAt(path)) continue;
        const HostMenus::Level* level = menus_->level(path);
        std::optional<HostMenus::Level> now;
        if (level) now = *level;
        const auto drawn = drawn_.find(path);
        // An unchanged level is left alone, since refilling would clear a menu the user may have
        // open. A path never drawn is filled even when the model holds nothing for it.
        if (drawn != drawn_.end() && drawn->second == now) continue;
        drawn_[path] = now;
        fill(path);
    }
}

// Fills one open menu from what the model holds for its path.
void HostMenuButton::fill(const MenuPath& path) {
    QMenu* menu = menuAt(path);
    if (!menu) return;
    const HostMenus::Level* level = menus_->level(path);
    // Submenus of the old items go with them.
    for (auto it = shown_.begin(); it != shown_.end();) {
        const auto& p = it->first;
        // Matches only longer paths that begin with this one: refilling {2} drops {2,0} and
        // {2,0,1}, but keeps {2} and {3}.
        if (p.size() > path.size() && std::equal(path.begin(), path.end(), p.begin())) {
            drawn_.erase(p);
            it->second->deleteLater();
            it = shown_.erase(it);
        } else
            ++it;
    }
    menu->clear();
    if (!level || !level->answered) {
        menu->addAction("Asking the host\u2026")->setEnabled(false);
        return;
    }
    if (!level->found) {
        menu->addAction(path.empty() ? "The app in front shows no menus here" : "This menu is gone")
            ->setEnabled(false);
        return;
    }
    for (std::size_t i = 0; i < level->items.size(); ++i) {
        const MenuItem& item = level->items[i];
        MenuPath at = path;
        // Separators use up an index too: with one at position 1, the items around it are 0 and 2.
        // The path therefore matches the model's item order.
        at.push_back(std::int64_t(i));
        if (item.separator) {
            menu->addSeparator();
            continue;
        }
        const QString title = QString::fromStdString(item.title);
        if (item.submenu) {
            auto* sub = menu->addMenu(title);
            sub->setEnabled(item.enabled);
            shown_[at] = sub;
            // Gives the submenu an entry to show until its own level has been asked for and filled
            // in.
            sub->addAction("Asking the host\u2026")->setEnabled(false);
            connect(sub, &QMenu::aboutToShow, this, [this, at] { menus_->open(at); });
            continue;
        }
        QString text = title;
        // Text after a tab goes in the menu's shortcut column. It is only drawn, so pressing those
        // keys here does not trigger the action.
        if (item.shortcut) text += "\t" + hostShortcutText(*item.shortcut);
        auto* action = menu->addAction(text);
        action->setEnabled(item.enabled);
        if (item.mark) {
            action->setCheckable(true);
            action->setChecked(true);
        }
        const std::string plain = item.title;
        connect(action, &QAction::triggered, this, [this, at, plain] { menus_->press(at, plain); });
    }
}

} // namespace quorvane::client
