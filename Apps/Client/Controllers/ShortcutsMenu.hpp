#pragma once

#include "QuorvaneKit/Input/QuickAction.hpp"

#include <QMenu>

#include <functional>
#include <memory>

namespace quorvane::client {

class QuickActionStore;

// The pull-down of quick actions: the bar first, then the user's own and the ready-made ones in submenus, and
// the entry that opens the sheet. Filled from the store each time it opens.
class ShortcutsMenu final : public QMenu {
public:
    ShortcutsMenu(std::shared_ptr<QuickActionStore> store, std::function<void(const QuickAction&)> run,
                  std::function<void()> edit, QWidget* parent = nullptr);

    // A shortcut's name, three spaces and its keys in this desktop's words (Ctrl, Alt, Shift, Super: the keys
    // pressed here, whatever the host); a text action's name alone.
    static QString title(const QuickAction& action);
    void fill();
    // Fills any menu with the same entries (the Session menu's and the toolbar's "Shortcuts" submenus).
    static void fill(QMenu& menu, const QuickActionStore& store, std::function<void(const QuickAction&)> run,
                     std::function<void()> edit);

private:
    std::shared_ptr<QuickActionStore> store_;
    std::function<void(const QuickAction&)> run_;
    std::function<void()> edit_;
};

} // namespace quorvane::client
