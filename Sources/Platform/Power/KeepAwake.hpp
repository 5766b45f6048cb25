#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvane::platform {

// Holds the desktop awake (no screen saver, no idle sleep) while a session runs, through the freedesktop
// ScreenSaver service's Inhibit and UnInhibit on the session bus. Without a session bus, or when the service
// refuses, holding does nothing and says so once in the log.
class KeepAwake {
public:
    KeepAwake() = default;
    ~KeepAwake();
    KeepAwake(const KeepAwake&) = delete;
    KeepAwake& operator=(const KeepAwake&) = delete;

    // Call on one thread (the app's main thread).
    void hold(bool on, const std::string& reason = "A remote session is running");
    bool holding() const { return cookie_.has_value(); }

private:
    std::optional<std::uint32_t> cookie_;
    bool toldUnavailable_ = false;
};

} // namespace quorvane::platform
