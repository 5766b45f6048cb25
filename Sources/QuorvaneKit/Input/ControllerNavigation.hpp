#pragma once

#include "QuorvaneKit/Protocol/ControllerState.hpp"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane {

// What a controller asks of the viewer's own panels.
struct ControllerNavCommand {
    enum class Direction { up, down, left, right };
    struct Move {
        Direction direction = Direction::up;
        bool operator==(const Move&) const = default;
    };
    struct Choose {
        bool operator==(const Choose&) const = default;
    };
    struct Back {
        bool operator==(const Back&) const = default;
    };
    std::variant<Move, Choose, Back> kind;

    static ControllerNavCommand move(Direction d) { return {Move{d}}; }
    static ControllerNavCommand choose() { return {Choose{}}; }
    static ControllerNavCommand back() { return {Back{}}; }
    bool operator==(const ControllerNavCommand&) const = default;
};

std::string_view toString(ControllerNavCommand::Direction direction);

// Turns controller samples into focus moves (d-pad or left stick, repeating while held), choose (south) and
// back (east). Times are seconds on one monotonic clock of the caller's.
class ControllerNavReader {
public:
    using Direction = ControllerNavCommand::Direction;

    double firstRepeat = 0.45;
    double repeatEvery = 0.14;
    float stickOn = 0.55f;
    float stickOff = 0.35f;

    // Starts afresh: what is held in `state` does nothing until let go.
    void reset(const ControllerState& state);
    std::vector<ControllerNavCommand> step(const ControllerState& state, double now);
    // When the next repeat is due, so the owner can step then without a new sample.
    std::optional<double> nextRepeat() const { return nextAt_; }

private:
    std::optional<Direction> stickDirection(const ControllerState::Stick& stick) const;

    std::optional<Direction> held_;
    std::optional<double> nextAt_;
    std::optional<Direction> stickHeld_;
    bool ignoredStick_ = false;
    std::set<ControllerInput> ignored_;
    ControllerState before_;
};

// Picks the focus among items given as (id, rectangle) in view coordinates (y grows downward).
struct NavigationGeometry {
    struct Rect {
        double x = 0, y = 0, width = 0, height = 0;
        double midX() const { return x + width / 2; }
        double midY() const { return y + height / 2; }
        double maxX() const { return x + width; }
        double maxY() const { return y + height; }
        bool operator==(const Rect&) const = default;
    };
    template <class Id> using Items = std::vector<std::pair<Id, Rect>>;

    // The top-most item, items within 4 of each other vertically read as one row from the left.
    template <class Id> static std::optional<Id> first(const Items<Id>& items) {
        const auto at = firstIndex(rects(items));
        return at ? std::optional<Id>(items[*at].first) : std::nullopt;
    }
    // The item to move to from `from` in `direction`, or none.
    template <class Id>
    static std::optional<Id> next(const Rect& from, ControllerNavCommand::Direction direction,
                                  const Items<Id>& items) {
        const auto at = nextIndex(from, direction, rects(items));
        return at ? std::optional<Id>(items[*at].first) : std::nullopt;
    }

    static std::optional<std::size_t> firstIndex(const std::vector<Rect>& rects);
    static std::optional<std::size_t> nextIndex(const Rect& from, ControllerNavCommand::Direction direction,
                                                const std::vector<Rect>& rects);

private:
    template <class Id> static std::vector<Rect> rects(const Items<Id>& items) {
        std::vector<Rect> out;
        out.reserve(items.size());
        for (const auto& item : items)
            out.push_back(item.second);
        return out;
    }
};

} // namespace quorvane
