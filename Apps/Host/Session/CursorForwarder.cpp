#include "Host/Session/CursorForwarder.hpp"

#include "Host/Capture/CursorTracker.hpp"

namespace quorvane::host {

CursorForwarder::CursorForwarder(Parts parts) : parts_(std::move(parts)) {}

CursorForwarder::~CursorForwarder() {
    stop();
}

void CursorForwarder::follow(std::optional<std::uint32_t> virtualDisplay) {
    if (tracker_ || closed_) return;
    const auto& env = parts_.environment;
    auto tracker = env->makeCursorTracker();
    if (!tracker) return;
    const std::weak_ptr<const SessionPeer> peer = parts_.peer;
    tracker->onPosition = [peer](const CursorPosition& position) {
        if (const auto p = peer.lock()) p->send(ControlMessage(position));
    };
    tracker->onShape = [peer](const CursorShape& shape) {
        if (const auto p = peer.lock()) p->send(ControlMessage(shape));
    };
    const auto main = env->mainDisplay();
    const std::uint32_t shown = virtualDisplay.value_or(main ? main->first : 0u);
    const bool anyDisplay = !virtualDisplay;
    tracker_ = tracker;
    std::weak_ptr<CursorTracker> weak = tracker;
    tracker->start([env, weak, shown, anyDisplay]() -> platform::ScreenRect {
        // Asked at every tick: over the tracker's own connection where it can, which costs one round trip
        // rather than a connection of its own.
        if (const auto self = weak.lock())
            if (auto area = self->displayBounds(shown); area && area->width > 0 && area->height > 0)
                return *area;
        if (auto area = env->displayBounds(shown)) return *area;
        // The shared display may have no output of its own (a bare X screen): the whole screen then.
        if (anyDisplay)
            if (auto area = env->displayBounds(0)) return *area;
        return {};
    });
}

void CursorForwarder::stop() {
    if (!tracker_) return;
    tracker_->stop();
    tracker_.reset();
}

void CursorForwarder::nudge() {
    if (tracker_) tracker_->nudge();
}

void CursorForwarder::close() {
    closed_ = true;
    stop();
}

} // namespace quorvane::host
