#pragma once

// The gate in front of this machine's input for one session: what the device may make happen here. Input
// events reach the injector when the device may control this machine (and the password typed at the lock
// screen when it may unlock it); pad states reach the virtual pads when it may play; a lock or a system
// action it asks for is checked first; the hot corners its pointer dwells in run this machine's corner
// actions; and an app in front that holds the pointer turns moves into movement. Input refused is counted
// and said in one line every five seconds.
//
// Queue: the control channel's ("quorvane.host" in the host), where the session's dispatch hands over input
// the moment it arrives, so input never waits behind the pictures on the session's queue. The counts and the
// timer live there; the pads' check runs on the pads' queue and hops here to count. Everything else the gate
// holds is thread-safe, so close(), pointAt(), lockChanged(), removePadsNow() and lastActionMicros() may be
// called from any queue.

#include "Host/Server/SessionPeer.hpp"
#include "Host/Session/SessionInput.hpp"
#include "Platform/Dispatch.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace quorvane::host {

class DesktopActions;
class HostPreferences;
class LockWatcher;
class PasswordPromptWatcher;
class PointerHoldWatcher;
class PowerKeeper;
class VirtualGamepads;

class InputGate : public std::enable_shared_from_this<InputGate> {
public:
    static constexpr double refusalLineSeconds = 5;

    struct Parts {
        std::shared_ptr<const SessionPeer> peer;
        std::shared_ptr<platform::DispatchQueue> queue;
        std::shared_ptr<SessionInjector> injector;
        // Absent: pad input is ignored and no rumble is sent.
        std::shared_ptr<VirtualGamepads> gamepads;
        // Absent: the display cannot tell when the app in front holds the pointer.
        std::shared_ptr<PointerHoldWatcher> pointerHold;
        std::shared_ptr<LockWatcher> lock;
        std::shared_ptr<PowerKeeper> power;
        std::shared_ptr<DesktopActions> actions;
        std::shared_ptr<PasswordPromptWatcher> prompt;
        std::shared_ptr<HostPreferences> preferences;
        // False: this host posts no input at all.
        bool inputPossible = true;
        // After the device let a button go: the keyboard focus may have moved.
        std::function<void()> afterClick;
    };

    static std::shared_ptr<InputGate> make(Parts parts);
    ~InputGate();
    InputGate(const InputGate&) = delete;
    InputGate& operator=(const InputGate&) = delete;

    // Hot corners, the typing checks, the pointer hold and the refusal line's timer.
    void start();
    // Lets go of every key, button and pad for good and stops watching the pointer.
    void close();

    void handle(const InputEvent& event);
    // Any control message from the device: a key it holds may go on repeating.
    void heard();
    void hostAction(const HostAction& action);
    void systemAction(const SystemActionRequest& request);

    // The client took this machine's hot corners over (its pointer dwelling in a corner runs the corner's
    // action here) or gave them back; off until it asks.
    void takeHotCorners(bool on);
    // Pointer input acts on a virtual display by its identifier, or on the whole screen.
    void pointAt(std::optional<std::uint32_t> display);
    // A locked machine takes no pad input: nothing stays held behind the lock screen.
    void lockChanged(bool locked);
    // Pads let go when the device may no longer play, and held keys and buttons when it may no longer
    // control.
    void permissionsChanged();
    // The host is quitting: returns once every virtual pad is gone (never from the pads' own queue).
    void removePadsNow();

    // When the device last pressed, clicked or typed, on the queue's clock; 0 before that.
    std::uint64_t lastActionMicros() const { return lastAction_.load(); }
    // Refused since the last refusal line.
    int refusedNotAllowed() const { return refusedNotAllowed_; }
    int refusedWhileLocked() const { return refusedWhileLocked_; }

private:
    explicit InputGate(Parts parts);

    std::uint64_t now() const;
    void refused(DeviceVerdict verdict);
    void gamepadInput(const InputEvent& event);
    bool padAllowed();
    void hotCorner(HotCorners::Corner corner, std::uint64_t held);
    void sayRefusals();
    // The device's verdict for an action asked or a corner dwelt in; refused once the gate is gone.
    std::function<DeviceVerdict(DeviceAct)> verdictForActions();

    const std::shared_ptr<const SessionPeer> peer_;
    const std::shared_ptr<platform::DispatchQueue> queue_;
    const std::shared_ptr<SessionInjector> injector_;
    const std::shared_ptr<VirtualGamepads> gamepads_;
    const std::shared_ptr<PointerHoldWatcher> pointerHold_;
    const std::shared_ptr<LockWatcher> lock_;
    const std::shared_ptr<PowerKeeper> power_;
    const std::shared_ptr<DesktopActions> actions_;
    const std::shared_ptr<PasswordPromptWatcher> prompt_;
    const std::shared_ptr<HostPreferences> preferences_;
    const bool inputPossible_;
    const std::function<void()> afterClick_;

    // On the queue.
    int refusedNotAllowed_ = 0;
    int refusedWhileLocked_ = 0;
    static constexpr int mostUnknownActionsLogged = 20;
    int unknownActionsLogged_ = 0;
    platform::TimerHandle refusalLine_;
    // Written on the queue, read by the session's tick.
    std::atomic<std::uint64_t> lastAction_{0};
    std::atomic<bool> hotCornersOn_{false};
};

} // namespace quorvane::host
