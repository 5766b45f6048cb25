#include "Client/Views/ScreenControls.hpp"

#include <fmt/format.h>

namespace quorvane::client {

ScreenControls::ScreenControls(std::shared_ptr<ClientModel> model,
                               std::shared_ptr<platform::Defaults> defaults,
                               std::shared_ptr<ShortcutStore> shortcuts, Log log)
    : model_(std::move(model)), defaults_(std::move(defaults)), shortcuts_(std::move(shortcuts)),
      log_(std::move(log)) {
    const ClientSettings& s = model_->settings();
    showStats_ = s.showStats;
    cursorInVideo_ = s.cursorInVideo;
    soundOn_ = s.soundOn;
    sendTrackpadGestures_ = s.sendTrackpadGestures;
    hotCorners_ = s.hotCorners;
    pointerAlwaysRelative_ = s.pointerAlwaysRelative;
    clipboardAuto_ = s.clipboardAuto;
    sharpText_ = s.sharpText;
    dataSaver_ = s.dataSaver;
    frameRate_ = s.frameRate;
    if (defaults_) {
        bitrateLimit_ =
            std::max<std::int64_t>(0, stored::whole(defaults_->value("bitrateLimit")).value_or(0));
        favourSharp_ = defaults_->boolean("favourSharp");
    }
    if (!shortcuts_) shortcuts_ = std::make_shared<ShortcutStore>(defaults_);
}

void ScreenControls::log(std::string_view line) const {
    if (log_) log_(line);
}

void ScreenControls::notify() {
    if (changed) changed();
}

bool ScreenControls::reverseScroll() const {
    return model_->settings().reverseScroll;
}

std::int64_t ScreenControls::scalePercent() const {
    return scale_.value_or(model_->scalePercent());
}

void ScreenControls::sessionChanged() {
    const auto& session = model_->session();
    if (session == watched_.lock()) return;
    watched_ = session;
    hostAllows_ = DevicePermissions();
    hostLocked_ = false;
    scale_.reset();
    if (!session) {
        watchOnly_ = false;
        return;
    }
    watchOnly_ = session->watchOnly();
    auto callbacks = session->callbacks();
    std::weak_ptr<ClientSession> weakSession = session;
    // The controls live as long as the window; the session's reports arrive on the main queue.
    auto mine = [this, weakSession] { return watched_.lock() == weakSession.lock() && weakSession.lock(); };
    auto before = callbacks.onPermissions;
    callbacks.onPermissions = [this, mine, before](const DevicePermissions& allows) {
        if (before) before(allows);
        if (!mine()) return;
        hostAllows_ = allows;
        notify();
    };
    auto lockedBefore = callbacks.onLocked;
    callbacks.onLocked = [this, mine, lockedBefore](bool locked) {
        if (lockedBefore) lockedBefore(locked);
        if (!mine()) return;
        hostLocked_ = locked;
        notify();
    };
    session->setCallbacks(std::move(callbacks));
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
        f.canLockHost = capabilities.contains(Capabilities::hostActions) && hostAllows_.control;
    }
    f.hostAllows = hostAllows_;
    f.statsPath = model_->stats().path;
    f.hostLocked = hostLocked_;
    f.watchOnly = watchOnly_;
    f.deviceCanSharpText = true;
    f.soundOn = soundOn_;
    f.showStats = showStats_;
    f.pictureInPicture = pictureInPicture_;
    f.cursorInVideo = cursorInVideo_;
    f.dockShown = dockShown_;
    f.scalePercent = scalePercent();
    f.frameRate = frameRate_;
    f.sharpText = sharpText_;
    f.bitrateLimit = bitrateLimit_;
    f.favourSharp = favourSharp_;
    f.dataSaver = dataSaver_;
    f.sendTrackpadGestures = sendTrackpadGestures_;
    f.captureSystemShortcuts = captureSystemShortcuts_;
    f.hotCorners = hotCorners_;
    f.pointerAlwaysRelative = pointerAlwaysRelative_;
    f.clipboardAuto = clipboardAuto_;
    f.screenFPS = screenFPS;
    f.debugControls = defaults_ && defaults_->boolean("debugControls");
    f.dropPercent = dropPercent_;
    return f;
}

