#pragma once

#include "Client/Views/ViewerRules.hpp"

#include <QMenu>

#include <functional>
#include <vector>

namespace quorvane::client {

class ScreenControls;
class ShortcutStore;

// A title as a menu or button shows it literally.
QString menuText(const std::string& title);

// Fills a menu with items as the rules decided them; choosing one runs its command on the controls. With
// `keys`, items bound to a local shortcut show its key equivalent.
void fillMenu(QMenu* menu, const std::vector<Item>& items, ScreenControls& controls,
              const ShortcutStore* keys = nullptr);

// A menu that rebuilds its items from `items` each time it opens.
QMenu* liveMenu(const QString& title, std::function<std::vector<Item>()> items, ScreenControls& controls,
                QWidget* parent, const ShortcutStore* keys = nullptr);

} // namespace quorvane::client
