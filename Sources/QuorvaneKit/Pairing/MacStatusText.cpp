/*
 * Turns the optional figures of a host's status record into short English phrases. The functions
 * that word a measured figure return nothing when it is absent or out of range, so card() and
 * spoken() put their text together by skipping the empty answers. No state is kept between calls:
 * the record's age comes in as secondsOld, and idle() adds it to the recorded idle time before
 * anything is said about who is at the host.
 */
#include "QuorvaneKit/Pairing/MacStatusText.hpp"

#include <fmt/format.h>

#include <cmath>

namespace quorvane {

namespace {

// The host in the viewer's word for it, whatever kind it says it is.
std::string hostWord(const KindText& hostKind) {
    return HostKind::word(hostKind);
}

// Refuses a missing, NaN, infinite or negative value and lets zero through, so a caller may
// dereference once this has returned true.
bool usable(std::optional<double> v) {
    return v && std::isfinite(*v) && *v >= 0;
}

// The cast drops any fraction, so gigabytes() rounds before it calls this.
std::string whole(double v) {
    return fmt::format("{}", static_cast<long long>(v));
}

// Only exactly 1 takes the singular; zero reads "0 minutes".
std::string counted(long long n, const char* unit) {
    return fmt::format("{} {}{}", n, unit, n == 1 ? "" : "s");
}

// Minutes below an hour, hours below a day, else days.
std::string span(double seconds) {
    // Partial units are dropped, not rounded: 7199 seconds gives "1 hour". Under 60 seconds this
    // would say "0 minutes", so callers deal with short times first.
    if (seconds < 3600) return counted(static_cast<long long>(seconds / 60), "minute");
    if (seconds < 86400) return counted(static_cast<long long>(seconds / 3600), "hour");
    return counted(static_cast<long long>(seconds / 86400), "day");
}

// Gives nothing under two minutes. The 120 here must not be larger than atMacWithin, because
// spoken() dereferences the result for idle times from that limit upwards.
std::optional<std::string> ago(std::optional<double> seconds) {
    if (!seconds || !std::isfinite(*seconds) || *seconds < 120) return std::nullopt;
    return span(*seconds);
}

// Counts in units of 2^30 bytes. From 100 up it shows whole numbers, below that one decimal, left
// out when it is zero: 17179869184 bytes gives t = 160 and "16", while 7.46 units gives t = 75 and
// "7.5".
std::string gigabytes(double bytes) {
    const double g = bytes / 1073741824.0;
    if (g >= 100) return whole(std::round(g));
    const double t = std::round(g * 10);
    if (std::fmod(t, 10) == 0) return whole(t / 10);
    return fmt::format("{:.1f}", t / 10);
}

// Fractions above 1 read as 100. There is no lower bound here, so callers check usable() first.
int percent(double fraction) {
    return static_cast<int>(std::round(std::min(fraction, 1.0) * 100));
}

} // namespace

MacStatusText::Text MacStatusText::busy(std::optional<double> fraction) {
    if (!usable(fraction)) return std::nullopt;
    const int p = percent(*fraction);
    // A fraction such as 0.004 rounds to 0, and so does a true zero; both get this wording instead
    // of "0% busy".
    if (p < 1) return "under 1% busy";
    return fmt::format("{}% busy", p);
}

MacStatusText::Text MacStatusText::memory(std::optional<double> used, std::optional<double> total) {
    // Zero used is a valid figure, but a total must be above zero.
    if (!used || !total || !std::isfinite(*used) || !std::isfinite(*total) || *total <= 0 || *used < 0)
        return std::nullopt;
    // Used is capped at the total so that the phrase cannot claim more memory in use than there
    // is.
    return gigabytes(std::min(*used, *total)) + " of " + gigabytes(*total) + " GB";
}

// Levels other than 1 and 2 say nothing. card() spells out the same two sentences to attach its
// warning flag, so a change of wording has to be made in both places.
MacStatusText::Text MacStatusText::memoryNote(std::optional<int> pressure) {
    if (pressure == 1) return "Memory is tight";
    if (pressure == 2) return "Memory is running out";
    return std::nullopt;
}

MacStatusText::Text MacStatusText::battery(std::optional<double> fraction,
                                           const std::optional<std::string>& power) {
    if (!usable(fraction)) return std::nullopt;
    std::string text = fmt::format("Battery {}%", percent(*fraction));
    // A missing or different power value adds nothing to the percentage.
    if (power == MacStatus::charging)
        text += ", charging";
    else if (power == MacStatus::plugged)
        text += ", plugged in";
    return text;
}

bool MacStatusText::batteryLow(std::optional<double> fraction, const std::optional<std::string>& power) {
    // Compares the raw fraction, not the rounded percentage: 0.204 is shown as "Battery 20%" but
    // is not low. An unknown power state does not prevent the low state; only charging or plugged
    // does.
    return usable(fraction) && *fraction <= lowBattery && power != MacStatus::charging &&
           power != MacStatus::plugged;
}

MacStatusText::Text MacStatusText::up(std::optional<double> seconds) {
    if (!usable(seconds)) return std::nullopt;
    // Without this case span() would answer "0 minutes".
    if (*seconds < 60) return "Up under a minute";
    return "Up " + span(*seconds);
}

std::optional<double> MacStatusText::idle(const MacStatus& status, double secondsOld) {
    if (!usable(status.secondsIdle)) return std::nullopt;
    // The idle time was true when the record was taken, so the record's age is added: 100 seconds
    // idle in a record 30 seconds old gives 130, which is past atMacWithin. An age that is
    // negative or not finite counts as zero.
    return *status.secondsIdle + (std::isfinite(secondsOld) && secondsOld >= 0 ? secondsOld : 0);
}

std::string MacStatusText::someoneAt(const KindText& hostKind) {
    return "Someone is at the " + hostWord(hostKind);
}

// Pairs with lastUsed(): at 119 seconds this one speaks, and from 120 on the other does.
MacStatusText::Text MacStatusText::presence(std::optional<double> idleSeconds, const KindText& hostKind) {
    if (usable(idleSeconds) && *idleSeconds < atMacWithin) return someoneAt(hostKind);
    return std::nullopt;
}

MacStatusText::Text MacStatusText::lastUsed(std::optional<double> idleSeconds) {
    if (auto a = ago(idleSeconds)) return "Last used " + *a + " ago";
    return std::nullopt;
}

MacStatusText::Text MacStatusText::display(std::optional<bool> asleep) {
    if (!asleep) return std::nullopt;
    return *asleep ? "Display asleep" : "Display on";
}

// The name decides first: without one, asker is ignored. An unknown asker is treated like another
// device and shown by name.
std::string MacStatusText::inUse(const std::optional<std::string>& name, std::optional<bool> asker) {
    if (!name) return "Nobody is connected";
    if (asker == true) return "This device is connected";
    return *name + " is connected";
}

std::string MacStatusText::inUseSeenFromHome(const std::optional<std::string>& name,
                                             std::optional<bool> asker) {
    if (name && asker == true) return "Another Quorvane of this device is connected";
    return inUse(name, asker);
}

MacStatusText::Text MacStatusText::apps(std::optional<std::int64_t> count) {
    if (!count || *count < 0) return std::nullopt;
    if (*count == 0) return "No apps open";
    return fmt::format("{} app{} open", *count, *count == 1 ? "" : "s");
}

MacStatusText::Text MacStatusText::appsWithheld(bool locked,
                                                const std::optional<std::vector<std::string>>& names,
                                                std::optional<std::int64_t> count, const KindText& hostKind) {
    // With no apps, or an unknown number, there are no names to account for.
    if (!count || *count < 1) return std::nullopt;
    if (names && !names->empty()) {
        // With 12 apps and 10 names this gives "and 2 more"; if the names already cover the count,
        // nothing is added.
        const auto more = *count - static_cast<std::int64_t>(names->size());
        if (more <= 0) return std::nullopt;
        return fmt::format("and {} more", more);
    }
    if (locked) return "Their names are not shown while the " + hostWord(hostKind) + " is locked.";
    return std::nullopt;
}

MacStatusText::Text MacStatusText::version(const std::optional<std::string>& version) {
    if (!version) return std::nullopt;
    return "Quorvane Host " + *version;
}

std::string MacStatusText::asOf(double secondsOld) {
    // An age that is negative or not finite also reads as just now. Later ages stay in minutes
    // however old the record is, so 7200 seconds gives "120 minutes".
    if (!std::isfinite(secondsOld) || secondsOld < 5) return "As of just now";
    if (secondsOld < 60) return fmt::format("As of {} seconds ago", static_cast<long long>(secondsOld));
    return "As of " + counted(static_cast<long long>(secondsOld / 60), "minute") + " ago";
}

MacStatusText::Card MacStatusText::card(const MacStatus& status, double secondsOld,
                                        const KindText& hostKind) {
    Card card;
    // Worked out once, so that the "Last used" figure and the "Someone is at" note rest on the
    // same idle time.
    const auto idleNow = idle(status, secondsOld);
    // The order of this list is the order of the figures on the card; an absent one leaves no gap.
    for (const auto& figure : {busy(status.busy), memory(status.memoryUsed, status.memoryTotal),
                               battery(status.battery, status.power), lastUsed(idleNow)})
        if (figure) card.figures.push_back(*figure);
    // The card mentions connections only when there is one, whereas spoken() also says that nobody
    // is connected.
    if (status.inUseBy) card.notes.push_back({inUseSeenFromHome(status.inUseBy, status.inUseByAsker), false});
    if (idleNow && *idleNow < atMacWithin) card.notes.push_back({someoneAt(hostKind), false});
    if (status.memoryPressure == 1) card.notes.push_back({"Memory is tight", false});
    if (status.memoryPressure == 2) card.notes.push_back({"Memory is running out", true});
    if (batteryLow(status.battery, status.power)) card.notes.push_back({"Battery low", true});
    return card;
}

std::string MacStatusText::spoken(const std::string& name, bool reachable, bool locked,
                                  const std::optional<MacStatus>& status, bool hostNotRunning,
                                  double secondsOld) {
    if (!reachable) {
        // This flag matters only for an unreachable host, where it picks the more exact reason.
        if (hostNotRunning)
            return name + " is not reachable: it is there, but Quorvane Host is not running on it.";
        return name + " is not reachable.";
    }
    std::string out = name + " is reachable and " + (locked ? "locked" : "not locked") + ".";
    // Reachability and the lock state come from the caller, so they can be spoken even without a
    // status record.
    if (!status) return out + " Its Quorvane Host does not say how it is doing.";
    if (auto b = busy(status->busy)) out += " It is " + *b + ".";
    if (auto m = memory(status->memoryUsed, status->memoryTotal)) out += " " + *m + " of memory in use.";
    if (auto note = memoryNote(status->memoryPressure)) out += " " + *note + ".";
    if (auto b = battery(status->battery, status->power))
        out += " " + *b + (batteryLow(status->battery, status->power) ? ", low" : "") + ".";
    out += " " + inUse(status->inUseBy, status->inUseByAsker) + ".";
    // Below atMacWithin someone counts as present; from there on ago() has a value, which makes
    // the dereference below valid.
    if (auto idleNow = idle(*status, secondsOld)) {
        if (*idleNow < atMacWithin)
            out += " Someone is at it.";
        else
            out += " It was last used " + *ago(idleNow) + " ago.";
    }
    return out;
}

} // namespace quorvane
