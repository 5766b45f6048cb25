/*
 * Finds out whether the screen can be read by running a probe on a queue, repeating it while the
 * process is young, and words a refusal for the user. The process age decides the number of tries
 * once, at the start; each attempt then either reports through the done callback or schedules the
 * next, so the callback is called once, at the end of the chain.
 */
#include "Host/Capture/ScreenCapturePermission.hpp"

#include "Platform/X11/X11ScreenCapture.hpp"
#include "QuorvaneKit/Desktop/ScreenCaptureGate.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <time.h>
#include <unistd.h>

namespace quorvane::host {

double ScreenCapturePermission::secondsSinceLaunch() {
    // Field 22 of /proc/self/stat is the start time in clock ticks after boot; the name in field 2 may hold
    // spaces, so fields are counted from its closing parenthesis.
    std::ifstream file("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The last parenthesis is searched for because the name may itself contain one.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    // Skips the parenthesis and the space after it, so the first word read is field 3, where the
    // loop starts counting.
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 22 && rest >> field; ++i)
        if (i == 22) ticks = std::strtoull(field.c_str(), nullptr, 10);
    const long hz = ::sysconf(_SC_CLK_TCK);
    timespec boot{};
    if (ticks == 0 || hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return 0;
    // With 100 ticks a second, a start at tick 250,000 is 2,500 s after boot; a boot clock of
    // 2,512.5 s gives an age of 12.5 s.
    const double since = double(boot.tv_sec) + double(boot.tv_nsec) / 1e9 - double(ticks) / double(hz);
    return since > 0 ? since : 0;
}

namespace {
void attempt(const ScreenCapturePermission::Probe& probe, int number, int tries, bool early,
             const std::shared_ptr<platform::DispatchQueue>& queue, const ScreenCapturePermission::Log& log,
             const ScreenCapturePermission::Done& done) {
    auto refusal = probe();
    if (!refusal) {
        if (number > 1) log("screen capture: allowed on attempt " + std::to_string(number));
        done(std::nullopt);
        return;
    }
    if (number >= tries) {
        done(refusal);
        return;
    }
    // With eight tries, attempts 1 to 7 are each followed by a second's wait, so the last refusal
    // comes about 7 s after the first, plus the time the probes take.
    const auto delay = early && number <= 7 ? platform::millis(1000) : platform::Duration(0);
    // Captures by value, because the references this call was given may be gone when the next
    // attempt runs.
    queue->asyncAfter(delay, [=] { attempt(probe, number + 1, tries, early, queue, log, done); });
}
} // namespace

void ScreenCapturePermission::check(Probe probe, double sinceLaunch,
                                    std::shared_ptr<platform::DispatchQueue> queue, Log log, Done done) {
    const int tries = ScreenCaptureGate::attempts(sinceLaunch);
    const bool early = tries > 1;
    queue->async([=] { attempt(probe, 1, tries, early, queue, log, done); });
}

std::string ScreenCapturePermission::advice(const std::string& refusal, const std::string& displayName) {
    const std::string failed = "Quorvane Host could not capture that computer's screen (" + refusal + "). ";
    if (displayName.empty())
        return failed +
               "On that computer, start Quorvane Host from within the desktop session, or set DISPLAY "
               "to the session's X display (such as :0) and XAUTHORITY to its Xauthority file.";
    return failed + "On that computer, check that the X display " + displayName +
           " (named by DISPLAY) is running and that XAUTHORITY names the Xauthority file that lets Quorvane "
           "Host open it.";
}

ScreenCapturePermission::Probe ScreenCapturePermission::x11(std::string displayName) {
    return [displayName] { return platform::checkX11ScreenReadable(displayName); };
}

} // namespace quorvane::host
