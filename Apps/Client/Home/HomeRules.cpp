/*
 * Works out what the home screen says and how it is laid out: host status, pairing steps, ages,
 * text sizes and card shapes. The functions take plain values, including the current time, and
 * keep no state, so the same input gives the same answer. Some build on others: cardStatus() takes
 * its tone from statusTone(), readoutNotes() drops old readings through freshReading(), and
 * headerFontScale() works on what textSizing() returned.
 */
#include "Client/Home/HomeRules.hpp"

#include "QuorvaneKit/Pairing/HostReach.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace quorvane::client::home {

namespace {

// A text shorter than the prefix is clipped by substr and so does not match.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::string plural(long long n, std::string_view unit) {
    return std::to_string(n) + " " + std::string(unit) + (n == 1 ? "" : "s");
}

} // namespace

std::string_view toString(Tone tone) {
    switch (tone) {
    case Tone::muted:
        return "muted";
    case Tone::good:
        return "good";
    case Tone::warn:
        return "warn";
    case Tone::accent:
        return "accent";
    }
    return "muted";
}

// The order of the tests is the rule. Being seen nearby beats everything, even a missing network
// or a stored "no answer". Without a network an unseen host is muted, so an old "reachable" cannot
// show as good.
Tone statusTone(bool seenNearby, bool noNetwork, const std::optional<std::string>& status) {
    if (!seenNearby && noNetwork) return Tone::muted;
    if (seenNearby) return Tone::good;
    if (!status) return Tone::muted;
    if (startsWith(*status, "reachable")) return Tone::good;
    if (startsWith(*status, "no answer")) return Tone::warn;
    if (HostReach::isHostNotRunning(status)) return Tone::warn;
    return Tone::muted;
}

CardStatus cardStatus(const CardInputs& in) {
    CardStatus out;
    out.shown = HostReach::shortStatus(in.seenNearby, in.byCable, in.status, in.noNetwork);
    out.spoken = HostReach::line(in.seenNearby, in.byCable, in.status, in.noNetwork);
    // The owner check is added to the spoken line alone; the shown status stays short. An unset
    // askFirst counts as no.
    if (in.askFirst.value_or(false)) out.spoken += " \u00b7 asks for " + in.ownerCheckName;
    out.tone = statusTone(in.seenNearby, in.noNetwork, in.status);
    return out;
}

std::string connectingWord(bool waitingForHost, bool secondDisplay) {
    if (waitingForHost) return "waiting for it to answer";
    if (secondDisplay) return "connecting as a second display";
    return "connecting";
}

int connectingDots(double secondsSinceReference) {
    // A step lasts 0.42 seconds and the dots run 1, 2, 3. At 1.0 s the step is 2, giving 3 dots;
    // at 1.3 s it is 3, giving 1 again.
    const auto steps = static_cast<long long>(std::floor(secondsSinceReference / 0.42));
    // The added 3 handles times before the reference, where % gives a negative remainder: at -0.1
    // s the step is -1, which becomes 2 and so 3 dots.
    return static_cast<int>(((steps % 3) + 3) % 3) + 1;
}

double secondsOld(const MacStatusSeen& seen, WallClock::time_point now) {
    return seen.status.secondsOld(seen.at, now);
}

std::optional<MacStatusSeen> freshReading(const std::optional<MacStatusSeen>& seen,
                                          WallClock::time_point now) {
    // A stale reading is treated just like none, so callers need one test.
    if (!seen || !seen->isFresh(now)) return std::nullopt;
    return seen;
}

std::vector<MacStatusText::Note> readoutNotes(const std::optional<MacStatusSeen>& seen,
                                              WallClock::time_point now, const KindText& hostKind) {
    const auto fresh = freshReading(seen, now);
    if (!fresh) return {};
    return MacStatusText::card(fresh->status, secondsOld(*fresh, now), hostKind).notes;
}

std::optional<UnitPoint> openingAnchor(const std::optional<Frame>& card, double windowWidth,
                                       double windowHeight) {
    // Written as !(x > 0) so that NaN is refused along with zero and negative sizes, before the
    // divisions below.
    if (!card || !(windowWidth > 0) || !(windowHeight > 0)) return std::nullopt;
    auto clamp = [](double v) { return v <= 0 ? 0.0 : (v > 1 ? 1.0 : v); };
    // The anchor is the card's centre as a share of the window: a card at x 600, 200 wide, in a
    // window of 1000 gives 0.7. A centre outside the window is held to its edge.
    return UnitPoint{clamp((card->x + card->width / 2) / windowWidth),
                     clamp((card->y + card->height / 2) / windowHeight)};
}

