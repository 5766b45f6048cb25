/*
 * Mirrors the host's menus as a tree of QMenus under one tool button, keyed by path: the empty
 * path is the root, and {2, 0} is the first item of the third entry's submenu. Opening a menu asks
 * the model for that path; the model's change notice leads to refresh, which refills the menus
 * whose level differs from what was last drawn. Filling a menu discards its submenus and creates
 * new ones, so QMenu pointers must not be kept across a refresh.
 */
#include "Client/Features/WindowBar/HostMenuButton.hpp"
#include "Client/Features/WindowBar/HostShortcutText.hpp"

#include "Client/Features/WindowBar/HostMenus.hpp"

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QScreen>

#include <algorithm>

namespace quorvane::client {

HostMenuButton::HostMenuButton(std::shared_ptr<HostMenus> menus, QWidget* parent)
    : QToolButton(parent), menus_(std::move(menus)) {
    setObjectName("hostMenus");
    setText("Menus");
    setToolTip("The menus of the app in front on the host");
    setPopupMode(QToolButton::InstantPopup);
    root_ = new QMenu(this);
    // Registered before the first refresh, which walks this map and would otherwise leave the root
    // empty.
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

// Emits the signal without showing the menu, which is enough to run the request connected to it.
void HostMenuButton::openMenu(const MenuPath& path) {
    if (auto* menu = menuAt(path)) Q_EMIT menu->aboutToShow();
}

void HostMenuButton::refresh() {
    setVisible(menus_->offered());
    const QString app = QString::fromStdString(menus_->app());
    setText(app.isEmpty() ? QString("Menus") : app + QString::fromUtf8(" \u25BE"));
    // The paths are copied because fill adds and erases entries in shown_. The map sorts a parent
    // before its submenus, so refilling the parent may already have removed a later path; the
    // menuAt check skips it.
    std::vector<MenuPath> paths;
    for (const auto& [path, menu] : shown_)
        paths.push_back(path);
    for (const auto& path : paths) {
        if (!menuAt(path)) continue;
        const HostMenus::Level* level = menus_->level(path);
        std::optional<HostMenus::Level> now;
        if (level) now = *level;
        const auto drawn = drawn_.find(path);
        if (drawn != drawn_.end() && drawn->second == now) continue;
        drawn_[path] = now;
        fill(path);
        placeWhole(menuAt(path));
    }
}

// A menu opens with one line ("Asking the host…") and grows when its items come; it is placed again then, so
// that it is whole on the screen, as it would have been had it opened with them.
void HostMenuButton::placeWhole(QMenu* menu) {
    if (!menu || !menu->isVisible()) return;
    const QScreen* screen = menu->screen();
    if (!screen) return;
    const QRect room = screen->availableGeometry();
    QRect place(menu->pos(), menu->sizeHint());
    // The size is cut to the screen first, so the moves below can bring every edge inside. On a
    // screen with rows 0 to 1079, a menu 400 high at 900 would end at 1299 and is moved up to 680.
    place.setHeight(std::min(place.height(), room.height()));
    place.setWidth(std::min(place.width(), room.width()));
    if (place.bottom() > room.bottom()) place.moveBottom(room.bottom());
    if (place.right() > room.right()) {
        // A submenu that no longer fits beside its parent goes to the parent's other side.
        const QMenu* parent = qobject_cast<QMenu*>(menu->parentWidget());
        if (parent && parent->isVisible() && parent->x() - place.width() >= room.left())
            place.moveRight(parent->x() - 1);
        else
            place.moveRight(room.right());
    }
    place.moveTop(std::max(place.top(), room.top()));
    place.moveLeft(std::max(place.left(), room.left()));
    if (place != menu->geometry()) menu->setGeometry(place);
}

// Fills one open menu from what the model holds for its path.
void HostMenuButton::fill(const MenuPath& path) {
    QMenu* menu = menuAt(path);
    if (!menu) return;
    const HostMenus::Level* level = menus_->level(path);
    // Submenus of the old items go with them.
    for (auto it = shown_.begin(); it != shown_.end();) {
        const auto& p = it->first;
        // Matches strictly longer paths that begin with this one: filling {1} removes {1, 0} and
        // {1, 0, 3} but keeps {1} and {2}. Their drawn_ entries go too, or a new submenu at the
        // same path could pass for already drawn.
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
        // The index counts separators as well, so in File, separator, Quit the last has index 2;
        // skipping them would shift the paths sent to the model.
        MenuPath at = path;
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
            sub->addAction("Asking the host\u2026")->setEnabled(false);
            connect(sub, &QMenu::aboutToShow, this, [this, at] { menus_->open(at); });
            continue;
        }
        QString text = title;
        // QMenu shows the text after a tab in its shortcut column.
        if (item.shortcut) text += "\t" + hostShortcutText(*item.shortcut);
        auto* action = menu->addAction(text);
        action->setEnabled(item.enabled);
        if (item.mark) {
            action->setCheckable(true);
            action->setChecked(true);
        }
        // The title is captured without the shortcut and as a copy, since the level's items may be
        // replaced before the action is triggered.
        const std::string plain = item.title;
        connect(action, &QAction::triggered, this, [this, at, plain] { menus_->press(at, plain); });
    }
}

} // namespace quorvane::client
