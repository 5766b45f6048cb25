/*
 * Turns host state into the sentences, tray look and window height that the host's windows show.
 * The functions keep nothing between calls, and ages and countdowns are measured against a `now`
 * the caller passes in. Longer texts are built from smaller ones: keepingLabel appends graceWords,
 * while deviceStatus and apartWords both go through relativeTime. Device names and the status note
 * are shortened by shownText, with a limit that suits the place they appear in.
 */
#include "Host/Windows/WindowRules.hpp"
#include "QuorvaneKit/Base/TimeOfDay.hpp"
#include "QuorvaneKit/Protocol/SessionMessages.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace quorvane::host::windows {

ReachWords reachWords(bool local, const std::optional<std::string>& tailscaleIP, bool tailscaleInstalled) {
    if (local && tailscaleIP)
        return {"Local network and Tailscale", "Reachable on the local network and Tailscale"};
    if (local && !tailscaleInstalled) return {"Local network", "Reachable on the local network."};
    if (local)
        return {"Local network; Tailscale not connected",
                "Reachable on the local network. Tailscale is not connected."};
    const std::string address = tailscaleIP.value_or("?");
    return {"Tailscale (" + address + ")", "Reachable on Tailscale (" + address + ")"};
}

std::string graceWords(double seconds) {
    // Both limits are inclusive: 60 gives a minute, 61 gives ten and 601 gives nothing. The
    // leading space is part of the words, so the empty case leaves no gap before keepingLabel's
    // comma.
    if (seconds <= 60) return " for up to a minute";
    if (seconds <= 600) return " for up to ten minutes";
    return "";
}

std::string keepingLabel(bool secondDisplay, double graceSeconds) {
    return std::string(secondDisplay ? "Keeping the second display and its windows"
                                     : "Keeping the desktop as it was") +
           graceWords(graceSeconds) + ", in case the device comes back.";
}

std::string sessionDetail(bool secondDisplay, const std::string& path) {
    std::string text = secondDisplay ? "Second display" : "Connected";
    // The word a session from this very machine carries on the wire names the other system; it is shown
    // as this one says it.
    if (!path.empty()) text += " · " + HelloAck::shownPath(path);
    return text;
}

std::string streamLine(const std::string& stream, double fps, double mbps) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f", std::isfinite(mbps) ? mbps : 0.0);
    // Truncated, so 59.9 shows as 59. NaN and infinity become 0 first, since converting them to
    // long is undefined.
    const long frames = std::isfinite(fps) ? static_cast<long>(std::trunc(fps)) : 0;
    return "Streaming: " + stream + ", " + std::to_string(frames) + " fps, " + rate + " Mbps";
}

TrayLook trayLook(const HostStatus& status, const std::optional<std::string>& clientName,
                  std::optional<bool> screenRecording) {
    // The first case that fits wins, so the order ranks them: an unreadable key hides everything
    // after it, and a connected device hides a missing screen.
    if (status.keyProblem) return {TrayState::problem, "Quorvane Host: cannot read this computer's key"};
    if (!status.listening)
        return {TrayState::problem, "Quorvane Host: " + (status.note.empty() ? std::string("not listening")
                                                                             : shownText(status.note, 120))};
    if (clientName)
        return {TrayState::connected, "Quorvane Host, connected to " + shownText(*clientName, 60)};
    // An empty optional is not equal to false, so an unknown answer falls through to the ready
    // look.
    if (screenRecording == false) return {TrayState::problem, "Quorvane Host: no screen to share"};
    // Named with its state, as the other looks are: serving, nobody connected.
    return {TrayState::listening, "Quorvane Host: ready, nobody connected"};
}

std::optional<std::string> quitQuestion(const std::optional<std::string>& clientName) {
    if (!clientName) return std::nullopt;
    return shownText(*clientName, 60) +
           " is connected. Quitting ends the session, and no device can connect until Quorvane Host runs "
           "again.";
}

