// Capture start, the stream's beginning, and viewport changes of a session.

#include "Host/Session/HostSession.hpp"

#include "Host/Apps/WindowFiller.hpp"
#include "Host/Capture/ScreenCapturePermission.hpp"
#include "Host/Displays/DisplayManager.hpp"
#include "QuorvaneKit/Media/VideoCodec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace quorvane::host {

namespace {
// Both H.264 tiers, hardware and software, share one codec here; only encoderName tells them
// apart.
VideoCodec codecOf(EncoderTier tier) {
    return tier == EncoderTier::hevc ? VideoCodec::hevc : VideoCodec::h264;
}
// The software tier is tested before the mode, because encoderMode answers normal for that tier
// and the mode alone could not tell the two apart. The result goes into StreamInfo and into the
// log.
std::string encoderName(EncoderTier tier, EncoderMode mode) {
    if (tier == EncoderTier::h264Software) return "software";
    return mode == EncoderMode::lowLatency ? "low-latency" : "normal";
}
} // namespace

// Two things must hold: the device decodes 4:4:4, and the tier that would carry it is HEVC. When
// fullColourTier is set it decides alone, so a value other than hevc means no, even if p_.tier is
// hevc.
bool HostSession::canSendFullColour() const {
    return p_.hello.capabilities.contains(Capabilities::chroma444) &&
           (p_.fullColourTier ? *p_.fullColourTier == EncoderTier::hevc : p_.tier == EncoderTier::hevc);
}

// The answer follows want444_, so it can change during a session. With hevc as the full colour
// tier and h264 as the plain one, turning want444_ off moves the result from hevc to h264, and
// viewportChanged then passes the new tier to the capture. Settle want444_ before asking for a
// codec, an encoder mode or capture settings.
EncoderTier HostSession::streamTier() const {
    if (want444_) return p_.fullColourTier.value_or(p_.tier);
    return p_.plainTier.value_or(p_.tier);
}

EncoderMode HostSession::encoderMode(int width, int height, int fps) const {
    // Widened to 64 bits before multiplying, as large pictures at high rates overflow an int:
    // 7680x4320 at 120 is about 3.98 billion.
    const auto pixelRate = std::int64_t(width) * height * fps;
    // A set preference wins over the pixel rate. Without one, 2560x1440 at 60 gives 221,184,000
    // and takes low latency if the device has LTR recovery, while 3840x2160 at 60 gives
    // 497,664,000 and takes normal.
    auto mode = encoderPreference().value_or(pixelRate <= 320'000'000 && clientLTR_ ? EncoderMode::lowLatency
                                                                                    : EncoderMode::normal);
    // This holds against the preference too: low latency is refused to a device without LTR
    // recovery, and the software tier runs in normal mode whatever was asked.
    if ((mode == EncoderMode::lowLatency && !clientLTR_) || streamTier() == EncoderTier::h264Software)
        mode = EncoderMode::normal;
    return mode;
}

std::uint32_t HostSession::mainDisplayID() const {
    const auto main = s_.environment->mainDisplay();
    return main ? main->first : 1u;
}

// The picture size for the host's own display: the display's size shrunk to fit the device's
// viewport with its shape kept, never enlarged. A 2560x1440 display and a 1280x800 viewport give
// factors 0.5 and 0.56; the smaller wins and the picture is 1280x720. The viewport is read from
// p_.hello, which viewportChanged relies on.
std::pair<int, int> HostSession::sharedDisplaySize() const {
    int w = 1920, h = 1080;
    if (const auto main = s_.environment->mainDisplay()) {
        const auto size = main->second;
        if (size.first > 0 && size.second > 0) std::tie(w, h) = size;
    }
    double factor = 1;
    // A viewport side of zero or less means the size is unknown, and the display's full size is
    // kept; used as a factor it would shrink the picture to the minimum below. The nativeSize
    // switch keeps the full size as well.
    if (!(s_.preferences && s_.preferences->switches().nativeSize) && p_.hello.viewportWidth > 0 &&
        p_.hello.viewportHeight > 0)
        factor = std::min({1.0, double(p_.hello.viewportWidth) / w, double(p_.hello.viewportHeight) / h});
    // Clearing the lowest bit makes each side even, so 1365 becomes 1364; the minimum is applied
    // after that and is even itself.
    int width = std::max(320, int(w * factor) & ~1);
    int height = std::max(200, int(h * factor) & ~1);
    // A forced size replaces the whole calculation, the minimum and the even rounding included.
    // Both callers still pass the result through videocodec::fitted.
    if (s_.preferences)
        if (const auto forced = s_.preferences->forcedSize()) return {forced->width, forced->height};
    return {width, height};
}

