/*
 * Turns each controller sample into host input by comparing it with what earlier samples left
 * held. Every control or stick direction that acts is recorded as a source with the action it had
 * when pressed, and its release is built from that record, not from the current mapping. Keys and
 * buttons are counted across sources, while pointer and scroll distances are summed over the step
 * and sent last. Letting go of everything also drops waiting taps and trigger state. The last
 * functions compare two samples to decide when the controller panel opens or closes.
 */
#include "QuorvaneKit/Input/ControllerTranslator.hpp"

#include "QuorvaneKit/Input/StickTravel.hpp"

#include <array>
#include <cmath>

namespace quorvane {

namespace {

constexpr std::uint8_t repeatBit = 0x10;

// Clears that one bit and keeps the others, so 0x13 becomes 0x03.
std::uint8_t noRepeat(std::uint8_t modifiers) {
    return static_cast<std::uint8_t>(modifiers & ~repeatBit);
}

using Direction = ControllerTranslator::Direction;

// Both tables are indexed by Direction's order: up, down, left, right. Reordering the enum would
// send wrong keys. Modes that are not key modes give none.
std::optional<std::uint16_t> stickKey(const StickMode& mode, Direction d) {
    static constexpr std::array<std::uint16_t, 4> arrows{126, 125, 123, 124};
    static constexpr std::array<std::uint16_t, 4> wasd{13, 1, 0, 2};
    if (mode.as<StickMode::Arrows>()) return arrows[static_cast<std::size_t>(d)];
    if (mode.as<StickMode::Wasd>()) return wasd[static_cast<std::size_t>(d)];
    return std::nullopt;
}

} // namespace

// The source must not be held already: a second press would raise the count twice for one later
// release, and the key would stay down on the host. Counting is by code alone, so the down event
// carries the first holder's modifiers. A scroll hold sends nothing here.
void ControllerTranslator::press(const Held& value, const Source& source, std::vector<InputEvent>& out) {
    held_[source] = value;
    if (value.kind == Held::Kind::key) {
        if (++keyCount_[value.code] == 1)
            out.push_back(
                InputEvent::key(value.code, true, InputEvent::KeyModifiers(noRepeat(value.modifiers))));
    } else if (value.kind == Held::Kind::button) {
        if (++buttonCount_[value.button] == 1) out.push_back(InputEvent::button(value.button, true, 1));
    }
}

void ControllerTranslator::release(const Source& source, std::vector<InputEvent>& out) {
    const auto it = held_.find(source);
    if (it == held_.end()) return;
    const Held value = it->second;
    held_.erase(it);
    // Lowers a count and tells whether the last holder has gone. With two inputs on one key, the
    // first release takes 2 to 1 and sends nothing; the second removes the entry and sends the up
    // event.
    const auto drop = [](auto& counts, auto key) {
        const auto found = counts.find(key);
        const int n = found == counts.end() ? 1 : found->second;
        if (n - 1 <= 0) {
            if (found != counts.end()) counts.erase(found);
        } else {
            found->second = n - 1;
        }
        return n <= 1;
    };
    if (value.kind == Held::Kind::key) {
        if (drop(keyCount_, value.code))
            out.push_back(
                InputEvent::key(value.code, false, InputEvent::KeyModifiers(noRepeat(value.modifiers))));
    } else if (value.kind == Held::Kind::button) {
        if (drop(buttonCount_, value.button)) out.push_back(InputEvent::button(value.button, false, 1));
    }
}

std::pair<float, float> ControllerTranslator::tilt(const ControllerState::Stick& stick, float deadZone) {
    const float m = std::sqrt(stick.x * stick.x + stick.y * stick.y);
    // Written as a negated comparison so that a NaN length also gives no tilt. A dead zone of 1 or
    // more would make the divisor below zero or negative.
    if (!(m > deadZone) || deadZone >= 1 || std::isinf(m)) return {0, 0};
    const float t = std::min(1.0f, (m - deadZone) / (1 - deadZone));
    // Dividing by the length keeps the direction while the squared travel sets the size. With a
    // dead zone of 0.2, (0.6, 0) has t = 0.5 and gives (0.25, 0).
    const float k = t * t / m;
    return {stick.x * k, stick.y * k};
}

void ControllerTranslator::stickKeys(bool left, const ControllerState::Stick& stick,
                                     const StickMapping& mapping, std::vector<InputEvent>& ups,
                                     std::vector<InputEvent>& downs) {
    // A wide dead zone raises both thresholds: 0.2 gives press at 0.5 and release below 0.35,
    // while 0.6 gives 0.6 and 0.45.
    const float pressAt = std::max(mapping.deadZone, stickKeyPress);
    const float releaseBelow = pressAt - stickKeyHysteresis;
    for (const auto d : {Direction::up, Direction::down, Direction::left, Direction::right}) {
        const Source source = Source::stick(left, d);
        const auto key = stickKey(mapping.mode, d);
        auto it = held_.find(source);
        // The stick's mode no longer sends keys, so a key it still holds has to be let go here.
        if (!key) {
            if (it != held_.end()) release(source, ups);
            continue;
        }
        // A held key that differs from the mode's present key is released first; the new one can
        // then go down in this same step if the stick is far enough over.
        if (it != held_.end() &&
            !(it->second.kind == Held::Kind::key && it->second.code == *key && it->second.modifiers == 0)) {
            release(source, ups);
            it = held_.end();
        }
        const float t = stickTravel(stick, d);
        if (it == held_.end()) {
            if (t >= pressAt) press(Held{Held::Kind::key, *key, 0, 0, false}, source, downs);
        } else if (t < releaseBelow) {
            release(source, ups);
        }
    }
}

std::vector<InputEvent> ControllerTranslator::step(const ControllerState& state, double elapsed) {
    if (!mapping.enabled) return releaseAll(std::nullopt);
    // The cap keeps a long pause between steps from turning into one large pointer or scroll jump.
    const double dt = elapsed <= 0 ? 0 : std::min(elapsed, maxElapsed);
    std::vector<InputEvent> ups, downs;
    float sy = 0;

    for (const auto input : allControllerInputs) {
        if (input == ControllerInput::home) continue;
        const Source source = Source::control(input);
        bool down = false;
        if (isTrigger(input)) {
            const float value = input == ControllerInput::l2 ? state.l2 : state.r2;
            // A trigger already on is held to the lower threshold: with the defaults it comes on
            // at 0.5, stays on at 0.4 and goes off below 0.3.
            const float threshold = triggersOn_.count(input) ? mapping.triggerRelease : mapping.triggerPress;
            down = value >= threshold;
            if (down)
                triggersOn_.insert(input);
            else
                triggersOn_.erase(input);
        } else {
            down = state.pressed.count(input) > 0;
        }
        // Comes after the trigger update, so hysteresis keeps following an ignored trigger. The
        // sample that shows the input up just lifts the ignoring; a later press acts.
        if (ignoredUntilUp_.count(input)) {
            if (!down) ignoredUntilUp_.erase(input);
            continue;
        }
        const auto entry = mapping.actions.find(input);
        // A source already held when it was added to tapOnRelease skips this branch and gets its
        // ordinary release below. An input let go without a recorded press does nothing.
        if (tapOnRelease.count(input) && !held_.count(source)) {
            if (down) {
                pendingTaps_.insert(input);
            } else if (pendingTaps_.erase(input) && entry != mapping.actions.end()) {
                const auto& action = entry->second;
                if (const auto* k = action.as<ControllerAction::Key>()) {
                    // Both halves go to the same list, so down precedes up. If another source
                    // holds this key, the count goes from 1 to 2 and back, and the host sees no
                    // event.
                    press(Held{Held::Kind::key, k->code, k->modifiers, 0, false}, source, downs);
                    release(source, downs);
                } else if (const auto* b = action.as<ControllerAction::MouseButton>()) {
                    press(Held{Held::Kind::button, 0, 0, b->button, false}, source, downs);
                    release(source, downs);
                } else if (action.as<ControllerAction::ScrollUp>()) {
                    sy += scrollStep;
                } else if (action.as<ControllerAction::ScrollDown>()) {
                    sy -= scrollStep;
                }
            }
            continue;
        }
        if (down) {
            // While a source is held its recorded action stands, and repeated samples do not press
            // again.
            if (held_.count(source) || entry == mapping.actions.end()) continue;
            const auto& action = entry->second;
            if (const auto* k = action.as<ControllerAction::Key>()) {
                press(Held{Held::Kind::key, k->code, k->modifiers, 0, false}, source, downs);
            } else if (const auto* b = action.as<ControllerAction::MouseButton>()) {
                press(Held{Held::Kind::button, 0, 0, b->button, false}, source, downs);
            } else if (action.as<ControllerAction::ScrollUp>()) {
                // The hold is recorded for the loop after this one, which adds the continuous part
                // in this same step: at 0.01 seconds the first scroll up is 40 + 6 = 46.
                held_[source] = Held{Held::Kind::scroll, 0, 0, 0, true};
                sy += scrollStep;
            } else if (action.as<ControllerAction::ScrollDown>()) {
                held_[source] = Held{Held::Kind::scroll, 0, 0, 0, false};
                sy -= scrollStep;
            }
        } else if (held_.count(source)) {
            release(source, ups);
        }
    }

    for (const auto& [source, value] : held_)
        if (value.kind == Held::Kind::scroll)
            sy += float(value.up ? scrollHeldSpeed * dt : -scrollHeldSpeed * dt);

    float px = 0, py = 0, sx = 0;
    for (const bool left : {true, false}) {
        const auto& stick = left ? state.leftStick : state.rightStick;
        const auto& m = left ? mapping.leftStick : mapping.rightStick;
        if (const auto* mouse = m.mode.as<StickMode::Mouse>()) {
            const auto [tx, ty] = tilt(stick, m.deadZone);
            px += float(tx * mouse->speed * dt);
            // Stick y grows upward and pointer y downward, hence the sign. Both sticks add to the
            // same sums, so two in mouse mode move one pointer together.
            py -= float(ty * mouse->speed * dt);
        } else if (const auto* scroll = m.mode.as<StickMode::Scroll>()) {
            const auto [tx, ty] = tilt(stick, m.deadZone);
            sx -= float(tx * scroll->speed * dt);
            sy += float(ty * scroll->speed * dt);
        }
        // Called whatever the mode, because a stick that has left a key mode may still hold keys.
        stickKeys(left, stick, m, ups, downs);
    }

    // Ups go first, so a key passed from a source letting go to one pressing is released and then
    // pressed, not left up. Pointer and scroll follow, so they happen with the new keys and
    // buttons in place.
    std::vector<InputEvent> out = std::move(ups);
    out.insert(out.end(), downs.begin(), downs.end());
    if (px != 0 || py != 0) out.push_back(InputEvent::pointerMove(px, py));
    if (sx != 0 || sy != 0) out.push_back(InputEvent::scroll(sx, sy, InputEvent::ScrollPhase::wheel));
    return out;
}

std::vector<InputEvent>
ControllerTranslator::releaseAll(const std::optional<ControllerState>& ignoringHeldIn) {
    std::vector<InputEvent> out;
    // A fixed order: controls by their text, then the right stick's directions before the left's.
    std::vector<ControllerInput> controls(allControllerInputs.begin(), allControllerInputs.end());
    std::sort(controls.begin(), controls.end(),
              [](ControllerInput a, ControllerInput b) { return toString(a) < toString(b); });
    for (const auto input : controls)
        release(Source::control(input), out);
    for (const bool left : {false, true})
        for (const auto d : {Direction::down, Direction::left, Direction::right, Direction::up})
            release(Source::stick(left, d), out);
    held_.clear();
    keyCount_.clear();
    buttonCount_.clear();
    triggersOn_.clear();
    pendingTaps_.clear();
    // Without a state, inputs already being ignored stay so. With one, the set is rebuilt;
    // triggers are judged by travel against the release threshold, so 0.4 counts as down with the
    // defaults. Sticks are not covered: one still tilted acts again on the next step.
    if (ignoringHeldIn) {
        ignoredUntilUp_.clear();
        for (const auto input : ignoringHeldIn->pressed)
            if (!isTrigger(input)) ignoredUntilUp_.insert(input);
        if (ignoringHeldIn->l2 >= mapping.triggerRelease) ignoredUntilUp_.insert(ControllerInput::l2);
        if (ignoringHeldIn->r2 >= mapping.triggerRelease) ignoredUntilUp_.insert(ControllerInput::r2);
    }
    return out;
}

// Adds to the ignored inputs and sends nothing. Buttons this translator holds or keeps as waiting
// taps are left out, because step skips ignored inputs before its release code and the host would
// miss the key's up event or the tap.
void ControllerTranslator::ignoreHeld(const ControllerState& state) {
    for (const auto input : state.pressed)
        if (!isTrigger(input) && !held_.count(Source::control(input)) && !pendingTaps_.count(input))
            ignoredUntilUp_.insert(input);
    if (state.l2 >= mapping.triggerRelease && !held_.count(Source::control(ControllerInput::l2)))
        ignoredUntilUp_.insert(ControllerInput::l2);
    if (state.r2 >= mapping.triggerRelease && !held_.count(Source::control(ControllerInput::r2)))
        ignoredUntilUp_.insert(ControllerInput::r2);
}

bool ControllerWayOut::homePressed(const ControllerState& before, const ControllerState& now) {
    return now.pressed.count(ControllerInput::home) && !before.pressed.count(ControllerInput::home);
}

// Fires on the sample where the pair becomes complete, in whichever order the two were pressed.
// Holding both does not fire again; letting one go and pressing it again does.
bool ControllerWayOut::chordPressed(const ControllerState& before, const ControllerState& now) {
    const auto both = [](const ControllerState& s) {
        return s.pressed.count(ControllerInput::menu) && s.pressed.count(ControllerInput::options);
    };
    return both(now) && !both(before);
}

std::optional<ControllerPanelRequest> ControllerWayOut::request(const ControllerState& before,
                                                                const ControllerState& now, bool holdsHome,
                                                                bool coveredBySheet) {
    if (!holdsHome) return std::nullopt;
    // Home and the chord arriving in one sample still make a single request, and whether a sheet
    // covers the view decides between closing and opening.
    if (homePressed(before, now) || chordPressed(before, now))
        return coveredBySheet ? ControllerPanelRequest::close : ControllerPanelRequest::open;
    return std::nullopt;
}

} // namespace quorvane
