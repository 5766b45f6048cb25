#pragma once

// What the host's windows say, worked out from the model's state: plain functions, so that each wording
// rule is tested without a display.

#include "Host/App/HostSystem.hpp"
#include "Host/Server/PairedDevices.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::host::windows {

using WallTime = std::chrono::system_clock::time_point;

// The status line's reach words: `shortText` for the line, `sentence` for its help text.
struct ReachWords {
    std::string shortText;
    std::string sentence;
};
ReachWords reachWords(bool local, const std::optional<std::string>& tailscaleIP,
                      bool tailscaleInstalled = true);

// " for up to a minute", " for up to ten minutes", or nothing past ten minutes.
std::string graceWords(double seconds);
std::string keepingLabel(bool secondDisplay, double graceSeconds);

// "Connected" or "Second display", then " · " and the path when there is one.
std::string sessionDetail(bool secondDisplay, const std::string& path);
// "Streaming: <stream>, 59 fps, 12.3 Mbps": whole frames, one decimal of megabits, in the C locale.
std::string streamLine(const std::string& stream, double fps, double mbps);

// What the tray icon shows: listening, a device connected, or a problem (no key, not listening, no screen to
// share), with the words of its tooltip.
enum class TrayState { listening, connected, problem };
struct TrayLook {
    TrayState state = TrayState::listening;
    std::string toolTip;
    bool operator==(const TrayLook&) const = default;
};
TrayLook trayLook(const HostStatus& status, const std::optional<std::string>& clientName,
                  std::optional<bool> screenRecording);

// The question before Quit ends a session; none when nobody is connected.
std::optional<std::string> quitQuestion(const std::optional<std::string>& clientName);

// The Quit button's help text, from the login item's state.
std::string quitHelp(LoginItemStatus status);

// A paired device's status line: connected now, never, or how long ago it last was (a moment in the future
// reads as now).
std::string deviceStatus(bool connected, bool secondDisplay, const std::optional<WallTime>& lastSeen,
                         WallTime now);
// "Calls itself <name>" when the device has a name of this computer's own.
std::string callsItself(const PairedDevice& device);
// What tells a device apart from another of the same name: "Paired 3 days ago · key 1a2b3c4d".
std::string apartWords(const PairedDevice& device, WallTime now);
// "4 minutes ago", "1 day ago", "now": full unit names, numeric.
std::string relativeTime(WallTime then, WallTime now);

// The pairing window's instructions with the code's expiry as a time of day ("15:45").
std::string pairingInstructions(WallTime expires, WallTime now);
// "Good for 4:59 more"; "Expired" once it is past.
std::string countdown(WallTime expires, WallTime now);

// The settings window's content height for a screen's usable height (none: no screen).
int settingsContentHeight(std::optional<int> visibleHeight);

// A shortcut picker's names: the current choice first when the list lacks it.
std::vector<std::string> shortcutChoices(const std::string& current,
                                         const std::vector<std::string>& shortcuts);
// "Off" for 0, else the whole number and "%".
std::string dropLabel(double percent);

// A peer-given name cut to what a window shows.
std::string shownText(const std::string& text, std::size_t most = 120);

} // namespace quorvane::host::windows