// Starts the stream at most once: a start under way or an existing capture makes a further call do
// nothing. The path then goes through the main queue when there are displays to manage, and comes
// back to the session queue in beginStream or displayFailed.
void HostSession::startCapture() {
    if (ended_ || starting_ || capture_) return;
    // Must come before the display is chosen and the stream begun, as the later steps read the
    // frame rate, colour and LTR choices set here.
    takeStreamChoices();
    const auto& hello = p_.hello;
    const bool ownAsked = !p_.secondDisplay && hello.ownDisplay.value_or(false);
    const bool matchClient = !s_.preferences || s_.preferences->matchClient();
    // A second display is always a made one, whatever matchClient says. Otherwise a display is
    // made only if matching is on and the device did not ask for the host's own. Without a display
    // manager the host's own display is streamed in every case.
    const bool virtualDisplay = s_.displays && (p_.secondDisplay || (matchClient && !ownAsked));
    // A viewport that arrived before the start is newer than the hello's and takes its place.
    Viewport viewport = queuedViewport_.value_or(
        Viewport{hello.viewportWidth, hello.viewportHeight, hello.scale, hello.scalePercentOrDefault()});
    lastViewport_ = viewport;
    queuedViewport_.reset();
    // From here until beginStream or displayFailed clears it, viewportChanged only stores what it
    // is given, so no change runs against a stream that does not exist yet.
    starting_ = true;
    const bool blackout = blackoutWanted();
    if (!virtualDisplay) return streamOwnDisplay(ownAsked, blackout);
    streamMadeDisplay(DisplaySizing::plan(viewport), blackout);
}

void HostSession::takeStreamChoices() {
    const auto& hello = p_.hello;
    // The asked rate is held to 30 to 120: a hello with 0 gives 30, one with 144 gives 120.
    // requestedFPS_ keeps the device's wish while fps_ follows what the stream runs at.
    fps_ = requestedFPS_ = int(std::clamp<std::int64_t>(hello.fps, 30, 120));
    want444_ = canSendFullColour() && hello.wantsChroma444();
    clientLTR_ = hello.capabilities.contains(Capabilities::ltrRecovery);
    sender_->setClientTakesParity(hello.capabilities.contains(Capabilities::fec));
}

bool HostSession::blackoutWanted() const {
    // A choice made for this session wins in both directions: an explicit false keeps the screen
    // lit even when the host's setting asks for black-out.
    if (p_.sessionChoices && p_.sessionChoices->blackout) return *p_.sessionChoices->blackout;
    return s_.preferences && s_.preferences->blackout();
}

void HostSession::streamOwnDisplay(bool ownAsked, bool blackout) {
    // Read on the session queue as a fallback; when the device asked for this display, the
    // identifier is read again after the made display is put away.
    const auto mainID = mainDisplayID();
    if (blackout && p_.sessionChoices && p_.sessionChoices->blackout.value_or(false))
        log("black-out: not applied, this session shows this computer's own display");
    const auto displays = s_.displays;
    // With no display manager there is nothing to put away or lift, and s_.main may be absent, so
    // the stream begins directly on the session queue.
    if (!displays) return beginStream(mainID, std::nullopt);
    std::weak_ptr<HostSession> weak = weak_from_this();
    s_.main->async([weak, displays, ownAsked, mainID, env = s_.environment] {
        // Brings the start back from the main queue to the session queue, where beginStream must
        // run. If the session is gone by then, nothing happens.
        const auto begin = [weak](std::uint32_t id) {
            if (auto self = weak.lock())
                self->onQueue([id](HostSession& s) { s.beginStream(id, std::nullopt); });
        };
        if (ownAsked) {
            // The display kept from an earlier session goes first, so this one shows the host's own
            // display as it is; the main display is the one left after that.
            displays->putAwaySessionDisplay([begin, env, mainID] {
                const auto main = env->mainDisplay();
                begin(main ? main->first : mainID);
            });
            return;
        }
        // A black-out may still be held from an earlier session; it is lifted before the stream
        // starts, since this session shows the very display that would be dark.
        if (displays->blackoutHeld()) {
            if (auto self = weak.lock()) self->log("black-out: lifted, the new session does not black out");
            displays->setBlackout(false);
        }
        begin(mainID);
    });
}

