// Control messages of a session: input to the gate on the channel's queue, the rest to the session's.

#include "Host/Session/HostSession.hpp"

#include "Host/Apps/AppRequests.hpp"
#include "Host/Apps/DockRequests.hpp"
#include "Host/Apps/MenuReader.hpp"
#include "Host/Apps/WindowBar.hpp"
#include "Host/Apps/WindowFinder.hpp"

#include "Host/Session/ClipboardForwarder.hpp"
#include "Host/Session/CursorForwarder.hpp"
#include "Host/Session/InputGate.hpp"
#include "Host/Session/SoundForwarder.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorvane::host {

// On the control channel's queue: pings are answered and input goes to the gate here at once; what changes
// the session goes to its queue in one hop.
void HostSession::dispatch(const ControlMessage& message) {
    lastHeardMicros_ = now();
    gate_->heard();
    if (const auto* ping = message.as<Ping>()) {
        if (p_.channel) p_.channel->send(ControlMessage(Pong::answering(*ping, now())));
    } else if (const auto* event = message.as<InputEvent>()) {
        gate_->handle(*event);
    } else if (const auto* action = message.as<HostAction>()) {
        gate_->hostAction(*action);
    } else if (const auto* request = message.as<SystemActionRequest>()) {
        gate_->systemAction(*request);
    } else if (const auto* apps = message.as<AppListRequest>()) {
        if (apps_) apps_->request(*apps);
    } else if (const auto* open = message.as<AppOpen>()) {
        if (apps_) apps_->open(*open);
    } else if (const auto* dockRequest = message.as<DockRequest>()) {
        if (dock_) dock_->request(*dockRequest);
    } else if (const auto* dockAction = message.as<DockAction>()) {
        if (dock_) dock_->act(*dockAction);
    } else if (const auto* watch = message.as<WindowWatch>()) {
        if (windowBar_) windowBar_->watch(*watch);
    } else if (const auto* act = message.as<WindowAction>()) {
        if (windowBar_) windowBar_->act(*act);
    } else if (const auto* windowAsk = message.as<WindowAsk>()) {
        if (windowFinder_) windowFinder_->ask(*windowAsk);
    } else if (const auto* menuAsk = message.as<MenuAsk>()) {
        if (menuReader_) menuReader_->ask(*menuAsk);
    } else if (const auto* menuPress = message.as<MenuPress>()) {
        if (menuReader_) menuReader_->press(*menuPress);
    } else if (message.is<Bye>() || message.is<Viewport>() || message.is<ClientOptions>() ||
               message.is<ClipboardContent>()) {
        onQueue([message](HostSession& self) { self.control(message); });
    }
    // Everything else travels on side connections or is the host's own to send: ignored.
}

// On the session queue.
void HostSession::control(const ControlMessage& message) {
    if (const auto* bye = message.as<Bye>()) {
        if (bye->reason == Bye::clientQuit) {
            graceOnEnd_ = 0;
            if (!ended_) leftOnPurpose_ = true;
        }
        finish(std::nullopt, "client left (" + bye->reason + ")");
    } else if (const auto* viewport = message.as<Viewport>()) {
        viewportChanged(*viewport);
    } else if (const auto* options = message.as<ClientOptions>()) {
        this->options(*options);
    } else if (const auto* clipboard = message.as<ClipboardContent>()) {
        clipboard_->fromDevice(*clipboard);
    }
}

void HostSession::options(const ClientOptions& o) {
    if (ended_) return;
    const auto& hello = p_.hello;
    // Cursor.
    if (!p_.secondDisplay && o.cursorInVideo != cursorInVideo_ &&
        hello.capabilities.contains(Capabilities::localCursor)) {
        cursorInVideo_ = o.cursorInVideo;
        if (cursorInVideo_)
            cursor_->stop();
        else if (streamInfo_)
            cursor_->follow(virtualDisplayShown());
        if (capture_) capture_->setCursorInVideo(o.cursorInVideo);
    }
    // Sound.
    if (o.audio) sound_->clientAsked(*o.audio, streamInfo_.has_value());
    // Paused.
    if (o.paused && *o.paused != clientPaused_) {
        clientPaused_ = *o.paused;
        log(clientPaused_ ? "the client's window is hidden: video paused, sound carries on"
                          : "the client's window is back: video resumed");
        if (capture_) {
            capture_->setPaused(clientPaused_);
            if (!clientPaused_) capture_->requestKeyframe();
        }
    }
    bool reapply = false;
    if (o.fps) {
        const int fps = int(std::clamp<std::int64_t>(*o.fps, 30, 120));
        if (fps != requestedFPS_) {
            requestedFPS_ = fps;
            log(fmt::format("the client asked for {} fps", fps));
            reapply = true;
        }
    }
    if (o.chroma444) {
        const bool want = *o.chroma444 && p_.tier == EncoderTier::hevc &&
                          hello.capabilities.contains(Capabilities::chroma444);
        if (want != want444_) {
            want444_ = want;
            reapply = true;
        }
    }
    if (o.maxBitrate && feedback_->limitTo(*o.maxBitrate) && streamInfo_) {
        streamInfo_->bitrate = feedback_->rate().bitrate();
        if (p_.channel) p_.channel->send(ControlMessage(*streamInfo_));
    }
    if (o.favourSharp && *o.favourSharp != favourSharp_) {
        favourSharp_ = *o.favourSharp;
        log(std::string("when the bitrate is short the client now wants ") +
            (favourSharp_ ? "sharp pictures (the frame rate gives way)"
                          : "smooth movement (the frame rate is kept)"));
        // Preferred again, the governor acts from the next second on; given up, the asked rate applies again.
        if (!favourSharp_) {
            sharpness_.reset();
            reapply = true;
        }
    }
    if (o.hotCorners) gate_->takeHotCorners(*o.hotCorners);
    if (reapply) reapplyViewport();
}

} // namespace quorvane::host
