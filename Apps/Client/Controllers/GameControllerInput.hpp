#pragma once

#include "Client/Controllers/ControllerFocus.hpp"
#include "Client/Controllers/PadRumble.hpp"
#include "Client/Core/Observers.hpp"
#include "Platform/Controllers/Controllers.hpp"
#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Input/ControllerNavigation.hpp"
#include "QuorvaneKit/Input/ControllerTranslator.hpp"
#include "QuorvaneKit/Input/PadSlots.hpp"
#include "QuorvaneKit/Protocol/GamepadState.hpp"
#include "QuorvaneKit/Protocol/StreamMessages.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::client {

// The viewer's one reader of game controllers. It chooses the controller that drives the session, decides
// from the session when the controller is live, and plays on the host either as up to four virtual pads
// (each controller's state sent whenever it changes, the host's rumble played back) or as keys and mouse
// through the host's mapping. Main queue only.
class GameControllerInput : public std::enable_shared_from_this<GameControllerInput> {
public:
    using Id = platform::Controllers::Id;

    // What it needs of the viewer's model.
    struct Model {
        // The session's host name while there is a session.
        std::function<std::optional<std::string>()> sessionHost;
        std::function<bool()> connected;
        std::function<bool()> watchOnly;
        std::function<bool()> controlAllowed;
        // Whether controllers play as pads now.
        std::function<bool()> asPad;
        std::function<ControllerMapping(const std::string& host)> mapping;
        // Hands one event to the session; only called with a session and control allowed.
        std::function<void(const InputEvent&)> send;
    };
    struct Setup {
        std::shared_ptr<platform::DispatchQueue> main;
        std::shared_ptr<platform::Controllers> controllers;
        Model model;
        std::function<void(std::string_view)> log;
    };

    // Controllers are read once a display frame while one is connected, and once a second otherwise (SDL
    // gives no descriptor to wait on).
    static constexpr std::chrono::microseconds frame{16667};
    static constexpr std::chrono::seconds idleScan{1};
    // Inputs held when a controller is chosen act only once let go within this time.
    static constexpr double pickGrace = 0.5;

    static std::shared_ptr<GameControllerInput> make(Setup setup);
    ~GameControllerInput();

    // The first scan, then reading on the frame clock.
    void start();
    void stopReading();

    [[nodiscard]] Observers::Subscription observe(std::function<void()> observer) {
        return changed_.subscribe(std::move(observer));
    }
    const std::optional<std::string>& controllerName() const { return controllerName_; }
    const ControllerState& liveState() const { return liveState_; }
    bool live() const { return live_; }
    bool padMode() const { return padMode_; }
    bool coveredBySheet() const { return coveredBySheet_; }
    // The controls' focus registry, made with the reader and cleared by update().
    const std::shared_ptr<ControllerFocus>& focus() const { return focus_; }

    // Re-decides the live rule and the mode.
    void update();
    // The session's host has a new mapping.
    void mappingChanged();
    void rumble(const Rumble& rumble);
    // A user's disconnect: let go of what is held on the host.
    void releaseAll();
    void stopAllRumble();
    void setAppActive(bool active);
    void setCoveredBySheet(bool covered);

    // One pass of the frame clock: reads the controllers' events and steps what needs it.
    void readNow();

    // While a sheet covers the session the driving controller moves the sheet's focus instead: d-pad or left
    // stick, south to choose, east to go back.
    std::function<void(const ControllerNavCommand&)> navigation;

private:
    explicit GameControllerInput(Setup setup);
    void log(std::string_view line) const;
    double now() const;
    void controllersChanged();
    void pickController();
    void changed(Id controller);
    std::optional<ControllerState> snapshot(Id controller) const;
    void markDirty(std::uint8_t pad);
    void flushPads();
    void letGoPads(bool gone);
    void sendAll(const std::vector<InputEvent>& events);
    bool maySend() const;
    void stepNow(const ControllerState& state);
    bool needsTicks(const ControllerState& state) const;
    void tick();
    ControllerMapping hostMapping() const;
    void scheduleRead();
    void navigate(const ControllerState& state);

    Setup setup_;
    Observers changed_;
    std::shared_ptr<ControllerFocus> focus_;
    std::optional<std::string> controllerName_;
    ControllerState liveState_;
    bool coveredBySheet_ = false;
    std::optional<Id> controller_;
    std::vector<Id> connected_;
    bool padMode_ = false;
    PadSlots<Id> slots_;
    std::map<std::uint8_t, GamepadState> lastSent_;
    std::set<std::uint8_t> dirtyPads_;
    bool flushScheduled_ = false;
    std::map<Id, std::shared_ptr<PadRumble>> rumbles_;
    bool hapticErrorSaid_ = false;
    ControllerTranslator translator_;
    double pickedAt_ = 0;
    bool live_ = false;
    bool appActive_ = true;
    std::optional<double> lastStep_;
    bool ticking_ = false;
    bool reading_ = false;
    ControllerNavReader nav_;
    platform::TimerHandle nextRead_;
};

} // namespace quorvane::client