void HostSession::streamMadeDisplay(const DisplayPlan& plan, bool blackout) {
    const auto mainID = mainDisplayID();
    const auto displays = s_.displays;
    std::weak_ptr<HostSession> weak = weak_from_this();
    const auto use = p_.secondDisplay ? DisplayManager::Use::secondDisplay : DisplayManager::Use::session;
    const bool second = p_.secondDisplay;
    // Only a black-out chosen for this session counts as a promise. One that comes from the host's
    // settings alone does not, and displayFailed then falls back to the lit display instead of
    // ending.
    const bool promised = p_.blackoutChosen && blackout;
    // Asked from outside the session queue, so it reads endedForDock_ under its lock and leaves
    // ended_, which belongs to the session queue, alone. A destroyed session counts as no longer
    // wanting the display.
    auto stillWanted = [weak] {
        auto self = weak.lock();
        if (!self) return false;
        std::lock_guard guard(self->endedLock_);
        return !self->endedForDock_;
    };
    s_.main->async([=, this] {
        // The session's address is the owner key. giveBackLateDisplay and later size changes pass
        // the same one, so the manager can match them to this acquisition.
        displays->acquire(plan, 120, this, use, stillWanted, [=](DisplayManager::Result result) {
            if (const auto* id = std::get_if<std::uint32_t>(&result)) {
                if (!second) {
                    // Done before beginStream is queued, and with false as well as true, so a
                    // black-out left from before is also lifted. A second display leaves both the
                    // black-out and the re-arrange hook as they are.
                    displays->setBlackout(blackout);
                    // Displays re-arranged under the stream leave the picture's references stale.
                    displays->onRearranged = [weak] {
                        if (auto self = weak.lock())
                            self->onQueue([](HostSession& s) {
                                // The re-arrangement may come before the capture exists or after
                                // the end; then there is no picture to refresh.
                                if (!s.capture_ || s.ended_) return;
                                s.log("capture: a key frame, as the displays were arranged again");
                                s.capture_->requestKeyframe();
                            });
                    };
                }
                const auto displayID = *id;
                if (auto self = weak.lock())
                    self->onQueue([displayID, plan](HostSession& s) { s.beginStream(displayID, plan); });
                return;
            }
            const auto failure = std::get<DisplayManager::Failure>(result);
            auto self = weak.lock();
            if (!self) return;
            if (failure.kind == DisplayManager::Failure::Kind::noLongerWanted) {
                self->log(
                    std::string(second ? "second display" : "virtual display") +
                    ": not made; the session ended while an earlier change of the display was under way");
                // The session has ended by now, so no stream comes of this: beginStream clears
                // starting_, sees ended_ and returns, and with no plan there is no display to give
                // back.
                self->onQueue([mainID](HostSession& s) { s.beginStream(mainID, std::nullopt); });
                return;
            }
            self->onQueue(
                [failure, promised](HostSession& s) { s.displayFailed(failure.description, promised); });
        });
    });
}

// Three outcomes, in this order: a second display ends the session, as nothing can stand in for
// it; a promised black-out ends it too; in any other case the host's own display is streamed.
void HostSession::displayFailed(const std::string& error, bool blackoutPromised) {
    starting_ = false;
    if (ended_) return;
    if (p_.secondDisplay) {
        log("second display: could not be made (" + error + "); ending");
        // Set before finish, so that no grace period is asked for a session that never had its
        // display.
        graceOnEnd_ = 0;
        return finish(Bye::secondDisplayFailed(error), std::nullopt);
    }
    // A device that was promised a dark screen is not shown this computer's lit display in its place.
    if (blackoutPromised) {
        log("virtual display failed (" + error + "); the promised black-out cannot be kept, ending");
        graceOnEnd_ = 0;
        return finish(Bye{Bye::error, "That computer could not make a display for this device (" + error +
                                          "), so it cannot keep its own screen dark as asked."},
                      std::nullopt);
    }
    log("virtual display failed (" + error + "); sharing this computer's own display instead");
    // A black-out held from before would leave the fallback display dark, so it is lifted on the
    // main queue, where displays are worked on.
    if (s_.displays && s_.displays->blackoutHeld()) {
        log("black-out: lifted, the new session does not black out");
        const auto displays = s_.displays;
        s_.main->async([displays] { displays->setBlackout(false); });
    }
    beginStream(mainDisplayID(), std::nullopt);
}