// Splits after the first sentence, skipping a leading host name that may itself contain ". ". For
// the paired name "Mac. Studio", the advice "Mac. Studio is asleep. Wake it." gives "Mac. Studio
// is asleep." and "Wake it.", not a cut after "Mac.".
Advice splitAdvice(const std::string& advice, const std::vector<std::string>& pairedNames) {
    std::size_t from = 0;
    for (const auto& name : pairedNames)
        if (!name.empty() && startsWith(advice, name)) {
            from = name.size();
            break;
        }
    const auto stop = advice.find(". ", from);
    if (stop == std::string::npos) return {advice, {}};
    // The full stop stays with the first part and the space is dropped.
    return {advice.substr(0, stop + 1), advice.substr(stop + 2)};
}

// With nothing paired, or while an attempt or a pairing runs, the panel counts as open whatever
// pairingOpen says.
bool pairingClosed(const PanelInputs& in) {
    return !in.pairingOpen && in.anyPaired && !in.attempt && !in.pairing;
}

bool pairingCloseShown(const PanelInputs& in) {
    return in.anyPaired && !in.attempt && !in.pairing;
}

// Earlier tests win. A cable attempt ignores the number and both flags, and once confirmed here
// the wait for Allow is shown even if allowed is set too.
AttemptShown attemptShown(const NearbyAttempt& attempt) {
    if (attempt.overCable) return AttemptShown::cableWait;
    if (!attempt.number) return AttemptShown::asking;
    if (attempt.confirmed) return AttemptShown::waitingForAllow;
    if (attempt.allowed) return AttemptShown::allowedThere;
    return AttemptShown::compare;
}

std::string attemptProgress(const NearbyAttempt& attempt) {
    const auto& host = attempt.hostName;
    switch (attemptShown(attempt)) {
    case AttemptShown::cableWait:
        return "Allow the pairing on " + host;
    case AttemptShown::asking:
        return "Asking " + host + "\u2026";
    case AttemptShown::waitingForAllow:
        return "Waiting for Allow on " + host + "\u2026";
    case AttemptShown::allowedThere:
        return "Allowed on " + host + ". Confirm here to finish.";
    case AttemptShown::compare:
        // Comparing has no progress line, so callers must expect an empty text.
        return {};
    }
    return {};
}

std::string attemptExplanation(const std::string& host) {
    return host +
           " shows a number too. If it is the same, click Allow there and confirm here. If not, cancel: "
           "something is between the two devices.";
}

