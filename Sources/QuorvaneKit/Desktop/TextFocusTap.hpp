#pragma once

// Whether a text field on the host has keyboard focus by the device's own hand. The host's text-focus watcher
// keeps a `Doings` record of what the device did and judges each change of focus with these rules; a touch
// client turns the host's reports into steps for its on-screen keyboard. Plain values and pure rules only.
//
// Times are microseconds of monotonic uptime; points are global screen points.

#include "QuorvaneKit/Desktop/WindowPick.hpp"
#include "QuorvaneKit/Protocol/InputEvent.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace quorvane {

struct HostState;

struct TextFocusTap {
    // Every time limit of these rules: an age of at most this is recent.
    static constexpr std::uint64_t window = 1'500'000;

    // What the device did, as the injector reports it.
    struct Press {
        std::uint8_t button = 0;
        bool operator==(const Press&) const = default;
    };
    // A button came up at this point (where it was let go).
    struct Click {
        ScreenPoint point;
        std::uint8_t button = 0;
        bool operator==(const Click&) const = default;
    };
    struct KeyPress {
        bool operator==(const KeyPress&) const = default;
    };
    // Forget what was noted so far (hot-corner actions send it before they act).
    struct DoneForIt {
        bool operator==(const DoneForIt&) const = default;
    };
    using Doing = std::variant<Press, Click, KeyPress, DoneForIt>;

    enum class Kind { click, key };
    enum class Hit { onText, elsewhere, unknown };
    enum class Step { raise, putAway, leave, waitForLift };

    struct Report {
        bool focused = false;
        bool tapped = false;
        bool secure = false;
        static Report of(const HostState& state);
        bool operator==(const Report&) const = default;
    };

    struct Situation {
        bool autoKeyboard = false;
        bool hardwareKeyboard = false;
        bool handsOff = false;
        bool buttonHeld = false;
        bool hostTellsTaps = false;
        bool locked = false;
        bool baselineTaken = false;
        bool keyboardUp = false;
        bool raisedByMac = false;
        bool operator==(const Situation&) const = default;
    };

    struct Look {
        std::optional<std::uint64_t> sinceDoing;
        std::optional<Kind> lastDoing;
        bool frontChanged = false;
        std::optional<ScreenPoint> click;
        bool operator==(const Look&) const = default;
    };

    // One watcher's record of the device's recent doings and of the app in front.
    struct Doings {
        struct Sample {
            std::optional<std::int32_t> app;
            std::uint64_t at = 0;
            bool operator==(const Sample&) const = default;
        };
        struct ClickAt {
            ScreenPoint point;
            std::uint64_t at = 0;
            bool operator==(const ClickAt&) const = default;
        };

        std::optional<std::uint64_t> last;
        std::optional<Kind> lastKind;
        std::optional<ClickAt> click;
        bool clickSeen = true;
        std::optional<std::int32_t> frontBeforeClick;
        bool buttonDown = false;
        std::optional<Sample> front;
        std::optional<Sample> frontEarlier;

        void sawFront(std::optional<std::int32_t> app, std::uint64_t at);
        void note(const Doing& doing, std::uint64_t at);
        // What happened, for one poll; hands out a click once.
        Look look(std::uint64_t now, bool focusChanged);

        bool operator==(const Doings&) const = default;

    private:
        std::optional<std::int32_t> frontAt(std::uint64_t t) const;
    };

    static const std::set<std::string>& controlRoles();

    // Right command up to function.
    static bool isModifierKey(std::uint16_t code);
    // Whether an injected event counts as the device typing; `held` the modifiers the host holds down.
    static bool isPlainKeyPress(const InputEvent& event, InputEvent::KeyModifiers held);

    static bool clickOnText(ScreenPoint point, std::optional<ScreenRect> frame,
                            std::optional<ScreenRect> window, const std::function<Hit()>& hit);
    static Hit hit(const std::vector<std::string>& rolesUnder);

    static bool tapped(bool focused, bool changed, std::optional<std::uint64_t> sinceDoing,
                       std::optional<Kind> lastDoing, bool frontChanged, bool clickOnText);
    static bool tapped(bool focused, bool changed, const Look& look, bool clickOnText);
    static std::optional<ScreenPoint> clickToTry(bool focused, bool changed, const Look& look);
    static bool otherAppCameToFront(bool focused, bool changed, const Look& look);
    // Whether a tap may be sent: never within the window after an unlock.
    static bool reported(bool tapped, bool textFocused, bool locked,
                         std::optional<std::uint64_t> sinceUnlock);

    struct KeyboardStep {
        Step step = Step::leave;
        bool baselineTaken = false;
        bool operator==(const KeyboardStep&) const = default;
    };
    static KeyboardStep keyboardStep(const Report& report, const Situation& situation);
    static Report whileHeld(const std::optional<Report>& held, const Report& next);

private:
    static bool recent(std::optional<std::uint64_t> age) { return age && *age <= window; }
};

} // namespace quorvane