// Joins the display to the stream, on the session queue. The order matters: size and cursor choice
// come before the settings, the capture is stored and its sink set before it starts, and the
// device hears the stream's facts before start is called.
void HostSession::beginStream(std::uint32_t displayID, std::optional<DisplayPlan> plan) {
    starting_ = false;
    // The display was acquired across two queue hops, and the session may have ended in between;
    // without this the made display would stay with no session to release it.
    if (ended_) return giveBackLateDisplay(plan);
    plan_ = plan;
    shownDisplay_ = displayID;
    auto [w, h] =
        plan ? std::pair<int, int>{int(plan->pixelsWide), int(plan->pixelsHigh)} : sharedDisplaySize();
    // The codec comes from streamTier(), so the size is fitted for the encoder that will really
    // run. The fitted size, not the asked one, goes to the capture and to the device.
    const auto size = videocodec::fitted(codecOf(streamTier()), w, h);
    const int width = int(size.width), height = int(size.height);
    const auto& hello = p_.hello;
    // The pointer is drawn into the picture for a second display, for a device that cannot draw it
    // itself, and for one that asks for it.
    cursorInVideo_ = p_.secondDisplay || !hello.capabilities.contains(Capabilities::localCursor) ||
                     hello.wantsCursorInVideo();
    const auto mode = encoderMode(width, height, fps_);
    auto capture = s_.environment->makeScreenCapture(captureSettings(displayID, width, height, mode));
    if (!capture) {
        log("capture/encode: no capture encoder for this stream");
        graceOnEnd_ = 0;
        return finish(Bye{Bye::error, "That computer could not start capturing its screen."}, std::nullopt);
    }
    takeCapture(capture);
    announceStream(plan, width, height, mode);
    streamBegan(displayID, plan.has_value());
    startStream(capture, 0);
}

// The session ended while its display was being made: the display goes back as at the session's end.
void HostSession::giveBackLateDisplay(const std::optional<DisplayPlan>& plan) {
    // No plan means the host's own display was meant, and that was never acquired.
    if (!plan || !s_.displays) return;
    const auto displays = s_.displays;
    const double grace = graceOnEnd_;
    const bool hold = holdsBlackoutAtEnd(endingBye_);
    const void* owner = this;
    // The values are copied on the session queue first, because the release runs on the main queue
    // and must not read the session's fields there; owner is only an address.
    s_.main->async([=] { displays->release(grace, owner, hold); });
}

CaptureEncoder::Settings HostSession::captureSettings(std::uint32_t displayID, int width, int height,
                                                      EncoderMode mode) const {
    CaptureEncoder::Settings settings;
    settings.displayID = displayID;
    settings.width = width;
    settings.height = height;
    settings.fps = fps_;
    settings.mode = mode;
    settings.tier = streamTier();
    const auto backends = encodertier::backends(settings.tier);
    // The first backend listed for the tier is taken; an empty list leaves the settings' default.
    if (!backends.empty()) settings.backend = backends.front();
    settings.bitrate = feedback_->rate().encoderBitrate();
    settings.cursorInVideo = cursorInVideo_;
    // Full colour is set only together with the HEVC tier, so a 4:2:0 tier is never asked for
    // 4:4:4.
    settings.full444 = want444_ && settings.tier == EncoderTier::hevc;
    settings.onlyThisDisplay = p_.secondDisplay;
    return settings;
}

void HostSession::takeCapture(const std::shared_ptr<CaptureEncoder>& capture) {
    // The callbacks hold the session weakly: the session owns the capture, and a strong reference
    // back would keep both alive for good.
    std::weak_ptr<HostSession> weak = weak_from_this();
    // Encoded pictures go straight to the send stage; the media loop drives the picture path.
    capture->setFrameSink(sender_);
    feedback_->setPictures(capture);
    capture->onProblem = [weak](const std::string& text) {
        if (auto self = weak.lock()) self->log("capture/encode: " + text);
    };
    capture->onUserStopped = [weak] {
        if (auto self = weak.lock()) self->stopFromHost(Bye::sharingStopped);
    };
    capture_ = capture;
    // Anything short of full permissions hides the host program's own windows. It is done here,
    // before startStream, so that it applies from the first picture. With no permission store they
    // stay visible.
    if (s_.permissions && s_.permissions->permissions(p_.peerID) != DevicePermissions::everything) {
        capture->hideOwnWindowsFromTheStart();
        ownWindowsHidden_ = true;
        log("capture: Quorvane Host's own windows are left out of the picture for this device");
    }
}

