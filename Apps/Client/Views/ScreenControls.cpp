#include "Client/Views/ScreenControls.hpp"

#include <fmt/format.h>

namespace quorvane::client {

ScreenControls::ScreenControls(std::shared_ptr<ClientModel> model,
                               std::shared_ptr<platform::Defaults> defaults,
                               std::shared_ptr<ShortcutStore> shortcuts, Log log)
    : model_(std::move(model)), defaults_(std::move(defaults)), shortcuts_(std::move(shortcuts)),
      log_(std::move(log)) {
    if (!shortcuts_) shortcuts_ = std::make_shared<ShortcutStore>(defaults_);
}

void ScreenControls::log(std::string_view line) const {
    if (log_) log_(line);
}

void ScreenControls::notify() {
    if (changed) changed();
}

ScreenFacts ScreenControls::facts() const {
    ScreenFacts f;
    const auto& session = model_->session();
    f.hasSession = session != nullptr;
    if (const auto& phase = model_->phase()) {
        switch (phase->kind) {
        case ClientModel::Phase::Case::connecting:
            f.phase = ScreenFacts::Phase::connecting;
            break;
        case ClientModel::Phase::Case::connected:
            f.phase = ScreenFacts::Phase::connected;
            break;
        case ClientModel::Phase::Case::ended:
            f.phase = ScreenFacts::Phase::ended;
            break;
        }
    }
    f.reconnecting = model_->reconnecting();
    f.waitingForHost = model_->waitingForHost();
    f.waitingReason = model_->waitingReason();
    f.hasPicture = model_->hasPicture();
    if (session) {
        f.hostName = session->hostName();
        f.hostKind = session->hostKind();
        if (!f.hostKind)
            if (const SavedHost* saved = model_->savedHost(session->hostName())) f.hostKind = saved->kind;
        const auto capabilities = session->hostCapabilities();
        f.hostHas444 = capabilities.contains(Capabilities::chroma444);
        f.hostHasQuality = capabilities.contains(Capabilities::quality);
        // Locking needs the host's actions and the control switch.
        f.canLockHost = capabilities.contains(Capabilities::hostActions) && model_->hostAllows().control;
    }
    const ClientSettings& settings = model_->settings();
    f.hostAllows = model_->hostAllows();
    f.statsPath = model_->stats().path;
    f.hostLocked = model_->hostLocked();
    f.watchOnly = model_->watchOnly();
    f.deviceCanSharpText = true;
    f.soundOn = settings.soundOn;
    f.showStats = settings.showStats;
    f.pictureInPicture = model_->pictureInPicture();
    f.cursorInVideo = settings.cursorInVideo;
    f.dockShown = model_->dockShown();
    f.scalePercent = model_->scalePercent();
    f.frameRate = model_->frameRate();
    f.sharpText = model_->sharpText();
    f.bitrateLimit = model_->bitrateLimit();
    f.favourSharp = model_->favourSharp();
    f.dataSaver = model_->dataSaver();
    f.sendTrackpadGestures = settings.sendTrackpadGestures;
    f.captureSystemShortcuts = model_->captureSystemShortcuts();
    f.hotCorners = settings.hotCorners;
    f.pointerAlwaysRelative = settings.pointerAlwaysRelative;
    f.clipboardAuto = settings.clipboardAuto;
    f.screenFPS = screenFPS;
    f.debugControls = defaults_ && defaults_->boolean("debugControls");
    f.dropPercent = model_->dropPercent();
    return f;
}

void ScreenControls::request(MenuRequest value) {
    menuRequest = value;
    notify();
}

void ScreenControls::run(Command command, std::int64_t value) {
    const auto& session = model_->session();
    const ScreenFacts f = facts();
    switch (command) {
    case Command::none:
    case Command::shortcuts:
        return;
    case Command::disconnect:
        model_->disconnect();
        return;
    case Command::handsOff:
        if (!session) return;
        model_->setWatchOnly(!model_->watchOnly());
        break;
    case Command::stats:
        model_->setShowStats(!f.showStats);
        break;
    case Command::pictureInPicture:
        model_->setPictureInPicture(!f.pictureInPicture);
        break;
    case Command::pointerInVideo:
        model_->setCursorInVideo(!f.cursorInVideo);
        break;
    case Command::dock:
        model_->setDockShown(!f.dockShown);
        break;
    case Command::actualSize:
        value = 100;
        [[fallthrough]];
    case Command::scale:
        if (value < 10 || value > 400) return;
        model_->setScalePercent(value);
        break;
    case Command::frameRate:
        if (value != 30 && value != 60 && value != 120) return;
        model_->setFrameRate(value);
        break;
    case Command::sharpText:
        model_->setSharpText(!f.sharpText);
        break;
    case Command::bitrateLimit:
        if (value < 0) return;
        model_->setBitrateLimit(value);
        break;
    case Command::favourSharp:
        model_->setFavourSharp(value != 0);
        break;
    case Command::dataSaver:
        model_->setDataSaver(!f.dataSaver);
        break;
    case Command::trackpadGestures:
        model_->setSendTrackpadGestures(!f.sendTrackpadGestures);
        break;
    case Command::captureShortcuts:
        model_->setCaptureSystemShortcuts(!f.captureSystemShortcuts);
        break;
    case Command::hotCorners:
        model_->setHotCorners(!f.hotCorners);
        break;
    case Command::alwaysRelative:
        model_->setPointerAlwaysRelative(!f.pointerAlwaysRelative);
        break;
    case Command::pointerLock:
        runShortcut(KeyboardShortcutAction::pointerLock);
        return;
    case Command::letGo:
        runShortcut(KeyboardShortcutAction::letGo);
        return;
    case Command::sound:
        model_->setSoundOn(!f.soundOn);
        break;
    case Command::clipboardAuto:
        model_->setClipboardAuto(!f.clipboardAuto);
        break;
    case Command::sendFiles:
        request(MenuRequest::sendFiles);
        return;
    case Command::fileList:
        request(MenuRequest::fileList);
        return;
    case Command::editShortcuts:
        request(MenuRequest::editShortcuts);
        return;
    case Command::savePicture:
        if (f.live() && savePicture) savePicture();
        return;
    case Command::lockHost:
        if (session && f.canLockHost && !f.hostLocked) session->send(HostAction{HostAction::lock});
        return;
    case Command::soundPopover:
        if (toggleSoundPopover) toggleSoundPopover();
        return;
    case Command::dropPercent:
        if (value < 0 || value > 100) return;
        model_->setDropPercent(double(value));
        break;
    case Command::sendClipboard:
    case Command::getClipboard:
    case Command::typeClipboard:
    case Command::sendCopiedFiles:
    case Command::getFiles:
    case Command::apps:
    case Command::terminal:
        log(fmt::format("menu: {} is not available in this viewer", int(command)));
        return;
    }
    notify();
}

void ScreenControls::runShortcut(KeyboardShortcutAction action, bool fromView) {
    const ScreenFacts f = facts();
    switch (action) {
    case KeyboardShortcutAction::disconnect:
        if (f.hasSession) model_->disconnect();
        return;
    case KeyboardShortcutAction::fullScreen:
        if (toggleFullScreen) toggleFullScreen();
        return;
    case KeyboardShortcutAction::savePicture:
        if (f.live() && savePicture) savePicture();
        return;
    case KeyboardShortcutAction::stats:
        if (f.hasSession) run(Command::stats);
        return;
    case KeyboardShortcutAction::pointerLock:
        if (f.hasSession && !fromView && togglePointerLock) togglePointerLock();
        return;
    case KeyboardShortcutAction::letGo:
        model_->setCaptureSystemShortcuts(false);
        if (!fromView && releasePointer) releasePointer();
        return;
    case KeyboardShortcutAction::handsOff:
        if (f.hasSession) run(Command::handsOff);
        return;
    }
}

} // namespace quorvane::client
