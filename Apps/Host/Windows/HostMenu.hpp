#pragma once

// The tray menu: what the host is doing, who is connected, the paired devices and the way to the other
// windows. A popup: under the tray icon where the desktop has a tray, else where a later start opens it.

#include "Host/Windows/DeviceRows.hpp"
#include "Host/Windows/WindowRules.hpp"

#include <QElapsedTimer>

#include <QSystemTrayIcon>

class QVBoxLayout;

namespace quorvane::host::windows {

// What the menu says of itself where the desktop has no tray.
extern const char* const noTrayNote;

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
    // Where the open menu goes at a new size (its content changed); it stays where it is without.
    std::function<QPoint(QSize)> placeFor;
    // Opens the menu again after the application's late turn to inactive closed it (see the constructor).
    std::function<void()> openAgain;
    // How the menu is opened again where the desktop has no tray (the tray's icon says it elsewhere).
    std::string placeNote;
    // Milliseconds since the menu last closed (a very large number before it ever did), and where the
    // pointer was then.
    qint64 sinceClosed() const { return closed_.isValid() ? closed_.elapsed() : (qint64(1) << 40); }
    QPoint closedAt() const { return closedAt_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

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
    QElapsedTimer closed_;
    QPoint closedAt_;
    QElapsedTimer shown_;
    Qt::ApplicationState knownState_;
    bool closedByDeactivation_ = false;
};

// The menu's place. Where the desktop has a tray: an icon there (a StatusNotifierItem where the tray speaks
// it, else an XEmbed icon) whose picture and tooltip follow the host's state, and a click on it opens the
// menu under it as a popup that closes when the pointer or the keyboard goes elsewhere, as a menu does. Where
// there is none, the menu opens only when asked (a later start of the program), where trays usually are.
// It never opens by itself.
class MenuPlace {
public:
    MenuPlace(HostMenu* menu, ModelBridge* bridge);
    ~MenuPlace();
    bool inTray() const { return tray_ != nullptr; }
    // Opens the menu at its place (toggle: a second click on the icon closes it).
    void open();
    void toggle();
    // The top-left corner of a window of `size` opened where the menu opens: under the icon, inside the
    // screen.
    QPoint spotFor(QSize size) const;
    // Follows the host's state: the icon's picture and tooltip, hidden while this copy waits for another.
    void refresh();
    const TrayLook& look() const { return look_; }
    QSystemTrayIcon* icon() const { return tray_; }

private:
    void openWhenSettled();
    QRect anchor() const;

    HostMenu* menu_;
    ModelBridge* bridge_;
    QSystemTrayIcon* tray_ = nullptr;
    TrayLook look_;
    bool lookShown_ = false;
};

} // namespace quorvane::host::windows
