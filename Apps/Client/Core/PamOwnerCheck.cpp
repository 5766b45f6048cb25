/*
 * Gets the password from askPassword_, then runs the PAM check, which may block, on queue_. A
 * missing asker answers failed at once, a missing password answers cancelled, and any result but
 * accepted counts as failed. So `done` may run on the caller's thread, the asker's or the queue's.
 */
#include "Client/Core/PamOwnerCheck.hpp"

#include "Platform/Owner/PamCheck.hpp"

namespace quorvane::client {

PamOwnerCheck::PamOwnerCheck(AskPassword askPassword, std::shared_ptr<platform::DispatchQueue> queue)
    : askPassword_(std::move(askPassword)), queue_(std::move(queue)) {}

void PamOwnerCheck::ask(const std::string& reason, Done done) {
    if (!askPassword_) {
        done({Outcome::failed, std::nullopt});
        return;
    }
    // Copied so that the callback does not need this object to be alive.
    auto queue = queue_;
    askPassword_(reason, [queue, done](std::optional<std::string> password) {
        if (!password) {
            done({Outcome::cancelled, std::nullopt});
            return;
        }
        queue->async([password = std::move(*password), done]() mutable {
            auto answer = platform::PamCheck::check(std::move(password));
            done(
                {answer.result == platform::PamCheck::Result::accepted ? Outcome::confirmed : Outcome::failed,
                 answer.code});
        });
    });
}

} // namespace quorvane::client
