#pragma once

#include "QuorvaneKit/Input/ControllerMapping.hpp"
#include "QuorvaneKit/Protocol/InputEvent.hpp"

#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace quorvane {

// Turns successive controller states into key, mouse-button, pointer and scroll events for the host: counts
// the sources that hold each key or button so that two inputs on one key press it once, applies hysteresis to
// the triggers and to stick keys, and can let go of everything at once. A plain value used on one thread.
class ControllerTranslator {
public:
    enum class Direction { up, down, left, right };

    static constexpr float scrollStep = 40;
    static constexpr float scrollHeldSpeed = 600;
    static constexpr float stickKeyPress = 0.5f;
    static constexpr float stickKeyHysteresis = 0.15f;
    static constexpr double maxElapsed = 0.1;

    explicit ControllerTranslator(ControllerMapping mapping = ControllerMapping::standard())
        : mapping(std::move(mapping)) {}

    // Replacing it releases nothing: the owner calls releaseAll first.
    ControllerMapping mapping;
    // Inputs that act once, as a complete tap, when they are let go.
    std::set<ControllerInput> tapOnRelease;

    bool holdsAnything() const { return !held_.empty(); }
    // `elapsed`: seconds since the previous step, or 0 when the owner was not stepping continuously.
    std::vector<InputEvent> step(const ControllerState& state, double elapsed);
    // With a state, what is down in it is ignored until let go.
    std::vector<InputEvent> releaseAll(const std::optional<ControllerState>& ignoringHeldIn);
    void ignoreHeld(const ControllerState& state);

    // The stick's response: the same direction, length rising from 0 at the dead zone's edge to 1 at full
    // tilt as the square of the travel beyond it.
    static std::pair<float, float> tilt(const ControllerState::Stick& stick, float deadZone);

    const std::set<ControllerInput>& ignoredUntilUp() const { return ignoredUntilUp_; }
    const std::set<ControllerInput>& triggersOn() const { return triggersOn_; }

private:
    struct Source {
        bool isStick = false;
        ControllerInput input = ControllerInput::south;
        bool left = false;
        Direction direction = Direction::up;
        auto operator<=>(const Source&) const = default;
        static Source control(ControllerInput i) { return {false, i, false, Direction::up}; }
        static Source stick(bool left, Direction d) { return {true, ControllerInput::south, left, d}; }
    };
    struct Held {
        enum class Kind { key, button, scroll } kind = Kind::key;
        std::uint16_t code = 0;
        std::uint8_t modifiers = 0;
        std::uint8_t button = 0;
        bool up = false;
    };

    void press(const Held& value, const Source& source, std::vector<InputEvent>& out);
    void release(const Source& source, std::vector<InputEvent>& out);
    void stickKeys(bool left, const ControllerState::Stick& stick, const StickMapping& mapping,
                   std::vector<InputEvent>& ups, std::vector<InputEvent>& downs);

    std::map<Source, Held> held_;
    std::map<std::uint16_t, int> keyCount_;
    std::map<std::uint8_t, int> buttonCount_;
    std::set<ControllerInput> triggersOn_;
    std::set<ControllerInput> ignoredUntilUp_;
    std::set<ControllerInput> pendingTaps_;
};

// The controller's way to open and close the viewer's controller panel.
enum class ControllerPanelRequest { open, close };

struct ControllerWayOut {
    static bool holdsHome(bool hasController, bool sessionConnected, bool appActive, bool mappingEnabled) {
        return hasController && sessionConnected && appActive && mappingEnabled;
    }
    static bool homePressed(const ControllerState& before, const ControllerState& now);
    static bool chordPressed(const ControllerState& before, const ControllerState& now);
    static std::optional<ControllerPanelRequest>
    request(const ControllerState& before, const ControllerState& now, bool holdsHome, bool coveredBySheet);
};

} // namespace quorvane