std::string quitHelp(LoginItemStatus status) {
    return status == LoginItemStatus::enabled || status == LoginItemStatus::requiresApproval
               ? "Quit Quorvane Host until you next log in"
               : "Quit Quorvane Host";
}

std::string relativeTime(WallTime then, WallTime now) {
    // A `then` later than `now` is pulled back to it, which makes the count 0 and the answer
    // "now".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - std::min(then, now)).count();
    struct Unit {
        std::int64_t seconds;
        const char* name;
    };
    // Largest first, because the loop stops at the first unit that fits and drops the remainder:
    // 90 seconds is "1 minute ago". Months count as 30 days and years as 365, so 364 days reads
    // "12 months ago".
    static constexpr Unit units[] = {{365 * 86400, "year"}, {30 * 86400, "month"}, {7 * 86400, "week"},
                                     {86400, "day"},        {3600, "hour"},        {60, "minute"},
                                     {1, "second"}};
    for (const auto& unit : units)
        if (seconds >= unit.seconds) {
            const auto count = seconds / unit.seconds;
            return std::to_string(count) + " " + unit.name + (count == 1 ? "" : "s") + " ago";
        }
    return "now";
}

std::string deviceStatus(bool connected, bool secondDisplay, const std::optional<WallTime>& lastSeen,
                         WallTime now) {
    if (connected) return secondDisplay ? "Connected now, as a second display" : "Connected now";
    if (!lastSeen) return "Never connected";
    return "Last connected " + relativeTime(*lastSeen, now);
}

std::string callsItself(const PairedDevice& device) {
    return device.localName ? "Calls itself " + shownText(device.name) : "";
}

std::string apartWords(const PairedDevice& device, WallTime now) {
    return "Paired " + relativeTime(device.added, now) + " · key " + device.id().substr(0, 8);
}

std::string pairingInstructions(WallTime expires, WallTime) {
    // The viewers are computers with no camera to point at the picture: the code is pasted there.
    return "In Quorvane on the other device, under Pair with a Computer: pick this computer from the list "
           "and compare the number, or paste the copied code. Open for one device, until " +
           timeOfDay(expires) + ".";
}

std::string countdown(WallTime expires, WallTime now) {
    if (expires <= now) return "Expired";
    // Rounded down to whole seconds: 299.8 left become 299, shown as 4:59, and the last fraction
    // of a second shows 0:00.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(expires - now).count();
    char text[48];
    std::snprintf(text, sizeof text, "Good for %lld:%02lld more", static_cast<long long>(left / 60),
                  static_cast<long long>(left % 60));
    return text;
}

int settingsContentHeight(std::optional<int> visibleHeight) {
    if (!visibleHeight) return 640;
    // A usable height of 600 gives 540; 900 is held at 640, and 350 gives 320 rather than 290.
    return std::clamp(*visibleHeight - 60, 320, 640);
}

std::vector<std::string> shortcutChoices(const std::string& current,
                                         const std::vector<std::string>& shortcuts) {
    // A current choice the list lacks goes in front, so it stays among the names; an empty one
    // adds no entry.
    if (current.empty() || std::find(shortcuts.begin(), shortcuts.end(), current) != shortcuts.end())
        return shortcuts;
    std::vector<std::string> names{current};
    names.insert(names.end(), shortcuts.begin(), shortcuts.end());
    return names;
}

std::string dropLabel(double percent) {
    if (percent == 0) return "Off";
    return std::to_string(static_cast<long>(std::lround(percent))) + "%";
}

std::string shownText(const std::string& text, std::size_t most) {
    // `most` counts bytes, not characters, and the ellipsis is added on top of it.
    if (text.size() <= most) return text;
    // Cut on a UTF-8 character boundary.
    std::size_t end = most;
    // `text[end]` is the first byte left out; it exists because the text is longer than `most`.
    // While it is a continuation byte (10xxxxxx) the cut would split a character: "aé" with `most`
    // 2 steps back to 1 and gives "a…".
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end) + "…";
}

} // namespace quorvane::host::windows
