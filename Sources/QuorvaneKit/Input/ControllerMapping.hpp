#pragma once

#include "QuorvaneKit/Base/JsonValue.hpp"
#include "QuorvaneKit/Protocol/ControllerState.hpp"
#include "QuorvaneKit/Protocol/InputEvent.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane {

// What one mapped controller input does on the host in keys-and-mouse play.
struct ControllerAction {
    struct None {
        bool operator==(const None&) const = default;
    };
    // A Mac virtual key code with the wire's key-modifier bits.
    struct Key {
        std::uint16_t code = 0;
        std::uint8_t modifiers = 0;
        bool operator==(const Key&) const = default;
    };
    // 0 primary, 1 secondary, 2 and up the middle button on the host.
    struct MouseButton {
        std::uint8_t button = 0;
        bool operator==(const MouseButton&) const = default;
    };
    struct ScrollUp {
        bool operator==(const ScrollUp&) const = default;
    };
    struct ScrollDown {
        bool operator==(const ScrollDown&) const = default;
    };
    using Kind = std::variant<None, Key, MouseButton, ScrollUp, ScrollDown>;

    Kind kind;

    static ControllerAction none() { return {None{}}; }
    static ControllerAction key(std::uint16_t code, InputEvent::KeyModifiers modifiers = {}) {
        return {Key{code, modifiers.rawValue}};
    }
    static ControllerAction mouseButton(std::uint8_t button) { return {MouseButton{button}}; }
    static ControllerAction scrollUp() { return {ScrollUp{}}; }
    static ControllerAction scrollDown() { return {ScrollDown{}}; }

    template <class Case> const Case* as() const { return std::get_if<Case>(&kind); }

    // As the mapping editor names it ("Command + Q", "Left click", "Key 200").
    std::string displayName() const;
    // The keys that have a name, in the editor's order (letters, digits, named keys, F1-F12).
    static const std::vector<std::pair<std::string, std::uint16_t>>& keyNames();
    // "Key A" ... "Key F12", each a key without modifiers.
    static const std::vector<std::pair<std::string, ControllerAction>>& keyChoices();

    bool operator==(const ControllerAction&) const = default;
    json::Value toJson() const;
    static ControllerAction fromJson(const json::Value& value);
};

// How one thumbstick is used; the speeds are distances per second at full tilt.
struct StickMode {
    struct None {
        bool operator==(const None&) const = default;
    };
    struct Mouse {
        float speed = 0;
        bool operator==(const Mouse&) const = default;
    };
    struct Scroll {
        float speed = 0;
        bool operator==(const Scroll&) const = default;
    };
    struct Arrows {
        bool operator==(const Arrows&) const = default;
    };
    struct Wasd {
        bool operator==(const Wasd&) const = default;
    };
    using Kind = std::variant<None, Mouse, Scroll, Arrows, Wasd>;

    Kind kind;

    static StickMode none() { return {None{}}; }
    static StickMode mouse(float speed) { return {Mouse{speed}}; }
    static StickMode scroll(float speed) { return {Scroll{speed}}; }
    static StickMode arrows() { return {Arrows{}}; }
    static StickMode wasd() { return {Wasd{}}; }

    template <class Case> const Case* as() const { return std::get_if<Case>(&kind); }

    bool operator==(const StickMode&) const = default;
    json::Value toJson() const;
    static StickMode fromJson(const json::Value& value);
};

struct StickMapping {
    StickMode mode;
    // The radius inside which the stick counts as centred.
    float deadZone = 0;

    bool operator==(const StickMapping&) const = default;
    json::Value toJson() const;
    static StickMapping fromJson(const json::Value& value);
};

// How a controller plays on one host as keys and mouse.
struct ControllerMapping {
    struct MacKey {
        static constexpr std::uint16_t a = 0, s = 1, d = 2, q = 12, w = 13, e = 14, r = 15;
    };

    // Stored mappings larger than this are refused unread: no mapping the viewer writes comes near it.
    static constexpr std::size_t maxStoredBytes = 64 * 1024;

    bool enabled = true;
    std::map<ControllerInput, ControllerAction> actions;
    StickMapping leftStick;
    StickMapping rightStick;
    float triggerPress = 0.5f;
    float triggerRelease = 0.3f;

    // `home` does nothing whatever `actions` says: the viewer keeps that button.
    ControllerAction action(ControllerInput input) const;

    static const ControllerMapping& standard();

    bool operator==(const ControllerMapping&) const = default;
    json::Value toJson() const;
    // Each member is optional (absent takes the standard's); a present member of the wrong shape fails the
    // whole document. Action names that are no input are skipped.
    static ControllerMapping fromJson(const json::Value& value);
    // A stored document; none when it is too large, not JSON or of the wrong shape.
    static std::optional<ControllerMapping> read(ByteView stored);
};

// As the mapping editor and the settings screen name an input ("A / Cross").
std::string displayName(ControllerInput input);

} // namespace quorvane
