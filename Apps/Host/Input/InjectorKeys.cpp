// The keyboard side of the injector: keys, the host's own key repeat, typed text and character shortcuts.
#include "Host/Input/InputInjector.hpp"

#include "Host/Input/MadeInput.hpp"
#include "Platform/Input/KeySymbols.hpp"
#include "Platform/Text.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorvane::host {

namespace {

constexpr std::uint16_t capsLockCode = 57;

bool isModifierCode(std::uint16_t code) {
    switch (code) {
    case 55:
    case 54:
    case 56:
    case 60:
    case 58:
    case 61:
    case 59:
    case 62:
    case 63:
        return true;
    default:
        return false;
    }
}

// Used when the display's own repeat timing is unknown: the X server's defaults.
constexpr std::pair<double, double> defaultRepeatTiming{0.66, 0.04};
// How long a borrowed spare key keeps its symbol after the last key typed on it. The window the key goes to
// reads the symbol when it handles the event (an application asks for the whole new map when it handles the
// change, so it sees the map of that moment), which a busy machine puts off by seconds: given back after half
// a second, what a slow application had still to handle arrived as nothing.
constexpr auto spareRestoreDelay = std::chrono::seconds(10);

} // namespace

std::optional<std::uint8_t> InputInjector::modifierKeycode(std::uint32_t keysym) {
    if (!keyboard_) return std::nullopt;
    if (const auto stroke = keyboard_->stroke(keysym)) return stroke->keycode;
    return std::nullopt;
}

void InputInjector::holdFor(std::uint64_t flags, bool shift, bool level3,
                            std::vector<std::uint8_t>& pressed) {
    const auto held = currentFlags();
    const auto press = [&](std::uint32_t keysym) {
        if (const auto kc = modifierKeycode(keysym)) {
            poster_->key(*kc, true);
            pressed.push_back(*kc);
        }
    };
    namespace K = platform::KeySymbols;
    if ((flags & flagCommand) && !(held & flagCommand)) press(K::superLeft);
    if ((flags & flagOption) && !(held & flagOption)) press(K::altLeft);
    if ((flags & flagControl) && !(held & flagControl)) press(K::controlLeft);
    if (((flags & flagShift) || shift) && !(held & flagShift)) press(K::shiftLeft);
    if (level3) press(K::level3Shift);
}

void InputInjector::postKey(std::uint16_t code, bool down, std::uint64_t extra, bool repeat) {
    if (settings_.logKeys) {
        qlog(fmt::format("key {} {}{}", code, down ? "down" : "up", repeat ? " (repeat)" : ""));
        return;
    }
    if (!down) {
        std::optional<std::uint8_t> keycode;
        if (const auto it = pressedKeycodes_.find(code); it != pressedKeycodes_.end()) {
            keycode = it->second;
            pressedKeycodes_.erase(it);
        } else if (keyboard_) {
            for (const auto sym : platform::KeySymbols::forMacKey(code))
                if (const auto stroke = keyboard_->stroke(sym)) {
                    keycode = stroke->keycode;
                    break;
                }
        }
        if (keycode) {
            MadeInput::note();
            poster_->key(*keycode, false);
        }
        if (spareKeys_.erase(code) && spareKeys_.empty()) restoreSparesLater();
        return;
    }
    if (!keyboard_) return;
    // A key that is down already is repeated the way the X server repeats one, as a release and a press:
    // a second press of a held key is dropped by the server while its own repeat is off.
    if (const auto held = pressedKeycodes_.find(code); held != pressedKeycodes_.end()) {
        MadeInput::note();
        poster_->key(held->second, false);
        pressedKeycodes_.erase(held);
    }
    const auto symbols = platform::KeySymbols::forMacKey(code);
    std::optional<platform::KeyStroke> stroke;
    for (const auto sym : symbols)
        if ((stroke = keyboard_->stroke(sym))) break;
    bool spare = false;
    if (!stroke && !symbols.empty()) {
        // A key this layout lacks (an F-key beyond its range, a media key) goes through a borrowed key.
        if (const auto kc = keyboard_->borrowSpare(symbols.front())) {
            stroke = platform::KeyStroke{*kc, false, false};
            spare = true;
        }
    }
    if (!stroke) return;
    std::vector<std::uint8_t> pressed;
    if (!isModifierCode(code) && code != capsLockCode) holdFor(extra, stroke->shift, stroke->level3, pressed);
    MadeInput::note();
    poster_->key(stroke->keycode, true);
    for (auto it = pressed.rbegin(); it != pressed.rend(); ++it)
        poster_->key(*it, false);
    pressedKeycodes_[code] = stroke->keycode;
    if (spare) spareKeys_.insert(code);
}

