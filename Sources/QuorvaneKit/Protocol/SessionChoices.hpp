#pragma once

// What a viewer asks the host Mac to do for one session (dark screen, blocked local input, what happens at
// the end), what the host grants, and the host's end-of-session machine.

#include "QuorvaneKit/Base/JsonValue.hpp"

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvane {

enum class SessionEndAction { lock, logOut, sleepDisplay, nothing };
inline constexpr std::array<SessionEndAction, 4> allSessionEndActions{
    SessionEndAction::lock, SessionEndAction::logOut, SessionEndAction::sleepDisplay,
    SessionEndAction::nothing};
std::string_view toString(SessionEndAction action);
bool parse(std::string_view text, SessionEndAction& out);

// Every field optional: in a hello an absent field was not asked for, in an acknowledgement not applied.
struct SessionChoices {
    std::optional<bool> blackout;
    std::optional<bool> blockInput;
    std::optional<SessionEndAction> onEnd;

    enum class Field { blackout, blockInput, onEnd };
    static constexpr std::array<Field, 3> allFields{Field::blackout, Field::blockInput, Field::onEnd};

    bool isEmpty() const { return !blackout && !blockInput && !onEnd; }
    bool operator==(const SessionChoices&) const = default;

    // The fields that were asked for and not granted. Asking blockInput false is never reported: not
    // blocking is what happens anyway.
    static std::set<Field> notApplied(const std::optional<SessionChoices>& asked,
                                      const std::optional<SessionChoices>& applied);

    json::Value toJson() const;
    // A mistyped flag is an error; an unknown or mistyped "onEnd" reads as absent so that a newer peer's
    // actions do not break the hello.
    static SessionChoices fromJson(const json::Value& value);
};

std::string_view toString(SessionChoices::Field field);
bool parse(std::string_view text, SessionChoices::Field& out);

// What the host grants of the asked choices, from its own settings and the device's permissions.
namespace SessionChoicesRule {
SessionEndAction hostDefault(bool lockOnEnd);
// Whether the device's own end action is the one that counts.
bool deviceChoosesEnd(const std::optional<SessionChoices>& asked, bool endOfSessionAllowed,
                      bool lockMacAllowed);
// Always gives all three fields.
SessionChoices applied(const std::optional<SessionChoices>& asked, bool hostBlackout, bool hostLockOnEnd,
                       bool privacyModeAllowed, bool endOfSessionAllowed, bool lockMacAllowed);
} // namespace SessionChoicesRule

// The host's end-of-session state: runs the session's end action at once, after a grace period or not at
// all, and says when to lift the privacy measures.
class EndOfSession {
public:
    struct SessionEnded {
        SessionEndAction action;
        bool byKeyAtMac = false;
        bool secondDisplay = false;
    };
    struct KeyAtMac {};
    struct GraceOver {};
    struct NewSession {};
    using Event = std::variant<SessionEnded, KeyAtMac, GraceOver, NewSession>;

    struct Run {
        SessionEndAction action;
        bool operator==(const Run&) const = default;
    };
    struct StartGrace {
        bool operator==(const StartGrace&) const = default;
    };
    struct CancelGrace {
        bool operator==(const CancelGrace&) const = default;
    };
    // End the dark screen and unblock local input.
    struct Lift {
        bool operator==(const Lift&) const = default;
    };
    using Effect = std::variant<Run, StartGrace, CancelGrace, Lift>;

    const std::optional<SessionEndAction>& pending() const { return pending_; }
    // The effects to carry out, in order.
    std::vector<Effect> handle(const Event& event);

    static bool waitsForGrace(SessionEndAction action, bool byKeyAtMac, bool secondDisplay);
    static bool endsAsSecondDisplay(bool secondDisplay, bool leftPendingAlone, SessionEndAction action);
    static bool endsAtOnce(bool byKeyAtMac, bool leftOnPurpose, bool asSecondDisplay);

    bool operator==(const EndOfSession&) const = default;

private:
    std::optional<SessionEndAction> pending_;
};

// The client's rule for a connection that must leave the Mac exactly as it is.
class HandsOffConnect {
public:
    struct Ask {
        std::optional<SessionChoices> sessionChoices;
        std::optional<bool> ownDisplay;
        bool operator==(const Ask&) const = default;
    };
    static const SessionChoices leaveAsIs;

    const std::optional<std::string>& mac() const { return mac_; }
    // Only a fresh connection changes the remembered Mac.
    void connecting(const std::string& name, bool handsOff, bool fresh);
    Ask ask(const std::string& name, bool secondDisplay, const std::optional<SessionChoices>& card) const;

private:
    std::optional<std::string> mac_;
};

inline const SessionChoices HandsOffConnect::leaveAsIs{false, false, SessionEndAction::nothing};

} // namespace quorvane
