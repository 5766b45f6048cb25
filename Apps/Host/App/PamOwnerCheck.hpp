#pragma once

#include "Host/App/PermissionMenu.hpp"

namespace quorvane::host {

// The owner check over the account password (PAM). The password prompt is a window of the menu-bar views:
// until one is set, this computer cannot ask.
class PamOwnerCheck final : public OwnerCheck {
public:
    // Shows `reason` and hands back the typed password, or nothing when the user cancelled.
    using Prompt =
        std::function<void(const std::string& reason, std::function<void(std::optional<std::string>)>)>;

    explicit PamOwnerCheck(std::shared_ptr<platform::DispatchQueue> background)
        : background_(std::move(background)) {}
    void setPrompt(Prompt prompt) { prompt_ = std::move(prompt); }

    std::optional<std::string> cannotAsk() override;
    void ask(const std::string& reason, std::function<void(Answer)> done) override;

private:
    std::shared_ptr<platform::DispatchQueue> background_;
    Prompt prompt_;
};

} // namespace quorvane::host
