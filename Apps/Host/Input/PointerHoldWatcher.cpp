/*
 * Feeds one hold rule from two sides, the cursor's visibility polled by a timer and the moves
 * reported through clientMoved(), and passes on the answers the rule gives. rule_, timer_ and
 * onChange_ are touched only in tasks on the queue, which stands in for a lock. Tasks follow call
 * order, so setOnChange() goes before start() if the first answer is to be heard.
 */
#include "Host/Input/PointerHoldWatcher.hpp"

namespace quorvane::host {

std::shared_ptr<PointerHoldWatcher>
PointerHoldWatcher::make(std::shared_ptr<platform::CursorVisibility> cursor,
                         std::shared_ptr<platform::DispatchQueue> queue) {
    return std::shared_ptr<PointerHoldWatcher>(new PointerHoldWatcher(std::move(cursor), std::move(queue)));
}

PointerHoldWatcher::PointerHoldWatcher(std::shared_ptr<platform::CursorVisibility> cursor,
                                       std::shared_ptr<platform::DispatchQueue> queue)
    : cursor_(std::move(cursor)), queue_(std::move(queue)) {}

std::uint64_t PointerHoldWatcher::nowMicros() const {
    return static_cast<std::uint64_t>(queue_->now().count() / 1000);
}

void PointerHoldWatcher::setOnChange(std::function<void(bool)> onChange) {
    asyncWeak(*queue_, weak_from_this(),
              [onChange = std::move(onChange)](PointerHoldWatcher& self) { self.onChange_ = onChange; });
}

void PointerHoldWatcher::report(std::optional<bool> answer) {
    if (answer && onChange_) onChange_(*answer);
}

void PointerHoldWatcher::start() {
    if (!cursor_) return;
    asyncWeak(*queue_, weak_from_this(), [](PointerHoldWatcher& self) {
        if (self.timer_) return;
        std::weak_ptr<PointerHoldWatcher> weak = self.weak_from_this();
        const auto tick = [weak] {
            auto me = weak.lock();
            if (!me) return;
            const auto visible = me->cursor_->cursorVisible();
            // Unknown visibility leaves the rule as it was, counting neither as shown nor as
            // hidden.
            if (!visible) return;
            me->report(me->rule_.seen(!*visible, me->nowMicros()));
        };
        self.timer_ = self.queue_->repeating(platform::millis(50), tick);
        tick();
    });
}

void PointerHoldWatcher::clientMoved(bool followed) {
    // Taken on the caller's thread, so waiting in the queue does not shift the time of the move.
    const auto at = nowMicros();
    asyncWeak(*queue_, weak_from_this(), [followed, at](PointerHoldWatcher& self) {
        if (self.timer_ && !self.timer_.isCancelled()) self.report(self.rule_.moved(followed, at));
    });
}

void PointerHoldWatcher::stop(std::function<void()> wasHeld) {
    asyncWeak(*queue_, weak_from_this(), [wasHeld = std::move(wasHeld)](PointerHoldWatcher& self) {
        self.timer_.cancel();
        // Read before the rule is reset, which would lose it. A hold cut short here is told
        // through wasHeld, not onChange_.
        const bool held = self.rule_.held;
        self.rule_ = PointerHoldRule{};
        if (held && wasHeld) wasHeld();
        self.onChange_ = nullptr;
    });
}

} // namespace quorvane::host
