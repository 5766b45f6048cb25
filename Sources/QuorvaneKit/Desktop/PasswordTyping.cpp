/*
 * Decides when a saved password may be offered, sent and typed, and does the typing on the host.
 * The client-side rules work on Situation snapshots: offered() judges the present one,
 * stillSends() compares the one taken when asking with a fresh one, and the after-typing checks
 * compare the one at sending with a later one. The host-side rules combine the device's verdict
 * with what the Mac reports. These rules keep no state of their own; PasswordTyper takes its view
 * of the Mac from Watch and asks again before each further key.
 */
#include "QuorvaneKit/Desktop/PasswordTyping.hpp"

#include "Platform/Crypto.hpp"
#include "Platform/Text.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"

namespace quorvane {

namespace {

// Two missing sessions do not count as the same one. The Mac is compared too, since a pointer
// alone could match a later object placed at the same address.
bool sameSession(const void* a, const void* b, const std::optional<std::string>& macA,
                 const std::optional<std::string>& macB) {
    return a && b && a == b && macA && macB && *macA == *macB;
}

// The bytes must be overwritten before clear(): clearing sets the size to zero, after which the
// span would cover nothing while the old bytes could remain in the buffer.
void wipe(std::string& text) {
    platform::Crypto::wipe(
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    text.clear();
}

// Keeps the last non-empty part of each path, so "/a/b/" gives "b". A path with no such part adds
// an empty string.
std::set<std::string> lastComponents(const std::set<std::string>& paths) {
    std::set<std::string> out;
    for (const auto& path : paths) {
        std::string last;
        std::size_t start = 0;
        while (start <= path.size()) {
            auto end = path.find('/', start);
            if (end == std::string::npos) end = path.size();
            if (end > start) last = path.substr(start, end - start);
            start = end + 1;
        }
        out.insert(last);
    }
    return out;
}

} // namespace

// The limit counts bytes, not characters: 256 one-byte characters fit, while 129 two-byte ones
// make 258 and do not.
bool LockScreenPassword::fits(std::string_view password) {
    return !password.empty() && password.size() <= maxBytes;
}

// The entries are separate copies, so they survive the wiping of the source. The caller then has
// to wipe each of them as well.
std::vector<std::string> LockScreenPassword::keystrokes(std::string_view password) {
    std::vector<std::string> out;
    for (auto c : platform::Text::characters(password))
        out.emplace_back(c);
    return out;
}

// Both sources must say locked here, whereas PasswordPrompt::locked() needs just one. When they
// disagree, neither the lock screen nor a prompt is typed into.
bool LockScreenPassword::hostTypes(DeviceVerdict verdict, bool watcherSaysLocked, bool sessionSaysLocked) {
    return verdict == DeviceVerdict::allowed && watcherSaysLocked && sessionSaysLocked;
}

bool LockScreenPassword::offered(const Situation& s) {
    return s.session && s.mac && s.connected && s.hostLocked && s.hostTypesIt && s.mayControl && s.saved &&
           !s.handsOff;
}

// The order decides between giving up and waiting. An unlock already seen or a finished opening is
// final. While the offer does not stand the answer is wait, even with the switch off, because the
// situation can still change. Once it stands, a switch that is off or unusable biometry gives
// never, and an inactive app merely postpones the question.
LockScreenPassword::OpeningStep LockScreenPassword::openingStep(const Situation& s, const Opening& o) {
    if (o.seenUnlocked || o.done) return OpeningStep::never;
    if (!offered(s)) return OpeningStep::wait;
    if (!o.switchOn || !o.biometryUsable) return OpeningStep::never;
    return o.appActive ? OpeningStep::ask : OpeningStep::wait;
}

// While the question is being asked the keyboard waits regardless of the rest. Otherwise it waits
// when the offer stands and could lead to a question; appActive is left out, so it also waits
// while openingStep() holds back for an inactive app.
bool LockScreenPassword::keyboardWaits(const Situation& s, const Opening& o, bool asking) {
    if (o.seenUnlocked || o.done || asking) return asking;
    return o.switchOn && o.biometryUsable && offered(s);
}

// The first failing test names the reason shown to the user, so a changed session is reported
// ahead of a lock state that would belong to another session. From `asked` just the session and
// the Mac are read.
std::optional<LockScreenPassword::Stop> LockScreenPassword::stillSends(const Situation& asked,
                                                                       const Situation& now) {
    if (!sameSession(asked.session, now.session, asked.mac, now.mac) || !now.connected)
        return Stop::otherSession;
    if (!now.hostLocked) return Stop::unlocked;
    if (!now.mayControl) return Stop::mayNotControl;
    if (now.handsOff) return Stop::handsOff;
    if (!now.hostTypesIt) return Stop::cannot;
    return std::nullopt;
}

std::string LockScreenPassword::notice(Stop stop, const std::string& mac) {
    switch (stop) {
    case Stop::otherSession:
        return "The session changed. Nothing was typed.";
    case Stop::unlocked:
        return mac + " is no longer locked. Nothing was typed.";
    case Stop::mayNotControl:
        return mac + " lets this device watch only. Nothing was typed.";
    case Stop::handsOff:
        return "Hands Off is on. Nothing was typed.";
    case Stop::cannot:
        break;
    }
    return mac + " cannot type a saved password. Nothing was typed.";
}

// A lost connection or a new session gives false, as the lock state then says nothing about the
// password that was sent.
bool LockScreenPassword::stillLockedAfterTyping(const Situation& sent, const Situation& now) {
    return now.connected && now.hostLocked && sent.session && sent.session == now.session;
}

const std::set<std::string> PasswordPrompt::promptProcessPaths{
    "/System/Library/Frameworks/Security.framework/Versions/A/MachServices/SecurityAgent.bundle/Contents/"
    "MacOS/"
    "SecurityAgent",
    "/System/Library/Frameworks/LocalAuthentication.framework/Support/coreautha.bundle/Contents/MacOS/"
    "coreautha",
};

// Must stay below promptProcessPaths in this same file: objects in one source file are initialised
// in order of definition, and this one reads the other.
const std::set<std::string> PasswordPrompt::promptProcessNames =
    lastComponents(PasswordPrompt::promptProcessPaths);

// The whole path has to match; a process that merely shares the last component does not count, nor
// does an unknown path.
bool PasswordPrompt::isPromptProcess(const std::optional<std::string>& path) {
    return path && promptProcessPaths.count(*path);
}

// An unknown subrole compares unequal to the constant, so missing focus information counts as no
// focus.
bool PasswordPrompt::promptHasFocus(const std::optional<std::string>& processPath, bool frontmost,
                                    const std::optional<std::string>& focusedSubrole) {
    return isPromptProcess(processPath) && frontmost && focusedSubrole == secureFieldSubrole;
}

// One source is enough to count as locked, which holds back typing into a prompt when the two
// disagree.
bool PasswordPrompt::locked(bool watcherSaysLocked, bool sessionSaysLocked) {
    return watcherSaysLocked || sessionSaysLocked;
}

bool PasswordPrompt::hostTypes(DeviceVerdict verdict, bool locked, bool promptHasFocus, bool secureInput) {
    return verdict == DeviceVerdict::allowed && promptHasFocus && !locked && secureInput;
}

std::optional<bool> PasswordPrompt::hostSays(DeviceVerdict verdict, bool locked, bool promptSeen) {
    if (verdict == DeviceVerdict::allowed && promptSeen && !locked) return true;
    return std::nullopt;
}

// Needs an unlocked Mac where the lock screen's offer needs a locked one, so the two offers cannot
// both stand for the same lock state.
bool PasswordPrompt::offered(const Situation& s) {
    return s.session && s.mac && s.connected && s.hostAsks && s.hostTypesIt && s.mayControl && s.saved &&
           !s.hostLocked && !s.handsOff;
}

// The lock is tested before the prompt, so a Mac that locked and also lost its prompt is reported
// as locked.
std::optional<PasswordPrompt::Stop> PasswordPrompt::stillSends(const Situation& asked, const Situation& now) {
    if (!sameSession(asked.session, now.session, asked.mac, now.mac) || !now.connected)
        return Stop::otherSession;
    if (now.hostLocked) return Stop::locked;
    if (!now.hostAsks) return Stop::noLongerAsks;
    if (!now.mayControl) return Stop::mayNotControl;
    if (now.handsOff) return Stop::handsOff;
    if (!now.hostTypesIt) return Stop::cannot;
    return std::nullopt;
}

std::string PasswordPrompt::notice(Stop stop, const std::string& mac) {
    switch (stop) {
    case Stop::otherSession:
        return "The session changed. Nothing was typed.";
    case Stop::noLongerAsks:
        return mac + " is no longer asking for a password. Nothing was typed.";
    case Stop::locked:
        return mac + " is locked. Nothing was typed.";
    case Stop::mayNotControl:
        return mac + " lets this device watch only. Nothing was typed.";
    case Stop::handsOff:
        return "Hands Off is on. Nothing was typed.";
    case Stop::cannot:
        break;
    }
    return mac + " cannot type a saved password into its password prompts. Nothing was typed.";
}

bool PasswordPrompt::stillAskingAfterTyping(const Situation& sent, const Situation& now) {
    return now.connected && now.hostAsks && !now.hostLocked && sent.session && sent.session == now.session;
}

// Checks the length first, then whether the target is ready, and splits the password only after
// both. Each early return wipes the password before it logs.
PasswordTyper::Outcome PasswordTyper::type(Target target, std::string password, Keys& keys, Watch& watch) {
    const char* what = target == Target::lockScreen ? "lock screen" : "password prompt";
    // Asks Watch anew on every call, so its answer must not be stored. For a prompt, focus is not
    // queried while the Mac is locked.
    auto ready = [&] {
        if (target == Target::lockScreen) return watch.locked();
        return !watch.locked() && watch.promptHasFocus();
    };
    if (!LockScreenPassword::fits(password)) {
        wipe(password);
        qlog(std::string(what) + ": saved password not typed: it is empty or too long");
        return Outcome::doesNotFit;
    }
    if (!ready()) {
        wipe(password);
        qlog(std::string(what) + ": saved password not typed: nothing is waiting for it");
        return Outcome::notReady;
    }
    auto strokes = LockScreenPassword::keystrokes(password);
    // From here on the strokes are the typer's remaining copies, so the whole password does not
    // stay in memory during the typing.
    wipe(password);
    Outcome outcome = Outcome::typed;
    for (std::size_t i = 0; i < strokes.size(); ++i) {
        // The first key needs no second look, as ready() has just passed above. If focus is lost
        // after the second key of "abc", then "a" and "b" have been typed, and "c" and Return are
        // withheld.
        if (i > 0 && !ready()) {
            outcome = Outcome::stopped;
            break;
        }
        keys.typeCharacter(strokes[i]);
    }
    // Looks once more before Return, so the outcome can be stopped even though every character was
    // typed. Without this look, Return could confirm something else that had taken the focus.
    if (outcome == Outcome::typed && ready())
        keys.pressReturn();
    else
        outcome = Outcome::stopped;
    // Iterates by reference: wiping copies would leave the characters in the vector.
    for (auto& s : strokes)
        wipe(s);
    qlog(std::string(what) + (outcome == Outcome::typed
                                  ? ": typed a saved password"
                                  : ": stopped typing a saved password, as the host changed"));
    return outcome;
}

} // namespace quorvane
