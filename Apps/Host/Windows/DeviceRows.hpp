#pragma once

// The paired-device list shared by the tray menu and the Devices tab: one row per device with its status,
// its permission menu, and, in place, the name editor or the remove question.

#include "Host/App/PermissionMenu.hpp"
#include "Host/Windows/HostWindow.hpp"

#include <QWidget>

#include <optional>
#include <string>

class QVBoxLayout;

namespace quorvane::host::windows {

struct DeviceListContext {
    ModelBridge* bridge = nullptr;
    std::shared_ptr<PermissionMenuState> permissions;
    std::shared_ptr<DevicePermissionStore> store;
    // What devices cannot have on this desktop and why (the panel says it); empty: nothing missing.
    std::string desktopNote;
};

// The list and the state of its rows (which one renames, with what draft; which one asks to be removed).
class DeviceList : public QWidget {
public:
    DeviceList(DeviceListContext context, QWidget* parent = nullptr);
    // Rebuilds the rows when what they show changed.
    void refresh();
    void startRenaming(const std::string& id);
    void askRemove(const std::string& id);
    // Drops an open editor or question (the window closed).
    void reset();

private:
    std::string signature() const;
    QWidget* row(const PairedDevice& device, bool nameShared);

    DeviceListContext context_;
    QVBoxLayout* rows_;
    std::optional<std::string> renaming_;
    std::string draft_;
    std::optional<std::string> removing_;
    std::string shown_;
    bool refreshAfterMenu_ = false;
};

// The outcome of the last permission change, orange; nothing when there is none.
QLabel* permissionNote(const PermissionMenuState& state);

} // namespace quorvane::host::windows
