/*
 * Polls the focused interface element and reports when text gains or loses focus, moves
 * noticeably, or is tapped from the device. start(), stop() and noted() post their work to the
 * queue, where the timers run check() too, so the state is kept in step without a mutex. check()
 * reads the focus, smooths over missing answers, has tappedNow() weigh the device's recent clicks
 * and keys, and calls onChange_ only if something differs from the last report.
 */
#include "Host/Input/TextFocusWatcher.hpp"

#include <cmath>
#include <vector>

namespace quorvane::host {

namespace {

ScreenRect toRect(const platform::TextFocusSource::Rect& r) {
    return {r.x, r.y, r.width, r.height};
}

// Two empty elements do not count as the same, so a missing element cannot pass for unchanged
// focus.
bool same(const TextFocusWatcher::Element& a, const TextFocusWatcher::Element& b) {
    return a && b && a->same(*b);
}

} // namespace

std::shared_ptr<TextFocusWatcher>
TextFocusWatcher::make(std::shared_ptr<Source> source, std::function<std::optional<std::int32_t>()> frontmost,
                       std::shared_ptr<platform::DispatchQueue> queue,
                       std::function<void(const std::string&)> log) {
    return std::shared_ptr<TextFocusWatcher>(
        new TextFocusWatcher(std::move(source), std::move(frontmost), std::move(queue), std::move(log)));
}

TextFocusWatcher::TextFocusWatcher(std::shared_ptr<Source> source,
                                   std::function<std::optional<std::int32_t>()> frontmost,
                                   std::shared_ptr<platform::DispatchQueue> queue,
                                   std::function<void(const std::string&)> log)
    : source_(std::move(source)), frontmost_(std::move(frontmost)), queue_(std::move(queue)),
      log_(std::move(log)) {}

const std::set<std::string>& TextFocusWatcher::textRoles() {
    static const std::set<std::string> roles{"AXTextField", "AXTextArea", "AXComboBox", "AXSearchField"};
    return roles;
}

// The queue's clock counts nanoseconds: 2,500,000 becomes 2,500 microseconds.
std::uint64_t TextFocusWatcher::nowMicros() const {
    return static_cast<std::uint64_t>(queue_->now().count() / 1000);
}

void TextFocusWatcher::log(const std::string& line) const {
    if (log_) log_("text focus: " + line);
}

void TextFocusWatcher::start() {
    source_->setAnswerTime(answerSeconds);
    asyncWeak(*queue_, weak_from_this(), [](TextFocusWatcher& self) {
        // A second start() while running does nothing; otherwise two timers would poll side by
        // side and stop() could cancel only the later one.
        if (self.running_) return;
        self.running_ = true;
        // The stored callbacks hold weak pointers, so a waiting timer does not keep the watcher
        // alive.
        std::weak_ptr<TextFocusWatcher> weak = self.weak_from_this();
        const auto tick = [weak] {
            if (auto me = weak.lock()) me->check();
        };
        // The first look after 0.2 s, then one every 300 ms.
        self.first_ = self.queue_->asyncAfter(platform::seconds(firstLookSeconds), [weak, tick] {
            auto me = weak.lock();
            // Checked again because stop() may have run between the scheduling of this first look
            // and its turn.
            if (!me || !me->running_) return;
            me->timer_ = me->queue_->repeating(platform::millis(everyMillis), tick);
            me->check();
        });
    });
}

void TextFocusWatcher::stop() {
    asyncWeak(*queue_, weak_from_this(), [](TextFocusWatcher& self) {
        // Clearing the flag also quiets looks queued by checkSoon(), which have no handle to
        // cancel: check() returns at once when it is false.
        self.running_ = false;
        self.first_.cancel();
        self.timer_.cancel();
    });
}

void TextFocusWatcher::checkSoon() {
    std::weak_ptr<TextFocusWatcher> weak = weak_from_this();
    queue_->asyncAfter(platform::seconds(soonSeconds), [weak] {
        if (auto me = weak.lock()) me->check();
    });
}

void TextFocusWatcher::noted(const TextFocusTap::Doing& doing) {
    // The time is taken before posting, so that a wait in the queue does not make a click seem
    // later than it was.
    const auto at = nowMicros();
    asyncWeak(*queue_, weak_from_this(),
              [doing, at](TextFocusWatcher& self) { self.doings_.note(doing, at); });
}

void TextFocusWatcher::check() {
    if (!running_) return;
    // Taken before the source is asked, since its answers can be slow; the tap is judged by the
    // moment the look began.
    const auto t1 = nowMicros();
    const auto front = frontmost_ ? frontmost_() : std::nullopt;
    doings_.sawFront(front, nowMicros());
    askFrontAppToExposeItsText(front);

    // No value means a read timed out, while an empty Focus means the answer came and no text has
    // focus. The two are handled differently below.
    auto answer = focusedText();
    if (!answer) {
        ++unanswered_;
        if (unanswered_ == 1) log("the app in front did not answer in time; keeping what was known");
        // Short silences leave the last report standing. If unansweredKept were 2, the first two
        // misses would return here and the third would count as focus lost.
        if (unanswered_ <= unansweredKept) return;
        answer = Focus{};
        spotMissing_ = 0;
    } else {
        unanswered_ = 0;
        if (!answer->focused || answer->spot) {
            spotMissing_ = 0;
        } else if (last_ == true && lastSpot_ && spotMissing_ <= spotKept) {
            // The count starts at 0 and is compared before it is raised, so the old spot is reused
            // spotKept + 1 times in a row before it is given up. Without this, a single failed
            // read would be reported as a change.
            answer->spot = lastSpot_;
            if (spotMissing_++ == 0)
                log("the place of the text was not given this time; keeping the last one");
        } else {
            spotMissing_ = 0;
        }
    }
    const bool focused = answer->focused;
    const auto spot = focused ? answer->spot : std::nullopt;
    const bool secure = focused && answer->secure;
    // Must run on each look, changed or not, because it updates lastElement_ and doings_. It must
    // also come before last_ is written below, as it reads last_ as the previous state.
    const bool tapped = tappedNow(focused, answer->element, t1);

    // The first look is reported whatever it finds, since last_ is still empty, and a tap is
    // reported even if nothing else differs.
    bool changed = !last_ || *last_ != focused || tapped || secure != lastSecure_;
    if (focused && spot.has_value() != lastSpot_.has_value()) changed = true;
    // Movement is measured from the last reported spot, not the last look, so small steps add up:
    // from x 100, a move to 130 is ignored, but a further one to 145 is 45 away and is reported.
    if (spot && lastSpot_ &&
        (std::abs(spot->x - lastSpot_->x) > 40.0 || std::abs(spot->y - lastSpot_->y) > 14.0))
        changed = true;
    if (!changed) return;
    last_ = focused;
    lastSpot_ = spot;
    lastSecure_ = secure;
    if (onChange_) onChange_(focused, spot, tapped, secure);
}

// A timeout in any of these reads voids the whole answer, so that half an answer is not taken for
// "no text here".
std::optional<TextFocusWatcher::Focus> TextFocusWatcher::focusedText() {
    const auto focusedRead = source_->focusedElement();
    if (focusedRead.timedOut) return std::nullopt;
    if (!focusedRead.value || !*focusedRead.value) return Focus{};
    const auto element = *focusedRead.value;
    const auto role = source_->role(element);
    if (role.timedOut) return std::nullopt;
    // An element with some other role, or none, still counts as text if its selection can be set.
    if (!role.value || !textRoles().count(*role.value)) {
        const auto settable = source_->selectionSettable(element);
        if (settable.timedOut) return std::nullopt;
        if (!settable.value || !*settable.value) return Focus{};
    }
    const auto subrole = source_->subrole(element);
    if (subrole.timedOut) return std::nullopt;
    Focus focus;
    focus.focused = true;
    focus.element = element;
    // A missing subrole compares unequal, so the field is then treated as not secure.
    focus.secure = subrole.value == std::string("AXSecureTextField");
    focus.spot = spot(element);
    return focus;
}

// Prefers the selection: bounds at x 100, y 200 and height 20 give the point (100, 210), the left
// edge at mid-height. Bounds with no height or 400 and more are passed over for the element's
// frame, which is used up to a height of 160, because the centre of a tall text area can be far
// from where one types.
std::optional<ScreenPoint> TextFocusWatcher::spot(const Element& element) {
    if (const auto bounds = source_->selectionBounds(element)) {
        const auto r = toRect(*bounds);
        if (r.height > 0 && r.height < 400 && std::isfinite(r.x) && std::isfinite(r.y))
            return ScreenPoint{r.minX(), (r.minY() + r.maxY()) / 2};
    }
    if (const auto f = frame(element); f && f->height > 0 && f->height <= 160) return f->centre();
    return std::nullopt;
}

std::optional<ScreenRect> TextFocusWatcher::frame(const Element& element) {
    const auto r = source_->frame(element);
    if (!r) return std::nullopt;
    return toRect(*r);
}

std::optional<ScreenRect> TextFocusWatcher::windowFrame(const Element& element) {
    const auto r = source_->windowFrame(element);
    if (!r) return std::nullopt;
    return toRect(*r);
}

bool TextFocusWatcher::tappedNow(bool focused, const Element& element, std::uint64_t at) {
    // True when focus arrives in text or moves to another text element; last_ still holds the
    // state from before this look.
    const bool changed = focused && !(last_ == true && same(lastElement_, element));
    lastElement_ = focused ? element : nullptr;
    // doings_ is asked even when nothing has focus, which is why the early return comes after it.
    const auto look = doings_.look(at, changed);
    if (!focused) return false;

    bool onText = false;
    if (const auto point = TextFocusTap::clickToTry(focused, changed, look)) {
        if (element) {
            const auto f = frame(element);
            // Written as !(x > 0) so that a NaN size counts as missing too.
            if (!f || !(f->width > 0) || !(f->height > 0)) sayFrameless(element);
            // The hit test is passed as a function because it walks up the element tree with calls
            // to the source; it costs nothing unless clickOnText() calls it.
            onText = TextFocusTap::clickOnText(*point, f, windowFrame(element),
                                               [&] { return hit(*point, element); });
        }
    }
    const std::string byHand = "in text by this device's own hand (";
    // With focus where it was, a click on the text itself is what counts; a key press alone does
    // not make a tap.
    if (!changed) {
        if (onText) log(byHand + "a click on the text that has focus)");
        return onText;
    }
    const bool tapped = TextFocusTap::tapped(true, true, look, onText);
    if (tapped) {
        log(byHand +
            (onText ? "a click on the text that has focus"
                    : "focus moved there just after its click or key") +
            ")");
    } else if (TextFocusTap::otherAppCameToFront(true, true, look)) {
        log(std::string(
                "focus came into text just after a click from this device, but another app came to the "
                "front with the click") +
            (look.click ? " and the click was not on the text"
                        : " (the button is still down: the click is judged where it is let go)"));
    } else if (last_ != true) {
        log("focus came into text, not just after a click or key from this device");
    }
    return tapped;
}

// Climbs from the element under the point towards the focused one and judges by the roles passed
// on the way. If the point is on a label inside a group inside the focused text, the roles are the
// label's and then the group's, without the text's own.
TextFocusTap::Hit TextFocusWatcher::hit(ScreenPoint point, const Element& focused) {
    const auto under = source_->elementAt({point.x, point.y});
    if (!under || !*under) return TextFocusTap::Hit::unknown;
    if (same(*under, focused)) return TextFocusTap::hit({});
    std::vector<Element> collected{*under};
    auto current = *under;
    bool found = false;
    // At most seven parents are tried, which bounds the calls to the source; a focused element
    // further up counts as elsewhere.
    for (int i = 0; i < 7; ++i) {
        const auto parent = source_->parent(current);
        if (!parent || !*parent) return TextFocusTap::Hit::elsewhere;
        if (same(*parent, focused)) {
            found = true;
            break;
        }
        collected.push_back(*parent);
        current = *parent;
    }
    if (!found) return TextFocusTap::Hit::elsewhere;
    std::vector<std::string> roles;
    // An unreadable role becomes an empty string, so the list still has one entry for each element
    // passed.
    for (const auto& element : collected)
        roles.push_back(source_->role(element).value.value_or(std::string()));
    return TextFocusTap::hit(roles);
}

void TextFocusWatcher::askFrontAppToExposeItsText(std::optional<std::int32_t> pid) {
    if (!pid || asked_.count(*pid)) return;
    asked_.insert(*pid);
    // Keeps the set from growing without end: past the limit all but the present process are
    // forgotten, and the others are asked again when they next come to the front.
    if (asked_.size() > mostAsked) asked_ = {*pid};
    source_->askToExposeText(*pid);
}

void TextFocusWatcher::sayFrameless(const Element& element) {
    const auto program = source_->programOf(element);
    std::string name;
    if (program.name && !program.name->empty())
        name = *program.name;
    else
        name = "pid " + (program.pid ? std::to_string(*program.pid) : std::string("?"));
    // insert() reports false for a name already in the set, so each program is logged once rather
    // than at every look.
    if (!framelessSaid_.insert(name).second) return;
    log(name + " does not say where its text in focus is; a tap on that text while it already has focus will "
               "not raise "
               "the device's keyboard");
}

} // namespace quorvane::host
