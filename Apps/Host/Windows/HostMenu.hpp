#pragma once

// The tray menu: what the host is doing, who is connected, the paired devices and the way to the other
// windows. In the tray where the desktop has one, else a small window of its own.

#include "Host/Windows/DeviceRows.hpp"

#include <QSystemTrayIcon>

class QVBoxLayout;

namespace quorvane::host::windows {

class HostMenu : public HostWindow {
public:
    struct Actions {
        std::function<void()> pair;
        std::function<void()> settings;
        std::function<void()> guide;
        std::function<void()> quit;
    };
    HostMenu(DeviceListContext context, Actions actions);
    void refresh();
    DeviceList* devices() const { return devices_; }

private:
    void fillTop();
    void fillNotes();

    DeviceListContext context_;
    Actions actions_;
    QVBoxLayout* top_;
    QVBoxLayout* notes_;
    QPushButton* pairButton_;
    QPushButton* quit_;
    DeviceList* devices_;
    QWidget* devicesScroll_;
};

// The menu's place: a tray icon that opens it, or the menu itself as a window.
class MenuPlace {
public:
    explicit MenuPlace(HostMenu* menu);
    bool inTray() const { return tray_ != nullptr; }

private:
    HostMenu* menu_;
    QSystemTrayIcon* tray_ = nullptr;
};

} // namespace quorvane::host::windows
