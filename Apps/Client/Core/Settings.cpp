/*
 * Holds the viewer's choices in memory and writes them through to the standard domain and, during
 * a session, to what is kept for its host. A setter changes the value first, stores it and then
 * calls changed(), so a follower that reads back through values() finds the new one. applyHost()
 * goes the other way and loads a host's choices over the present ones. Per-host values are kept
 * only while setSessionHost() has named a host.
 */
#include "Client/Core/Settings.hpp"

#include "Platform/Defaults.hpp"
#include "QuorvaneKit/Clipboard/MacClipboard.hpp"
#include "QuorvaneKit/Desktop/OwnVolume.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace quorvane::client {

Settings::Settings(std::shared_ptr<platform::Defaults> standard,
                   std::shared_ptr<platform::DispatchQueue> main)
    : standard_(standard), hostSettings_(standard), changed_(std::move(main)),
      values_(ClientSettings::read(*standard)) {
    // The clipboard reads a static flag and not this object, so the stored choice is copied there
    // at the start; setHoldBackSecrets() keeps the two in step.
    MacClipboard::holdBackSecrets = values_.holdBackSecrets;
}

template <class Value> void Settings::store(const char* key, Value value) {
    standard_->set(key, value);
}

template <class Value> void Settings::rememberForHost(const char* key, Value value) {
    if (sessionHost_) hostSettings_.remember(*sessionHost_, key, value);
}

// Followers hear first, then the observers. A follower that is gone is skipped but stays in the
// list. None may be added from within settingChanged(), as that could move the vector under this
// loop.
void Settings::changed(Key key) {
    for (const auto& follower : followers_)
        if (const auto told = follower.lock()) told->settingChanged(key);
    changed_.notify();
}

void Settings::applyHost(const std::string& host) {
    auto mode = stored::text(hostSettings_.setting(host, "pointerMode"));
    values_.pointerMode = mode ? *mode : stored::text(standard_->value("pointerMode")).value_or("trackpad");
    if (auto v = stored::number(hostSettings_.setting(host, "pointerSpeed"))) values_.pointerSpeed = *v;
    if (auto v = stored::boolean(hostSettings_.setting(host, "soundOn"))) values_.soundOn = *v;
    auto rate = stored::whole(hostSettings_.setting(host, "frameRate"));
    values_.frameRate = rate.value_or(defaultFrameRate());
    if (auto v = stored::boolean(hostSettings_.setting(host, "sharpText"))) values_.sharpText = *v;
    // The limit and the favouring of sharpness have no copy in the standard domain, so a host
    // without its own gets 0 (no limit) and false.
    bitrateLimit_ = stored::whole(hostSettings_.setting(host, "bitrateLimit")).value_or(0);
    favourSharp_ = stored::boolean(hostSettings_.setting(host, "favourSharp")).value_or(false);
    scalePercent_ = hostSettings_.scalePercent(host).value_or(defaultScalePercent());
    // Only observers are told. The followers are not, so StreamQuality asks nothing of a host
    // here; it reads the loaded values in sessionStarting().
    changed_.notify();
}

void Settings::setPointerSpeed(double speed) {
    values_.pointerSpeed = speed;
    store("pointerSpeed", speed);
    rememberForHost("pointerSpeed", speed);
    changed(Key::pointerSpeed);
}

void Settings::setReverseScroll(bool on) {
    values_.reverseScroll = on;
    store("reverseScroll", on);
    changed(Key::reverseScroll);
}

void Settings::setHoldToDrag(double seconds) {
    values_.holdToDrag = HoldToDrag::seconds(seconds);
    // What HoldToDrag::seconds() returned is stored, not the argument, so the memory and the
    // domain agree.
    store("holdToDrag", values_.holdToDrag);
    changed(Key::holdToDrag);
}

void Settings::setShowStats(bool on) {
    values_.showStats = on;
    store("showStats", on);
    changed(Key::showStats);
}

void Settings::setSendTrackpadGestures(bool on) {
    if (on == values_.sendTrackpadGestures) return;
    values_.sendTrackpadGestures = on;
    store("sendTrackpadGestures", on);
    changed(Key::sendTrackpadGestures);
}

void Settings::setPointerAlwaysRelative(bool on) {
    if (on == values_.pointerAlwaysRelative) return;
    values_.pointerAlwaysRelative = on;
    store("pointerAlwaysRelative", on);
    changed(Key::pointerAlwaysRelative);
}

void Settings::setKeepScreenAwake(bool on) {
    values_.keepScreenAwake = on;
    store("keepScreenAwake", on);
    changed(Key::keepScreenAwake);
}

