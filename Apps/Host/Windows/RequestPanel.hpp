#pragma once

// The Allow / Don't Allow panel for a device that asks to pair nearby or over a cable, and the password
// prompt that confirms a permission change.

#include "Host/App/HostModel.hpp"
#include "Host/Windows/HostWindow.hpp"

#include <optional>

class QLineEdit;

namespace quorvane::host::windows {

class RequestPanel final : public PairRequestPanel {
public:
    RequestPanel();
    ~RequestPanel() override;
    void show(const PairRequest& request, std::function<void(bool allow)> answer) override;
    void close() override;
    HostWindow* window() const { return window_; }

private:
    void answer(bool allow);

    HostWindow* window_;
    std::function<void(bool)> answer_;
};

// Asks for the account password; `done` gets it, or nothing when the user cancelled. The typed text never
// outlives the answer.
class PasswordPrompt {
public:
    PasswordPrompt();
    ~PasswordPrompt();
    void ask(const std::string& reason, std::function<void(std::optional<std::string>)> done);
    HostWindow* window() const { return window_; }

private:
    void finish(bool confirmed);

    HostWindow* window_;
    QLabel* reason_;
    QLineEdit* field_;
    std::function<void(std::optional<std::string>)> done_;
};

} // namespace quorvane::host::windows
