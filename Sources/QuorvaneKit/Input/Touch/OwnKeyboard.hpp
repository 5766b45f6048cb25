#pragma once

// A compact, phone-style on-screen keyboard a touch client can show instead of the device's own: three
// pages of keys, sticky modifier keys (one tap latches a modifier for one key, a second locks it, a third
// releases it), and what a key sends with the modifiers held.

#include "QuorvaneKit/Protocol/InputEvent.hpp"

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvane {

namespace OwnKeyboard {

enum class Page : int { letters = 0, numbers = 1, symbols = 2 };
inline constexpr std::array<Page, 3> allPages{Page::letters, Page::numbers, Page::symbols};
std::optional<Page> page(int rawValue);
// The page's three rows of keys, top to bottom; each key types a single character.
const std::vector<std::vector<std::string>>& rows(Page page);

struct Modifiers {
    InputEvent::KeyModifiers latched; // for the next key only
    InputEvent::KeyModifiers locked;  // until tapped again

    // Off, latched, locked, off again.
    void tap(InputEvent::KeyModifiers modifiers);
    // A key was sent: the latched modifiers are spent.
    void used() { latched = {}; }
    void clear() { *this = {}; }
    InputEvent::KeyModifiers held() const { return latched | locked; }
    bool operator==(const Modifiers&) const = default;
};

// What a key sends: text to type, or a shortcut (the key's character with modifiers).
struct Sent {
    struct Text {
        std::string text;
        bool operator==(const Text&) const = default;
    };
    struct Shortcut {
        std::string text;
        InputEvent::KeyModifiers modifiers;
        bool operator==(const Shortcut&) const = default;
    };
    std::variant<Text, Shortcut> kind;

    static Sent text(std::string text) { return {Text{std::move(text)}}; }
    static Sent shortcut(std::string text, InputEvent::KeyModifiers modifiers) {
        return {Shortcut{std::move(text), modifiers}};
    }
    bool operator==(const Sent&) const = default;
};

Sent sent(const std::string& text, InputEvent::KeyModifiers held);

// How hard a key tap is felt.
inline constexpr double tapIntensity = 0.5;
// Whether a touch at `y` in a view `height` high is above the `wanted` room at its bottom.
inline bool inSlack(double y, double height, double wanted) { return y < height - wanted; }

} // namespace OwnKeyboard

} // namespace quorvane
