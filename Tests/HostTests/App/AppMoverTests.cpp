/*
 * Runs a table of version pairs through InstallPlace::action, then checks that on Linux the
 * program already counts as installed, so AppMover makes no offer.
 */
#include "Host/App/AppMover.hpp"

#include <gtest/gtest.h>

namespace quorvane::host {
namespace {

TEST(AppMover, DecisionsAndNeverAnOfferOnLinux) {
    using A = InstallPlace::Action;
    // Whether the other copy runs changes the outcome even for equal versions: 12 over an idle 12
    // replaces it, over a running 12 does nothing.
    struct Case {
        std::string ours;
        // Empty when there is no other copy.
        std::optional<std::string> theirs;
        bool running;
        A action;
    } cases[] = {
        {"12", std::nullopt, false, A::copy},
        {"12", "12", false, A::replace},
        {"12", "11", false, A::replace},
        {"12", "11", true, A::quitRunningThenReplace},
        {"12", "13", false, A::offerOpenExisting},
        {"12", "13", true, A::nothing},
        {"12", "12", true, A::nothing},
        // Not whole numbers: nothing, never a replace.
        {"12", "?", false, A::nothing},
        {"1.2", "11", false, A::nothing},
        {"12", "12b", true, A::nothing},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InstallPlace::action(c.ours, c.theirs, c.running), c.action)
            << c.ours << " " << c.theirs.value_or("-");
    EXPECT_EQ(InstallPlace::current(), InstallPlace::Place::installed);
    EXPECT_FALSE(AppMover::offerIfNeeded());
}

} // namespace
} // namespace quorvane::host
