#pragma once

#include "Client/Core/Observers.hpp"
#include "QuorvaneKit/Input/ControllerMapping.hpp"
#include "QuorvaneKit/Protocol/Kinds.hpp"

#include <QDialog>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QVBoxLayout;
class QWidget;

namespace quorvane::client {

class Connection;
struct ControllerParts;

// The "Game controller" screen: which controller is connected, whether it plays on the session's host as a
// game pad or as keys and mouse, and that host's mapping (the switch "Use the controller", what each stick
// and button sends, a reset to the standard mapping). Every change is stored for the session's host at once;
// without a session the standard mapping is shown and edits are dropped.
class ControllerSettings final : public QDialog {
public:
    static constexpr const char* noController =
        "No controller connected: plug one in by USB, or pair a wireless one over Bluetooth (bluetoothctl, "
        "or the desktop's Bluetooth tool where it has one)";

    ControllerSettings(std::shared_ptr<ControllerParts> parts, std::shared_ptr<Connection> connection,
                       QWidget* parent = nullptr);

    // The current host: the live session's host name.
    std::optional<std::string> currentHost() const;
    ControllerMapping currentMapping() const;
    // Stores a whole mapping for the current host; dropped without one.
    void store(const ControllerMapping& mapping);
    // The five ways a stick can be used, as the picker names them.
    static const std::vector<std::string>& stickKinds();
    static StickMode withKind(const StickMode& mode, std::size_t kind);
    static std::size_t kindOf(const StickMode& mode);
    // Whether an input shows as pressed on the live controller.
    bool lit(ControllerInput input) const;
    // The question before a reset; answers whether the user confirmed.
    std::function<bool()> confirmReset;
    void reset();
    void rebuild();

private:
    QWidget* stickSection(const std::string& title, const std::string& id, bool left,
                          const ControllerMapping& m);
    // The host's own name during a session; without one, words for whichever computer comes next.
    std::string hostPlace() const;

    std::shared_ptr<ControllerParts> parts_;
    std::weak_ptr<Connection> connection_;
    std::vector<Observers::Subscription> watches_;
    QWidget* content_ = nullptr;
    QVBoxLayout* layout_ = nullptr;
};

} // namespace quorvane::client