void HostSession::announceStream(const std::optional<DisplayPlan>& plan, int width, int height,
                                 EncoderMode mode) {
    const auto& rate = feedback_->rate();
    StreamInfo info;
    info.codec = streamTier() == EncoderTier::hevc ? "hevc" : "h264";
    info.encoder = encoderName(streamTier(), mode);
    info.width = width;
    info.height = height;
    info.fps = fps_;
    info.bitrate = rate.bitrate();
    // The size in points is what the device is told beside the pixels: the plan's for a made
    // display, else the main display's, or 1920x1080 when that is unknown.
    std::pair<int, int> shown{1920, 1080};
    if (const auto main = s_.environment->mainDisplay(); main && main->second.first > 0) shown = main->second;
    info.pointsWide = plan ? plan->pointsWide : shown.first;
    info.pointsHigh = plan ? plan->pointsHigh : shown.second;
    info.chroma444 = want444_;
    // Kept as the record of what the device was last told; viewportChanged compares new sizes,
    // rates and colour against it, and takes no change before it exists.
    streamInfo_ = info;
    if (p_.channel) p_.channel->send(ControlMessage(info));
    std::string line = fmt::format("stream {}x{} @{}", width, height, fps_);
    if (want444_) line += ", 4:4:4 colour";
    if (streamTier() != EncoderTier::hevc) line += ", H.264";
    line += ", " + info.encoder + " encoder, ";
    line += !plan              ? "this computer's own display"
            : p_.secondDisplay ? "second display (pointer in the picture, no sound)"
                               : "virtual display";
    line +=
        fmt::format(", starting at {:.1f} Mbps ({})", double(rate.bitrate()) / 1e6, feedback_->startNote());
    if (rate.maxBitrate() < 40'000'000)
        line += fmt::format(", the client's limit is {:.1f} Mbps", double(rate.maxBitrate()) / 1e6);
    if (favourSharp_) line += ", sharp pictures preferred when the bitrate is short";
    log(line);
}

// On the session queue.
void HostSession::startStream(std::shared_ptr<CaptureEncoder> capture, int attempt) {
    // A retry can outlive its stream, so both the end and a replaced capture stop it.
    if (ended_ || capture != capture_) return;
    std::weak_ptr<HostSession> weak = weak_from_this();
    // The callback's queue is not assumed to be the session's: it only logs and posts to q_, and
    // ended_ and capture_ are read in the delayed block there.
    capture->start([weak, capture, attempt](std::optional<std::string> error) {
        const auto self = weak.lock();
        if (!self) return;
        if (!error) {
            if (attempt > 0) self->log(fmt::format("capture started on attempt {}", attempt + 1));
            return;
        }
        // The display may not be ready yet: asked again a second later, then given up with a goodbye.
        self->q_->asyncAfter(platform::seconds(1), [weak, capture, attempt, error = *error] {
            const auto again = weak.lock();
            if (!again || again->ended_ || capture != again->capture_) return;
            // Attempts count from 0, so with captureTries at 8 the last is attempt 7: 7 + 1 is not
            // below 8, and the session ends one second after the eighth refusal.
            if (attempt + 1 < captureTries) return again->startStream(capture, attempt + 1);
            again->log("capture failed to start: " + error);
            again->graceOnEnd_ = 0;
            const char* display = std::getenv("DISPLAY");
            again->finish(
                Bye{Bye::noScreenPermission, ScreenCapturePermission::advice(error, display ? display : "")},
                std::nullopt);
        });
    });
}

// MARK: viewport changes