void InputInjector::key(std::uint16_t code, bool down, std::uint64_t extra, bool wantsRepeat) {
    if (code > 255) return;
    const bool alreadyDown = down && pressedKeycodes_.count(code) != 0;
    // A held modifier is not pressed again (a viewer's repeat of Shift is no second Shift), nor any held key
    // on a display that repeats held keys itself.
    if (alreadyDown && (settings_.displayRepeats ||
                        std::find(KeyRepeat::neverRepeated.begin(), KeyRepeat::neverRepeated.end(), code) !=
                            KeyRepeat::neverRepeated.end()))
        return;
    if (down && !alreadyDown) pressedAt_[code] = nowMicros();
    if (!down) pressedAt_.erase(code);
    if (code == capsLockCode) {
        if (down) capsLock_ = !capsLock_;
    } else {
        auto& set = isModifierCode(code) ? heldModifierKeys_ : heldKeys_;
        if (down)
            set.insert(code);
        else
            set.erase(code);
    }
    if (!down) {
        if (repeating_.key == code) {
            repeating_.up(code);
            repeatTimer_.cancel();
        }
        postKey(code, false, extra | currentFlags(), false);
        return;
    }
    const bool wasRepeating = repeating_.key == code;
    if (repeating_.down(code, wantsRepeat))
        startRepeating(code, extra);
    else if (!repeating_.key)
        repeatTimer_.cancel();
    // The host's repeat already covers a key that is pressed again while it repeats.
    if (wasRepeating && repeating_.key == code) return;
    postKey(code, true, extra, false);
}

void InputInjector::releaseKeyInline(std::uint16_t code, std::uint64_t flags) {
    if (code != capsLockCode) {
        heldKeys_.erase(code);
        heldModifierKeys_.erase(code);
    }
    if (repeating_.key == code) stopRepeating();
    postKey(code, false, flags | currentFlags(), false);
}

void InputInjector::pressShortcut(std::uint16_t code, std::uint64_t modifiers) {
    if (settings_.noInput || !poster_) return;
    onQueue([code, modifiers](InputInjector& self) {
        if (self.released_) return;
        SessionInput::note(self.nowMicros());
        self.key(code, true, modifiers, false);
        self.releaseKeyInline(code, modifiers);
        self.eventsPosted_ += 2;
        self.poster_->flush();
    });
}

void InputInjector::tapWithModifiers(std::uint8_t keycode, bool shift, bool level3) {
    std::vector<std::uint8_t> pressed;
    holdFor(0, shift, level3, pressed);
    MadeInput::note();
    poster_->key(keycode, true);
    poster_->key(keycode, false);
    for (auto it = pressed.rbegin(); it != pressed.rend(); ++it)
        poster_->key(*it, false);
}

bool InputInjector::typeSymbol(std::uint32_t keysym) {
    if (!keyboard_) return false;
    if (const auto stroke = keyboard_->stroke(keysym)) {
        tapWithModifiers(stroke->keycode, stroke->shift, stroke->level3);
        // It may have been a borrowed key: keep it a while longer.
        if (keyboard_->hasBorrowedSpares()) restoreSparesLater();
        return true;
    }
    auto keycode = keyboard_->borrowSpare(keysym);
    if (!keycode) {
        // Every spare key is taken: give them back first (what was typed on them is long delivered).
        poster_->flush();
        keyboard_->restoreSpares();
        keycode = keyboard_->borrowSpare(keysym);
    }
    if (!keycode) return false;
    tapWithModifiers(*keycode, false, false);
    restoreSparesLater();
    return true;
}

void InputInjector::typeText(const std::string& text) {
    int untyped = 0, all = 0;
    for (const auto scalar : platform::Text::scalars(text)) {
        const auto sym = platform::KeySymbols::forScalar(scalar);
        if (!sym) continue;
        ++all;
        // Where the display takes symbols, it types them on its own layout, and only what that has.
        if (poster_->postsSymbols()) {
            MadeInput::note();
            poster_->symbol(*sym, true);
            poster_->symbol(*sym, false);
            if (keyboard_ && !keyboard_->types(*sym)) ++untyped;
        } else {
            typeSymbol(*sym);
        }
    }
    if (untyped == 0 || untypedTexts_ > mostUntypedTextsSaid) return;
    qlog(fmt::format(
        "typing: {} of {} characters of a text have no key on this desktop's keyboard layout, and "
        "the compositor types only what its layout has{}",
        untyped, all,
        ++untypedTexts_ > mostUntypedTextsSaid ? " (further texts like this are not logged)" : ""));
}

void InputInjector::shortcut(const std::string& character, InputEvent::KeyModifiers modifiers) {
    const auto strokeOf = [&](const std::string& text) -> std::optional<platform::KeyStroke> {
        const auto scalars = platform::Text::scalars(text);
        if (scalars.size() != 1 || !keyboard_) return std::nullopt;
        const auto sym = platform::KeySymbols::forScalar(scalars.front());
        return sym ? keyboard_->stroke(*sym) : std::nullopt;
    };
    auto stroke = strokeOf(character);
    if (!stroke) stroke = strokeOf(platform::Text::lowercased(character));
    if (!stroke) {
        if ((modifiers.rawValue & ~InputEvent::KeyModifiers::shift.rawValue) == 0) typeText(character);
        return;
    }
    std::uint64_t flags = 0;
    if (modifiers.contains(InputEvent::KeyModifiers::command)) flags |= flagCommand;
    if (modifiers.contains(InputEvent::KeyModifiers::option)) flags |= flagOption;
    if (modifiers.contains(InputEvent::KeyModifiers::control)) flags |= flagControl;
    if (modifiers.contains(InputEvent::KeyModifiers::shift)) flags |= flagShift;
    if (settings_.logKeys) {
        qlog(fmt::format("key character with modifiers {:#x}, not pressed: --log-keys", flags));
        return;
    }
    std::vector<std::uint8_t> pressed;
    holdFor(flags, stroke->shift, stroke->level3, pressed);
    MadeInput::note();
    poster_->key(stroke->keycode, true);
    poster_->key(stroke->keycode, false);
    for (auto it = pressed.rbegin(); it != pressed.rend(); ++it)
        poster_->key(*it, false);
}