void ScreenControls::setStored(const char* key, bool& field, bool value) {
    field = value;
    if (defaults_) defaults_->set(key, value);
}

void ScreenControls::sendOptions() {
    const auto& session = model_->session();
    if (!session) return;
    ClientOptions options;
    options.cursorInVideo = cursorInVideo_;
    options.audio = soundOn_;
    options.fps = dataSaver_ ? 30 : frameRate_;
    options.chroma444 = sharpText_;
    options.maxBitrate =
        bitrateLimit_ > 0 ? std::optional<std::int64_t>(bitrateLimit_ * 1'000'000) : std::nullopt;
    options.favourSharp = favourSharp_;
    options.hotCorners = hotCorners_;
    session->sendOptions(options);
}

void ScreenControls::setPictureInPicture(bool on) {
    if (pictureInPicture_ == on) return;
    pictureInPicture_ = on;
    notify();
}

void ScreenControls::setCaptureSystemShortcuts(bool on) {
    if (captureSystemShortcuts_ == on) return;
    captureSystemShortcuts_ = on;
    notify();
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
        watchOnly_ = !watchOnly_;
        session->setWatchOnly(watchOnly_);
        break;
    case Command::stats:
        setStored("showStats", showStats_, !showStats_);
        break;
    case Command::pictureInPicture:
        pictureInPicture_ = !pictureInPicture_;
        break;
    case Command::pointerInVideo:
        setStored("cursorInVideo", cursorInVideo_, !cursorInVideo_);
        sendOptions();
        break;
    case Command::dock:
        dockShown_ = !dockShown_;
        break;
    case Command::actualSize:
        value = 100;
        [[fallthrough]];
    case Command::scale: {
        if (value < 10 || value > 400) return;
        scale_ = value;
        if (session) {
            HostSettings(defaults_).rememberScale(session->hostName(), value);
            Viewport viewport = model_->viewport();
            viewport.scalePercent = value;
            session->sendViewport(viewport);
        }
        break;
    }
    case Command::frameRate:
        if (value != 30 && value != 60 && value != 120) return;
        frameRate_ = value;
        if (defaults_) defaults_->set("frameRate", value);
        sendOptions();
        break;
    case Command::sharpText:
        setStored("sharpText", sharpText_, !sharpText_);
        sendOptions();
        break;
    case Command::bitrateLimit:
        if (value < 0) return;
        bitrateLimit_ = value;
        if (defaults_) defaults_->set("bitrateLimit", value);
        sendOptions();
        break;
    case Command::favourSharp:
        setStored("favourSharp", favourSharp_, value != 0);
        sendOptions();
        break;
    case Command::dataSaver:
        setStored("dataSaver", dataSaver_, !dataSaver_);
        sendOptions();
        break;
    case Command::trackpadGestures:
        setStored("sendTrackpadGestures", sendTrackpadGestures_, !sendTrackpadGestures_);
        break;
    case Command::captureShortcuts:
        captureSystemShortcuts_ = !captureSystemShortcuts_;
        break;
    case Command::hotCorners:
        setStored("hotCorners", hotCorners_, !hotCorners_);
        sendOptions();
        break;
    case Command::alwaysRelative:
        setStored("pointerAlwaysRelative", pointerAlwaysRelative_, !pointerAlwaysRelative_);
        break;
    case Command::pointerLock:
        runShortcut(KeyboardShortcutAction::pointerLock);
        return;
    case Command::letGo:
        runShortcut(KeyboardShortcutAction::letGo);
        return;
    case Command::sound:
        setStored("soundOn", soundOn_, !soundOn_);
        sendOptions();
        break;
    case Command::clipboardAuto:
        setStored("clipboardAuto", clipboardAuto_, !clipboardAuto_);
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
        dropPercent_ = double(value);
        if (session) session->setDropPercent(dropPercent_);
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
        if (captureSystemShortcuts_) setCaptureSystemShortcuts(false);
        if (!fromView && releasePointer) releasePointer();
        return;
    case KeyboardShortcutAction::handsOff:
        if (f.hasSession) run(Command::handsOff);
        return;
    }
}

} // namespace quorvane::client
