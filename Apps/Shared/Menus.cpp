/*
 * Clears a menu along with the submenus and action groups it is the parent of.
 */
#include "Shared/Menus.hpp"

#include <QActionGroup>
#include <QMenu>

namespace quorvane::shared {

void emptyMenu(QMenu& menu) {
    // Direct children are enough, as each one destroys its own.
    for (auto* sub : menu.findChildren<QMenu*>(Qt::FindDirectChildrenOnly))
        sub->deleteLater();
    for (auto* group : menu.findChildren<QActionGroup*>(Qt::FindDirectChildrenOnly))
        group->deleteLater();
    menu.clear();
}

} // namespace quorvane::shared
