#pragma once

#include "QuorvaneKit/Protocol/SystemActions.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvane {

// Turns the positions of three to five fingers on a trackpad (points, y up) into at most one gesture per
// touch: a swipe, a pinch or a spread.
struct TrackpadSwipeRecognizer {
    enum class Direction { left, right, up, down };
    struct Point {
        double x = 0;
        double y = 0;
    };
    struct Swipe {
        Direction direction = Direction::left;
        int fingers = 0;
        // The arrow pressed with Control for the same move.
        std::uint16_t controlArrow() const;
        SystemAction action() const;
        bool operator==(const Swipe&) const = default;
    };
    struct Gesture {
        enum class Kind { swipe, pinch, spread };
        Kind kind = Kind::swipe;
        Swipe swipe; // for `swipe`
        SystemAction action() const;
        bool operator==(const Gesture&) const = default;
    };

    double distance = 40;
    double spreadDistance = 30;
    double spreadShare = 0.35;
    std::optional<Point> start;
    double startRadius = 0;
    int counted = 0;
    int most = 0;
    bool fired = false;

    std::optional<Gesture> recognise(const std::vector<Point>& points);
    std::optional<Swipe> update(const std::vector<Point>& points);
};

std::string_view toString(TrackpadSwipeRecognizer::Direction direction);

} // namespace quorvane
