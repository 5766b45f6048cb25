/*
 * Makes callbacks that lock their weak peer anew on each call, so a stored callback does not keep
 * the peer alive, yet the peer cannot vanish in the middle of a call.
 */
#include "Host/Server/SessionFeature.hpp"

namespace quorvane::host {

std::function<DeviceVerdict(DeviceAct)> verdictOf(const std::shared_ptr<const SessionPeer>& peer) {
    return [weak = std::weak_ptr<const SessionPeer>(peer)](DeviceAct act) {
        const auto p = weak.lock();
        return p ? p->verdict(act) : DeviceVerdict::notAllowed;
    };
}

std::function<void(const ControlMessage&)> sendTo(const std::shared_ptr<const SessionPeer>& peer) {
    return [weak = std::weak_ptr<const SessionPeer>(peer)](const ControlMessage& message) {
        if (auto p = weak.lock()) p->send(message);
    };
}

} // namespace quorvane::host
