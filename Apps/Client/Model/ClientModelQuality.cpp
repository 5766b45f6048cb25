// The viewport and the stream's quality: what the viewer asks the host to render, kept up to date during a
// session with as few messages as the changes allow.
#include "Client/Model/ClientModel.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorvane::client {

namespace {
// A phase that has not been set counts as not connected, so callers need no separate test for it.
bool connected(const std::optional<ClientSession::Phase>& phase) {
    return phase && phase->kind == ClientSession::Phase::Case::connected;
}
} // namespace

// Falls back to 2.0 both when no callback is set and when it reports zero or less, so the viewport
// is never built with a scale that is not positive.
double ClientModel::screenScale() const {
    if (env_.screenScale)
        if (double scale = env_.screenScale(); scale > 0) return scale;
    return 2.0;
}

// Four independent sources can turn the saver on, and one is enough. Switching one off therefore
// changes nothing the host sees while another still holds.
bool ClientModel::dataSaverOn() const {
    return settings_.dataSaver || lowDataMode_ || env_.switches.dataSaver || sessionDataSaver_;
}

// Limits are kept in Mbps and sent in bits per second; zero or less means no limit. The saver caps
// at 3 but never raises a lower limit: 0 becomes 3, 20 becomes 3 and 2 stays 2, which gives
// 2,000,000.
std::int64_t ClientModel::effectiveLimitBits() const {
    std::int64_t limit = testLimit_.value_or(bitrateLimit_);
    if (dataSaverOn()) limit = limit <= 0 ? 3 : std::min<std::int64_t>(limit, 3);
    return limit * 1'000'000;
}

// The lowest of the wanted rate, the decoder's cap and the saver's 30 wins, with 120 as the
// ceiling. A setting of 144 on a 144 Hz screen passes the screen cap but still ends at 120.
std::int64_t ClientModel::effectiveFrameRate() const {
    std::int64_t rate = 0;
    if (testFPS_) {
        // A test rate skips the setting and the screen's cap, though the decoder's cap and the
        // saver below still apply to it.
        rate = *testFPS_;
    } else {
        double screenMax = env_.screenMaxFrameRate ? env_.screenMaxFrameRate() : 0;
        // Screens that report 60 or less, or nothing at all, count as 60: a 59.94 Hz screen would
        // otherwise be cut to 59.
        auto cap = screenMax > 60 ? static_cast<std::int64_t>(screenMax) : std::int64_t(60);
        rate = std::min(settings_.frameRate, cap);
    }
    return std::min({rate, decodeCap_.value_or(120), dataSaverOn() ? std::int64_t(30) : std::int64_t(120)});
}

Viewport ClientModel::viewport() const {
    // A fixed size is taken as it stands with a scale of 2.0, whatever screen the window is on;
    // only the scale percentage still follows the user's choice.
    if (fixedViewport_) return Viewport{fixedViewport_->first, fixedViewport_->second, 2.0, scalePercent_};
    return Viewport::fromPoints(windowWidth_, windowHeight_, screenScale(), scalePercent_);
}

// Without a session the host has no capabilities, unless the switch pretends that it has them all.
bool ClientModel::hostHas(Capabilities capability) const {
    return env_.switches.pretendFullHost || (session_ && session_->hostCapabilities().contains(capability));
}

bool ClientModel::wantedSharpText() const {
    return (settings_.sharpText || env_.switches.chroma444) && !dataSaverOn();
}

void ClientModel::sendToHost(const ClientOptions& options) {
    if (session_) session_->sendOptions(options);
}

// Window changes come in bursts while the user drags: only the size it settles on is sent.
void ClientModel::viewportChanged(bool immediately) {
    // Window sizes mean nothing to a fixed viewport. Immediate calls still pass, because a changed
    // scale percentage alters a fixed viewport too.
    if (fixedViewport_ && !immediately) return;
    // Dropping the waiting send restarts the wait on each change, and keeps an immediate send from
    // being followed by an older delayed one.
    viewportDebounce_.cancel();
    viewportDebounce_ =
        after(immediately ? 0.0 : viewportSettle, [](ClientModel& self) { self.sendViewportNow(); });
}

void ClientModel::sendViewportNow() {
    if (!session_ || !connected(phase_)) return;
    const Viewport view = viewport();
    // Dragging the window and letting go at the old size ends here without a message.
    if (lastSentViewport_ && *lastSentViewport_ == view) return;
    // Recorded only past the connection check, so a size that settles before the host is connected
    // is not mistaken for one already sent.
    lastSentViewport_ = view;
    log(fmt::format("view is now {}x{} px, scale setting {}%: asking the host to match", view.width,
                    view.height, view.scalePercent));
    // Taking the later time means a resize can extend a settling period already running but never
    // shorten it.
    linkSettlingUntil_ = std::max(linkSettlingUntil_, now() + linkSettleAfterResize);
    session_->sendViewport(view);
}

void ClientModel::sendFrameRate() {
    if (!connected(phase_)) return;
    const auto rate = effectiveFrameRate();
    // Callers may call this after any change: a setting of 90 lowered to 60 under the saver is 30
    // both times, so nothing is sent.
    if (rate == sentFrameRate_) return;
    sentFrameRate_ = rate;
    log(fmt::format("asking the host for {} fps", sentFrameRate_));
    ClientOptions options;
    options.cursorInVideo = cursorInVideoForHost();
    options.fps = sentFrameRate_;
    sendToHost(options);
}

