#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvane::platform {

// The desktop's session manager as the host needs it: this login session's lock, locking it, putting the
// machine to sleep, holding sleep, idle or the lid switch off, and the lid. All calls are thread-safe.
class LoginSession {
public:
    virtual ~LoginSession() = default;

    // The session's lock as the lock screen last declared it; none when it cannot be read.
    virtual std::optional<bool> lockedHint() = 0;
    // Asks the session manager to lock this session; false when the request failed.
    virtual bool lock() = 0;
    // Puts the machine to sleep; false when refused.
    virtual bool suspend() = 0;
    // Holds off `what` ("idle", "sleep", "idle:sleep", "handle-lid-switch") until the returned token is
    // dropped; null when refused.
    virtual std::shared_ptr<void> inhibit(const std::string& what, const std::string& who,
                                          const std::string& why) = 0;
    // Whether the lid switch reads closed; none when it cannot be read.
    virtual std::optional<bool> lidClosed() = 0;
    // What the session manager does when the lid closes, with the power source and docking it sees now
    // ("suspend", "hibernate", "lock", "ignore", ...); none when it cannot be read.
    virtual std::optional<std::string> lidSwitchAction() = 0;
    // Told every change of the lock (true = locked), on a thread of the session's own. One watcher; a new
    // call replaces it, an empty function ends it.
    virtual void watchLocked(std::function<void(bool locked)> onChange) = 0;
};

// Connects to logind on the system bus (or on the bus at `address`, for tests); null with one log line when
// there is no bus or no session manager on it.
std::shared_ptr<LoginSession> connectLogind(const std::string& address = {});

} // namespace quorvane::platform
