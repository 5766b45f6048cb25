#pragma once

#include "Client/Model/ClientModel.hpp"
#include "Client/Views/ShortcutStore.hpp"
#include "Client/Views/ViewerRules.hpp"
#include "Platform/Defaults.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace quorvane::client {

// Requests from the menu bar that a view carries out.
enum class MenuRequest { pair, sendFiles, fileList, editShortcuts };

// The window's side of the model: the view settings and session facts the toolbar and menus show, and the
// one place their commands act. Settings are kept under the model's own default keys; what the session
// reports beyond the model's needs (the host's permissions, its lock) is taken from the session here.
class ScreenControls {
public:
    using Log = std::function<void(std::string_view)>;

    ScreenControls(std::shared_ptr<ClientModel> model, std::shared_ptr<platform::Defaults> defaults,
                   std::shared_ptr<ShortcutStore> shortcuts, Log log = {});

    ScreenFacts facts() const;
    void run(Command command, std::int64_t value = 0);
    // A local shortcut; `fromView` when the session view already did its own part (pointer lock, let go).
    void runShortcut(KeyboardShortcutAction action, bool fromView = false);

    // Follows the model's session: call on every model change.
    void sessionChanged();

    const std::shared_ptr<ClientModel>& model() const { return model_; }
    ShortcutStore& shortcuts() { return *shortcuts_; }
    const std::shared_ptr<platform::Defaults>& defaults() const { return defaults_; }

    // The view settings.
    bool showStats() const { return showStats_; }
    bool pictureInPicture() const { return pictureInPicture_; }
    void setPictureInPicture(bool on);
    bool cursorInVideo() const { return cursorInVideo_; }
    bool watchOnly() const { return watchOnly_; }
    bool soundOn() const { return soundOn_; }
    bool captureSystemShortcuts() const { return captureSystemShortcuts_; }
    void setCaptureSystemShortcuts(bool on);
    bool sendTrackpadGestures() const { return sendTrackpadGestures_; }
    bool pointerAlwaysRelative() const { return pointerAlwaysRelative_; }
    bool reverseScroll() const;
    const DevicePermissions& hostAllows() const { return hostAllows_; }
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
    // The main screen's highest refresh rate, when known.
    std::optional<int> screenFPS;

private:
    void setStored(const char* key, bool& field, bool value);
    void sendOptions();
    void notify();
    void log(std::string_view line) const;

    std::shared_ptr<ClientModel> model_;
    std::shared_ptr<platform::Defaults> defaults_;
    std::shared_ptr<ShortcutStore> shortcuts_;
    Log log_;

    std::weak_ptr<ClientSession> watched_;
    DevicePermissions hostAllows_;
    bool hostLocked_ = false;

    bool showStats_ = true;
    bool pictureInPicture_ = false;
    bool cursorInVideo_ = false;
    bool watchOnly_ = false;
    bool soundOn_ = true;
    bool dockShown_ = false;
    bool captureSystemShortcuts_ = false;
    bool sendTrackpadGestures_ = true;
    bool hotCorners_ = false;
    bool pointerAlwaysRelative_ = false;
    bool clipboardAuto_ = true;
    bool sharpText_ = false;
    bool favourSharp_ = false;
    bool dataSaver_ = false;
    std::int64_t frameRate_ = 60;
    std::int64_t bitrateLimit_ = 0;
    std::optional<std::int64_t> scale_;
    double dropPercent_ = 0;
};

} // namespace quorvane::client
