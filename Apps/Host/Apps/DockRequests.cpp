/*
 * Hands one session's Dock messages to the provider the sessions share. The permission verdict is
 * asked as each message comes in, and the feed carries a callback that asks it again later. The
 * raw peer pointer given with each request is the same one stop() passes to remove(), so it
 * identifies the session to the provider.
 */
#include "Host/Apps/DockRequests.hpp"

namespace quorvane::host {

DockRequests::DockRequests(std::shared_ptr<const SessionPeer> peer, std::shared_ptr<DockProvider> provider)
    : peer_(std::move(peer)), provider_(std::move(provider)) {}

bool DockRequests::take(const ControlMessage& message) {
    return takeByKind(
        message, [this](const DockRequest& asked) { request(asked); },
        [this](const DockAction& asked) { act(asked); });
}

void DockRequests::request(const DockRequest& request) {
    if (stopped_) return;
    if (peer_->verdict(DeviceAct::dockList) != DeviceVerdict::allowed) {
        peer_->say("dock: not sent: this device may not control this computer");
        return;
    }
    // Lists come from the provider's queue; a session gone by then has its peer kept only by this, and a
    // device that may no longer see the Dock loses its feed at the next list.
    std::weak_ptr<const SessionPeer> weak = peer_;
    DockProvider::Feed feed;
    feed.send = [weak](DockList list) {
        if (auto peer = weak.lock()) peer->send(ControlMessage(std::move(list)));
    };
    feed.allowed = [weak] {
        const auto peer = weak.lock();
        // A peer that is gone counts as not allowed.
        return peer && peer->verdict(DeviceAct::dockList) == DeviceVerdict::allowed;
    };
    provider_->request(request, peer_.get(), std::move(feed));
}

void DockRequests::act(const DockAction& action) {
    if (stopped_) return;
    const auto verdict = peer_->verdict(DeviceAct::dockAction);
    if (verdict != DeviceVerdict::allowed) {
        // Both texts come from the device, so they are cut to 40 and 80 bytes before they go into
        // a message.
        const auto action_ = action.action.substr(0, 40);
        const auto id = action.id.substr(0, 80);
        peer_->say("dock: " + action_ + " of " + id + " refused: " +
                   (verdict == DeviceVerdict::notAllowed ? "this device may not control this computer"
                                                         : "this computer is locked"));
        return;
    }
    std::weak_ptr<const SessionPeer> weak = peer_;
    provider_->perform(action, peer_.get(), [weak](std::string line) {
        if (auto peer = weak.lock()) peer->say(line);
    });
}

void DockRequests::stop() {
    // The exchange lets only the first caller reach remove(), whether it came through end() or
    // directly.
    if (stopped_.exchange(true)) return;
    provider_->remove(peer_.get());
}

} // namespace quorvane::host
