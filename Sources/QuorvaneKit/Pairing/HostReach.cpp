/*
 * Probe and dial results become the sentences the client shows, and some of those sentences are
 * read back to make decisions. A status is plain text: answered() and silent() build it, while
 * line(), shortStatus() and the status checks recognise it by its opening words, so builders and
 * tested prefixes have to change together. Route labels go through way(), whose result is both
 * shown and compared. No state is kept between calls.
 */
#include "QuorvaneKit/Pairing/HostReach.hpp"

#include "QuorvaneKit/Net/DirectLink.hpp"

#include <algorithm>
#include <cctype>

namespace quorvane {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    // substr stops at the end of the text, so a text shorter than the prefix compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

// Only the text is folded to lower case, so the suffix has to be given in lower case.
bool endsWithFolded(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    const auto tail = text.substr(text.size() - suffix.size());
    return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
        // tolower needs a value in the unsigned char range; a negative char would be undefined
        // behaviour.
        return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
    });
}

// The exact words matter beyond display: isTailscale, shortStatus and provesHostNotRunning compare
// against them. A label that fits no case comes back unchanged.
std::string way(std::string_view label) {
    if (label == ReachPath::localNetwork) return "this network";
    if (label == ReachPath::cable) return "cable";
    const std::string network = ReachPath::network(label);
    if (network == "tailscale" || endsWithFolded(label, ".ts.net")) return "Tailscale";
    if (network == "this-mac") return "this computer";
    return std::string(label);
}

bool isTailscale(const std::string& label) {
    return way(label) == "Tailscale";
}

std::string capitalised(std::string text) {
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

// line() returns these two texts whole, and shortStatus compares its result with them.
constexpr std::string_view byCableWords = "connected by cable";
constexpr std::string_view onNetworkWords = "on this network";

} // namespace

// A locked host on the cable that took 0 ms gives "reachable by cable, locked, 1 ms". The way has
// to be followed by a comma and a space, because shortStatus cuts there.
std::string HostReach::answered(std::string_view route, bool locked, long long millis) {
    std::string text = "reachable ";
    text += route == ReachPath::cable ? std::string("by cable") : "over " + way(route);
    if (locked) text += ", locked";
    text += ", " + std::to_string(millis < 2 ? 1 : millis) + " ms";
    return text;
}

std::string HostReach::silent(bool othersAnswer) {
    return othersAnswer ? "no answer: it may be off, asleep or shut" : "no answer";
}

std::string HostReach::nearby(bool byCable) {
    return std::string(byCable ? byCableWords : onNetworkWords);
}

std::string HostReach::line(bool seenNearby, bool byCable, const Status& status, bool noNetwork) {
    // For a host not seen nearby, having no network outweighs an older status, and a missing
    // status shows as still checking.
    if (!seenNearby) {
        if (noNetwork) return std::string(HostReach::noNetwork);
        return status ? *status : "checking\u2026";
    }
    if (!status) return nearby(byCable);
    // A probe that went over the cable counts even when byCable is false.
    if (startsWith(*status, "reachable by cable")) return std::string(byCableWords);
    // A host seen nearby but reached another way keeps its full status, such as "reachable over
    // Tailscale, 12 ms". Silence does not: seen on the network with "no answer", it still shows
    // "on this network".
    if (startsWith(*status, "reachable") && !startsWith(*status, "reachable over this network"))
        return *status;
    return nearby(byCable);
}

std::string HostReach::shortStatus(bool seenNearby, bool byCable, const Status& status, bool noNetwork) {
    const std::string shown = line(seenNearby, byCable, status, noNetwork);
    // Locked is read from the status, not from the shown line: "reachable by cable, locked, 3 ms"
    // is shown as "connected by cable", which has lost the lock.
    const bool locked =
        status && startsWith(*status, "reachable") && status->find(", locked") != std::string::npos;
    std::string result;
    if (shown == byCableWords || startsWith(shown, "reachable by cable")) {
        result = "Cable";
    } else if (shown == onNetworkWords) {
        result = "This network";
    } else if (constexpr std::string_view over = "reachable over "; !startsWith(shown, over)) {
        // Texts without a way, such as "no answer" or "no network", leave here and so get no lock
        // suffix, even if an older status had one.
        return capitalised(shown);
    } else {
        std::string wayText = shown.substr(over.size());
        // "Tailscale, locked, 12 ms" is cut at the first comma to "Tailscale"; the lock is added
        // again below.
        wayText = wayText.substr(0, wayText.find(", "));
        // A raw label is left in its own case, since only the fixed words are meant to read as a
        // title.
        result = (wayText == "this network" || wayText == "this computer" || wayText == "Tailscale")
                     ? capitalised(wayText)
                     : wayText;
    }
    if (locked) result += " \u00b7 locked";
    return result;
}

std::string HostReach::toPair(bool byCable, bool readyToPair) {
    return nearby(byCable) +
           (readyToPair ? ", ready to pair" : "; choose Pair a device\u2026 in its Quorvane Host menu first");
}

// A status without a value fails all three checks, so a host not yet probed counts as neither
// reachable nor silent.
bool HostReach::isReachable(const Status& status) {
    return status && startsWith(*status, "reachable");
}
bool HostReach::isSilent(const Status& status) {
    return status && startsWith(*status, "no answer");
}
bool HostReach::isHostNotRunning(const Status& status) {
    return status && *status == hostNotRunning;
}

