/*
 * Works out what the host should send from the settings, the switches, the network's mode and the
 * decoder's cap, and asks for it. The sent fields hold what was last asked for: sessionStarting()
 * fills them for the hello, sessionConnected() sends what has come to differ since, and later
 * changes arrive through settingChanged() and the setters. A sent field may change only together
 * with its message or the hello, or a later difference is missed.
 */
#include "Client/Core/StreamQuality.hpp"

#include "Client/Core/ModelSwitches.hpp"
#include "Client/Core/ModelTime.hpp"
#include "Client/Core/Notices.hpp"
#include "QuorvaneKit/Base/Switches.hpp"
#include "QuorvaneKit/Protocol/ControlMessage.hpp"
#include "QuorvaneKit/Session/ClientSession.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorvane::client {

std::shared_ptr<StreamQuality> StreamQuality::make(Setup setup, const StreamedSession& connection,
                                                   Observers changed, const ModelSwitches& switches) {
    // A shared_ptr must own the object from the start, because viewportChanged() calls
    // shared_from_this().
    return std::shared_ptr<StreamQuality>(
        new StreamQuality(std::move(setup), connection, std::move(changed), switches));
}

// The connection is held by reference and must outlive this object. Settings, queue, notices and
// log are used without a check, so the setup has to supply them; the two screen functions may be
// empty.
StreamQuality::StreamQuality(Setup setup, const StreamedSession& connection, Observers changed,
                             const ModelSwitches& switches)
    : setup_(std::move(setup)), connection_(connection), changed_(std::move(changed)) {
    testFPS_ = switches.fps;
    testLimit_ = switches.bitrateLimit;
    dataSaverSwitch_ = switches.dataSaver;
    sharpTextSwitch_ = switches.chroma444;
    favourSharpSwitch_ = switches.favourSharp;
    if (auto text = switches.viewport) {
        // Every piece between the "x"s that reads as a whole number counts; exactly two must.
        std::vector<std::int64_t> sides;
        std::size_t from = 0;
        while (true) {
            auto x = text->find('x', from);
            // For the last piece x is npos, and the oversized length makes substr() stop at the
            // end of the text. "1920x1080" gives 1920 and 1080; "0x1080" also gives two sides but
            // is refused below.
            if (auto n = quorvane::switches::readWhole(text->substr(from, x - from))) sides.push_back(*n);
            if (x == std::string::npos) break;
            from = x + 1;
        }
        if (sides.size() == 2 && sides[0] > 0 && sides[1] > 0) fixedViewport_ = std::pair{sides[0], sides[1]};
    }
}

double StreamQuality::screenScale() const {
    if (setup_.screenScale)
        if (double scale = setup_.screenScale(); scale > 0) return scale;
    return 2.0;
}

bool StreamQuality::dataSaverOn() const {
    return setup_.settings->values().dataSaver || lowDataMode_ || dataSaverSwitch_ || sessionDataSaver_;
}

// In bits a second, from a limit in Mbps where 0 or less means none. With the data saver, 20
// becomes 3, 2 stays 2, and no limit becomes 3; that case is apart because the smaller of 0 and 3
// would be no limit again.
std::int64_t StreamQuality::effectiveLimitBits() const {
    std::int64_t limit = testLimit_.value_or(setup_.settings->bitrateLimit());
    if (dataSaverOn()) limit = limit <= 0 ? 3 : std::min<std::int64_t>(limit, 3);
    return limit * 1'000'000;
}

// A setting of 144 on a 144 Hz screen passes the screen's cap and comes to 120; with the data
// saver it comes to 30. The test rate skips the screen's cap but not the last one.
std::int64_t StreamQuality::effectiveFrameRate() const {
    std::int64_t rate = 0;
    if (testFPS_) {
        rate = *testFPS_;
    } else {
        double screenMax = setup_.screenMaxFrameRate ? setup_.screenMaxFrameRate() : 0;
        auto cap = screenMax > 60 ? static_cast<std::int64_t>(screenMax) : std::int64_t(60);
        rate = std::min(setup_.settings->values().frameRate, cap);
    }
    // The decoder keeps up with 120 pictures a second at most, and with less where the decoder watch saw it
    // fall behind.
    return std::min({rate, decodeCap_.value_or(120), dataSaverOn() ? std::int64_t(30) : std::int64_t(120)});
}

// Nothing is sent from here: the new cap reaches the host with the next sendFrameRate().
void StreamQuality::setDecodeCap(std::optional<std::int64_t> cap) {
    if (cap == decodeCap_) return;
    decodeCap_ = cap;
    changed_.notify();
}

