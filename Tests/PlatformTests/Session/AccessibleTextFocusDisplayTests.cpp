#include "Platform/Accessibility/AccessibleFocus.hpp"

#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace quorvane;

// A private session bus whose accessibility bus is started the way a desktop session starts it (by asking
// for its address), then the text-focus questions through the real AT-SPI connection.
TEST(AccessibleTextFocusDisplay, AnAccessibilityBusWithNothingInFocusAnswersNoFocus) {
    auto bus = quorvane::testing::SessionBus::start();
    if (!bus) GTEST_SKIP() << "dbus-daemon is not installed here";
    const std::vector<std::string> env{"DBUS_SESSION_BUS_ADDRESS=" + bus->address()};
    // The reply goes to the report descriptor (the child's own output goes to the log).
    quorvane::testing::ChildProcess ask(
        {"sh", "-c",
         "exec dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus "
         "org.a11y.Bus.GetAddress >&3"},
        env, 3);
    // The reply: a "method return" line, then the address.
    // Where at-spi2-core is installed its bus must start; a missing package skips.
    const bool installed = std::filesystem::exists("/usr/libexec/at-spi-bus-launcher");
    if (!ask.started() || ask.readReport(std::chrono::seconds(10)).empty() ||
        ask.readReport(std::chrono::seconds(10)).find("unix:") == std::string::npos) {
        if (!installed) GTEST_SKIP() << "at-spi2-core is not installed here";
        FAIL()
            << "at-spi2-core is installed but its accessibility bus did not answer on the test's session bus";
    }
    // AT-SPI finds its bus through the session bus of the process.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    ::unsetenv("DISPLAY");
    auto reader = platform::connectAccessibleFocus(bus->address());
    ASSERT_TRUE(reader);
    const auto text = platform::textFocusOf(reader);
    ASSERT_TRUE(text);
    text->setAnswerTime(0.25);
    const auto focused = text->focusedElement();
    EXPECT_FALSE(focused.timedOut);
    EXPECT_FALSE(focused.value);
    EXPECT_FALSE(reader->secureInput());
    EXPECT_FALSE(platform::textFocusOf(std::make_shared<platform::NoFocusReader>()));
    reader.reset();
}
