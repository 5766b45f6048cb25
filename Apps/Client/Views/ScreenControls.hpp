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

// The window's side of the model: the toolbar and menus read their facts here and their commands act here.
// Every setting and session fact lives in the model; this only words them for the views and carries out
// the commands that belong to the window (pointer lock, saving a picture, full screen).
class ScreenControls {
public:
    using Log = std::function<void(std::string_view)>;

    ScreenControls(std::shared_ptr<ClientModel> model, std::shared_ptr<platform::Defaults> defaults,
                   std::shared_ptr<ShortcutStore> shortcuts, Log log = {});

    ScreenFacts facts() const;
    void run(Command command, std::int64_t value = 0);
    // A local shortcut; `fromView` when the session view already did its own part (pointer lock, let go).
    void runShortcut(KeyboardShortcutAction action, bool fromView = false);

    const std::shared_ptr<ClientModel>& model() const { return model_; }
    ShortcutStore& shortcuts() { return *shortcuts_; }
    const std::shared_ptr<platform::Defaults>& defaults() const { return defaults_; }

    // The view settings, as the model has them.
    bool showStats() const { return model_->settings().showStats; }
    bool pictureInPicture() const { return model_->pictureInPicture(); }
    void setPictureInPicture(bool on) { model_->setPictureInPicture(on); }
    bool cursorInVideo() const { return model_->settings().cursorInVideo; }
    bool watchOnly() const { return model_->watchOnly(); }
    bool soundOn() const { return model_->settings().soundOn; }
    bool captureSystemShortcuts() const { return model_->captureSystemShortcuts(); }
    void setCaptureSystemShortcuts(bool on) { model_->setCaptureSystemShortcuts(on); }
    bool sendTrackpadGestures() const { return model_->settings().sendTrackpadGestures; }
    bool pointerAlwaysRelative() const { return model_->settings().pointerAlwaysRelative; }
    bool reverseScroll() const { return model_->settings().reverseScroll; }
    const DevicePermissions& hostAllows() const { return model_->hostAllows(); }
    std::int64_t scalePercent() const { return model_->scalePercent(); }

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
    void notify();
    void log(std::string_view line) const;

    std::shared_ptr<ClientModel> model_;
    std::shared_ptr<platform::Defaults> defaults_;
    std::shared_ptr<ShortcutStore> shortcuts_;
    Log log_;
};

} // namespace quorvane::client
