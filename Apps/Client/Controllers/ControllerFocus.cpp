/*
 * Keeps a stack of scopes and the controls placed in them, and works out which control is
 * highlighted. The highlight follows the top scope: entering or leaving a scope switches to what
 * the new top remembers, and focus() writes both the scope's memory and the shared highlight. A
 * scope entered with no memory while the highlight shows gets a first control from focusFirst
 * after a delay. Observers are notified only when something changed.
 */
#include "Client/Controllers/ControllerFocus.hpp"

#include <algorithm>

namespace quorvane::client {

namespace {

bool isEmpty(const NavigationGeometry::Rect& r) {
    return r.width <= 0 || r.height <= 0;
}

// Strict comparisons, so rectangles that merely touch do not count: one ending at x 100 and one
// starting at 100 do not intersect.
bool intersects(const NavigationGeometry::Rect& a, const NavigationGeometry::Rect& b) {
    return !isEmpty(a) && !isEmpty(b) && a.x < b.maxX() && b.x < a.maxX() && a.y < b.maxY() && b.y < a.maxY();
}

} // namespace

std::shared_ptr<ControllerFocus> ControllerFocus::make(std::shared_ptr<platform::DispatchQueue> main,
                                                       std::function<void(std::string_view)> log) {
    // The constructor is private, out of reach of std::make_shared. Shared ownership is required
    // because enter() calls weak_from_this().
    return std::shared_ptr<ControllerFocus>(new ControllerFocus(std::move(main), std::move(log)));
}

ControllerFocus::ControllerFocus(std::shared_ptr<platform::DispatchQueue> main,
                                 std::function<void(std::string_view)> log)
    : main_(std::move(main)), log_(std::move(log)), changed_(main_) {}

std::string ControllerFocus::key(const std::string& scope, const std::string& id) {
    return scope + "/" + id;
}

std::optional<std::string> ControllerFocus::remembered(const std::string& scope) const {
    const auto it = scopes_.find(scope);
    return it == scopes_.end() ? std::nullopt : it->second.focused;
}

// The new value is in place before the notification, so an observer reading focused() sees it.
void ControllerFocus::setFocused(std::optional<std::string> key) {
    if (key == focused_) return;
    focused_ = std::move(key);
    changed_.notify();
}

void ControllerFocus::enter(const std::string& scope, std::function<void()> back) {
    auto& entry = scopes_[scope];
    // Entering again keeps the measured area and the remembered control; the back action is the new one.
    entry.back = std::move(back);
    // Removed before being added, so a scope is in the stack once: with a, b stacked, entering a
    // gives b, a.
    order_.erase(std::remove(order_.begin(), order_.end(), scope), order_.end());
    order_.push_back(scope);
    // A scope with no memory clears the highlight, so the scope below does not keep it.
    setFocused(entry.focused);
    if (!showing_ || entry.focused) return;
    // Weak, so the waiting call does not keep the registry alive.
    std::weak_ptr<ControllerFocus> weak = weak_from_this();
    main_->asyncAfter(firstHighlightDelay, [weak, scope] {
        const auto self = weak.lock();
        // Things may have moved on during the delay: another scope on top, or a control already
        // highlighted here.
        if (!self || self->order_.empty() || self->order_.back() != scope || self->remembered(scope)) return;
        self->focusFirst(scope);
    });
}

// Leaving a scope that is not on top leaves the highlight as it is, since the top scope's memory
// is unchanged.
void ControllerFocus::leave(const std::string& scope) {
    order_.erase(std::remove(order_.begin(), order_.end(), scope), order_.end());
    setFocused(order_.empty() ? std::nullopt : remembered(order_.back()));
}

void ControllerFocus::update(const std::string& key, std::function<void()> action, bool enabled) {
    const auto it = items_.find(key);
    if (it == items_.end()) return;
    it->second.action = std::move(action);
    it->second.enabled = enabled;
}

void ControllerFocus::reset() {
    const bool pending = retry_ && !retry_.isCancelled();
    if (!showing_ && !focused_ && !pending) return;
    retry_.cancel();
    retry_ = {};
    for (auto& [name, scope] : scopes_)
        scope.focused.reset();
    showing_ = false;
    // Set directly rather than through setFocused, so one notification covers both the hidden and
    // the cleared highlight. Scopes, their areas and the placed controls stay registered.
    focused_.reset();
    changed_.notify();
}

void ControllerFocus::setShowing(bool showing) {
    if (showing == showing_) return;
    showing_ = showing;
    changed_.notify();
}

// Replaces the whole entry, so a new layout must pass the action and both flags again, not just
// the rectangle.
void ControllerFocus::place(const std::string& scope, const std::string& id, Rect rect,
                            std::function<void()> action, bool enabled, bool notFirst) {
    items_[key(scope, id)] = Item{scope, id, rect, std::move(action), enabled, notFirst};
}

void ControllerFocus::removeItem(const std::string& key) {
    items_.erase(key);
}

void ControllerFocus::measured(const std::string& scope, Rect viewport) {
    if (const auto it = scopes_.find(scope); it != scopes_.end()) it->second.viewport = viewport;
}

ControllerFocus::Rect ControllerFocus::visible(const std::string& scope) const {
    const auto it = scopes_.find(scope);
    return it == scopes_.end() ? Rect{} : it->second.viewport;
}

// Disabled controls are included; the enabled flag is not looked at here.
NavigationGeometry::Items<std::string> ControllerFocus::candidates(const std::string& scope) const {
    NavigationGeometry::Items<std::string> out;
    for (const auto& [key, item] : items_)
        if (item.scope == scope) out.emplace_back(key, item.rect);
    return out;
}

void ControllerFocus::focusFirst(const std::string& scope) {
    auto list = candidates(scope);
    // Each test is a preference, not a requirement: a test that nothing passes leaves the list
    // alone. With 5 controls, 2 of them marked notFirst, 3 remain; if none of those is in view,
    // all 3 still stand.
    const auto keep = [&](auto test) {
        NavigationGeometry::Items<std::string> kept;
        std::copy_if(list.begin(), list.end(), std::back_inserter(kept), test);
        if (!kept.empty()) list = std::move(kept);
    };
    // Controls marked not to be first only when nothing else is there, then the ones in view.
    keep([&](const auto& c) { return !items_.at(c.first).notFirst; });
    const auto viewport = visible(scope);
    if (!isEmpty(viewport)) keep([&](const auto& c) { return intersects(c.second, viewport); });
    const auto chosen = NavigationGeometry::first(list);
    if (!chosen) return;
    focus(*chosen, scope);
    const auto item = items_.find(*chosen);
    if (log_)
        log_("game controller: highlighted " + (item != items_.end() ? item->second.id : *chosen) + " (" +
             scope + ")");
}

// A scope below the top only remembers the control; it is highlighted when that scope is on top
// again.
void ControllerFocus::focus(const std::string& key, const std::string& scope) {
    if (const auto it = scopes_.find(scope); it != scopes_.end()) it->second.focused = key;
    if (!order_.empty() && order_.back() == scope) setFocused(key);
}

} // namespace quorvane::client
