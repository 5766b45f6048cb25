#pragma once

#include "Client/Core/OwnerCheck.hpp"
#include "Platform/Dispatch.hpp"

namespace quorvane::client {

// The owner check of this machine: the user's own password, checked through PAM on `queue` (the viewer's
// "quorvane.owner-check"). The password is asked for by `askPassword` (the viewer's dialog); none means the
// person cancelled.
class PamOwnerCheck final : public OwnerCheck {
public:
    using AskPassword =
        std::function<void(const std::string& reason, std::function<void(std::optional<std::string>)>)>;
    PamOwnerCheck(AskPassword askPassword, std::shared_ptr<platform::DispatchQueue> queue);
    std::string name() const override { return "the password"; }
    void ask(const std::string& reason, Done done) override;

private:
    AskPassword askPassword_;
    std::shared_ptr<platform::DispatchQueue> queue_;
};

} // namespace quorvane::client
