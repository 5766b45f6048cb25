#pragma once

// One finger on a touch screen over the picture: a tap clicks where it lands, a finger that moves at once
// only moves the pointer, and a finger that rests for the hold-to-drag time presses the button there and
// drags until it lifts. Times are the touch events' own (milliseconds), so the rule needs no clock.

#include <cstdint>
#include <optional>

namespace quorvane::client {

class TouchDrag {
public:
    struct Point {
        double x = 0;
        double y = 0;
    };
    // What the picture sends for one touch step, in this order: the pointer to `moveTo`, a press there, the
    // pointer on to `dragTo` (the button held), a release.
    struct Steps {
        std::optional<Point> moveTo;
        bool press = false;
        std::optional<Point> dragTo;
        bool release = false;
    };
    static Steps make(std::optional<Point> moveTo, bool press = false, std::optional<Point> dragTo = std::nullopt,
                      bool release = false) {
        Steps steps;
        steps.moveTo = moveTo;
        steps.press = press;
        steps.dragTo = dragTo;
        steps.release = release;
        return steps;
    }

    // How far a resting finger may wander, in pixels, and still count as resting.
    static constexpr double slop = 10;

    explicit TouchDrag(double holdSeconds = 0.4) { setHold(holdSeconds); }
    void setHold(double seconds) { holdMillis_ = std::int64_t(seconds * 1000 + 0.5); }
    std::int64_t holdMillis() const { return holdMillis_; }
    bool dragging() const { return state_ == State::dragging; }
    bool touching() const { return state_ != State::idle; }

    Steps begin(Point at, std::int64_t millis) {
        state_ = State::resting;
        start_ = at;
        since_ = millis;
        return make(at);
    }

    Steps move(Point at, std::int64_t millis) {
        Steps steps;
        if (state_ == State::resting) {
            steps = held(millis);
            if (state_ == State::resting && far(at)) state_ = State::pointing;
        }
        if (state_ == State::idle) return steps;
        if (steps.press)
            steps.dragTo = at;
        else
            steps.moveTo = at;
        return steps;
    }

    // The hold-to-drag time may have passed with the finger resting (a timer asks).
    Steps held(std::int64_t millis) {
        if (state_ != State::resting || millis - since_ < holdMillis_) return {};
        state_ = State::dragging;
        return make(start_, true);
    }

    Steps end(Point at, std::int64_t millis) {
        Steps steps = state_ == State::resting ? held(millis) : Steps{};
        const State was = state_;
        state_ = State::idle;
        switch (was) {
        case State::resting: // a tap
            return make(at, true, std::nullopt, true);
        case State::dragging:
            steps.dragTo = at;
            steps.release = true;
            return steps;
        case State::pointing:
            return make(at);
        case State::idle:
            break;
        }
        return {};
    }

    // The touch was taken away (another gesture, the window lost it): a drag lets go where it was.
    Steps cancel() {
        const bool wasDragging = state_ == State::dragging;
        state_ = State::idle;
        return make(std::nullopt, false, std::nullopt, wasDragging);
    }

private:
    enum class State { idle, resting, pointing, dragging };
    bool far(Point at) const {
        const double dx = at.x - start_.x;
        const double dy = at.y - start_.y;
        return dx * dx + dy * dy > slop * slop;
    }

    State state_ = State::idle;
    Point start_;
    std::int64_t since_ = 0;
    std::int64_t holdMillis_ = 400;
};

} // namespace quorvane::client
