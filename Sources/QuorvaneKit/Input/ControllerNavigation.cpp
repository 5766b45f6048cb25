/*
 * Reads controller samples into focus commands and works out which rectangle the focus goes to.
 * The reader keeps the previous sample, the direction being held and the time its next repeat is
 * due, so one press gives one move at once and then timed repeats. A reset comes before a fresh
 * run of steps, so that buttons or a stick still held from earlier stay silent. The geometry half
 * keeps no state: it filters the rectangles lying in the asked direction, then ranks those
 * nearest.
 */
#include "QuorvaneKit/Input/ControllerNavigation.hpp"

#include "QuorvaneKit/Input/StickTravel.hpp"

#include <algorithm>
#include <cmath>

namespace quorvane {

namespace {

using Direction = ControllerNavCommand::Direction;

} // namespace

std::string_view toString(ControllerNavCommand::Direction direction) {
    switch (direction) {
    case Direction::up:
        return "up";
    case Direction::down:
        return "down";
    case Direction::left:
        return "left";
    case Direction::right:
        return "right";
    }
    // Reached only with a value outside the four enumerators.
    return "up";
}

// The longer axis decides and a tie goes to the horizontal one, so (0.6, 0.6) gives right.
// Positive y is up. Less than stickOn on the longer axis gives no direction.
std::optional<Direction> ControllerNavReader::stickDirection(const ControllerState::Stick& s) const {
    if (std::fabs(s.y) <= std::fabs(s.x)) {
        if (s.x >= stickOn) return Direction::right;
        if (s.x <= -stickOn) return Direction::left;
        return std::nullopt;
    }
    if (s.y >= stickOn) return Direction::up;
    if (s.y <= -stickOn) return Direction::down;
    return std::nullopt;
}

// A stick already past stickOn is recorded as held but ignored, which mutes it until its travel
// falls below stickOff. held_ is cleared, so the next accepted direction counts as new and moves
// at once.
void ControllerNavReader::reset(const ControllerState& state) {
    ignored_ = state.pressed;
    before_ = state;
    stickHeld_ = stickDirection(state.leftStick);
    ignoredStick_ = stickHeld_.has_value();
    held_.reset();
    nextAt_.reset();
}

std::vector<ControllerNavCommand> ControllerNavReader::step(const ControllerState& state, double now) {
    // An ignored button is forgotten once a sample shows it up, so its next press counts.
    std::erase_if(ignored_, [&](ControllerInput i) { return !state.pressed.count(i); });
    std::vector<ControllerNavCommand> out;
    const auto fresh = [&](ControllerInput i) {
        return state.pressed.count(i) && !before_.pressed.count(i) && !ignored_.count(i);
    };
    if (fresh(ControllerInput::south)) out.push_back(ControllerNavCommand::choose());
    if (fresh(ControllerInput::east)) out.push_back(ControllerNavCommand::back());

    // Between stickOff and stickOn a held direction stays: with the defaults, right begins at 0.55
    // and survives 0.4, then ends below 0.35. Without this gap a stick trembling near one
    // threshold would send repeated moves.
    if (stickHeld_ && stickTravel(state.leftStick, *stickHeld_) < stickOff) {
        stickHeld_.reset();
        ignoredStick_ = false;
    }
    std::optional<Direction> g;
    if (stickHeld_) {
        const auto now = stickDirection(state.leftStick);
        g = now ? now : stickHeld_;
    } else {
        g = stickDirection(state.leftStick);
    }
    stickHeld_ = g;

    std::vector<Direction> pad;
    const std::pair<ControllerInput, Direction> buttons[] = {{ControllerInput::up, Direction::up},
                                                             {ControllerInput::down, Direction::down},
                                                             {ControllerInput::left, Direction::left},
                                                             {ControllerInput::right, Direction::right}};
    // The pad is read by level, not by change, so ignored_ is what keeps a direction held through
    // a reset from moving the focus.
    for (const auto& [input, direction] : buttons)
        if (state.pressed.count(input) && !ignored_.count(input)) pad.push_back(direction);

    // The direction already moving keeps priority while its pad button is down, so pressing a
    // second one does not interrupt it. Otherwise the first pressed in the order above wins, and
    // the stick counts only when the pad is idle.
    std::optional<Direction> d;
    if (held_ && std::find(pad.begin(), pad.end(), *held_) != pad.end())
        d = held_;
    else if (!pad.empty())
        d = pad.front();
    else if (!ignoredStick_)
        d = g;

    if (d && d != held_) {
        held_ = d;
        out.push_back(ControllerNavCommand::move(*d));
        nextAt_ = now + firstRepeat;
    } else if (d) {
        if (nextAt_ && now >= *nextAt_) {
            out.push_back(ControllerNavCommand::move(*held_));
            // Keeps the rhythm after a slightly late step but sends no burst after a long gap.
            // With a repeat due at 0.45, a step at 0.46 sets 0.59, while a step at 1.0 sends one
            // move and sets 1.07.
            nextAt_ = std::max(*nextAt_ + repeatEvery, now + repeatEvery / 2);
        }
    } else {
        held_.reset();
        nextAt_.reset();
    }
    before_ = state;
    return out;
}

std::optional<std::size_t> NavigationGeometry::firstIndex(const std::vector<Rect>& rects) {
    if (rects.empty()) return std::nullopt;
    std::size_t best = 0;
    for (std::size_t i = 1; i < rects.size(); ++i) {
        const auto& r = rects[i];
        const auto& b = rects[best];
        // Tops at 10 and 13 are one row, so the smaller x wins; tops at 10 and 15 are not, so the
        // higher item wins. Full ties keep the earlier index.
        const bool before = std::fabs(r.y - b.y) > 4 ? r.y < b.y : r.x < b.x;
        if (before) best = i;
    }
    return best;
}

std::optional<std::size_t> NavigationGeometry::nextIndex(const Rect& f,
                                                         ControllerNavCommand::Direction direction,
                                                         const std::vector<Rect>& rects) {
    struct Candidate {
        std::size_t index;
        double ahead, side;
        bool overlap;
    };
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < rects.size(); ++i) {
        const auto& r = rects[i];
        const bool rowsMeet = r.y < f.maxY() && f.y < r.maxY();
        bool candidate = false;
        double ahead = 0, side = 0;
        bool overlap = true;
        switch (direction) {
        case Direction::up:
            // An item qualifies when it lies beyond the edge, with 2 units of overlap forgiven, or
            // when its centre does. Sideways moves also require a shared vertical span, so they
            // stay in the row.
            candidate = r.maxY() <= f.y + 2 || r.midY() < f.y;
            ahead = f.y - r.maxY();
            break;
        case Direction::down:
            candidate = r.y >= f.maxY() - 2 || r.midY() > f.maxY();
            ahead = r.y - f.maxY();
            break;
        case Direction::left:
            candidate = (r.maxX() <= f.x + 2 || r.midX() < f.x) && rowsMeet;
            ahead = f.x - r.maxX();
            break;
        case Direction::right:
            candidate = (r.x >= f.maxX() - 2 || r.midX() > f.maxX()) && rowsMeet;
            ahead = r.x - f.maxX();
            break;
        }
        if (!candidate) continue;
        if (direction == Direction::up || direction == Direction::down) {
            side = std::fabs(r.midX() - f.midX());
            overlap = r.x < f.maxX() && f.x < r.maxX();
        } else {
            side = std::fabs(r.midY() - f.midY());
        }
        candidates.push_back({i, std::max(0.0, ahead), side, overlap});
    }
    if (candidates.empty()) return std::nullopt;
    double nearest = candidates.front().ahead;
    for (const auto& c : candidates)
        nearest = std::min(nearest, c.ahead);
    std::optional<Candidate> best;
    for (const auto& c : candidates) {
        // Gaps within 8 of the nearest count as equally near: with gaps of 10, 16 and 30, the
        // first two compete. Among these, overlapping columns win, then the smaller centre offset,
        // then the smaller gap; a full tie keeps the earlier item.
        if (c.ahead > nearest + 8) continue;
        if (!best) {
            best = c;
            continue;
        }
        if (c.overlap != best->overlap) {
            if (c.overlap) best = c;
            continue;
        }
        if (c.side != best->side) {
            if (c.side < best->side) best = c;
            continue;
        }
        if (c.ahead < best->ahead) best = c;
    }
    return best->index;
}

} // namespace quorvane
