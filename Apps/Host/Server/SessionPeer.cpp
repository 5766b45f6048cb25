/*
 * Forwards a session's questions, log lines and messages to the parts its peer holds, with a
 * fallback for each part that is absent.
 */
#include "Host/Server/SessionPeer.hpp"

#include "Host/Server/HostServices.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Session/ControlChannel.hpp"

namespace quorvane::host {

DeviceVerdict SessionPeer::verdict(DeviceAct act, std::optional<bool> locked) const {
    if (!permissions) return DeviceVerdict::allowed;
    return permissions->verdict(act, id, locked);
}

void SessionPeer::say(const std::string& line) const {
    if (log)
        log(line);
    else
        qlog(line);
}

void SessionPeer::send(const ControlMessage& message) const {
    if (channel) channel->send(message);
}

void SessionPeer::send(const ControlMessage& message, std::function<void()> done) const {
    // The channel takes over `done` here; without one, it is tested before the call because an
    // empty std::function throws.
    if (channel) return channel->send(message, std::move(done));
    if (done) done();
}

} // namespace quorvane::host
