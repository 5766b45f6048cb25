/*
 * Turns a client's input events into pointer, button, wheel and key calls on the display's poster.
 * Setters and events pass through onQueue, so the held keys, remainders and last pointer place are
 * touched on one queue, without a lock; heard() only stores an atomic time. handleOnQueue first
 * asks acts() whether the event may act in the current area, then hands it to the routine for its
 * kind and flushes. Free pointer moves end in post, which keeps them in the area, remembers the
 * place and watches the hot corners; a held pointer gets relative steps through postHeld.
 * releaseAll lets go of what is held and, when for good, makes later work return early.
 */
#include "Host/Input/InputInjector.hpp"

#include "Host/Input/MadeInput.hpp"
#include "Platform/Input/KeySymbols.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Desktop/DisplaySizing.hpp"

#include <cmath>

namespace quorvane::host {

namespace {

// Pixels of scroll that make one wheel click of the display server.
constexpr double pixelsPerWheelClick = 10.0;
// Magnification that makes one Control-wheel click.
constexpr double magnifyPerClick = 0.1;
// For a quarter of a second the place last set here stands in for the display's own answer;
// recentPlace and noteFollowed both go by it.
constexpr std::uint64_t recentMicros = 250'000;

} // namespace

// Instances come from here because onQueue and the timers use shared_from_this and weak_from_this,
// which need a shared_ptr owner. A null clock is replaced before construction, as the constructor
// already reads the time.
std::shared_ptr<InputInjector> InputInjector::make(std::shared_ptr<platform::InputPoster> poster,
                                                   std::shared_ptr<platform::KeyboardMap> keyboard,
                                                   Settings settings,
                                                   std::shared_ptr<platform::DispatchQueue> queue,
                                                   Clock clock) {
    if (!clock) clock = platform::SystemClock::shared();
    return std::shared_ptr<InputInjector>(new InputInjector(std::move(poster), std::move(keyboard), settings,
                                                            std::move(queue), std::move(clock)));
}

InputInjector::InputInjector(std::shared_ptr<platform::InputPoster> poster,
                             std::shared_ptr<platform::KeyboardMap> keyboard, Settings settings,
                             std::shared_ptr<platform::DispatchQueue> queue, Clock clock)
    : poster_(std::move(poster)), keyboard_(std::move(keyboard)), settings_(std::move(settings)),
      queue_(std::move(queue)), clock_(std::move(clock)) {
    // Silence is counted from now. Left at zero, it would be as long as the clock's whole reading,
    // and repeatTick would stop a repeat made before the first heard().
    lastHeardMicros_ = nowMicros();
}

// Work runs at once when the caller is already on the queue, so its effect is there on return.
// Otherwise the task holds a shared_ptr, which keeps the injector alive until it has run.
void InputInjector::onQueue(std::function<void(InputInjector&)> work) {
    if (queue_->isCurrent()) return work(*this);
    queue_->async([self = shared_from_this(), work = std::move(work)] { work(*self); });
}

InputInjector::~InputInjector() {
    repeatTimer_.cancel();
    // The delayed restore holds only a weak pointer and finds nothing once the injector is gone,
    // so borrowed keys are given back here.
    if (keyboard_) keyboard_->restoreSpares();
}

std::uint64_t InputInjector::nowMicros() const {
    return static_cast<std::uint64_t>(clock_->now().count() / 1000);
}

// Worked out from the held key codes each time, so left and right keys count separately: with 56
// and 60 both down, releasing 56 still leaves flagShift set. Caps Lock is a toggle and is kept
// apart from the held keys.
std::uint64_t InputInjector::currentFlags() const {
    std::uint64_t flags = 0;
    for (const auto code : heldModifierKeys_) {
        switch (code) {
        case 55:
        case 54:
            flags |= flagCommand;
            break;
        case 56:
        case 60:
            flags |= flagShift;
            break;
        case 58:
        case 61:
            flags |= flagOption;
            break;
        case 59:
        case 62:
            flags |= flagControl;
            break;
        case 63:
            flags |= flagFunction;
            break;
        default:
            break;
        }
    }
    if (capsLock_) flags |= flagAlphaShift;
    return flags;
}

void InputInjector::setArea(PointerArea area) {
    onQueue([area](InputInjector& self) { self.area_ = area; });
}
void InputInjector::setDisplayBounds(std::function<platform::ScreenArea(std::uint32_t)> bounds) {
    onQueue([bounds = std::move(bounds)](InputInjector& self) { self.displayBounds_ = bounds; });
}
void InputInjector::setStillAllowed(std::function<bool()> allowed) {
    onQueue([allowed = std::move(allowed)](InputInjector& self) { self.stillAllowed_ = allowed; });
}
void InputInjector::setOnMove(std::function<void(bool)> onMove) {
    onQueue([onMove = std::move(onMove)](InputInjector& self) { self.onMove_ = onMove; });
}
void InputInjector::setOnDoing(std::function<void(const TextFocusTap::Doing&)> onDoing) {
    onQueue([onDoing = std::move(onDoing)](InputInjector& self) { self.onDoing_ = onDoing; });
}
void InputInjector::setOnHotCorner(std::function<void(HotCorners::Corner, std::uint64_t)> onHotCorner) {
    onQueue([onHotCorner = std::move(onHotCorner)](InputInjector& self) {
        self.onHotCorner_ = onHotCorner;
        // A dwell timer may still be running; with the visit gone it does nothing.
        if (!self.onHotCorner_) self.cornerVisit_.reset();
    });
}
void InputInjector::setDockEdge(std::optional<std::string> edge) {
    onQueue([edge = std::move(edge)](InputInjector& self) { self.dockEdge_ = edge; });
}
void InputInjector::heard() {
    lastHeardMicros_.store(nowMicros());
}

// Within one event the bounds are read once and kept, so acts, absolutePlace and post all work
// with the same area even if the display is resized meanwhile. Outside an event they are read
// anew.
platform::ScreenArea InputInjector::areaBounds() {
    if (inEvent_ && eventBounds_) return *eventBounds_;
    const auto bounds = readAreaBounds();
    if (inEvent_) eventBounds_ = bounds;
    return bounds;
}

platform::ScreenArea InputInjector::readAreaBounds() {
    switch (area_.kind) {
    case PointerArea::Kind::display:
    case PointerArea::Kind::desktopDisplay:
        // Read from the display server at each event: a display that was just resized maps by its new size
        // from the first event after the change, not from whenever the session next heard of it.
        if (auto now = poster_->display(area_.display)) return *now;
        return displayBounds_ ? displayBounds_(area_.display) : platform::ScreenArea{};
    case PointerArea::Kind::mainDisplay:
        return poster_->screen();
    case PointerArea::Kind::nowhere:
        return {};
    }
    return {};
}

// Relative moves build on this place. The last one set is preferred while recent, so quick moves
// add up even if the display has not caught up; after that the display is asked, since the pointer
// may have been moved by other means.
InputInjector::Point InputInjector::recentPlace() {
    if (lastSet_ && nowMicros() - lastSet_->second < recentMicros) return lastSet_->first;
    return poster_->pointer().value_or(Point{0, 0});
}

// The main and desktop areas take every event. For a single display the pointer's place decides.
// With no area, or an empty one, SecondDisplay lets through only what can act without a display.
bool InputInjector::acts(const InputEvent& event) {
    switch (area_.kind) {
    case PointerArea::Kind::mainDisplay:
    case PointerArea::Kind::desktopDisplay:
        return true;
    case PointerArea::Kind::nowhere:
        return SecondDisplay::actsWithoutDisplay(event);
    case PointerArea::Kind::display: {
        const auto bounds = areaBounds();
        if (bounds.isEmpty()) return SecondDisplay::actsWithoutDisplay(event);
        const auto [x, y] = recentPlace();
        return SecondDisplay::acts(event, bounds.contains(x, y));
    }
    }
    return true;
}

void InputInjector::handle(const InputEvent& event) {
    if (settings_.noInput || !poster_) return;
    onQueue([event](InputInjector& self) { self.handleOnQueue(event); });
}

void InputInjector::handleOnQueue(const InputEvent& event) {
    if (released_) return;
    inEvent_ = true;
    eventBounds_.reset();
    // Its destructor runs on every return below, the early ones included. Otherwise the kept
    // bounds would still be used after the event, when the display may have changed.
    struct EventEnds {
        InputInjector& self;
        ~EventEnds() {
            self.inEvent_ = false;
            self.eventBounds_.reset();
        }
    } ends{*this};
    if (event.is<InputEvent::Gamepad>() || event.is<InputEvent::GamepadGone>()) return;
    if (!acts(event)) {
        ++heldOffDisplay_;
        return;
    }
    SessionInput::note(nowMicros());
    if (onDoing_) {
        // Read before this event is applied, so these are the modifiers held from earlier events.
        InputEvent::KeyModifiers held;
        if (currentFlags() & flagCommand) held.insert(InputEvent::KeyModifiers::command);
        if (currentFlags() & flagControl) held.insert(InputEvent::KeyModifiers::control);
        if (TextFocusTap::isPlainKeyPress(event, held)) onDoing_(TextFocusTap::KeyPress{});
    }
    if (const auto* e = event.as<InputEvent::PointerMove>()) {
        relativeMove(e->dx, e->dy);
    } else if (const auto* e = event.as<InputEvent::Button>()) {
        // button() returns false for an unknown button or a repeated state, so a second down
        // without an up is not reported as another press.
        if (button(e->button, e->down) && onDoing_) {
            if (e->down) {
                onDoing_(TextFocusTap::Press{e->button});
            } else {
                const auto at = recentPlace();
                onDoing_(TextFocusTap::Click{{at.first, at.second}, e->button});
            }
        }
    } else if (const auto* e = event.as<InputEvent::Scroll>()) {
        scroll(e->dx, e->dy, e->phase);
    } else if (const auto* e = event.as<InputEvent::Key>()) {
        // These flags come with the event and are separate from the modifier keys held down;
        // holdFor presses only those not already held.
        std::uint64_t extra = 0;
        if (e->modifiers.contains(InputEvent::KeyModifiers::command)) extra |= flagCommand;
        if (e->modifiers.contains(InputEvent::KeyModifiers::option)) extra |= flagOption;
        if (e->modifiers.contains(InputEvent::KeyModifiers::control)) extra |= flagControl;
        if (e->modifiers.contains(InputEvent::KeyModifiers::shift)) extra |= flagShift;
        key(e->code, e->down, extra, e->modifiers.contains(InputEvent::KeyModifiers::repeats));
    } else if (const auto* e = event.as<InputEvent::PointerAbsolute>()) {
        absolutePlace(e->x, e->y);
    } else if (const auto* e = event.as<InputEvent::Text>()) {
        typeText(e->text);
    } else if (const auto* e = event.as<InputEvent::Character>()) {
        shortcut(e->character, e->modifiers);
    } else if (const auto* e = event.as<InputEvent::MediaKeyPress>()) {
        mediaKey(e->key);
    } else if (const auto* e = event.as<InputEvent::Magnify>()) {
        magnify(e->delta, e->phase);
    } else if (const auto* e = event.as<InputEvent::LockScreenText>()) {
        typePassword(TypingTarget::lockScreen, e->text);
    } else if (const auto* e = event.as<InputEvent::PasswordPromptText>()) {
        typePassword(TypingTarget::passwordPrompt, e->text);
    }
    // Rotation and smart magnification have no equivalent on the display server.
    poster_->flush();
    ++eventsPosted_;
}

// Only whole pixels are posted and the fraction is carried: two moves of 0.6 give nothing, then
// one pixel with 0.2 left. Bad values are refused before the sum, since a NaN would stay in the
// remainder for good.
void InputInjector::relativeMove(float dx, float dy) {
    if (!std::isfinite(dx) || !std::isfinite(dy) || std::fabs(dx) >= 5000 || std::fabs(dy) >= 5000) return;
    moveRemainder_.first += dx;
    moveRemainder_.second += dy;
    const double wx = std::trunc(moveRemainder_.first);
    const double wy = std::trunc(moveRemainder_.second);
    if (wx == 0 && wy == 0) return;
    moveRemainder_.first -= wx;
    moveRemainder_.second -= wy;
    if (pointerHeld_) {
        postHeld(wx, wy);
        return;
    }
    // Has to come before post, which replaces the place this compares against.
    noteFollowed();
    const auto [x, y] = recentPlace();
    post({x + wx, y + wy});
}

void InputInjector::absolutePlace(float fx, float fy) {
    if (!std::isfinite(fx) || !std::isfinite(fy)) return;
    const auto bounds = areaBounds();
    const double x = fx <= 0 ? 0 : fx > 1 ? 1 : fx;
    const double y = fy <= 0 ? 0 : fy > 1 ? 1 : fy;
    const Point point{bounds.x + x * bounds.width, bounds.y + y * bounds.height};
    // A fraction left from relative moves belongs to the old place and would shift the next move.
    moveRemainder_ = {0, 0};
    if (pointerHeld_) {
        if (const auto step = heldPlaces_.step(point.first, point.second))
            postHeld(step->first, step->second);
        return;
    }
    noteFollowed();
    post(point);
}

void InputInjector::post(Point to) {
    const auto bounds = areaBounds();
    const HotCorners::PointerBox box(bounds.x, bounds.y, bounds.x + bounds.width, bounds.y + bounds.height,
                                     dockEdge_, 4.0);
    const auto [x, y] = box.clamp(to.first, to.second);
    MadeInput::note();
    poster_->moveTo(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
    // The clamped place is kept, not the one asked for. A push past the edge therefore leaves no
    // hidden distance to undo before a move back shows.
    lastSet_ = {{x, y}, nowMicros()};
    watchCorner(box.corner(x, y, HotCorners::reach), box);
}

void InputInjector::postHeld(double dx, double dy) {
    MadeInput::note();
    poster_->moveBy(static_cast<int>(dx), static_cast<int>(dy));
}

// Tells onMove_ whether the pointer is where it was last put, within 1.5 pixels on each axis: set
// at 400 and found at 401 is true, at 403 false. Places younger than 5 ms or as old as
// recentMicros are not judged.
void InputInjector::noteFollowed() {
    if (!onMove_ || !lastSet_) return;
    const auto elapsed = nowMicros() - lastSet_->second;
    if (elapsed < 5'000 || elapsed >= recentMicros) return;
    const auto at = poster_->pointer();
    if (!at) return;
    onMove_(std::fabs(at->first - lastSet_->first.first) <= 1.5 &&
            std::fabs(at->second - lastSet_->first.second) <= 1.5);
}

bool InputInjector::button(std::uint8_t b, bool down) {
    static constexpr int displayButton[5] = {platform::PointerButtons::left, platform::PointerButtons::right,
                                             platform::PointerButtons::middle, platform::PointerButtons::back,
                                             platform::PointerButtons::forward};
    // Checked before the value indexes the five-entry table.
    if (b > 4) return false;
    if (down == (heldButtons_.count(b) > 0)) return false;
    MadeInput::note();
    poster_->button(displayButton[b], down);
    if (down)
        heldButtons_.insert(b);
    else
        heldButtons_.erase(b);
    return true;
}

// scroll calls this for both axes each time, so a count of zero has to send nothing; the direction
// picked for an unmoved axis then does not matter.
void InputInjector::wheelClicks(int b, int count) {
    for (int i = 0; i < count; ++i) {
        MadeInput::note();
        poster_->button(b, true);
        poster_->button(b, false);
    }
}

// Fractions are carried in two stages, to whole pixels and then to clicks. A dy of 25.5 gives 25
// pixels: two clicks, with 5 pixels and 0.5 left. A further 4.5 makes 5 pixels, which completes a
// third click.
void InputInjector::scroll(float dx, float dy, InputEvent::ScrollPhase phase) {
    if (!std::isfinite(dx) || !std::isfinite(dy) || std::fabs(dx) >= 20000 || std::fabs(dy) >= 20000) return;
    const double sx = dx + scrollRemainder_.first, sy = dy + scrollRemainder_.second;
    const double wx = std::trunc(sx), wy = std::trunc(sy);
    scrollRemainder_ = {sx - wx, sy - wy};
    const bool ended =
        phase == InputEvent::ScrollPhase::ended || phase == InputEvent::ScrollPhase::momentumEnded;
    // What is left of a finished scroll must not count towards the next one.
    if (ended) scrollRemainder_ = {0, 0};
    // Where the display takes pixels, they go as they are (positive y here scrolls up, there down).
    if (poster_->scrollsInPixels()) {
        // An end is passed on even with no distance, so that the display learns the scroll is
        // over.
        if (wx != 0 || wy != 0 || ended) {
            MadeInput::note();
            poster_->scrollBy(0.0 - wx, 0.0 - wy, ended);
        }
        return;
    }
    // Whole pixels become wheel clicks; positive y scrolls up, positive x to the left.
    wheelRemainder_.first += wx;
    wheelRemainder_.second += wy;
    const double cx = std::trunc(wheelRemainder_.first / pixelsPerWheelClick);
    const double cy = std::trunc(wheelRemainder_.second / pixelsPerWheelClick);
    wheelRemainder_.first -= cx * pixelsPerWheelClick;
    wheelRemainder_.second -= cy * pixelsPerWheelClick;
    if (ended) wheelRemainder_ = {0, 0};
    wheelClicks(cy > 0 ? platform::PointerButtons::wheelUp : platform::PointerButtons::wheelDown,
                static_cast<int>(std::fabs(cy)));
    wheelClicks(cx > 0 ? platform::PointerButtons::wheelLeft : platform::PointerButtons::wheelRight,
                static_cast<int>(std::fabs(cx)));
}

// Magnification is collected into clicks: 0.25 gives two and leaves 0.05. The remainder is cleared
// before the first delta of a pinch but after the last, so both of those deltas still count.
void InputInjector::magnify(float delta, InputEvent::GesturePhase phase) {
    if (!std::isfinite(delta) || std::fabs(delta) > 100) return;
    if (phase == InputEvent::GesturePhase::began) magnifyRemainder_ = 0;
    magnifyRemainder_ += delta;
    const double clicks = std::trunc(magnifyRemainder_ / magnifyPerClick);
    magnifyRemainder_ -= clicks * magnifyPerClick;
    if (phase == InputEvent::GesturePhase::ended) magnifyRemainder_ = 0;
    // Leaves before Control is pressed, as a pinch too small for a click would otherwise tap
    // Control by itself.
    if (clicks == 0) return;
    // A pinch is Control with the wheel: zoom in on the way out, as browsers and viewers take it.
    std::vector<std::uint8_t> pressed;
    // `pressed` lists only the keys pressed here. If the client already holds Control it stays
    // empty, and the client's key is not released below.
    holdFor(flagControl, false, false, pressed);
    wheelClicks(clicks > 0 ? platform::PointerButtons::wheelUp : platform::PointerButtons::wheelDown,
                static_cast<int>(std::fabs(clicks)));
    for (auto it = pressed.rbegin(); it != pressed.rend(); ++it)
        poster_->key(*it, false);
}

// Goes through typeSymbol, so a media key the layout lacks is typed on a borrowed spare key. It is
// a complete tap: nothing stays held for releaseAll.
void InputInjector::mediaKey(InputEvent::MediaKey key) {
    using M = platform::KeySymbols::Media;
    M media = M::playPause;
    switch (key) {
    case InputEvent::MediaKey::playPause:
        media = M::playPause;
        break;
    case InputEvent::MediaKey::next:
        media = M::next;
        break;
    case InputEvent::MediaKey::previous:
        media = M::previous;
        break;
    case InputEvent::MediaKey::mute:
        media = M::mute;
        break;
    case InputEvent::MediaKey::volumeDown:
        media = M::volumeDown;
        break;
    case InputEvent::MediaKey::volumeUp:
        media = M::volumeUp;
        break;
    }
    typeSymbol(platform::KeySymbols::forMedia(media));
}

// Called after each free move. Moving about within the same corner keeps the visit and its timer,
// so the dwell is not restarted and a corner that has acted does not act again until the pointer
// leaves it.
void InputInjector::watchCorner(std::optional<HotCorners::Corner> corner, const HotCorners::PointerBox& box) {
    if (!corner || !area_.watchesCorners() || !onHotCorner_) {
        cornerVisit_.reset();
        return;
    }
    if (cornerVisit_ && cornerVisit_->corner == *corner) return;
    // The timers are not cancelled; each carries its visit's number. After leaving and coming
    // back, the older timer no longer matches and only the new dwell counts.
    const int visit = ++cornerVisits_;
    cornerVisit_ = CornerVisit{*corner, box, visit, false};
    std::weak_ptr<InputInjector> weak = weak_from_this();
    queue_->asyncAfter(std::chrono::microseconds(HotCorners::dwellMicros), [weak, visit] {
        if (auto self = weak.lock()) self->cornerDwelt(visit);
    });
}

void InputInjector::cornerDwelt(int visit) {
    if (released_ || !cornerVisit_ || cornerVisit_->visit != visit || cornerVisit_->done ||
        !area_.watchesCorners() || !onHotCorner_)
        return;
    // The place is looked up again, because the pointer may have left the corner without a move
    // made here. The visit is then dropped, so that a return starts a new dwell.
    const auto [x, y] = recentPlace();
    const auto corner = cornerVisit_->box.corner(x, y, HotCorners::reach);
    if (corner != cornerVisit_->corner) {
        cornerVisit_.reset();
        return;
    }
    // Set before the call, which may itself reset the visit; cornerVisit_ is not touched
    // afterwards.
    cornerVisit_->done = true;
    // A copy: the call may set another.
    const auto call = onHotCorner_;
    call(*corner, currentFlags());
}

// Places noted before the change no longer apply after it. With lastSet_ cleared, the first free
// move after a hold starts from where the display says the pointer is.
void InputInjector::setPointerHeld(bool held) {
    onQueue([held](InputInjector& self) {
        if (held == self.pointerHeld_) return;
        self.pointerHeld_ = held;
        self.heldPlaces_.reset();
        self.lastSet_.reset();
        self.cornerVisit_.reset();
    });
}

void InputInjector::releaseAll(bool forGood) {
    // A sync onto the queue from the queue itself would wait for itself forever.
    if (queue_->isCurrent()) return releaseOnQueue(forGood);
    // Waited for, so that nothing stays held once the caller goes on (a host that quits next included).
    queue_->sync([self = shared_from_this(), forGood] { self->releaseOnQueue(forGood); });
}

void InputInjector::releaseOnQueue(bool forGood) {
    if (forGood) released_ = true;
    // Ends a password being typed: its next step finds a newer number and wipes what is left.
    ++typingGeneration_;
    if (!heldButtons_.empty() || !heldKeys_.empty() || !heldModifierKeys_.empty())
        SessionInput::note(nowMicros());
    stopRepeating();
    if (poster_) {
        // Loops over a copy, since button() erases from heldButtons_ as it goes. postKey leaves
        // the two key sets alone, so those are walked directly.
        for (const auto b : std::set<std::uint8_t>(heldButtons_))
            button(b, false);
        for (const auto code : heldKeys_)
            if (code <= 255) postKey(code, false, currentFlags(), false);
        // Modifiers go up after the ordinary keys, so that no key is left down without the
        // modifier it was pressed with.
        for (const auto code : heldModifierKeys_)
            postKey(code, false, currentFlags(), false);
        poster_->flush();
    }
    heldButtons_.clear();
    heldKeys_.clear();
    heldModifierKeys_.clear();
    pressedKeycodes_.clear();
    capsLock_ = false;
    heldPlaces_.reset();
    // Comes after the flush, so that releases of keys on borrowed spares go out while those still
    // have their symbols. There is no delay here, unlike after typing.
    if (keyboard_) keyboard_->restoreSpares();
}

} // namespace quorvane::host