bool pairButtonEnabled(const std::string& code, bool pairing) {
    // all_of is true for an empty range, so an empty code counts as blank like one of spaces.
    // Nothing else about the code is checked here.
    const bool blank = std::all_of(code.begin(), code.end(), [](unsigned char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
    return !blank && !pairing;
}

NearbyRowButton nearbyRowButton(bool readyToPair, bool overCable, bool pairing) {
    // Over the cable the button ignores readyToPair; only a pairing already running disables it.
    if (overCable) return {"Pair over the cable", !pairing};
    return {"Pair", readyToPair && !pairing};
}

std::string nearbyCaption(bool byCable, bool readyToPair, bool overCable) {
    // A cable attempt counts as both cabled and ready, which matches the button above.
    return HostReach::toPair(byCable || overCable, readyToPair || overCable);
}

std::string batterySymbol(std::optional<double> level, bool charging) {
    // Charging hides the level. Otherwise the level is a share of 1 and takes the highest mark it
    // reaches: 0.62 shows 50 percent, 0.63 shows 75.
    if (charging) return "battery.100percent.bolt";
    if (!level || std::isnan(*level)) return "battery.0percent";
    if (*level >= 0.88) return "battery.100percent";
    if (*level >= 0.63) return "battery.75percent";
    if (*level >= 0.38) return "battery.50percent";
    if (*level >= 0.13) return "battery.25percent";
    return "battery.0percent";
}

std::string notKnownSentence(const std::string& host, const std::optional<std::string>& status) {
    if (HostReach::isHostNotRunning(status))
        return "Not known just now: " + host +
               " is there, but Quorvane Host is not running on it. The list asks again every 15 seconds "
               "while "
               "it is open.";
    return "Not known just now: " + host +
           " has not answered in the last minute, or its Quorvane Host is too old to say. The list asks "
           "again "
           "every 15 seconds while it is open.";
}

// Each unit is cut down from the one before, never rounded up: 119 minutes is "1 hour ago" and 13
// days is "last week". Weeks run to day 29, months to day 364. A time in the future gives negative
// seconds and reads "just now".
std::string ageWhen(WallClock::time_point taken, WallClock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - taken).count();
    if (seconds < 60) return "just now";
    const auto minutes = static_cast<long long>(seconds / 60);
    if (minutes < 60) return plural(minutes, "minute") + " ago";
    const auto hours = minutes / 60;
    if (hours < 24) return plural(hours, "hour") + " ago";
    const auto days = hours / 24;
    if (days == 1) return "yesterday";
    if (days < 7) return plural(days, "day") + " ago";
    const auto weeks = days / 7;
    if (days < 30) return weeks == 1 ? "last week" : plural(weeks, "week") + " ago";
    const auto months = days / 30;
    if (days < 365) return months == 1 ? "last month" : plural(months, "month") + " ago";
    const auto years = days / 365;
    return years == 1 ? "last year" : plural(years, "year") + " ago";
}

std::string placementMessage(const std::vector<std::string>& files) {
    // A single file shows its name without the folders; any other count, zero included, shows the
    // number.
    if (files.size() == 1) {
        const auto& path = files.front();
        const auto slash = path.find_last_of('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }
    return std::to_string(files.size()) + " files";
}

std::string forgetTitle(const std::optional<std::string>& name) {
    return "Forget " + (name ? *name : std::string("this computer")) + "?";
}

std::vector<std::string> withoutName(std::vector<std::string> names, const std::string& name) {
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
    return names;
}

namespace {
// Body text points at each step.
constexpr double bodyPoints[] = {14, 15, 16, 17, 19, 21, 23, 28, 33, 40, 47, 53};
} // namespace

bool isAccessibilitySize(TypeSize size) {
    // Depends on the enumerators being declared from smallest to largest.
    return size >= TypeSize::accessibility1;
}

double typeScale(TypeSize size) {
    // The enumerator is the index into the table, so the two must keep the same order and length.
    return bodyPoints[int(size)] / bodyPoints[int(TypeSize::large)];
}

// Picks the largest step not above the wanted body size: 1.2 times 17 is 20.4, which lands on 19.
// Anything under 14 gets the first step, and a scale that is not finite gets the standard size.
TypeSize typeSizeFor(double textScale) {
    if (!std::isfinite(textScale)) return TypeSize::large;
    const double body = textScale * bodyPoints[int(TypeSize::large)];
    int step = 0;
    // A hair under a step still counts as that step (1.65 times 17 is 28.05, but 28/17 is not exact).
    for (int i = 0; i < int(std::size(bodyPoints)); ++i)
        if (body >= bodyPoints[i] - 0.01) step = i;
    return TypeSize(step);
}

TextSizing textSizing(double desktopScale, double dpiScale) {
    if (!std::isfinite(desktopScale) || desktopScale <= 0) desktopScale = 1;
    if (!std::isfinite(dpiScale) || dpiScale <= 0) dpiScale = 1;
    TextSizing out;
    // The step follows the larger scale, while the font scale keeps just the part the dpi does not
    // already give. Desktop 1.5 at dpi 1.25 picks the step for 1.5 and a font scale of 1.2;
    // desktop 1 at dpi 2 picks the step for 2 and stays at 1.
    out.typeSize = typeSizeFor(std::max(desktopScale, dpiScale));
    out.fontScale = std::max(1.0, desktopScale / dpiScale);
    return out;
}

double headerFontScale(const TextSizing& sizing) {
    if (sizing.typeSize <= TypeSize::xxxLarge) return sizing.fontScale;
    // Shrink back by what the steps above the cap added.
    return std::max(1.0, sizing.fontScale * typeScale(TypeSize::xxxLarge) / typeScale(sizing.typeSize));
}

CardLayout cardLayout(bool largeText, bool hasShot, bool wideFits) {
    CardLayout out;
    out.tall = !wideFits;
    out.nameLines = out.tall ? 2 : 1;
    if (largeText) {
        out.statusLines = 0;
        out.statusShrink = 1;
        out.menuTrailingReach = 0;
        out.menuVerticalReach = 0;
        // Large text changes the picture's place just when the wide form does not fit; a wide card
        // keeps its single name line.
        if (out.tall) {
            out.pictureInTopRow = true;
            out.headerTopAligned = true;
            out.nameLines = 0;
        }
    }
    // Comes after the large-text branch because it depends on pictureInTopRow. A card with a shot
    // indents by 76, but by 42 once the picture has moved to the top row.
    out.readoutIndent = out.pictureInTopRow ? 42 : (hasShot ? 76 : 42);
    return out;
}

shared::motion::Animation cardChange(bool wasConnectingHere, bool connectingHere) {
    // Only a change of state is animated; other redraws of the card happen at once.
    if (wasConnectingHere == connectingHere) return shared::motion::none();
    return shared::motion::easeInOut(0.2);
}

} // namespace quorvane::client::home
