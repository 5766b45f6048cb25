#pragma once

// A new host session changes nothing on the Mac and captures nothing until the system has said whether this
// app may record the screen; a refusal ends the session. Also the notice for a PC host's administrator
// window.

#include <vector>

namespace quorvane {

struct ScreenCaptureGate {
    enum class State { checking, cleared, refused };
    enum class Step { end, dockAsAsked, startCapture };

    State state = State::checking;

    bool mayChangeTheMac() const { return state == State::cleared; }
    // Only the first answer counts.
    std::vector<Step> answered(bool allowed, bool mediaWaiting);

    // Right after launch the system may refuse for a while even though recording is granted.
    static int attempts(double secondsSinceLaunch);
    static double grace(double grace, bool captureFailed);
};

struct AdminWindowNotice {
    static constexpr const char* words = "An administrator window on the computer is blocking control";
    static bool shows(bool hostSays, bool connected, bool handsOff, bool locked);
};

} // namespace quorvane
