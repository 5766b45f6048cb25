#pragma once

#include "Platform/Dispatch.hpp"
#include "Platform/Input/InputPosting.hpp"
#include "QuorvaneKit/Desktop/TextFocusTap.hpp"
#include "QuorvaneKit/Input/HotCorners.hpp"
#include "QuorvaneKit/Input/KeyRepeat.hpp"
#include "QuorvaneKit/Input/PointerHold.hpp"
#include "QuorvaneKit/Protocol/InputEvent.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace quorvane::host {

class LockWatcher;

// Turns the input events a device sends into input on the served display. The streaming session makes one
// per session, hands it every `input` message in arrival order (`handle`) and calls `releaseAll(true)` at
// its end. Everything it holds down (buttons, keys, modifiers) is tracked so that it can all be let go.
//
// Everything it does runs on its one queue: the events handed to it, its setters, and its timers (a held
// key's repeats, a hot corner's dwell, the keystrokes of a typed password, giving borrowed keys back). Every
// entry point may be called from any thread; it runs in place on the queue itself, else it is posted there
// in the order of the calls, so its state needs no lock. `releaseAll` also waits until it has run: what a
// session held is let go before its end goes on. The queue never waits on another, so that wait is safe
// from any queue but its own callbacks' (which run on it, in place).
class InputInjector : public std::enable_shared_from_this<InputInjector> {
public:
    // Mac event flags: the injector's own bookkeeping of held modifiers.
    static constexpr std::uint64_t flagCommand = 0x100000, flagOption = 0x80000, flagControl = 0x40000,
                                   flagShift = 0x20000, flagFunction = 0x800000, flagAlphaShift = 0x10000;

    struct Settings {
        // "--no-input": nothing is posted.
        bool noInput = false;
        // "--log-keys": key presses are logged (as key codes only), not posted.
        bool logKeys = false;
        // The display's repeat timing in seconds, when it could be read.
        std::optional<std::pair<double, double>> repeatTiming{};
        // The display repeats held keys itself and cannot be told not to (Xvfb): the host neither repeats
        // a key nor presses a held one again.
        bool displayRepeats = false;
    };

    // Where pointer input may act: one display's area (a second display: other input acts only while the
    // pointer is on it), the session's own display that the desktop lives on (all input acts, hot corners
    // watched at its corners), the whole screen (hot corners watched), or nowhere.
    struct PointerArea {
        enum class Kind { display, desktopDisplay, mainDisplay, nowhere };
        Kind kind = Kind::mainDisplay;
        std::uint32_t display = 0;
        static PointerArea mainDisplay() { return {}; }
        static PointerArea nowhere() { return {Kind::nowhere, 0}; }
        static PointerArea of(std::uint32_t id) { return {Kind::display, id}; }
        static PointerArea desktopOn(std::uint32_t id) { return {Kind::desktopDisplay, id}; }
        bool watchesCorners() const { return kind == Kind::mainDisplay || kind == Kind::desktopDisplay; }
    };

    using Clock = std::shared_ptr<platform::Clock>;

    // `queue` is where it works and its timers fire (the host's input queue); `clock` gives uptime (the
    // system's when null).
    static std::shared_ptr<InputInjector>
    make(std::shared_ptr<platform::InputPoster> poster, std::shared_ptr<platform::KeyboardMap> keyboard,
         Settings settings, std::shared_ptr<platform::DispatchQueue> queue, Clock clock = nullptr);
    ~InputInjector();

    // One event from the device.
    void handle(const InputEvent& event);
    // Lets go of everything held; `forGood` also ignores every later event.
    void releaseAll(bool forGood);
    // Movement-only mode while the app in front hides and holds the pointer.
    void setPointerHeld(bool held);
    // Presses and releases one key with Mac event flags, on the host's own behalf.
    void pressShortcut(std::uint16_t code, std::uint64_t modifiers);

    // What typing a saved password checks before and between keystrokes.
    struct TypingChecks {
        std::shared_ptr<LockWatcher> lock;
        // The host's "remoteUnlock" setting: whether a device may type at the lock screen at all.
        std::function<bool()> remoteUnlock;
        // A system password prompt has its password field in focus (unset: never).
        std::function<bool()> promptHasFocus;
    };
    static constexpr std::chrono::milliseconds keystrokeGap{12};
    static constexpr int mostUntypedTextsSaid = 3;
    void setTypingChecks(TypingChecks checks);
    // Types a saved password one keystroke per step on the queue, other input going between keystrokes,
    // then Return; stops at the first step whose conditions fail. Never logs the password.
    void typeAtLockScreen(std::string password);
    void typeAtPasswordPrompt(std::string password);

    // Hooks set by the session.
    void setArea(PointerArea area);
    // The bounds of a display by its identifier (empty when it is gone).
    void setDisplayBounds(std::function<platform::ScreenArea(std::uint32_t)> bounds);
    void setStillAllowed(std::function<bool()> allowed);
    void setOnMove(std::function<void(bool followed)> onMove);
    // Told of the device's presses, clicks and typing, on the injector's queue.
    void setOnDoing(std::function<void(const TextFocusTap::Doing&)> onDoing);
    void setOnHotCorner(std::function<void(HotCorners::Corner, std::uint64_t held)> onHotCorner);
    void setDockEdge(std::optional<std::string> edge);
    // The client was heard now (any control message).
    void heard();

    // Read from any thread; they count what the queue has done so far.
    int eventsPosted() const { return eventsPosted_.load(); }
    int heldOffDisplay() const { return heldOffDisplay_.load(); }
    int keysRepeated() const { return keysRepeated_.load(); }

private:
    InputInjector(std::shared_ptr<platform::InputPoster> poster,
                  std::shared_ptr<platform::KeyboardMap> keyboard, Settings settings,
                  std::shared_ptr<platform::DispatchQueue> queue, Clock clock);