bool HostReach::provesHostNotRunning(const std::vector<std::string>& refusedBy, bool tailscaleUp,
                                     bool reachedAHost) {
    // One host reached by any route outweighs every refusal.
    if (reachedAHost) return false;
    return std::any_of(refusedBy.begin(), refusedBy.end(), [&](const std::string& label) {
        const std::string w = way(label);
        // A refusal on the local network proves nothing here, and one over Tailscale counts only
        // while tailscaleUp is true.
        return w == "this computer" || (w == "Tailscale" && tailscaleUp);
    });
}

std::string HostReach::notRunning(std::string_view host) {
    const std::string h(host);
    return h + " is there, but Quorvane Host is not running on it. Open Quorvane Host on " + h +
           ", then try again.";
}

std::string HostReach::noAnswer(std::string_view host, const std::vector<std::string>& routes,
                                bool tailscaleUp, bool tailscaleInstalled) {
    const std::string h(host);
    // all_of is true for an empty list, so a host with no known routes has to be excluded by hand.
    const bool allTailscale = !routes.empty() && std::all_of(routes.begin(), routes.end(), isTailscale);
    // Testing both flags keeps Tailscale out of the advice where it is absent, yet still treats it
    // as present if a caller says it is up but not installed.
    if (!tailscaleUp && !tailscaleInstalled) {
        if (allTailscale)
            return "No answer from " + h +
                   ". The only address known for it is on a network this device is not part of: connect this "
                   "device to the same network as " +
                   h + ", or pair with it again there.";
        return "No answer from " + h +
               ". Check that Quorvane Host is running there, and that this device is on the same network.";
    }
    if (allTailscale && tailscaleUp)
        return "No answer from " + h +
               " over Tailscale. Tailscale is on here, but it can stop passing anything: switch it off and "
               "on (tailscale down, then tailscale up), then try again. If that changes nothing, " +
               h + " may be off or asleep.";
    // Here Tailscale is installed but not up, as the branches above took the other cases.
    if (allTailscale)
        return "No answer from " + h +
               ". This device is not on its network, and Tailscale, the only way to it from here, is not "
               "connected on this device: with Tailscale installed here, connect it (tailscale up), then try "
               "again.";
    // Left for hosts with no known route or at least one outside Tailscale, where the network
    // itself may be the trouble.
    return "No answer from " + h +
           ". Check that Quorvane Host is running there, and that this device is on the same network or has "
           "Tailscale connected.";
}

// A single route outside Tailscale makes this false, since the silence then has other possible
// causes.
bool HostReach::tailscaleSeemsStale(const std::vector<std::string>& routes, bool tailscaleUp) {
    return tailscaleUp && !routes.empty() && std::all_of(routes.begin(), routes.end(), isTailscale);
}

bool HostReach::hasTailscaleAddress(const std::vector<std::string>& routes) {
    return std::any_of(routes.begin(), routes.end(), isTailscale);
}

std::string HostReach::tailscalePopupTitle(std::string_view host) {
    return "Can't reach " + std::string(host);
}

std::string HostReach::tailscalePopupMessage(std::string_view host) {
    return "If you think " + std::string(host) +
           " should be available, disconnect and reconnect Tailscale (tailscale down, then tailscale up), "
           "then try again.";
}

std::optional<std::string> HostReach::advice(const std::vector<Status>& statuses,
                                             const std::vector<std::string>& names, bool anyNearby,
                                             bool tailscaleUp, bool noNetwork,
                                             const std::vector<KindText>& kinds, bool tailscaleInstalled) {
    // The empty list has to leave here: the all_of below would be true for it and speak of hosts
    // that do not exist.
    if (noNetwork || anyNearby || statuses.empty()) return std::nullopt;
    // A status without a value is not silent, so the advice waits until the last probe is in. A
    // host known to be there without its app also holds it back.
    if (!std::all_of(statuses.begin(), statuses.end(), [](const Status& s) { return isSilent(s); }))
        return std::nullopt;
    const bool one = statuses.size() == 1;
    // Needed for a single host too, as the last sentence uses it.
    const std::string plural = HostKind::plural(kinds);
    std::string subject;
    if (one) {
        // The name is used only when exactly one was given; otherwise the first kind stands in, or
        // a default KindText when there is none.
        if (names.size() == 1)
            subject = names.front();
        else
            subject = std::string("Your ") + HostKind::word(kinds.empty() ? KindText{} : kinds.front());
        subject += " does not answer";
    } else {
        subject = "None of your " + plural + " answers";
    }
    if (!tailscaleUp && !tailscaleInstalled)
        return subject + ". If " + (one ? "it is" : "they are") +
               " switched on and awake, check that this device is on the same network as " +
               (one ? "it" : "them") + ", and that Quorvane Host is running there.";
    // From here on the advice assumes Tailscale is present: up but perhaps stale, or installed and
    // not connected.
    if (tailscaleUp)
        return subject + ". If " + (one ? "it is" : "they are") +
               " switched on and awake, the trouble is on the way there: Tailscale is on here, but its "
               "connection can go stale. Switch it off and on (tailscale down, then tailscale up), then "
               "check again.";
    return subject + ", and Tailscale is not connected on this device. Away from the " + plural +
           "' own network it is the only way to them: with Tailscale installed here and there, connect it "
           "(tailscale up), then check again.";
}

} // namespace quorvane
