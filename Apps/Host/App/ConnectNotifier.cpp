/*
 * Turns the host's status before and after a change into at most one sentence, and posts it unless
 * notifications are switched off.
 */
#include "Host/App/ConnectNotifier.hpp"

namespace quorvane::host {

std::optional<std::string> ConnectNotifier::sentence(const HostStatus& old, const HostStatus& now,
                                                     const Names& name) {
    if (old.client && !now.client) return name(old.clientID, *old.client) + " disconnected";
    if (!now.client) return std::nullopt;
    // The same name and key: nothing happened (a change of frame rate, of second-display use, ...).
    if (old.client == now.client && old.clientID == now.clientID) return std::nullopt;
    // Also reached when one device replaces another: only the newcomer is told, not the leaving of
    // the old one.
    return name(now.clientID, *now.client) + (now.secondDisplay
                                                  ? " is using this computer as a second display"
                                                  : " connected to this computer");
}

void ConnectNotifier::statusChanged(const HostStatus& old, const HostStatus& now, const Names& name) {
    // An empty enabled_ counts as on; a set one is asked at each change.
    if (enabled_ && !enabled_()) return;
    if (const auto text = sentence(old, now, name); text && sink_) sink_->post(title, *text);
}

} // namespace quorvane::host
