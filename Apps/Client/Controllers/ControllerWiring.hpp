#pragma once

#include "Client/Controllers/GameControllerInput.hpp"
#include "Client/Core/HostReplies.hpp"
#include "Client/Core/Observers.hpp"
#include "QuorvaneKit/Input/QuickAction.hpp"

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

class QWidget;

namespace quorvane::platform {
class Controllers;
class Defaults;
class DispatchQueue;
} // namespace quorvane::platform

namespace quorvane::client {

class ClientModel;
class Connection;
class ControllerChoices;
class QuickActionStore;
class QuickActionsSheet;
class SavedHosts;

// The viewer's game controllers and quick actions joined to its model: the per-host controller choices and
// quick actions in the standard defaults, the one controller reader fed by the connection (its phase,
// permissions, watch-only state, rumble and the user's disconnect), and the quick-action store following the
// host being connected to. Made once in main; tests make it the same way.
struct ControllerParts : HostReplies, ConnectionSteps, std::enable_shared_from_this<ControllerParts> {
    struct Setup {
        std::shared_ptr<ClientModel> model;
        std::shared_ptr<platform::Defaults> standard;
        // None: no controller is read (the rest still works).
        std::shared_ptr<platform::Controllers> controllers;
        std::shared_ptr<platform::DispatchQueue> main;
        // Every host counts as taking game controllers ("--pretend-host-takes-controller").
        bool pretendHostTakesController = false;
        std::function<void(std::string_view)> log;
    };

    static std::shared_ptr<ControllerParts> make(Setup setup);
    ~ControllerParts();

    std::shared_ptr<ControllerChoices> choices;
    std::shared_ptr<QuickActionStore> quick;
    std::shared_ptr<GameControllerInput> input;
    std::vector<Observers::Subscription> watches;

    // The connected host said it takes game controllers.
    bool hostSaidController() const;
    // It did, or the run pretends every host does: the controllers may play as pads.
    bool hostTakesController() const;
    // Runs a quick action on the session's host; false when no session may take it.
    bool run(const QuickAction& action) const;
    // Opens the quick actions sheet over `parent` (deleted when closed). While it is open it covers the
    // session, so the controller stops playing on the host and moves the sheet's focus instead.
    QuickActionsSheet* openQuickActions(QWidget* parent);

    // The host's rumble requests; a user's disconnect lets go of what the controllers hold and stops
    // rumbling.
    void rumble(const Rumble& rumble) override;
    void userDisconnecting() override;

private:
    // The name of the host the session is with.
    std::optional<std::string> sessionHost() const;
    // The controller reader's view of the connection and of the choices.
    GameControllerInput::Setup readerSetup(const Setup& setup);
    // A stored choice for the session's host reaches the reader at once.
    void followChoices();
    void followConnection(const std::shared_ptr<SavedHosts>& savedHosts);
    // Runs the quick action called `name`, saying in the log what it found.
    void runByName(const std::string& name) const;

    std::weak_ptr<Connection> connection_;
    bool pretendHostTakesController_ = false;
    const void* sessionSeen_ = nullptr;
    bool learnedForSession_ = false;
    std::function<void(std::string_view)> log_;
};

} // namespace quorvane::client