// The callback is told even if no cap was set, so whoever watches the decoder can start afresh.
void StreamQuality::clearDecodeCap(bool frameRateChosen) {
    setDecodeCap(std::nullopt);
    if (decodeCapCleared) decodeCapCleared(frameRateChosen);
}

Viewport StreamQuality::viewport() const {
    const auto percent = setup_.settings->scalePercent();
    if (fixedViewport_) return Viewport{fixedViewport_->first, fixedViewport_->second, 2.0, percent};
    return Viewport::fromPoints(windowWidth_, windowHeight_, screenScale(), percent);
}

bool StreamQuality::hostHas(Capabilities capability) const {
    return connection_.hostCapabilities().contains(capability);
}

// The data saver overrides the wish for sharp text; sharpTextWished() tells the wish alone.
bool StreamQuality::wantedSharpText() const {
    return (setup_.settings->values().sharpText || sharpTextSwitch_) && !dataSaverOn();
}

void StreamQuality::chooseSharpText(bool on) {
    // The switch is let go before the setting changes, so that wantedSharpText() no longer counts
    // it when the followers are told. If the setting was off already, no follower hears of it, and
    // the steps of settingChanged() are done below.
    const bool switchLetGo = !on && std::exchange(sharpTextSwitch_, false);
    if (on != setup_.settings->values().sharpText) return setup_.settings->setSharpText(on);
    if (switchLetGo) {
        clearDecodeCap(false);
        sendQuality();
        changed_.notify();
    }
}

bool StreamQuality::favourSharpWanted() const {
    return setup_.settings->favourSharp() || favourSharpSwitch_;
}

bool StreamQuality::cursorInVideoForHost() const {
    return setup_.settings->values().cursorInVideo || connection_.secondDisplay();
}

void StreamQuality::sendToHost(const ClientOptions& options) {
    if (const auto& session = connection_.session()) session->send(options);
}

// Only notes the size; viewportChanged() has to follow for the host to hear of it.
void StreamQuality::setWindowSize(double width, double height) {
    windowWidth_ = width;
    windowHeight_ = height;
}

void StreamQuality::viewportChanged(bool immediately) {
    // Resizing the window cannot change a fixed viewport, but the scale setting, which comes in
    // immediately, can.
    if (fixedViewport_ && !immediately) return;
    // Each change starts the wait again, so a drag with less than a quarter of a second between
    // its steps sends one size.
    viewportDebounce_.cancel();
    viewportDebounce_ =
        after<StreamQuality>(*setup_.main, immediately ? 0.0 : viewportSettle, shared_from_this(),
                             [](StreamQuality& self) { self.sendViewportNow(); });
}

void StreamQuality::sendViewportNow() {
    const auto& session = connection_.session();
    if (!session || !connection_.connected()) return;
    const Viewport view = viewport();
    // helloSent() fills this too, so a window left alone while connecting costs no message.
    if (lastSentViewport_ && *lastSentViewport_ == view) return;
    lastSentViewport_ = view;
    log(fmt::format("view is now {}x{} px, scale setting {}%: asking the host to match", view.width,
                    view.height, view.scalePercent));
    session->send(view);
}

void StreamQuality::sendFrameRate() {
    // Returns before noting the rate: a change from 60 to 30 while connecting leaves 60 noted, and
    // sessionConnected() then sends 30.
    if (!connection_.connected()) return;
    const auto rate = effectiveFrameRate();
    if (rate == sentFrameRate_) return;
    sentFrameRate_ = rate;
    log(fmt::format("asking the host for {} fps", sentFrameRate_));
    ClientOptions options;
    options.cursorInVideo = cursorInVideoForHost();
    options.fps = sentFrameRate_;
    sendToHost(options);
}

void StreamQuality::pictureVisible(bool visible) {
    if (!connection_.connected() || !connection_.session()) return;
    ClientOptions options;
    options.cursorInVideo = cursorInVideoForHost();
    // A hidden picture that plays in the floating window gives false here, which keeps the stream
    // going.
    options.paused = !visible && !connection_.pictureInPicture();
    log(fmt::format("picture {}: {} the host's stream", visible ? "shown" : "hidden",
                    *options.paused ? "pausing" : "keeping"));
    sendToHost(options);
}

