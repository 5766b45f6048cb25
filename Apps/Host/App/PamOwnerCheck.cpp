/*
 * Turns a password typed at the prompt into an owner's answer, with the check itself run on the
 * background queue.
 */
#include "Host/App/PamOwnerCheck.hpp"

#include "Platform/Auth/PasswordCheck.hpp"

namespace quorvane::host {

std::optional<std::string> PamOwnerCheck::cannotAsk() {
    if (!prompt_) return std::string("no password prompt is available");
    if (!platform::PasswordCheck::userName()) return std::string("this user has no account entry");
    return std::nullopt;
}

void PamOwnerCheck::ask(const std::string& reason, std::function<void(Answer)> done) {
    // Captures the queue, not this object, so an open prompt does not depend on the object's
    // lifetime.
    prompt_(reason, [background = background_, done = std::move(done)](std::optional<std::string> password) {
        if (!password) {
            // Cancelling answers directly on the prompt's thread; a typed password is answered
            // from the background queue.
            done(Answer{false, true, std::string("cancelled")});
            return;
        }
        background->async([password = std::move(*password), done]() mutable {
            const auto result = platform::PasswordCheck::check(password);
            std::fill(password.begin(), password.end(), '\0');
            Answer answer;
            answer.confirmed = result.confirmed;
            if (!result.confirmed) answer.error = result.error;
            answer.wrong = result.wrong;
            done(answer);
        });
    });
}

} // namespace quorvane::host
