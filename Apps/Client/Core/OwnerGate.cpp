/*
 * Passes a question to the owner check and runs the guarded step only on a confirmed answer. ask()
 * marks the gate busy; the answer is moved to the main queue, where the mark is taken off and the
 * outcome handled. The callbacks hold the gate weakly, so an answer that comes after it is gone
 * runs nothing.
 */
#include "Client/Core/OwnerGate.hpp"

#include "Client/Core/Notices.hpp"
#include "Client/Core/OwnerCheck.hpp"
#include "Platform/Dispatch.hpp"

#include <fmt/format.h>

namespace quorvane::client {

std::shared_ptr<OwnerGate> OwnerGate::make(Setup setup) {
    return std::shared_ptr<OwnerGate>(new OwnerGate(std::move(setup)));
}

std::string OwnerGate::checkName() const {
    return setup_.check ? setup_.check->name() : std::string("the password");
}

void OwnerGate::ask(const std::string& reason, std::function<void()> then) {
    // Such a request is dropped, not queued: its `then` never runs. The mark goes only when the
    // check answers, so a check must call `done` on failure too.
    if (authenticating_ || !setup_.check) return;
    authenticating_ = true;
    std::weak_ptr<OwnerGate> weak = weak_from_this();
    auto main = setup_.main;
    auto name = setup_.check->name();
    setup_.check->ask(reason, [weak, main, then = std::move(then), name](OwnerCheck::Answer answer) {
        main->async([weak, then, answer, name] {
            auto self = weak.lock();
            if (!self) return;
            // Before then(), so that the step may itself ask again.
            self->authenticating_ = false;
            switch (answer.outcome) {
            case OwnerCheck::Outcome::confirmed:
                then();
                break;
            case OwnerCheck::Outcome::cancelled:
                break;
            case OwnerCheck::Outcome::failed:
                self->setup_.log(fmt::format("owner check failed: {}", answer.code
                                                                           ? std::to_string(*answer.code)
                                                                           : std::string("no code")));
                // "the password" cannot be said to recognise anyone, so names with "the " get a
                // sentence without the name.
                self->setup_.notices->setMessage(name.starts_with("the ")
                                                     ? std::string("That was not accepted. Try again.")
                                                     : name + " did not recognise you. Try again.");
                break;
            }
        });
    });
}

} // namespace quorvane::client
