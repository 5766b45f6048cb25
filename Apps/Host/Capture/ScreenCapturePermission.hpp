#pragma once

// Whether this program may record the screen. On X nothing has to be granted: the answer is yes when the
// display can be opened and read, and a refusal (the reason) when it cannot. Right after launch the display
// may not be up yet, so a refusal is asked again for a while.

#include "Platform/Dispatch.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvane::host {

struct ScreenCapturePermission {
    // Nothing when the screen can be read, else why not.
    using Probe = std::function<std::optional<std::string>()>;
    using Done = std::function<void(std::optional<std::string> refusal)>;
    using Log = std::function<void(const std::string&)>;

    // Seconds since this process started; 0 when that cannot be read.
    static double secondsSinceLaunch();

    // Eight tries a second apart within 20 s of launch, else one; `done` runs on `queue` with nothing when
    // allowed, else the last refusal.
    static void check(Probe probe, double sinceLaunch, std::shared_ptr<platform::DispatchQueue> queue,
                      Log log, Done done);

    // The probe of the served X display.
    static Probe x11(std::string displayName = "");
    // Why this host serves no display, for a probe that refuses every time.
    static constexpr const char* noDisplay = "DISPLAY is not set";

    // What a device is told when the screen of the X display `displayName` (empty: none was named) cannot be
    // captured: what failed, and what helps on this computer.
    static std::string advice(const std::string& refusal, const std::string& displayName);
};

} // namespace quorvane::host
