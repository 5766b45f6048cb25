#pragma once

class QMenu;

namespace quorvane::shared {

// Empties a menu that is filled again: its actions go, and so do the submenus and action groups an earlier
// fill made in it (its children, which QMenu::clear() leaves alive until the menu itself goes), at the next
// turn of the event loop, as one of their actions may be the one being triggered now.
void emptyMenu(QMenu& menu);

} // namespace quorvane::shared
