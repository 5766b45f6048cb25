/*
 * Gives the check a scripted password prompt and a queue the test drains by hand, then looks at
 * when each answer arrives as well as what it says.
 */
#include "Client/Core/PamOwnerCheck.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::client;

TEST(PamOwnerCheck, ACancelledDialogIsSilentAndAWrongPasswordIsNotAccepted) {
    std::optional<std::string> reason;
    bool cancel = true;
    const auto queue = platform::ManualQueue::make("quorvane.owner-check");
    PamOwnerCheck check(
        [&](const std::string& r, std::function<void(std::optional<std::string>)> answer) {
            reason = r;
            answer(cancel ? std::nullopt : std::optional<std::string>("not-the-password-3f9a"));
        },
        queue);
    std::optional<OwnerCheck::Answer> first;
    check.ask("Connect to Studio", [&](OwnerCheck::Answer a) { first = a; });
    EXPECT_EQ(reason, "Connect to Studio");
    ASSERT_TRUE(first) << "a cancel is answered at once";
    EXPECT_EQ(first->outcome, OwnerCheck::Outcome::cancelled);

    cancel = false;
    std::optional<OwnerCheck::Answer> second;
    check.ask("Connect to Studio", [&](OwnerCheck::Answer a) { second = a; });
    // The prompt has already replied inside ask(), so at this point only the undrained queue holds
    // the outcome back; a check made on the caller's thread would fail here.
    EXPECT_FALSE(second) << "the password is checked on the queue";
    queue->drain();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->outcome, OwnerCheck::Outcome::failed);
}
