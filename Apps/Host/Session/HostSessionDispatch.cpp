// Control messages of a session: input to the gate on the channel's queue, the rest to the session's, and
// the kinds of its features to their handlers.

#include "Host/Session/HostSession.hpp"

#include "Host/Session/ClipboardForwarder.hpp"
#include "Host/Session/CursorForwarder.hpp"
#include "Host/Session/InputGate.hpp"
#include "Host/Session/SoundForwarder.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorvane::host {

namespace {
// How many kinds nobody took are said in one session; after them, one line says the rest are not.
constexpr std::size_t unclaimedKindsSaid = 8;
} // namespace

// On the control channel's queue: pings are answered and input goes to the gate here at once; what changes
// the session goes to its queue in one hop. A kind the core does not take goes to the first feature that
// takes it; everything else travels on side connections or is the host's own to send, and is ignored.
void HostSession::dispatch(const ControlMessage& message) {
    lastHeardMicros_ = now();
    gate_->heard();
    if (dispatchCore(message)) return;
    for (const auto& feature : features_)
        if (feature->take(message)) return;
    unclaimed(message);
}

void HostSession::unclaimed(const ControlMessage& message) {
    const auto code = message.typeCode();
    if (std::find(unclaimedSaid_.begin(), unclaimedSaid_.end(), code) != unclaimedSaid_.end()) return;
    if (unclaimedSaid_.size() > unclaimedKindsSaid) return;
    unclaimedSaid_.push_back(code);
    if (unclaimedSaid_.size() > unclaimedKindsSaid)
        return log("control: more kinds of message that nothing here takes came from the client; they are "
                   "ignored without a word");
    log(fmt::format("control: messages of kind {} from the client are ignored: nothing here takes them",
                    code));
}

bool HostSession::dispatchCore(const ControlMessage& message) {
    return takeByKind(
        message,
        [this](const Ping& ping) {
            if (p_.channel) p_.channel->send(ControlMessage(Pong::answering(ping, now())));
        },
        [this](const InputEvent& event) {
            gate_->handle(event);
            // The injector and the cursor's ticks share the input queue: this look comes after the move.
            if (event.is<InputEvent::PointerAbsolute>() || event.is<InputEvent::PointerMove>())
                cursor_->nudge();
        },
        [this](const HostAction& action) { gate_->hostAction(action); },
        [this](const SystemActionRequest& request) { gate_->systemAction(request); },
        [this](const Bye& bye) { onQueue([bye](HostSession& self) { self.left(bye); }); },
        [this](const Viewport& viewport) {
            onQueue([viewport](HostSession& self) { self.viewportChanged(viewport); });
        },
        [this](const ClientOptions& options) {
            onQueue([options](HostSession& self) { self.options(options); });
        },
        [this](const ClipboardContent& content) { clipboard_->fromChannel(content); });
}

// On the session queue.
void HostSession::left(const Bye& bye) {
    if (bye.reason == Bye::clientQuit) {
        graceOnEnd_ = 0;
        if (!ended_) leftOnPurpose_ = true;
    }
    finish(std::nullopt, "client left (" + bye.reason + ")");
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
        const bool want = *o.chroma444 && canSendFullColour();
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
