#pragma once

// The button at the start of the window bar that shows the menus of the app in front on the host. Each
// menu asks the host for its items when it opens and fills in when they come; choosing an item presses it
// there. It only reads the model's host menus and calls their actions.

#include "Client/Core/Observers.hpp"
#include "Client/Features/WindowBar/HostMenus.hpp"
#include "QuorvaneKit/Protocol/AppMenuMessages.hpp"

#include <QToolButton>

#include <map>
#include <memory>
#include <optional>

class QMenu;

namespace quorvane::client {

class HostMenus;

class HostMenuButton final : public QToolButton {
public:
    explicit HostMenuButton(std::shared_ptr<HostMenus> menus, QWidget* parent = nullptr);
    ~HostMenuButton() override;

    // Shown while the host offers app menus.
    void refresh();
    // The menu shown for a path (the menu bar's for the empty path); null until it was opened.
    QMenu* menuAt(const MenuPath& path) const;
    // As the person opening it would.
    void openMenu(const MenuPath& path);

private:
    void fill(const MenuPath& path);
    static void placeWhole(QMenu* menu);

    const std::shared_ptr<HostMenus> menus_;
    Observers::Subscription watch_;
    QMenu* root_ = nullptr;
    std::map<MenuPath, QMenu*> shown_;
    // What each menu shows now, so that only a changed one is drawn again (an open submenu stays put).
    std::map<MenuPath, std::optional<HostMenus::Level>> drawn_;
};

} // namespace quorvane::client
