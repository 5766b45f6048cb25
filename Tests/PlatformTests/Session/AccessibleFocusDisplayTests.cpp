#include "Platform/Accessibility/AccessibleFocus.hpp"

#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

using namespace quorvane;

TEST(AccessibleFocusDisplay, ASessionWithoutAnAccessibilityBusSeesNoPrompt) {
    auto bus = quorvane::testing::SessionBus::start();
    if (!bus) GTEST_SKIP() << "dbus-daemon is not installed here";
    EXPECT_FALSE(platform::connectAccessibleFocus(bus->address()));
    EXPECT_FALSE(platform::connectAccessibleFocus("unix:path=/nonexistent/quorvane-bus"));
    platform::NoFocusReader none;
    EXPECT_FALSE(none.secureInput());
    EXPECT_TRUE(none.prompts().empty());
    EXPECT_TRUE(platform::passwordPromptPrograms().count("gcr-prompter"));
}