void HostSession::viewportChanged(const Viewport& viewport) {
    if (ended_) return;
    // One slot: while a start or a change is under way only the newest viewport waits.
    if (starting_ || reconfiguring_ || !capture_ || !streamInfo_) {
        queuedViewport_ = viewport;
        lastViewport_ = viewport;
        return;
    }
    lastViewport_ = viewport;
    std::optional<DisplayPlan> plan;
    std::pair<int, int> wanted;
    if (plan_) {
        // With "followClient" off the virtual display keeps the size it was made with.
        const bool follow = !s_.preferences || s_.preferences->followClient();
        plan = follow ? DisplaySizing::plan(viewport) : plan_;
        wanted = {int(plan->pixelsWide), int(plan->pixelsHigh)};
    } else {
        // sharedDisplaySize reads the viewport from the hello, so the new one is put in for that
        // call and the device's original hello is restored after it.
        const auto saved = p_.hello;
        p_.hello.viewportWidth = viewport.width;
        p_.hello.viewportHeight = viewport.height;
        wanted = sharedDisplaySize();
        p_.hello = saved;
    }
    const auto size = videocodec::fitted(codecOf(streamTier()), wanted.first, wanted.second);
    const int width = int(size.width), height = int(size.height);
    const int fps = effectiveFPS();
    // The plan is compared besides the pixels, so a plan that differs in something else still
    // takes the full path and reaches the display.
    const bool sameSize = width == streamInfo_->width && height == streamInfo_->height && plan == plan_;
    // A change of colour detail rebuilds the encoder even at the same size.
    const bool full444 = want444_;
    const bool sameColour = full444 == streamInfo_->chroma444.value_or(false);
    if (sameSize && fps == fps_ && sameColour) return;
    const auto mode = encoderMode(width, height, fps);
    // Only the frame rate differs, so the encoder is told the new rate and mode without a rebuild,
    // and reconfiguring_ is never set.
    if (sameSize && sameColour) {
        fps_ = fps;
        capture_->setRate(fps, mode);
        streamInfo_->fps = fps;
        streamInfo_->encoder = encoderName(streamTier(), mode);
        log(fmt::format("frame rate is now {} fps, {} encoder", fps, streamInfo_->encoder));
        if (p_.channel) p_.channel->send(ControlMessage(*streamInfo_));
        return;
    }
    // Later viewports now wait in the slot until reconfigureDone clears this flag. Every way out
    // from here, failures included, has to reach reconfigureDone, or the stream would take no
    // further change.
    reconfiguring_ = true;
    std::weak_ptr<HostSession> weak = weak_from_this();
    const auto capture = capture_;
    // The display this computer shows keeps its size; only a virtual display takes the new one.
    const int shownWide = int(streamInfo_->pointsWide.value_or(width));
    const int shownHigh = int(streamInfo_->pointsHigh.value_or(height));
    // 4:4:4 colour comes from its own tier (HEVC), 4:2:0 from the session's: the encoder changes with it.
    const auto tier = streamTier();
    // Everything it needs is captured by value on the session queue, because with a made display
    // it runs from the display manager's callback. The display identifier it receives is not used:
    // the capture goes on with the display it has.
    auto reconfigure = [weak, capture, width, height, mode, fps, full444, tier, viewport, plan, shownWide,
                        shownHigh](std::uint32_t) {
        const int pw = plan ? int(plan->pointsWide) : shownWide;
        const int ph = plan ? int(plan->pointsHigh) : shownHigh;
        // The tier is changed before the reconfiguration, which then applies size, rate and colour
        // to the new encoder. Whether it could be changed is carried along to colourChanged.
        const bool retiered = capture->retier(tier);
        capture->reconfigure(width, height, pw, ph, mode, fps, full444,
                             [weak, viewport, plan, width, height, fps, full444, mode,
                              retiered](std::optional<std::string> error) {
                                 if (auto self = weak.lock())
                                     self->onQueue([=](HostSession& s) {
                                         // Colour goes first, since reconfigureDone sends
                                         // StreamInfo: the device gets the new colour, codec and
                                         // size in one message.
                                         if (!error) s.colourChanged(full444, retiered, mode);
                                         s.reconfigureDone(viewport, plan, width, height, fps, error);
                                     });
                             });
    };
    // The display has to take its new size before the capture is reconfigured to it, so
    // reconfigure runs only from a successful acquire.
    if (plan && s_.displays) {
        const auto displays = s_.displays;
        const auto use = p_.secondDisplay ? DisplayManager::Use::secondDisplay : DisplayManager::Use::session;
        auto stillWanted = [weak] {
            auto self = weak.lock();
            if (!self) return false;
            std::lock_guard guard(self->endedLock_);
            return !self->endedForDock_;
        };
        const void* owner = this;
        auto acquire = [=, main = s_.main] {
            main->async([=] {
                displays->acquire(*plan, 120, owner, use, stillWanted, [=](DisplayManager::Result result) {
                    if (const auto* id = std::get_if<std::uint32_t>(&result)) return reconfigure(*id);
                    const auto failure = std::get<DisplayManager::Failure>(result);
                    if (auto self = weak.lock())
                        self->onQueue([=](HostSession& s) {
                            // The display kept its old size: nothing changed, so the old plan stays true.
                            s.reconfigureDone(viewport, s.plan_, int(s.streamInfo_->width),
                                              int(s.streamInfo_->height), s.fps_,
                                              "display: " + failure.description);
                        });
                });
            });
        };
        if (s_.windowFiller && !p_.secondDisplay && plan != plan_) {
            // The display is about to change size: the filler first notes which of the device's windows
            // still stand where it left them, so that they are filled again to the new size afterwards. The
            // session goes on from its own queue once that has run.
            s_.windowFiller->displayWillChange(p_.peerID, [weak, acquire] {
                if (auto self = weak.lock()) self->onQueue([acquire](HostSession&) { acquire(); });
            });
        } else {
            acquire();
        }
    } else {
        // The host's own display keeps its mode, so only the capture changes, straight from the
        // session queue.
        reconfigure(shownDisplay_.value_or(0));
    }
}

