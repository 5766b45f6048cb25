// Typing a saved password at the lock screen or into a system password prompt: one keystroke per step on the
// injector's queue, so the session's queue never waits and other input is held up for one keystroke at most.

#include "Host/Input/InputInjector.hpp"
#include "Host/Input/MadeInput.hpp"
#include "Host/Server/HostServices.hpp"
#include "Platform/Crypto.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Desktop/PasswordTyping.hpp"

namespace quorvane::host {

namespace {

// The bytes are overwritten before clear(), because clear() only sets the length to zero and would
// leave the characters in the buffer. size() has to be read first for the same reason.
void wipe(std::string& text) {
    platform::Crypto::wipe(
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    text.clear();
}

// The log phrases for one typing target. typePassword and typingStep choose the set by target, put
// prefix in front of each line, and never log any part of the password.
struct Words {
    const char* prefix;
    const char* notFit;
    const char* notNow;
    const char* logKeys;
    const char* stopped;
    const char* typed;
    const char* noReturn;
};

// Filled by position: the strings must keep the order of the members of Words, or a wrong outcome
// is logged with no compile error.
constexpr Words lockScreenWords{
    "lock screen password: ",
    "not typed: empty, or longer than a password may be",
    "not typed: this computer is not locked, or this device's input is not being taken",
    "not typed (--log-keys)",
    "stopped part-way: this computer is no longer locked",
    "typed at the lock screen, and Return pressed",
    "typed, Return not pressed: this computer is no longer locked"};
constexpr Words promptWords{"password prompt: ",
                            "not typed: empty, or longer than a password may be",
                            "not typed: no password prompt has its password field in focus, this computer is "
                            "locked, or this device's "
                            "input is not being taken",
                            "not typed (--log-keys)",
                            "stopped part-way: the prompt's password field no longer has focus",
                            "typed into the prompt, and Return pressed",
                            "typed, Return not pressed: the prompt's password field no longer has focus"};

} // namespace

void InputInjector::setTypingChecks(TypingChecks checks) {
    onQueue([checks = std::move(checks)](InputInjector& self) { self.typingChecks_ = checks; });
}

// The lambda is mutable so that the captured string can be moved on; from a const capture,
// std::move would make one more copy of the password.
void InputInjector::typeAtLockScreen(std::string password) {
    onQueue([password = std::move(password)](InputInjector& self) mutable {
        self.typePassword(TypingTarget::lockScreen, std::move(password));
    });
}

void InputInjector::typeAtPasswordPrompt(std::string password) {
    onQueue([password = std::move(password)](InputInjector& self) mutable {
        self.typePassword(TypingTarget::passwordPrompt, std::move(password));
    });
}

// Asked before typing starts and again at every step. A missing stillAllowed_ refuses here,
// whereas repeatTick takes a missing one as permission. A missing lock refuses the lock screen but
// counts as unlocked for a prompt.
bool InputInjector::typingAllowed(TypingTarget target) {
    if (released_ || !stillAllowed_ || !stillAllowed_()) return false;
    const auto& lock = typingChecks_.lock;
    if (target == TypingTarget::lockScreen)
        return lock && lock->locked() && lock->read() && typingChecks_.remoteUnlock &&
               typingChecks_.remoteUnlock();
    // The targets need opposite lock states, and a mixed reading suits neither: with locked() true
    // and read() false, the lock screen is refused above and the prompt is refused here.
    const bool locked = lock && (lock->locked() || lock->read());
    return !locked && typingChecks_.promptHasFocus && typingChecks_.promptHasFocus();
}

// Checks the request, then starts a chain of typingStep calls. Each refusal wipes the password
// first. A refused request returns before the generation is raised, so it does not disturb a
// password already being typed.
void InputInjector::typePassword(TypingTarget target, std::string password) {
    const auto& words = target == TypingTarget::lockScreen ? lockScreenWords : promptWords;
    const std::string prefix = words.prefix;
    if (settings_.noInput) return wipe(password);
    if (!LockScreenPassword::fits(password)) {
        wipe(password);
        qlog(prefix + words.notFit);
        return;
    }
    // typingAllowed asks this too; asked here first, it gets its own reason in the log instead of
    // the general notNow.
    if (target == TypingTarget::lockScreen && !(typingChecks_.remoteUnlock && typingChecks_.remoteUnlock())) {
        wipe(password);
        qlog(prefix + "not typed: this computer does not let a client unlock it");
        return;
    }
    if (!typingAllowed(target)) {
        wipe(password);
        qlog(prefix + words.notNow);
        return;
    }
    if (settings_.logKeys) {
        wipe(password);
        qlog(prefix + words.logKeys);
        return;
    }
    // One shared list for the whole chain, so that a step wiping its entry wipes it for the later
    // steps too.
    auto keys = std::make_shared<std::vector<std::string>>(LockScreenPassword::keystrokes(password));
    wipe(password);
    // A chain already under way holds an older number and gives up at its next step, so two
    // passwords are never interleaved.
    const auto generation = ++typingGeneration_;
    std::weak_ptr<InputInjector> weak = weak_from_this();
    queue_->async([weak, target, generation, keys] {
        if (auto self = weak.lock()) self->typingStep(target, generation, keys, 0);
    });
}

// Types entry `index` and schedules the next. The step after the last entry presses Return
// instead: with three keystrokes, steps 0 to 2 type and step 3 ends the chain.
void InputInjector::typingStep(TypingTarget target, std::uint64_t generation,
                               std::shared_ptr<std::vector<std::string>> keys, std::size_t index) {
    const auto& words = target == TypingTarget::lockScreen ? lockScreenWords : promptWords;
    const std::string prefix = words.prefix;
    const auto forget = [&] {
        for (auto& key : *keys)
            wipe(key);
    };
    // A newer typing request, or the session's end, takes over.
    if (generation != typingGeneration_ || released_) return forget();
    // Asked afresh each time, because the screen may unlock or the prompt lose focus between two
    // keystrokes, and the rest would then land in another window.
    const bool allowed = typingAllowed(target);
    if (index < keys->size()) {
        if (!allowed) {
            forget();
            qlog(prefix + words.stopped);
            return;
        }
        typeText((*keys)[index]);
        wipe((*keys)[index]);
        // Steps run from a timer, outside handleOnQueue, so its flush does not cover them.
        poster_->flush();
    } else {
        if (allowed) {
            MadeInput::note();
            if (keyboard_)
                if (const auto stroke = keyboard_->stroke(0xff0d)) {
                    poster_->key(stroke->keycode, true);
                    poster_->key(stroke->keycode, false);
                    poster_->flush();
                }
        }
        qlog(prefix + (allowed ? words.typed : words.noReturn));
        return;
    }
    std::weak_ptr<InputInjector> weak = weak_from_this();
    queue_->asyncAfter(keystrokeGap, [weak, target, generation, keys, index] {
        if (auto self = weak.lock()) self->typingStep(target, generation, keys, index + 1);
    });
}

} // namespace quorvane::host