void StreamQuality::sendQuality() {
    if (!connection_.connected()) return;
    sendFrameRate();
    ClientOptions options;
    options.cursorInVideo = cursorInVideoForHost();
    // The notes also decide whether the message goes out, so a field added to the options needs a
    // note of its own.
    std::vector<std::string> notes;
    if (hostHas(Capabilities::quality)) {
        if (auto limit = effectiveLimitBits(); limit != sentLimitBits_) {
            sentLimitBits_ = limit;
            options.maxBitrate = limit;
            notes.push_back(limit <= 0 ? std::string("no bitrate limit")
                                       : fmt::format("at most {} Mbps", limit / 1'000'000));
        }
        if (bool sharp = favourSharpWanted(); sharp != sentFavourSharp_) {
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
    if (notes.empty()) return;
    log(fmt::format("asking the host for {}", fmt::join(notes, ", ")));
    sendToHost(options);
}

// With nothing sent yet, off is passed over and on is sent; after on was sent, off goes out too.
void StreamQuality::applyHotCorners() {
    if (!connection_.session() || !connection_.connected()) return;
    const bool on = setup_.settings->values().hotCorners;
    // A session starts with hot corners off on the host: only turning them on needs saying at first.
    if (sentHotCorners_ ? *sentHotCorners_ == on : !on) return;
    sentHotCorners_ = on;
    log(fmt::format("hot corners: {}", on ? "on" : "off"));
    ClientOptions options;
    options.cursorInVideo = cursorInVideoForHost();
    options.hotCorners = on;
    sendToHost(options);
}

void StreamQuality::sessionStarting() {
    // Must come first, or the cap found for the last stream would lower the rate noted for this
    // one.
    clearDecodeCap(false);
    sentFrameRate_ = effectiveFrameRate();
    sentSharpText_ = wantedSharpText();
    sentLimitBits_ = effectiveLimitBits();
    sentFavourSharp_ = favourSharpWanted();
    sentHotCorners_.reset();
}

// connected() has to be true by now, since the calls below send nothing otherwise. The viewport
// follows after its settling time.
void StreamQuality::sessionConnected() {
    viewportChanged(false);
    sendQuality();
    applyHotCorners();
}

void StreamQuality::settingChanged(Settings::Key key) {
    const ClientSettings& values = setup_.settings->values();
    switch (key) {
    case Settings::Key::cursorInVideo: {
        ClientOptions options;
        options.cursorInVideo = values.cursorInVideo;
        sendToHost(options);
        break;
    }
    case Settings::Key::soundOn:
        if (connection_.session()) {
            ClientOptions options;
            options.cursorInVideo = values.cursorInVideo;
            options.audio = values.soundOn;
            sendToHost(options);
        }
        break;
    case Settings::Key::hotCorners:
        applyHotCorners();
        break;
    case Settings::Key::frameRate:
        // A rate the user picks is tried in full, whatever the decoder managed before.
        clearDecodeCap(true);
        sendFrameRate();
        break;
    case Settings::Key::sharpText:
        // The cap belonged to the stream in its old colour, so the rate may rise again.
        clearDecodeCap(false);
        sendFrameRate();
        sendQuality();
        break;
    case Settings::Key::dataSaver:
    case Settings::Key::bitrateLimit:
    case Settings::Key::favourSharp:
        // The data saver bears on rate, limit and colour at once, and sendQuality() compares them
        // all.
        sendQuality();
        break;
    case Settings::Key::scalePercent:
        viewportChanged(true);
        break;
    default:
        // The others do not change what the host sends.
        break;
    }
}

void StreamQuality::setDataSaver(bool on) {
    // With both savers on, this sends nothing yet, as the stored one still counts until the next
    // step.
    if (!on) setSessionDataSaver(false);
    setup_.settings->setDataSaver(on);
}

void StreamQuality::setLowDataMode(bool on) {
    if (on == lowDataMode_) return;
    lowDataMode_ = on;
    const bool stored = setup_.settings->values().dataSaver;
    log(fmt::format("Low Data Mode is {} for the network in use{}", on ? "on" : "off",
                    on && !stored ? ": data saver on until it is off" : ""));
    sendQuality();
    // No notice when the stored setting or the session's saver keeps the data saver on either way.
    if (connection_.connected() && !stored && !sessionDataSaver_)
        setup_.notices->showNotice(on ? "Data saver on: Low Data Mode" : "Data saver off");
    changed_.notify();
}

void StreamQuality::setSessionDataSaver(bool on) {
    if (on == sessionDataSaver_) return;
    sessionDataSaver_ = on;
    log(fmt::format("data saver {} for this session", on ? "on" : "off"));
    sendQuality();
    changed_.notify();
}

} // namespace quorvane::client
