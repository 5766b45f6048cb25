#include "Platform/Accessibility/AccessibleFocus.hpp"

#include "Platform/Accessibility/AccessibilityBus.hpp"
#include "Support/Inbox.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

using namespace quorvane;

// A session bus whose accessibility bus has nothing in focus: the reader is made on the bus it was given (not
// the process's own) and sees no prompt; where there is no session bus at all there is no reader.
TEST(AccessibleFocusDisplay, NoPromptIsSeenWhereNothingIsInFocusOrThereIsNoBus) {
    auto bus = quorvane::testing::SessionBus::start();
    if (!bus) GTEST_SKIP() << "dbus-daemon is not installed here";
    if (!std::filesystem::exists("/usr/libexec/at-spi-bus-launcher"))
        GTEST_SKIP() << "at-spi2-core is not installed here";
    const auto reader = platform::connectAccessibleFocus(bus->address());
    ASSERT_TRUE(reader);
    EXPECT_FALSE(reader->secureInput());
    EXPECT_TRUE(reader->prompts().empty());
    EXPECT_FALSE(platform::connectAccessibleFocus("unix:path=/nonexistent/quorvane-bus"));
    platform::NoFocusReader none;
    EXPECT_FALSE(none.secureInput());
    EXPECT_TRUE(none.prompts().empty());
    EXPECT_TRUE(platform::passwordPromptPrograms().count("gcr-prompter"));
}

// Two desktop sessions at once (two tests' own, or two users') each get an accessibility bus of their own:
// their launchers' buses must not meet at one socket, or the programs of one would talk on the other's.
TEST(AccessibleFocusDisplay, TwoSessionsAtOnceHaveAccessibilityBusesOfTheirOwn) {
    auto first = quorvane::testing::SessionBus::start();
    auto second = quorvane::testing::SessionBus::start();
    if (!first || !second) GTEST_SKIP() << "dbus-daemon is not installed here";
    if (!std::filesystem::exists("/usr/libexec/at-spi-bus-launcher"))
        GTEST_SKIP() << "at-spi2-core is not installed here";
    // The launcher starts its bus at the first ask; on a busy machine an ask may go unanswered in time.
    const auto busOf = [](const quorvane::testing::SessionBus& session) {
        std::string address, why;
        quorvane::testing::eventually(
            [&] { return !(address = platform::answeringAccessibilityBus(session.address(), why)).empty(); },
            std::chrono::seconds(30));
        // Where it listens, without the bus's own id after it.
        return address.substr(0, address.find(','));
    };
    const auto one = busOf(*first), other = busOf(*second);
    ASSERT_FALSE(one.empty());
    ASSERT_FALSE(other.empty());
    EXPECT_NE(one, other);
}