// Compares each wanted value with the one last sent and puts only the differences into one
// message. The frame rate goes first in a message of its own, since the data saver changes it
// together with the bitrate and the colour.
void ClientModel::sendQuality() {
    if (!connected(phase_)) return;
    sendFrameRate();
    ClientOptions options;
    options.cursorInVideo = cursorInVideoForHost();
    std::vector<std::string> notes;
    // Values a host can't take are neither sent nor recorded as sent, so the sent fields tell only
    // what was asked for.
    if (hostHas(Capabilities::quality)) {
        if (auto limit = effectiveLimitBits(); limit != sentLimitBits_) {
            sentLimitBits_ = limit;
            options.maxBitrate = limit;
            notes.push_back(limit <= 0 ? std::string("no bitrate limit")
                                       : fmt::format("at most {} Mbps", limit / 1'000'000));
        }
        if (bool sharp = favourSharp_ || env_.switches.favourSharp; sharp != sentFavourSharp_) {
            sentFavourSharp_ = sharp;
            options.favourSharp = sharp;
            notes.emplace_back(sharp ? "sharp pictures when the bitrate is short"
                                     : "smooth movement when the bitrate is short");
        }
    }
    if (hostHas(Capabilities::chroma444)) {
        if (bool sharp = wantedSharpText(); sharp != sentSharpText_) {
            sentSharpText_ = sharp;
            options.chroma444 = sharp;
            notes.emplace_back(sharp ? "4:4:4 colour" : "4:2:0 colour");
        }
    }
    // Each option set above adds a note, so no notes means that nothing changed and no message is
    // due.
    if (notes.empty()) return;
    log(fmt::format("asking the host for {}", fmt::join(notes, ", ")));
    sendToHost(options);
}

void ClientModel::setScalePercent(std::int64_t percent) {
    if (percent == scalePercent_) return;
    scalePercent_ = percent;
    if (session_) hostSettings_.rememberScale(session_->hostName(), percent);
    // A chosen scale is a single step, not a burst, so it skips the settling wait.
    viewportChanged(true);
    notify();
}

void ClientModel::setFrameRate(std::int64_t rate) {
    if (rate == settings_.frameRate) return;
    settings_.frameRate = rate;
    env_.standard->set("frameRate", rate);
    if (session_) hostSettings_.remember(session_->hostName(), "frameRate", rate);
    // The cap has to go before the rate is worked out: with a cap of 30 left in place, a new
    // choice of 60 would still come out as 30.
    decodeCap_.reset();
    sendFrameRate();
    notify();
}

void ClientModel::setSharpText(bool on) {
    if (on == settings_.sharpText) return;
    settings_.sharpText = on;
    env_.standard->set("sharpText", on);
    if (session_) hostSettings_.remember(session_->hostName(), "sharpText", on);
    // The decoder's cap belonged to the old colour format, so the full rate is tried again with
    // the new one.
    decodeCap_.reset();
    sendFrameRate();
    sendQuality();
    notify();
}

void ClientModel::setBitrateLimit(std::int64_t mbps) {
    if (mbps == bitrateLimit_) return;
    bitrateLimit_ = mbps;
    // Remembered for this host only; unlike the frame rate, it is not written to the general
    // defaults here.
    if (session_) hostSettings_.remember(session_->hostName(), "bitrateLimit", mbps);
    sendQuality();
    notify();
}

void ClientModel::setFavourSharp(bool on) {
    if (on == favourSharp_) return;
    favourSharp_ = on;
    if (session_) hostSettings_.remember(session_->hostName(), "favourSharp", on);
    sendQuality();
    notify();
}

void ClientModel::setDataSaver(bool on) {
    // Comes before the comparison below, which would return early when the stored setting is
    // already off and leave the session's own saver running.
    if (!on) setSessionDataSaver(false);
    if (on == settings_.dataSaver) return;
    settings_.dataSaver = on;
    env_.standard->set("dataSaver", on);
    sendQuality();
    notify();
}

void ClientModel::setLowDataMode(bool on) {
    if (on == lowDataMode_) return;
    // The user's stored setting stays untouched, so the saver ends with the network's mode unless
    // something else asks for it.
    lowDataMode_ = on;
    log(fmt::format("Low Data Mode is {} for the network in use{}", on ? "on" : "off",
                    on && !settings_.dataSaver ? ": data saver on until it is off" : ""));
    sendQuality();
    // The notice is left out when the user's setting or the session's saver is on already, since
    // the mode then makes no difference to the stream.
    if (connected(phase_) && !settings_.dataSaver && !sessionDataSaver_)
        showNotice(on ? "Data saver on: Low Data Mode" : "Data saver off");
    notify();
}

void ClientModel::setSessionDataSaver(bool on) {
    if (on == sessionDataSaver_) return;
    // Held in memory only: no defaults or host settings are written.
    sessionDataSaver_ = on;
    log(fmt::format("data saver {} for this session", on ? "on" : "off"));
    sendQuality();
    notify();
}

} // namespace quorvane::client
