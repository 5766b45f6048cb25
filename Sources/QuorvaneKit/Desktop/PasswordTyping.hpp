#pragma once

// A client may keep a Mac's password and have the host type it at the lock screen or into a system password
// prompt. The rules for what the host types and reports, what the client offers and when a typing request
// still stands, and the host's typer.
//
// The password is a secret: it is never logged, and the typer wipes its copies when done.

#include "QuorvaneKit/Protocol/Permissions.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

struct LockScreenPassword {
    static constexpr std::size_t maxBytes = 256;
    static constexpr const char* typed = "Password typed";
    static constexpr double checkAfter = 5.0;
    static constexpr const char* stillLocked =
        "The host is still locked. The saved password may be wrong, or "
        "Quorvane Host there does not let a client "
        "unlock it.";

    // The client's view of one connected Mac. `session` identifies the client session (nullptr: none).
    struct Situation {
        const void* session = nullptr;
        std::optional<std::string> mac;
        bool connected = false;
        bool hostLocked = false;
        bool hostTypesIt = false;
        bool mayControl = false;
        bool handsOff = false;
        bool saved = false;
        bool operator==(const Situation&) const = default;
    };
    struct Opening {
        bool switchOn = false;
        bool appActive = false;
        bool biometryUsable = false;
        bool seenUnlocked = false;
        bool done = false;
    };
    enum class OpeningStep { ask, wait, never };
    enum class Stop { otherSession, unlocked, mayNotControl, handsOff, cannot };

    static bool fits(std::string_view password);
    // One entry per user-perceived character.
    static std::vector<std::string> keystrokes(std::string_view password);

    static bool hostTypes(DeviceVerdict verdict, bool watcherSaysLocked, bool sessionSaysLocked);

    static bool offered(const Situation& situation);
    static OpeningStep openingStep(const Situation& situation, const Opening& opening);
    static bool keyboardWaits(const Situation& situation, const Opening& opening, bool asking);
    static std::optional<Stop> stillSends(const Situation& asked, const Situation& now);
    static std::string notice(Stop stop, const std::string& mac);
    static bool stillLockedAfterTyping(const Situation& sent, const Situation& now);
};

struct PasswordPrompt {
    static constexpr const char* typed = "Password typed";
    static constexpr double checkAfter = 5.0;
    static constexpr const char* stillAsking = "The host is still asking. The saved password may be wrong.";
    static constexpr const char* secureFieldSubrole = "AXSecureTextField";
    static const std::set<std::string> promptProcessPaths;
    static const std::set<std::string> promptProcessNames;

    struct Situation {
        const void* session = nullptr;
        std::optional<std::string> mac;
        bool connected = false;
        bool hostAsks = false;
        bool hostLocked = false;
        bool hostTypesIt = false;
        bool mayControl = false;
        bool handsOff = false;
        bool saved = false;
        bool operator==(const Situation&) const = default;
    };
    enum class Stop { otherSession, noLongerAsks, locked, mayNotControl, handsOff, cannot };

    static bool isPromptProcess(const std::optional<std::string>& path);
    static bool promptHasFocus(const std::optional<std::string>& processPath, bool frontmost,
                               const std::optional<std::string>& focusedSubrole);

    static bool locked(bool watcherSaysLocked, bool sessionSaysLocked);
    static bool hostTypes(DeviceVerdict verdict, bool locked, bool promptHasFocus, bool secureInput);
    // Never false: the host only ever reports that it can type.
    static std::optional<bool> hostSays(DeviceVerdict verdict, bool locked, bool promptSeen);

    static bool offered(const Situation& situation);
    static std::optional<Stop> stillSends(const Situation& asked, const Situation& now);
    static std::string notice(Stop stop, const std::string& mac);
    static bool stillAskingAfterTyping(const Situation& sent, const Situation& now);
};

// Types a saved password on the host, key by key, then Return. Between keys it looks again at the Mac: the
// lock screen is typed into only while the Mac stays locked, a prompt only while it keeps the focus and the
// Mac stays unlocked. When that changes it stops at once, so the rest of the password never lands in
// whatever took the focus.
class PasswordTyper {
public:
    enum class Target { lockScreen, passwordPrompt };
    enum class Outcome { typed, doesNotFit, notReady, stopped };

    // Posts key presses (the host's input injector).
    struct Keys {
        virtual ~Keys() = default;
        virtual void typeCharacter(const std::string& character) = 0;
        virtual void pressReturn() = 0;
    };
    // The Mac's present state, read afresh at every call.
    struct Watch {
        virtual ~Watch() = default;
        virtual bool locked() = 0;
        virtual bool promptHasFocus() = 0;
    };

    // Takes the password by value and wipes it before returning.
    static Outcome type(Target target, std::string password, Keys& keys, Watch& watch);
};

} // namespace quorvane
