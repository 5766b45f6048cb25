#pragma once

// The words the client shows and speaks for a host's status record. Figures far outside the cleaned ranges
// are never passed in; whole-number conversions truncate toward zero.

#include "QuorvaneKit/Protocol/Kinds.hpp"
#include "QuorvaneKit/Protocol/MacStatus.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quorvane {

struct MacStatusText {
    struct Note {
        std::string text;
        bool warning = false;
        bool operator==(const Note&) const = default;
    };
    struct Card {
        std::vector<std::string> figures;
        std::vector<Note> notes;
        bool isEmpty() const { return figures.empty() && notes.empty(); }
        bool operator==(const Card&) const = default;
    };

    static constexpr double atMacWithin = 120;
    static constexpr double lowBattery = 0.2;

    using Text = std::optional<std::string>;

    static Text busy(std::optional<double> fraction);
    static Text memory(std::optional<double> used, std::optional<double> total);
    static Text memoryNote(std::optional<int> pressure);
    static Text battery(std::optional<double> fraction, const std::optional<std::string>& power);
    static bool batteryLow(std::optional<double> fraction, const std::optional<std::string>& power);
    static Text up(std::optional<double> seconds);
    static std::optional<double> idle(const MacStatus& status, double secondsOld);
    // "Someone is at the computer", whatever kind the host says it is; the texts below that name the host
    // name it the same way.
    static std::string someoneAt(const KindText& hostKind);
    static Text presence(std::optional<double> idleSeconds, const KindText& hostKind = std::nullopt);
    static Text lastUsed(std::optional<double> idleSeconds);
    static Text display(std::optional<bool> asleep);
    static std::string inUse(const std::optional<std::string>& name, std::optional<bool> asker);
    // The same for the home screen, which shows only while this viewer has no session: a session of this
    // device's key is then another Quorvane holding that key (a second screen, a copied home folder).
    static std::string inUseSeenFromHome(const std::optional<std::string>& name, std::optional<bool> asker);
    static Text apps(std::optional<std::int64_t> count);
    static Text appsWithheld(bool locked, const std::optional<std::vector<std::string>>& names,
                             std::optional<std::int64_t> count, const KindText& hostKind = std::nullopt);
    static Text version(const std::optional<std::string>& version);
    static std::string asOf(double secondsOld);
    static Card card(const MacStatus& status, double secondsOld, const KindText& hostKind = std::nullopt);
    static std::string spoken(const std::string& name, bool reachable, bool locked,
                              const std::optional<MacStatus>& status, bool hostNotRunning, double secondsOld);
};

} // namespace quorvane
