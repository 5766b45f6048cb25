#pragma once

#include "Client/Views/ShortcutStore.hpp"
#include "Client/Views/ViewerRules.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

class QMenu;

namespace quorvane::platform {
class Defaults;
class DispatchQueue;
} // namespace quorvane::platform

namespace quorvane::client {

class ClientModel;
class StatusProbes;
class ClipboardSharing;
class LinkWatch;
struct ModelSwitches;
class FileTransfers;
class Connection;
class Notices;
class RemoteApps;
class RemoteDock;
class WindowBarState;
class HostMenus;
class SavedHosts;
class Settings;
class Terminals;

// Requests from the menu bar that a view carries out.
enum class MenuRequest { pair, sendFiles, fileList, editShortcuts };

// The window's side of the model: the toolbar and menus read their facts here and their commands act here.
// Every setting and session fact lives in the model's parts (the connection, the settings); this only words
// them for the views and carries out the commands that belong to the window (pointer lock, saving a picture,
// full screen).
class ScreenControls {
public:
    using Log = std::function<void(std::string_view)>;

    // Takes the parts it reads and acts on from the model.
    ScreenControls(const ClientModel& model, std::shared_ptr<platform::Defaults> defaults,
                   std::shared_ptr<ShortcutStore> shortcuts, Log log = {});

    ScreenFacts facts() const;
    void run(Command command, std::int64_t value = 0);
    // A local shortcut; `fromView` when the session view already did its own part (pointer lock, let go).
    void runShortcut(KeyboardShortcutAction action, bool fromView = false);

    Connection& connection() const { return *connection_; }
    Settings& settings() const { return *settings_; }
    Notices& notices() const { return *notices_; }
    ClipboardSharing& clipboard() const { return *clipboard_; }
    LinkWatch& linkWatch() const { return *link_; }
    const ModelSwitches& switches() const { return *switches_; }
    const std::shared_ptr<RemoteApps>& remoteApps() const { return apps_; }
    const std::shared_ptr<WindowBarState>& windowBar() const { return windowBar_; }
    const std::shared_ptr<RemoteDock>& dock() const { return dock_; }
    const std::shared_ptr<HostMenus>& hostMenus() const { return hostMenus_; }
    const std::shared_ptr<FileTransfers>& files() const { return files_; }
    ShortcutStore& shortcuts() { return *shortcuts_; }
    const std::shared_ptr<platform::Defaults>& defaults() const { return defaults_; }
    // Files dropped on the picture or picked: they go to the viewed host.
    void sendFiles(const std::vector<std::filesystem::path>& files);

    // The view settings, as the model's parts have them.
    bool showStats() const;
    bool pictureInPicture() const;
    void setPictureInPicture(bool on);
    bool cursorInVideo() const;
    bool watchOnly() const;
    bool soundOn() const;
    bool captureSystemShortcuts() const;
    void setCaptureSystemShortcuts(bool on);
    bool sendTrackpadGestures() const;
    bool pointerAlwaysRelative() const;
    bool reverseScroll() const;
    double holdToDrag() const;
    const DevicePermissions& hostAllows() const;
    std::int64_t scalePercent() const;

    std::optional<MenuRequest> menuRequest;
    void request(MenuRequest value);

    // Set by the views: told after a change of a view setting or a menu request.
    std::function<void()> changed;
    // Carried out by the viewer screen and the window; `hooksOwner` is the screen that set the first three.
    const void* hooksOwner = nullptr;
    std::function<void()> togglePointerLock;
    std::function<void()> releasePointer;
    std::function<void()> savePicture;
    std::function<void()> toggleSoundPopover;
    std::function<void()> toggleFullScreen;
    // Fills a "Shortcuts" submenu with the quick actions (set where the quick actions are joined to the
    // window); none: the submenu holds what the rules put in it.
    std::function<void(QMenu&)> fillQuickActions;
    // The main screen's highest refresh rate, when known.
    std::optional<int> screenFPS;
    // Where the all-apps sheet decodes the host's app icons (main makes it with the other queues).
    std::shared_ptr<platform::DispatchQueue> appIcons;

private:
    void notify();
    void log(std::string_view line) const;

    std::shared_ptr<Connection> connection_;
    std::shared_ptr<Settings> settings_;
    std::shared_ptr<const SavedHosts> savedHosts_;
    std::shared_ptr<const StatusProbes> probes_;
    std::shared_ptr<Terminals> terminals_;
    std::shared_ptr<Notices> notices_;
    std::shared_ptr<ClipboardSharing> clipboard_;
    std::shared_ptr<LinkWatch> link_;
    std::shared_ptr<RemoteApps> apps_;
    std::shared_ptr<WindowBarState> windowBar_;
    std::shared_ptr<RemoteDock> dock_;
    std::shared_ptr<HostMenus> hostMenus_;
    std::shared_ptr<const ModelSwitches> switches_;
    std::shared_ptr<platform::Defaults> defaults_;
    std::shared_ptr<ShortcutStore> shortcuts_;
    std::shared_ptr<FileTransfers> files_;
    Log log_;
    // The number of the last window ask sent.
    std::uint32_t windowAskSeq_ = 0;
};

} // namespace quorvane::client
