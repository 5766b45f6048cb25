/*
 * Checks PamOwnerCheck with a scripted dialog in place of a real one: ask() hands its reason to
 * the dialog, whose answer decides the outcome. No password means cancelled, a wrong one means
 * failed.
 */
#include "Client/Model/PamOwnerCheck.hpp"

#include <gtest/gtest.h>

#include <future>

using namespace quorvane;
using namespace quorvane::client;

TEST(PamOwnerCheck, ACancelledDialogIsSilentAndAWrongPasswordIsNotAccepted) {
    std::optional<std::string> reason;
    bool cancel = true;
    PamOwnerCheck check([&](const std::string& r, std::function<void(std::optional<std::string>)> answer) {
        reason = r;
        answer(cancel ? std::nullopt : std::optional<std::string>("not-the-password-3f9a"));
    });
    std::promise<OwnerCheck::Answer> first;
    check.ask("Connect to Studio", [&](OwnerCheck::Answer a) { first.set_value(a); });
    EXPECT_EQ(reason, "Connect to Studio");
    EXPECT_EQ(first.get_future().get().outcome, OwnerCheck::Outcome::cancelled);

    cancel = false;
    std::promise<OwnerCheck::Answer> second;
    check.ask("Connect to Studio", [&](OwnerCheck::Answer a) { second.set_value(a); });
    auto future = second.get_future();
    // The wait is bounded, so an answer that never comes fails the test instead of hanging it.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(future.get().outcome, OwnerCheck::Outcome::failed);
}
