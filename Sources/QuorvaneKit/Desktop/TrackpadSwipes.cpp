/*
 * Follows the centre of the touching fingers and their mean distance from it, sample by sample,
 * and reports a swipe, pinch or spread once the change is large enough. recognise() holds the
 * decision and its state, while update() passes on swipes alone. Samples with two or fewer fingers
 * must be fed in as well, because they re-arm the recognizer after a gesture.
 */
#include "QuorvaneKit/Desktop/TrackpadSwipes.hpp"

#include <algorithm>
#include <cmath>

namespace quorvane {

using Recognizer = TrackpadSwipeRecognizer;

std::uint16_t Recognizer::Swipe::controlArrow() const {
    switch (direction) {
    case Direction::left:
        return 124;
    case Direction::right:
        return 123;
    case Direction::up:
        return 126;
    case Direction::down:
        return 125;
    }
    return 0;
}

// Sideways the mapping is crossed: fingers moving left ask for the space on the right.
SystemAction Recognizer::Swipe::action() const {
    switch (direction) {
    case Direction::left:
        return SystemAction::spaceRight;
    case Direction::right:
        return SystemAction::spaceLeft;
    case Direction::up:
        return SystemAction::missionControl;
    case Direction::down:
        return SystemAction::appWindows;
    }
    return SystemAction::missionControl;
}

SystemAction Recognizer::Gesture::action() const {
    switch (kind) {
    case Kind::swipe:
        return swipe.action();
    case Kind::pinch:
        return SystemAction::apps;
    case Kind::spread:
        return SystemAction::showDesktop;
    }
    return SystemAction::apps;
}

std::string_view toString(Recognizer::Direction direction) {
    switch (direction) {
    case Recognizer::Direction::left:
        return "left";
    case Recognizer::Direction::right:
        return "right";
    case Recognizer::Direction::up:
        return "up";
    case Recognizer::Direction::down:
        return "down";
    }
    return "";
}

std::optional<Recognizer::Gesture> Recognizer::recognise(const std::vector<Point>& points) {
    const int n = int(points.size());
    if (n < 3 || n > 5) {
        start.reset();
        counted = 0;
        // Going from four fingers to three, or above five, keeps `fired`, so one touch cannot give
        // a second gesture while fingers lift unevenly.
        if (n <= 2) {
            fired = false;
            most = 0;
        }
        return std::nullopt;
    }
    Point centre;
    for (const auto& p : points) {
        centre.x += p.x;
        centre.y += p.y;
    }
    centre.x /= n;
    centre.y /= n;
    double radius = 0;
    for (const auto& p : points)
        radius += std::hypot(p.x - centre.x, p.y - centre.y);
    radius /= n;
    // A finger added or lifted shifts the mean centre by itself, so measuring starts afresh from
    // this sample.
    if (n != counted || !start) {
        start = centre;
        startRadius = radius;
        counted = n;
        most = std::max(most, n);
        return std::nullopt;
    }
    if (fired) return std::nullopt;
    const double dx = std::fabs(centre.x - start->x);
    const double dy = std::fabs(centre.y - start->y);
    const double move = std::max(dx, dy);
    const double change = radius - startRadius;
    const double t = std::fabs(change);
    // Both limits must be met: a start radius of 60 needs 30 points of change (the share is just
    // 21), one of 100 needs 35.
    if (n >= 4 && t >= spreadDistance && t >= startRadius * spreadShare && move < t) {
        fired = true;
        return Gesture{change > 0 ? Gesture::Kind::spread : Gesture::Kind::pinch, {}};
    }
    if (n == 5) return std::nullopt;
    if (move < distance) return std::nullopt;
    if (n == 4 && !(t < move / 2)) return std::nullopt;
    // Too diagonal to call yet: 40 across and 30 up waits, 40 across and 26 up is a sideways
    // swipe.
    if (dx * 1.5 > dy && dy * 1.5 > dx) return std::nullopt;
    fired = true;
    Direction direction;
    if (dy < dx)
        direction = centre.x - start->x >= 0 ? Direction::right : Direction::left;
    else
        direction = centre.y - start->y > 0 ? Direction::up : Direction::down;
    // `most` keeps a four-finger swipe at four when a finger lifts early; a touch that began with
    // five counts as four.
    return Gesture{Gesture::Kind::swipe, Swipe{direction, std::min(most, 4)}};
}

// A pinch or spread is dropped here but still uses up the touch.
std::optional<Recognizer::Swipe> Recognizer::update(const std::vector<Point>& points) {
    auto gesture = recognise(points);
    if (gesture && gesture->kind == Gesture::Kind::swipe) return gesture->swipe;
    return std::nullopt;
}

} // namespace quorvane