    // Runs `work` on the queue: in place when called there, else posted (the injector kept until it ran).
    void onQueue(std::function<void(InputInjector&)> work);
    void handleOnQueue(const InputEvent& event);
    void releaseOnQueue(bool forGood);

    using Point = std::pair<double, double>;

    std::uint64_t nowMicros() const;
    std::uint64_t currentFlags() const;
    bool acts(const InputEvent& event);
    platform::ScreenArea areaBounds();
    platform::ScreenArea readAreaBounds();
    Point recentPlace();

    void relativeMove(float dx, float dy);
    void absolutePlace(float x, float y);
    void post(Point to);
    void postHeld(double dx, double dy);
    void noteFollowed();
    bool button(std::uint8_t button, bool down);
    void scroll(float dx, float dy, InputEvent::ScrollPhase phase);
    void magnify(float delta, InputEvent::GesturePhase phase);
    void wheelClicks(int button, int count);
    void mediaKey(InputEvent::MediaKey key);
    void watchCorner(std::optional<HotCorners::Corner> corner, const HotCorners::PointerBox& box);
    void cornerDwelt(int visit);

    // Keys (InjectorKeys.cpp).
    void key(std::uint16_t code, bool down, std::uint64_t extra, bool wantsRepeat);
    void releaseKeyInline(std::uint16_t code, std::uint64_t flags);
    void postKey(std::uint16_t code, bool down, std::uint64_t extra, bool repeat);
    void shortcut(const std::string& character, InputEvent::KeyModifiers modifiers);
    void typeText(const std::string& text);
    bool typeSymbol(std::uint32_t keysym);
    void tapWithModifiers(std::uint8_t keycode, bool shift, bool level3);
    void holdFor(std::uint64_t flags, bool shift, bool level3, std::vector<std::uint8_t>& pressed);
    std::optional<std::uint8_t> modifierKeycode(std::uint32_t keysym);
    void startRepeating(std::uint16_t code, std::uint64_t extra);
    void repeatTick(std::uint64_t generation);
    void stopRepeating();
    void restoreSparesLater();
    // Password typing (InjectorTyping.cpp).
    enum class TypingTarget { lockScreen, passwordPrompt };
    bool typingAllowed(TypingTarget target);
    void typePassword(TypingTarget target, std::string password);
    void typingStep(TypingTarget target, std::uint64_t generation,
                    std::shared_ptr<std::vector<std::string>> keys, std::size_t index);
    void restoreSparesIfIdle(std::uint64_t generation);

    // Set once when made; everything below them lives on the queue.
    const std::shared_ptr<platform::InputPoster> poster_;
    const std::shared_ptr<platform::KeyboardMap> keyboard_;
    const Settings settings_;
    const std::shared_ptr<platform::DispatchQueue> queue_;
    const Clock clock_;

    bool released_ = false;
    std::set<std::uint8_t> heldButtons_;
    std::set<std::uint16_t> heldKeys_;
    std::set<std::uint16_t> heldModifierKeys_;
    // The display key each held Mac key went down on, so its release lifts the same key.
    std::map<std::uint16_t, std::uint8_t> pressedKeycodes_;
    // When each held key went down, so that its repeat keeps the display's delay counted from the press.
    std::map<std::uint16_t, std::uint64_t> pressedAt_;
    bool capsLock_ = false;
    Point moveRemainder_{0, 0};
    Point scrollRemainder_{0, 0};
    Point wheelRemainder_{0, 0};
    double magnifyRemainder_ = 0;
    std::atomic<int> eventsPosted_ = 0;
    std::atomic<int> heldOffDisplay_ = 0;
    KeyRepeat repeating_;
    platform::TimerHandle repeatTimer_;
    std::uint64_t repeatExtra_ = 0;
    // The held key's repeats keep to the display's own schedule, counted on this clock: the first was due at
    // `repeatFirstDue_`, one every `repeatEvery_` after, and `repeatsMade_` of them have gone.
    std::uint64_t repeatFirstDue_ = 0;
    std::uint64_t repeatEvery_ = 1;
    std::uint64_t repeatsMade_ = 0;
    // Set from any thread (the device heard), read by the repeat ticks.
    std::atomic<std::uint64_t> lastHeardMicros_ = 0;
    std::atomic<int> keysRepeated_ = 0;
    std::function<bool()> stillAllowed_;
    PointerArea area_;
    std::function<platform::ScreenArea(std::uint32_t)> displayBounds_;
    // The area read once for the event being handled (it is asked several times per event).
    bool inEvent_ = false;
    std::optional<platform::ScreenArea> eventBounds_;
    std::optional<std::pair<Point, std::uint64_t>> lastSet_;
    bool pointerHeld_ = false;
    std::function<void(bool)> onMove_;
    std::function<void(const TextFocusTap::Doing&)> onDoing_;
    HeldPlaceSteps heldPlaces_;
    std::optional<std::string> dockEdge_;
    std::function<void(HotCorners::Corner, std::uint64_t)> onHotCorner_;
    struct CornerVisit {
        HotCorners::Corner corner;
        HotCorners::PointerBox box;
        int visit = 0;
        bool done = false;
    };
    std::optional<CornerVisit> cornerVisit_;
    int cornerVisits_ = 0;
    std::uint64_t spareGeneration_ = 0;
    // Held keys that went down on a borrowed spare key.
    std::set<std::uint16_t> spareKeys_;
    TypingChecks typingChecks_;
    std::uint64_t typingGeneration_ = 0;
    // Texts whose characters the display's layout could not type, said a few times a session.
    int untypedTexts_ = 0;
};

} // namespace quorvane::host
