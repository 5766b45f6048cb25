#pragma once

// How far a controller's stick leans towards one of four directions: the stick's keys and the navigation of
// the viewer's screens read it alike.

#include "QuorvaneKit/Protocol/ControllerState.hpp"

namespace quorvane {

// Towards `direction` (an enum of up, down, left and right), negative away from it; a stick's y grows
// upwards.
template <class Direction> float stickTravel(const ControllerState::Stick& stick, Direction direction) {
    switch (direction) {
    case Direction::up:
        return stick.y;
    case Direction::down:
        return -stick.y;
    case Direction::left:
        return -stick.x;
    case Direction::right:
        return stick.x;
    }
    return 0;
}

} // namespace quorvane