void InputInjector::startRepeating(std::uint16_t code, std::uint64_t extra) {
    repeatTimer_.cancel();
    const auto raw = settings_.repeatTiming.value_or(defaultRepeatTiming);
    const auto timing = KeyRepeat::timing(raw.first, raw.second);
    if (!timing || settings_.displayRepeats) {
        repeating_.stop();
        return;
    }
    repeatExtra_ = extra;
    const auto generation = repeating_.generation;
    std::weak_ptr<InputInjector> weak = weak_from_this();
    // A viewer asks for the repeat with its own first repeat, once its keyboard's delay has passed: the
    // display's delay is counted from the key's press, not again from there, so that a key held over the
    // viewer repeats as often as one held here. The repeats keep to that schedule: those that fell due
    // while the request was on its way, or while this queue was busy, are made at the next tick.
    const auto now = nowMicros();
    const auto delay = static_cast<std::uint64_t>(timing->first * 1e6);
    repeatEvery_ = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(timing->second * 1e6));
    repeatsMade_ = 0;
    repeatFirstDue_ = now + delay;
    if (const auto at = pressedAt_.find(code); at != pressedAt_.end()) {
        repeatFirstDue_ = at->second + delay;
        // The press that asked for the repeat is made as the first one.
        if (repeatFirstDue_ <= now) repeatsMade_ = 1;
    }
    std::uint64_t next = repeatFirstDue_;
    if (next <= now) next += ((now - next) / repeatEvery_ + 1) * repeatEvery_;
    const auto interval = platform::seconds(timing->second);
    repeatTimer_ = queue_->asyncAfter(std::chrono::microseconds(next - now), [weak, generation, interval] {
        auto self = weak.lock();
        if (!self) return;
        self->repeatTick(generation);
        if (self->repeating_.generation != generation || !self->repeating_.key) return;
        self->repeatTimer_ = self->queue_->repeating(interval, [weak, generation] {
            if (auto again = weak.lock()) again->repeatTick(generation);
        });
    });
}

void InputInjector::repeatTick(std::uint64_t generation) {
    if (generation != repeating_.generation || !repeating_.key || released_) return;
    const auto now = nowMicros(), heard = lastHeardMicros_.load();
    const double silence = now > heard ? static_cast<double>(now - heard) / 1e6 : 0.0;
    const bool allowed = stillAllowed_ ? stillAllowed_() : true;
    if (!settings_.noInput && silence < KeyRepeat::silenceLimit && allowed) {
        // Every repeat due by now, at most half a second's worth at once (after a longer stall the rest
        // are let go, not typed in a burst).
        const std::uint64_t due = now >= repeatFirstDue_ ? (now - repeatFirstDue_) / repeatEvery_ + 1 : 0;
        if (due <= repeatsMade_) return;
        const auto most = std::max<std::uint64_t>(1, 500'000 / repeatEvery_);
        const auto count = std::min(due - repeatsMade_, most);
        repeatsMade_ = due;
        SessionInput::note(now);
        for (std::uint64_t i = 0; i < count; ++i)
            postKey(*repeating_.key, true, repeatExtra_ | currentFlags(), true);
        poster_->flush();
        keysRepeated_ += static_cast<int>(count);
        return;
    }
    const auto reason = silence >= KeyRepeat::silenceLimit
                            ? fmt::format("nothing heard from the client for {:.1f} s", silence)
                            : std::string("input is not being taken");
    qlog("key repeat: stopped (" + reason + ")");
    stopRepeating();
}

void InputInjector::stopRepeating() {
    repeating_.stop();
    repeatTimer_.cancel();
    repeatTimer_ = {};
}

void InputInjector::restoreSparesLater() {
    const auto generation = ++spareGeneration_;
    std::weak_ptr<InputInjector> weak = weak_from_this();
    // Kept a while: the window that gets the key reads the borrowed key's symbol when it handles the event.
    queue_->asyncAfter(spareRestoreDelay, [weak, generation] {
        if (auto self = weak.lock()) self->restoreSparesIfIdle(generation);
    });
}

void InputInjector::restoreSparesIfIdle(std::uint64_t generation) {
    if (generation != spareGeneration_ || !spareKeys_.empty() || !keyboard_) return;
    keyboard_->restoreSpares();
}

} // namespace quorvane::host
