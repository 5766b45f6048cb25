// Input and session settings, and what the host says about itself during a session.
#include "Client/Model/ClientModel.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace quorvane::client {

// Takes what the session wants and turns it into what is in effect: with the setting off and no
// second display, a request for true becomes false. awake_ holds that effective value, so
// env_.keepAwake hears about changes only and repeated calls cost nothing.
void ClientModel::keepAwake(bool on) {
    // A session used as a second display keeps this machine awake whatever the setting.
    on = on && (settings_.keepScreenAwake || secondDisplay_);
    if (awake_ == on) return;
    awake_ = on;
    if (env_.keepAwake) env_.keepAwake(on);
}

// Saved twice during a session: as the general value, and under the host's name in hostSettings_.
void ClientModel::setPointerSpeed(double speed) {
    settings_.pointerSpeed = speed;
    env_.standard->set("pointerSpeed", speed);
    if (session_) hostSettings_.remember(session_->hostName(), "pointerSpeed", speed);
    notify();
}

void ClientModel::setReverseScroll(bool on) {
    settings_.reverseScroll = on;
    env_.standard->set("reverseScroll", on);
    notify();
}

void ClientModel::setShowStats(bool on) {
    settings_.showStats = on;
    env_.standard->set("showStats", on);
    notify();
}

// An unchanged value returns before the store is written or observers are notified, as in the
// other setters that begin with this test.
void ClientModel::setSendTrackpadGestures(bool on) {
    if (on == settings_.sendTrackpadGestures) return;
    settings_.sendTrackpadGestures = on;
    env_.standard->set("sendTrackpadGestures", on);
    notify();
}

void ClientModel::setPointerAlwaysRelative(bool on) {
    if (on == settings_.pointerAlwaysRelative) return;
    settings_.pointerAlwaysRelative = on;
    env_.standard->set("pointerAlwaysRelative", on);
    notify();
}

// Held in this object only: unlike the settings above, nothing is written to env_.standard.
void ClientModel::setPictureInPicture(bool on) {
    if (on == pictureInPicture_) return;
    pictureInPicture_ = on;
    notify();
}

void ClientModel::setDockShown(bool on) {
    if (on == dockShown_) return;
    dockShown_ = on;
    notify();
}

void ClientModel::setCaptureSystemShortcuts(bool on) {
    if (on == captureSystemShortcuts_) return;
    captureSystemShortcuts_ = on;
    notify();
}

void ClientModel::setKeepScreenAwake(bool on) {
    settings_.keepScreenAwake = on;
    env_.standard->set("keepScreenAwake", on);
    // keepAwake combines this request with the setting, so it must run after the new value is
    // stored. A reconnect in progress counts as a session, so the screen does not sleep while the
    // link is being restored.
    keepAwake((phase_ && phase_->kind == Phase::Case::connected) || reconnecting_.has_value());
    notify();
}

void ClientModel::setCursorInVideo(bool on) {
    if (on == settings_.cursorInVideo) return;
    settings_.cursorInVideo = on;
    env_.standard->set("cursorInVideo", on);
    ClientOptions options;
    options.cursorInVideo = on;
    sendToHost(options);
    notify();
}

void ClientModel::setSoundOn(bool on) {
    if (on == settings_.soundOn) return;
    settings_.soundOn = on;
    env_.standard->set("soundOn", on);
    if (session_) {
        hostSettings_.remember(session_->hostName(), "soundOn", on);
        ClientOptions options;
        // The cursor choice goes along with the audio change, so the message states both.
        options.cursorInVideo = settings_.cursorInVideo;
        options.audio = on;
        sendToHost(options);
    }
    notify();
}

void ClientModel::setSoundVolume(double volume) {
    // Values outside 0 to 1 are pulled to the nearer end before being stored or played: 1.4
    // becomes 1.0 and -0.2 becomes 0.0.
    volume = std::clamp(volume, 0.0, 1.0);
    settings_.soundVolume = volume;
    env_.standard->set("soundVolume", volume);
    watching_->setSoundVolume(volume);
    notify();
}

void ClientModel::setHotCorners(bool on) {
    if (on == settings_.hotCorners) return;
    settings_.hotCorners = on;
    env_.standard->set("hotCorners", on);
    applyHotCorners();
    notify();
}

// Tells the host only when its state would change, and only once connected. sentHotCorners_ is
// what this session last sent, unset if nothing was: unset with the setting off sends nothing,
// unset with it on sends on, and a later switch to off differs from the recorded true and is sent.
void ClientModel::applyHotCorners() {
    if (!session_ || !phase_ || phase_->kind != Phase::Case::connected) return;
    const bool on = settings_.hotCorners;
    // A session starts with hot corners off on the host: only turning them on needs saying at first.
    if (sentHotCorners_ ? *sentHotCorners_ == on : !on) return;
    sentHotCorners_ = on;
    log(fmt::format("hot corners: {}", on ? "on" : "off"));
    ClientOptions options;
    options.cursorInVideo = cursorInVideoForHost();
    options.hotCorners = on;
    sendToHost(options);
}

// The value is kept without a session too, but reaches a session from here only if one exists now.
void ClientModel::setDropPercent(double percent) {
    dropPercent_ = percent;
    if (session_) session_->setDropPercent(percent);
    notify();
}

void ClientModel::lockReported(bool locked) {
    hostLocked_ = locked;
    // Separates a host that said it is unlocked from one that has not spoken yet; hostLocked_ is
    // false in both cases.
    lockHeard_ = true;
    notify();
}

void ClientModel::clearHostState() {
    hostLocked_ = false;
    lockHeard_ = false;
    adminWindowBlocks_ = false;
    hostTextFocused_ = false;
    hostSecureText_ = false;
    hostHoldsPointer_ = false;
    // Unset, not false, so that applyHotCorners treats the next session as one that has been told
    // nothing.
    sentHotCorners_.reset();
}

} // namespace quorvane::client