// After a change of the stream: its colour and the codec and encoder that make it, as the device is told.
void HostSession::colourChanged(bool full444, bool retiered, EncoderMode mode) {
    if (!streamInfo_ || !capture_) return;
    // Read from the capture and not from streamTier(), so the device is told the codec in use even
    // when the tier could not be changed.
    const auto tier = capture_->tier();
    const std::string codec = tier == EncoderTier::hevc ? "hevc" : "h264";
    if (codec != streamInfo_->codec)
        log(codec == "hevc" ? "the picture is HEVC now" : "the picture is H.264 now");
    streamInfo_->codec = codec;
    streamInfo_->encoder = encoderName(tier, mode);
    if (!retiered) {
        log("4:4:4 colour: no encoder for it on this computer; the picture stays 4:2:0");
        // The wish is dropped along with the attempt. Left on, it would differ from the stream's
        // 4:2:0 at each later viewport change and start another rebuild that fails the same way.
        want444_ = false;
        full444 = false;
    }
    if (streamInfo_->chroma444.value_or(false) == full444) return;
    streamInfo_->chroma444 = full444;
    log(full444 ? "4:4:4 colour: on" : "4:4:4 colour: off");
}

// The single end of a reconfiguration, for success and failure alike: it frees the slot, records
// what the display and stream are now, and takes up the viewport that waited.
void HostSession::reconfigureDone(const Viewport&, std::optional<DisplayPlan> plan, int width, int height,
                                  int fps, std::optional<std::string> error) {
    reconfiguring_ = false;
    if (ended_ || !streamInfo_) return;
    // The display may have taken the new size even when the encoder did not: the plan always says what the
    // display is now, so a later change compares against the truth.
    plan_ = plan;
    if (error) {
        log("viewport: the picture stays " + std::to_string(streamInfo_->width) + "x" +
            std::to_string(streamInfo_->height) + " (" + *error + ")");
        // The old size stays in streamInfo_ and fps_, so a repeat of the same viewport is seen as
        // a difference and tried again. The key frame gives the device a fresh start on the
        // unchanged picture.
        if (capture_) capture_->requestKeyframe();
        // Windows marked for a refill before the display was to change are filled again to the display as
        // it stayed.
        if (plan_) updateWindowFill(true);
    } else {
        fps_ = fps;
        streamInfo_->width = width;
        streamInfo_->height = height;
        streamInfo_->fps = fps_;
        // Without a plan the points stay as announced, because the host's own display did not
        // change size.
        if (plan) {
            streamInfo_->pointsWide = plan->pointsWide;
            streamInfo_->pointsHigh = plan->pointsHigh;
        }
        if (p_.channel) p_.channel->send(ControlMessage(*streamInfo_));
        updateWindowFill(false);
    }
    // Also done after an error, so a failed change does not hold up the next. The slot is copied
    // and emptied before the call, as viewportChanged may start a new change and later fill the
    // slot again.
    if (queuedViewport_) {
        const auto next = *queuedViewport_;
        queuedViewport_.reset();
        viewportChanged(next);
    }
}

} // namespace quorvane::host
