/*
 * Sorts outgoing messages by type into verdicts and decides what, if anything, goes out in place
 * of each. The filter takes the verdict first, then looks at the gate. With the gate off, input
 * passes and is noted, which builds the record of what is down. With it on, input is checked
 * against that record and only the end of something recorded goes out, apart from a gamepad's
 * departure, which needs no record. Each release is noted in turn, so the record keeps following
 * what was sent.
 */
#include "QuorvaneKit/Session/WatchOnly.hpp"

#include <type_traits>

namespace quorvane {

namespace {

using Verdict = WatchOnly::Verdict;

// True when T is exactly one of Ts. It is constexpr so that the branches below can be chosen at
// compile time for each payload type.
template <class T, class... Ts> constexpr bool isOneOf = (std::is_same_v<T, Ts> || ...);

// These two texts have no down and up, so no later event could count as their release and they are
// held back outright. Other input is left to the gate, which alone knows what is down.
Verdict inputVerdict(const InputEvent& event) {
    if (event.is<InputEvent::LockScreenText>() || event.is<InputEvent::PasswordPromptText>())
        return Verdict::heldBack;
    return Verdict::releaseOnly;
}

} // namespace

WatchOnly::Verdict WatchOnly::verdict(const ControlMessage& message) {
    return std::visit(
        [](const auto& m) -> Verdict {
            using T = std::decay_t<decltype(m)>;
            if constexpr (isOneOf<T, Hello, Ping, Bye, Viewport, ClientOptions, DockRequest, AppListRequest,
                                  WindowWatch, MenuAsk>) {
                return Verdict::goes;
            } else if constexpr (std::is_same_v<T, ClipboardContent>) {
                // A request only asks for the clipboard, while the other kinds are held back.
                return m.kind == ClipboardContent::Kind::request ? Verdict::goes : Verdict::heldBack;
            } else if constexpr (std::is_same_v<T, WindowAsk>) {
                // An ask without a readable target is held back like one that acts; only the two
                // lookups named here go.
                const auto target = m.target();
                const bool looks = target && (std::holds_alternative<WindowAsk::UnderPointer>(*target) ||
                                              std::holds_alternative<WindowAsk::FrontOfApp>(*target));
                return looks ? Verdict::goes : Verdict::heldBack;
            } else if constexpr (isOneOf<T, HostAction, DockAction, AppOpen, SystemActionRequest,
                                         WindowAction, MenuPress>) {
                return Verdict::heldBack;
            } else if constexpr (std::is_same_v<T, InputEvent>) {
                return inputVerdict(m);
            } else if constexpr (isOneOf<T, FileOffer, FileData, FileEnd, FileAck, FileResult, FileCancel,
                                         FileListRequest, FileGet, FileSearchRequest, TermOpen, TermInput,
                                         TermSize, TermAck, TermEnd, TermClose>) {
                return Verdict::notOnSession;
            } else {
                // A payload type not listed above lands here, so a new kind of message is dropped
                // while the gate is on until it is given a branch.
                return Verdict::neverSent;
            }
        },
        message.payload);
}

// Looks at the message alone, not at the gate or the verdict, so it is for the caller to ask only
// about messages that were held back. Asks about windows get no notice even when they are held
// back.
bool WatchOnly::worthSaying(const ControlMessage& message) {
    if (message.is<HostAction>() || message.is<DockAction>() || message.is<AppOpen>() ||
        message.is<SystemActionRequest>() || message.is<WindowAction>() || message.is<MenuPress>())
        return true;
    if (const auto* clip = message.as<ClipboardContent>())
        return clip->kind != ClipboardContent::Kind::request;
    if (const auto* input = message.as<InputEvent>()) {
        // Only the press counts, so a click or keystroke held back gives one notice and not a
        // second for its release.
        if (const auto* b = input->as<InputEvent::Button>()) return b->down;
        if (const auto* k = input->as<InputEvent::Key>()) return k->down;
        return input->is<InputEvent::Text>() || input->is<InputEvent::Character>() ||
               input->is<InputEvent::MediaKeyPress>() || input->is<InputEvent::LockScreenText>() ||
               input->is<InputEvent::PasswordPromptText>() || input->is<InputEvent::SmartMagnify>();
    }
    return false;
}

std::optional<ControlMessage> WatchOnlyGate::filter(const ControlMessage& message) {
    const Verdict verdict = WatchOnly::verdict(message);
    if (verdict == Verdict::goes) return message;
    const auto* input = message.as<InputEvent>();
    if (verdict == Verdict::releaseOnly && input) {
        // Noting happens while the gate is off because a key pressed now may be released only
        // after the gate goes on.
        if (!on) {
            note(*input);
            return message;
        }
        // Noting the release clears the record, so it goes out once: a key pressed before the
        // switch has its first key-up sent, and a second key-up is dropped.
        auto release = releasing(*input);
        if (!release) return std::nullopt;
        note(*release);
        return ControlMessage(std::move(*release));
    }
    // Reached by all verdicts except goes and releaseOnly. With the gate off they pass unchanged;
    // a verdict only restricts while the gate is on.
    if (on) return std::nullopt;
    return message;
}

void WatchOnlyGate::note(const InputEvent& event) {
    using Phase = InputEvent::ScrollPhase;
    using Gesture = InputEvent::GesturePhase;
    if (const auto* b = event.as<InputEvent::Button>()) {
        // Sets hold a button or key once however often its press repeats, so a single release
        // clears it.
        if (b->down)
            buttonsDown.insert(b->button);
        else
            buttonsDown.erase(b->button);
    } else if (const auto* k = event.as<InputEvent::Key>()) {
        if (k->down)
            keysDown.insert(k->code);
        else
            keysDown.erase(k->code);
    } else if (const auto* s = event.as<InputEvent::Scroll>()) {
        // Scrolling and coasting are separate flags because each has its own ending phase, and one
        // ending must not clear the other. A wheel step has no end, so nothing is remembered for
        // it.
        switch (s->phase) {
        case Phase::began:
        case Phase::changed:
            scrolling = true;
            break;
        case Phase::ended:
            scrolling = false;
            break;
        case Phase::momentum:
            coasting = true;
            break;
        case Phase::momentumEnded:
            coasting = false;
            break;
        case Phase::wheel:
            break;
        }
    } else if (const auto* m = event.as<InputEvent::Magnify>()) {
        magnifying = m->phase != Gesture::ended;
    } else if (const auto* r = event.as<InputEvent::Rotate>()) {
        rotating = r->phase != Gesture::ended;
    } else if (const auto* g = event.as<InputEvent::Gamepad>()) {
        // A pad counts as held from any state that is not neutral until a neutral one, or until it
        // goes away.
        if (g->state.isNeutral())
            padsHeld.erase(g->state.pad);
        else
            padsHeld.insert(g->state.pad);
    } else if (const auto* gone = event.as<InputEvent::GamepadGone>()) {
        padsHeld.erase(gone->pad);
    }
}

// Changes nothing itself; the caller notes what is returned. Scrolls and gestures are rebuilt with
// zero amounts, so the end arrives without any further movement.
std::optional<InputEvent> WatchOnlyGate::releasing(const InputEvent& event) const {
    using Phase = InputEvent::ScrollPhase;
    using Gesture = InputEvent::GesturePhase;
    if (const auto* b = event.as<InputEvent::Button>()) {
        if (!b->down && buttonsDown.count(b->button)) return event;
    } else if (const auto* k = event.as<InputEvent::Key>()) {
        if (!k->down && keysDown.count(k->code)) return event;
    } else if (const auto* s = event.as<InputEvent::Scroll>()) {
        if ((s->phase == Phase::ended && scrolling) || (s->phase == Phase::momentumEnded && coasting))
            return InputEvent::scroll(0, 0, s->phase);
    } else if (const auto* m = event.as<InputEvent::Magnify>()) {
        if (m->phase == Gesture::ended && magnifying) return InputEvent::magnify(0, Gesture::ended);
    } else if (const auto* r = event.as<InputEvent::Rotate>()) {
        if (r->phase == Gesture::ended && rotating) return InputEvent::rotate(0, Gesture::ended);
    } else if (const auto* g = event.as<InputEvent::Gamepad>()) {
        // Any report from a held pad, even one with buttons still pressed, is replaced by a
        // neutral state. Noting that clears the pad, so its later reports are dropped.
        if (padsHeld.count(g->state.pad)) return InputEvent::gamepad(GamepadState::neutral(g->state.pad));
    } else if (event.is<InputEvent::GamepadGone>()) {
        return event;
    }
    // Presses, movement, text and releases of things not recorded as down end here and are not
    // sent.
    return std::nullopt;
}

} // namespace quorvane
