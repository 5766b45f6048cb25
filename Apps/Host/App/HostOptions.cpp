/*
 * Turns the program's command line into one HostOptions value and produces the help text, both
 * from a single table of rows. Each row pairs a switch's word with a typed path to the field it
 * fills, so the generic switch code can store values in nested structs as well. parse runs that
 * generic pass first, then derives anySwitch and checks the values of --codec and --expfps. A
 * failure in either step comes back as a result without options, so a caller has to test for them
 * before use.
 */
#include "Host/App/HostOptions.hpp"

#include <algorithm>

namespace quorvane::host {

namespace {

using Row = switches::Switch<HostOptions>;
// Address of switches::reach instantiated for one chain of member pointers that starts at
// HostOptions. One step names a field of HostOptions itself, as in at<&HostOptions::log>; two
// steps go through a nested struct, so at<prefs, &Prefs::grace> leads to preferences.grace. The
// chain is a template argument, so removing a field stops the build here instead of leaving a dead
// switch.
template <auto... path> constexpr auto at = &switches::reach<HostOptions, path...>;
constexpr auto prefs = &HostOptions::preferences;
constexpr auto capture = &HostOptions::capture;
using Prefs = HostPreferences::Switches;

// Alphabetical, as "--help" lists them.
const Row rows[] = {
    {"--blackout", at<prefs, &Prefs::blackout>, "",
     "black out this computer's screens during sessions, not stored"},
    {"--bottleneck", at<prefs, &Prefs::bottleneck>, "MBITS",
     "send media through a simulated link of that many Mbit/s, 0.3 s of queue (test), not stored", true},
    {"--codec", at<&HostOptions::codec>, "TIER",
     "make pictures only with this tier: hevc, h264 or h264-software", true},
    {"--devices-may", at<&HostOptions::devicesMay>, "WORDS",
     "with --scratch: every device may do only these (\"control, sound\", \"watch\", \"everything\")", true},
    {"--drop", at<&HostOptions::drop>, "PERCENT", "drop that share of the media datagrams (test), not stored",
     true},
    {"--encoder", at<&HostOptions::encoder>, "MODE",
     "the encoder's mode for this run: low-latency, normal, anything else automatic", true},
    {"--expfps", at<&HostOptions::expfps>, "FPS", "the frame rate the encoder is told to expect (0 to 99999)",
     true},
    {"--force-size", at<prefs, &Prefs::forceSize>, "WIDTHxHEIGHT",
     "capture at this size, each side 64 to 8192 pixels", true},
    {"--gamepad-selftest", at<&HostOptions::gamepadSelftest>, "",
     "check that virtual game pads can be made here, report and exit"},
    {"--gesture-test", at<&HostOptions::gestureTest>, "",
     "with --scratch: point at a spot, pinch, zoom and rotate there, report and quit", true},
    {"--grace", at<prefs, &Prefs::grace>, "SECONDS",
     "keep a session's virtual display that long after it ends (0 to 86400)"},
    {"--keep-speakers", at<prefs, &Prefs::keepSpeakers>, "",
     "leave this computer's speakers playing in sessions"},
    {"--locked-for-files", at<&HostOptions::lockedForFiles>, "SECONDS",
     "answer fetches of files as locked for that many seconds from the first (test)", true},
    {"--log", at<&HostOptions::log>, "PATH", "write the log to PATH instead of host.log"},
    {"--log-keys", at<&HostOptions::logKeys>, "",
     "log keys, system actions and password typing (as key codes) instead of doing them", true},
    {"--loopback-test", at<prefs, &Prefs::loopbackTest>, "", "also serve on the loopback address", true},
    {"--native-size", at<prefs, &Prefs::nativeSize>, "",
     "send the display at its own size, never scaled down to the viewer's"},
    {"--nearby-auto-allow", at<&HostOptions::nearbyAutoAllow>, "",
     "with --scratch: allow every pair request made at this computer without asking", true},
    {"--no-cursor", at<capture, &CaptureOptions::noCursor>, "", "never draw the pointer into the picture"},
    {"--no-fec", at<prefs, &Prefs::noFEC>, "", "send no parity (no loss repair)", true},
    {"--no-input", at<prefs, &Prefs::noInput>, "",
     "post no input from devices; accessibility counts as missing"},
    {"--no-rate-limit", at<capture, &CaptureOptions::noRateLimit>, "", "no bitrate ceiling in normal mode",
     true},
    {"--no-sharpen", at<capture, &CaptureOptions::noSharpen>, "", "do not sharpen a picture that stays still",
     true},
    {"--old-rate-control", at<prefs, &Prefs::oldRateControl>, "",
     "count any loss as congestion, and send no parity", true},
    {"--picture-times", at<&HostOptions::pictureTimes>, "PATH",
     "write each picture's moments on its way (damage, capture, encode, send) to PATH, for measurements",
     true},
    {"--print-pairing-code", at<&HostOptions::printPairingCode>, "",
     "print a pairing code (text and QR code) a second after start"},
    {"--scratch", at<&HostOptions::scratch>, "",
     "keep paired devices and permissions apart from the real ones; allows the test aids"},
    {"--set-login-agent", at<&HostOptions::setLoginAgent>, "WORD",
     "\"on\": start at login, anything else: do not; then exit"},
    {"--shared-display", at<prefs, &Prefs::sharedDisplay>, "",
     "share this display as it is instead of one made to the viewer's size"},
    {"--show", at<&HostOptions::show>, "",
     "open the panel: the running copy's, or this copy's once it serves (for desktops without a tray)"},
    {"--show-guide", at<&HostOptions::showGuide>, "", "open the set-up guide at start, done or not"},
    {"--slow-folders", at<&HostOptions::slowFolders>, "SECONDS",
     "hold every folder listing back that many seconds (test)", true},
    {"--stand-in-pads", at<&HostOptions::standInPads>, "",
     "with --scratch, where /dev/uhid cannot be opened: game pads that log what they are given (test)", true},
    {"--start-bitrate", at<prefs, &Prefs::startBitrate>, "BITS",
     "start sessions at this many bits per second", true},
    {"--still-test", at<&HostOptions::stillTest>, "", "the screen looks still three seconds in six", true},
    {"--tailscale-only", at<prefs, &Prefs::tailscaleOnly>, "",
     "serve over Tailscale only, not the local network"},
    {"--test-window", at<&HostOptions::testWindow>, "",
     "with --scratch: show a window of this program's own at start", true},
    {"--test-window-after", at<&HostOptions::testWindowAfter>, "SECONDS",
     "with --scratch: show a window of this program's own after that many seconds", true},
    {"--turn-on-start-at-login", at<&HostOptions::turnOnStartAtLogin>, "",
     "start at login from now on, and go on"},
    {"--update-feed", at<&HostOptions::updateFeed>, "FILE|ADDRESS",
     "look for new versions in that file (a path beginning with /) or at that address (test)", true},
    {"--verbose", at<prefs, &Prefs::verbose>, "", "log each session's figures every second"},
    {"--write-pairing-code", at<&HostOptions::writePairingCode>, "PATH",
     "write a fresh pairing code to PATH a second after start"},
};

} // namespace

std::span<const switches::Switch<HostOptions>> HostOptions::table() {
    // The array has static storage, so the span stays valid after the return.
    return rows;
}

switches::Parsed<HostOptions> HostOptions::parse(std::span<const std::string> arguments) {
    auto parsed = switches::parse(table(), arguments);
    // Nothing below may touch the options before this test: a refusal, or a request for help,
    // leaves them empty and is handed back as it is.
    if (!parsed.options) return parsed;
    // A reference into the optional held by parsed, not a copy, so the writes below land in the
    // result. It dangles once refuse has reset that optional, which is why each use of refuse
    // returns at once.
    auto& options = *parsed.options;
    // Printing the pairing code is how a host started from a terminal pairs (`make run-host`), not a test:
    // with it alone the host logs and offers to install as one started without switches does.
    options.anySwitch = std::any_of(arguments.begin(), arguments.end(), [](const std::string& word) {
        // Only words with two dashes count, so in "--grace 60" the 60 adds nothing.
        // "--print-pairing-code" alone leaves anySwitch false; with "--verbose" beside it the
        // second word makes it true.
        return word.starts_with("--") && word != "--print-pairing-code";
    });
    // Values whose words the table cannot check.
    auto refuse = [&](std::string reason) {
        // Clears the options and sets the reason together, so a result refused here carries no
        // half-checked options.
        parsed.options.reset();
        parsed.refusal = std::move(reason);
        return parsed;
    };
    if (options.codec) {
        EncoderTier tier;
        // The host:: is needed: inside this member function a bare parse would find
        // HostOptions::parse, which hides the free function. tier is uninitialised until that
        // function fills it, so it is read only after the check has passed.
        if (!host::parse(*options.codec, tier))
            return refuse("--codec names no tier: \"" + *options.codec + "\" (hevc, h264 or h264-software)");
        // In a result that has options, codec and codecTier are thus either both set or both
        // empty.
        options.codecTier = tier;
    }
    if (options.expfps) {
        // Both ends are allowed: 0 and 99999 pass, -1 and 100000 are refused. The check has to
        // come before the narrowing below, since 4294967296 would turn into 0 in a 32-bit int and
        // look valid.
        if (*options.expfps < 0 || *options.expfps > 99'999) return refuse("--expfps needs 0 to 99999");
        options.capture.expectedFps = int(*options.expfps);
    }
    return parsed;
}

// Built from the same rows that parse reads, so a new row shows up in both without further work.
std::string HostOptions::help(bool all) {
    return switches::helpText("quorvane-host", "[switches]", switches::specs(table()), all);
}

} // namespace quorvane::host
