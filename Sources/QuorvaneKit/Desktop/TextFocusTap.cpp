/*
 * Works out whether text focus on the Mac came from something the user did, and when the client's
 * keyboard should rise. sawFront() and note() record front apps and input, and look() condenses
 * them for one poll. clickToTry() then picks a click worth testing, clickOnText() tests it,
 * tapped() gives the verdict, and reported() holds it back around a lock. On the receiving side,
 * keyboardStep() turns a Report into an action. Since look() marks the click as seen, the order
 * and number of calls matter.
 */
#include "QuorvaneKit/Desktop/TextFocusTap.hpp"

#include "QuorvaneKit/Protocol/StreamMessages.hpp"

#include <cmath>

namespace quorvane {

using Modifiers = InputEvent::KeyModifiers;

TextFocusTap::Report TextFocusTap::Report::of(const HostState& state) {
    // Flags absent from the host's state become false, so a missing tap is never taken for one.
    return Report{state.textFocused, state.tapped.value_or(false), state.secureText.value_or(false)};
}

const std::set<std::string>& TextFocusTap::controlRoles() {
    static const std::set<std::string> roles{
        "AXButton",     "AXLink",      "AXCheckBox",           "AXRadioButton", "AXPopUpButton",
        "AXMenuButton", "AXMenuItem",  "AXDisclosureTriangle", "AXSlider",      "AXIncrementor",
        "AXColorWell",  "AXScrollBar", "AXValueIndicator"};
    return roles;
}

bool TextFocusTap::isModifierKey(std::uint16_t code) {
    // In macOS virtual key codes this range runs from right Command (54) to Fn (63).
    return code >= 54 && code <= 63;
}

// The held modifiers are tested first, so even a text event is no plain typing while Command or
// Control is down. Shift and Option do not disqualify a press.
bool TextFocusTap::isPlainKeyPress(const InputEvent& event, Modifiers held) {
    const auto commandOrControl = [](Modifiers m) {
        return m.contains(Modifiers::command) || m.contains(Modifiers::control);
    };
    if (commandOrControl(held)) return false;
    if (const auto* key = event.as<InputEvent::Key>())
        return key->down && !commandOrControl(key->modifiers) && !isModifierKey(key->code);
    if (const auto* text = event.as<InputEvent::Text>()) return !text->text.empty();
    if (const auto* character = event.as<InputEvent::Character>())
        return !commandOrControl(character->modifiers);
    return false;
}

// Returns the newest sample not later than t. With samples at 100 and 200, t = 150 gives the app
// seen at 100, and t = 50 gives nothing.
std::optional<std::int32_t> TextFocusTap::Doings::frontAt(std::uint64_t t) const {
    if (front && t >= front->at) return front->app;
    if (frontEarlier && t >= frontEarlier->at) return frontEarlier->app;
    return std::nullopt;
}

// Samples must arrive in time order. Each one pushes out the oldest, even if the app is unchanged,
// so the history reaches back two sightings.
void TextFocusTap::Doings::sawFront(std::optional<std::int32_t> app, std::uint64_t at) {
    frontEarlier = front;
    front = Sample{app, at};
}

void TextFocusTap::Doings::note(const Doing& doing, std::uint64_t t) {
    if (const auto* press = std::get_if<Press>(&doing)) {
        if (press->button != 0) return;
        last = t;
        lastKind = Kind::click;
        // Taken at the press, because the click itself may bring another app forward before the
        // button is released.
        frontBeforeClick = frontAt(t);
        buttonDown = true;
    } else if (const auto* up = std::get_if<Click>(&doing)) {
        if (up->button != 0) return;
        // The press went unseen: the app in front now stands in for the one before it.
        if (!buttonDown) frontBeforeClick = frontAt(t);
        buttonDown = false;
        last = t;
        lastKind = Kind::click;
        click = ClickAt{up->point, t};
        clickSeen = false;
    } else if (std::holds_alternative<KeyPress>(doing)) {
        last = t;
        lastKind = Kind::key;
    } else {
        // Any other doing forgets the earlier input, so a later focus change is not credited to
        // it. The front samples are kept.
        last.reset();
        lastKind.reset();
        click.reset();
        frontBeforeClick.reset();
        clickSeen = true;
        buttonDown = false;
    }
}

// Call this once per poll: it marks the stored click as seen, and a second call would normally no
// longer offer it.
TextFocusTap::Look TextFocusTap::Doings::look(std::uint64_t now, bool focusChanged) {
    const bool frontChanged = lastKind == Kind::click && front && front->app && frontBeforeClick &&
                              *front->app != *frontBeforeClick;
    std::optional<ScreenPoint> candidate;
    // A click stamped later than now gets age 0. Without that, now = 1000 and a click at 1005
    // would wrap the unsigned difference to a huge age.
    if (click && recent(click->at > now ? 0 : now - click->at)) candidate = click->point;
    const bool seen = clickSeen;
    clickSeen = true;
    // A click that brought another app forward stays on offer for the poll in which focus finally moves.
    if (!frontChanged ? seen : (buttonDown || (seen && !focusChanged))) candidate.reset();
    Look result;
    if (last) result.sinceDoing = *last > now ? 0 : now - *last;
    result.lastDoing = lastKind;
    result.frontChanged = frontChanged;
    result.click = candidate;
    return result;
}

bool TextFocusTap::clickOnText(ScreenPoint point, std::optional<ScreenRect> frame,
                               std::optional<ScreenRect> window, const std::function<Hit()>& hit) {
    // Written as !(width > 0) so that a NaN size is rejected along with zero and negative ones.
    if (!frame || !(frame->width > 0) || !(frame->height > 0) || !std::isfinite(frame->x) ||
        !std::isfinite(frame->y))
        return false;
    ScreenRect area = *frame;
    // Clips the field to its window, so a part scrolled out of view cannot be clicked. A window
    // without a positive size is ignored, and the whole frame counts.
    if (window && window->width > 0 && window->height > 0) {
        const auto inside = area.intersection(*window);
        if (!inside || !(inside->width > 0) || !(inside->height > 0)) return false;
        area = *inside;
    }
    if (!area.grown(1).contains(point)) return false;
    // The callback comes last, so it is not run for a point that the geometry has already ruled
    // out.
    return hit() != Hit::elsewhere;
}

// One control role anywhere in the list outweighs the rest; an empty list counts as on text.
TextFocusTap::Hit TextFocusTap::hit(const std::vector<std::string>& rolesUnder) {
    for (const auto& role : rolesUnder)
        if (controlRoles().count(role)) return Hit::elsewhere;
    return Hit::onText;
}

// If focus did not change, or nothing was done recently, a click on the text is the sole proof.
// After a recent doing, a focus change counts by itself, except when a click brought another app
// forward: that app may just have restored its own focus, so the click must again be on the text.
bool TextFocusTap::tapped(bool focused, bool changed, std::optional<std::uint64_t> sinceDoing,
                          std::optional<Kind> lastDoing, bool frontChanged, bool clickOnText) {
    if (!focused) return false;
    if (!changed || !recent(sinceDoing)) return clickOnText;
    return clickOnText || lastDoing != Kind::click || !frontChanged;
}

bool TextFocusTap::tapped(bool focused, bool changed, const Look& look, bool clickOnText) {
    return tapped(focused, changed, look.sinceDoing, look.lastDoing, look.frontChanged, clickOnText);
}

std::optional<ScreenPoint> TextFocusTap::clickToTry(bool focused, bool changed, const Look& look) {
    if (!focused || !look.click) return std::nullopt;
    // Mirrors the cases in which tapped() depends on clickOnText, and must change together with
    // it. Elsewhere the verdict is already true, and testing the click would be wasted.
    if (!changed || !recent(look.sinceDoing) || (look.lastDoing == Kind::click && look.frontChanged))
        return look.click;
    return std::nullopt;
}

bool TextFocusTap::otherAppCameToFront(bool focused, bool changed, const Look& look) {
    return focused && changed && look.lastDoing == Kind::click && look.frontChanged &&
           recent(look.sinceDoing);
}

// Focus returning just after an unlock is not reported: the time since must exceed the window, and
// equalling it is not enough. No recorded unlock means no wait.
bool TextFocusTap::reported(bool tapped, bool textFocused, bool locked,
                            std::optional<std::uint64_t> sinceUnlock) {
    return tapped && textFocused && !locked && (!sinceUnlock || *sinceUnlock > window);
}

// The second value returned is the new baselineTaken. The first two exits pass it on unchanged, so
// a report that arrives while the keyboard is not managed or a button is held does not use up the
// baseline. An unfocused report does count as one.
TextFocusTap::KeyboardStep TextFocusTap::keyboardStep(const Report& r, const Situation& s) {
    if (!s.autoKeyboard || s.hardwareKeyboard || s.handsOff) return {Step::leave, s.baselineTaken};
    if (s.buttonHeld) return {Step::waitForLift, s.baselineTaken};
    if (!r.focused) return {s.raisedByMac ? Step::putAway : Step::leave, true};
    const auto raise = s.keyboardUp ? Step::leave : Step::raise;
    // A host that tells taps needs no baseline: a tap raises the keyboard, and so does a locked
    // Mac with focus.
    if (s.hostTellsTaps) return {(s.locked || r.tapped) ? raise : Step::leave, true};
    if (s.baselineTaken || s.locked) return {raise, true};
    // The first focused report from a host that does not tell taps is a baseline that raises nothing.
    return {Step::leave, true};
}

// The newer report wins, but an earlier tap is carried over while focus lasts: held {focused,
// tapped} followed by {focused, not tapped} stays tapped. If the newer one is unfocused, the tap
// is dropped.
TextFocusTap::Report TextFocusTap::whileHeld(const std::optional<Report>& held, const Report& next) {
    Report merged = next;
    if (next.focused && !next.tapped && held && held->focused && held->tapped) merged.tapped = true;
    return merged;
}

} // namespace quorvane
