/*
 * Turns the first answer about screen recording into ordered steps for the caller; afterwards the
 * state has left checking and further answers yield no steps.
 */
#include "QuorvaneKit/Desktop/ScreenCaptureGate.hpp"

namespace quorvane {

std::vector<ScreenCaptureGate::Step> ScreenCaptureGate::answered(bool allowed, bool mediaWaiting) {
    if (state != State::checking) return {};
    if (!allowed) {
        state = State::refused;
        return {Step::end};
    }
    state = State::cleared;
    if (mediaWaiting) return {Step::dockAsAsked, Step::startCapture};
    return {Step::dockAsAsked};
}

// The limit is exclusive: 19.9 seconds after launch allows eight attempts, 20 allows one.
int ScreenCaptureGate::attempts(double secondsSinceLaunch) {
    return secondsSinceLaunch < 20 ? 8 : 1;
}

double ScreenCaptureGate::grace(double grace, bool captureFailed) {
    return captureFailed ? 0 : grace;
}

bool AdminWindowNotice::shows(bool hostSays, bool connected, bool handsOff, bool locked) {
    return hostSays && connected && !handsOff && !locked;
}

} // namespace quorvane