void Settings::setCursorInVideo(bool on) {
    if (on == values_.cursorInVideo) return;
    values_.cursorInVideo = on;
    store("cursorInVideo", on);
    changed(Key::cursorInVideo);
}

void Settings::setSoundOn(bool on) {
    if (on == values_.soundOn) return;
    values_.soundOn = on;
    store("soundOn", on);
    rememberForHost("soundOn", on);
    changed(Key::soundOn);
}

void Settings::setSoundVolume(double volume) {
    // 1.4 is kept as 1.0 and -0.2 as 0.0.
    volume = std::clamp(volume, 0.0, 1.0);
    values_.soundVolume = volume;
    store("soundVolume", volume);
    changed(Key::soundVolume);
}

void Settings::setHotCorners(bool on) {
    if (on == values_.hotCorners) return;
    values_.hotCorners = on;
    store("hotCorners", on);
    changed(Key::hotCorners);
}

void Settings::setClipboardAuto(bool on) {
    values_.clipboardAuto = on;
    store("clipboardAuto", on);
    changed(Key::clipboardAuto);
}

void Settings::setHoldBackSecrets(bool on) {
    values_.holdBackSecrets = on;
    store("holdBackSecrets", on);
    MacClipboard::holdBackSecrets = on;
    changed(Key::holdBackSecrets);
}

// Without a stored "defaultFrameRate" this also moves the default: 120 chosen for one host is then
// what defaultFrameRate() gives for hosts with no rate of their own.
void Settings::setFrameRate(std::int64_t rate) {
    if (rate == values_.frameRate) return;
    values_.frameRate = rate;
    store("frameRate", rate);
    rememberForHost("frameRate", rate);
    changed(Key::frameRate);
}

void Settings::setSharpText(bool on) {
    if (on == values_.sharpText) return;
    values_.sharpText = on;
    store("sharpText", on);
    rememberForHost("sharpText", on);
    changed(Key::sharpText);
}

// Reads the domain and not values_, which may hold a host's own choice after applyHost().
bool Settings::defaultSharpText() const {
    return stored::boolean(standard_->value("sharpText")).value_or(false);
}

void Settings::setDefaultSharpText(bool on) {
    store("sharpText", on);
    hostSettings_.forgetEveryHost("sharpText");
    // The value in use may already match while the default did not: with the default off and this
    // host on, turning the default on changes nothing for the stream. Followers are left alone,
    // but observers must still show the new default.
    if (on == values_.sharpText) return changed_.notify();
    values_.sharpText = on;
    changed(Key::sharpText);
}

void Settings::setDataSaver(bool on) {
    if (on == values_.dataSaver) return;
    values_.dataSaver = on;
    store("dataSaver", on);
    changed(Key::dataSaver);
}

// Kept per host only: chosen without a session, the scale lasts until the next applyHost().
void Settings::setScalePercent(std::int64_t percent) {
    if (percent == scalePercent_) return;
    scalePercent_ = percent;
    if (sessionHost_) hostSettings_.rememberScale(*sessionHost_, percent);
    changed(Key::scalePercent);
}

void Settings::setBitrateLimit(std::int64_t mbps) {
    if (mbps == bitrateLimit_) return;
    bitrateLimit_ = mbps;
    rememberForHost("bitrateLimit", mbps);
    changed(Key::bitrateLimit);
}

void Settings::setFavourSharp(bool on) {
    if (on == favourSharp_) return;
    favourSharp_ = on;
    rememberForHost("favourSharp", on);
    changed(Key::favourSharp);
}

std::int64_t Settings::defaultFrameRate() const {
    if (auto rate = stored::whole(standard_->value("defaultFrameRate"))) return *rate;
    return stored::whole(standard_->value("frameRate")).value_or(60);
}

std::int64_t Settings::defaultScalePercent() const {
    return stored::whole(standard_->value("defaultScalePercent")).value_or(100);
}

// The rate in use stays as it is and no follower is told, so a running stream keeps its rate; the
// next applyHost() takes up the new default. setDefaultScalePercent() works the same way.
void Settings::setDefaultFrameRate(std::int64_t rate) {
    store("defaultFrameRate", rate);
    hostSettings_.forgetEveryHost("frameRate");
    changed_.notify();
}

void Settings::setDefaultScalePercent(std::int64_t percent) {
    store("defaultScalePercent", percent);
    hostSettings_.forgetScales();
    changed_.notify();
}

} // namespace quorvane::client
