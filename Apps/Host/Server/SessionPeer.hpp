#pragma once

// What every part of one session knows of the device at the other end: who it is, what it said in its hello,
// its control channel, what it may do on this machine, and where the session's lines go. Fixed when the
// session is made, so any queue may read it.

#include "QuorvaneKit/Protocol/ControlMessage.hpp"
#include "QuorvaneKit/Protocol/Permissions.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvane {
class ControlChannel;
}

namespace quorvane::host {

class DevicePermissionStore;

struct SessionPeer {
    std::string id;
    std::string name;
    Hello hello;
    bool secondDisplay = false;
    std::shared_ptr<ControlChannel> channel;
    // Absent: the device may do everything.
    std::shared_ptr<DevicePermissionStore> permissions;
    // Absent: the host's log file.
    std::function<void(const std::string&)> log;

    // The device's verdict on `act`; with `locked`, as if the lock were as given.
    DeviceVerdict verdict(DeviceAct act, std::optional<bool> locked = std::nullopt) const;
    void say(const std::string& line) const;
    // To the device over the control channel (thread-safe); nothing without a channel.
    void send(const ControlMessage& message) const;
    // With `done` once the channel's transport is finished with it, or at once when it is not sent.
    void send(const ControlMessage& message, std::function<void()> done) const;
};

} // namespace quorvane::host
