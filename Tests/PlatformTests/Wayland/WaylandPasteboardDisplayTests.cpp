// The clipboard of a GNOME Wayland desktop of the test's own, through the compositor's remote-desktop
// clipboard: what one session copies, another reads in every format it was offered in, each format read right
// after the one before, as the host reads a copy's plain text and then its HTML.

#include "Platform/Wayland/WaylandPasteboard.hpp"

#include "Support/GnomeWayland.hpp"
#include "Support/ScopedVariable.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace quorvane::platform {
namespace {

using namespace std::chrono_literals;

class WaylandPasteboardDisplay : public ::testing::Test {
protected:
    std::unique_ptr<quorvane::testing::GnomeWayland> desktop;
    // The desktop's environment in this process, put back after the test.
    std::optional<quorvane::testing::ScopedEnvironment> environment;

    void start() {
        desktop = quorvane::testing::GnomeWayland::start(1024, 768);
        if (!desktop) GTEST_SKIP() << "the compositor, PipeWire or WirePlumber is not installed here";
        environment.emplace(desktop->environment());
    }
};

std::string textOf(const std::optional<Bytes>& b) {
    return b ? std::string(b->begin(), b->end()) : "(none)";
}

TEST_F(WaylandPasteboardDisplay, EveryFormatOfACopyIsReadOneRightAfterTheOther) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) return;
    std::string why;
    const auto copier = WaylandPasteboard::make(why);
    ASSERT_TRUE(copier) << why << desktop->logs();
    const auto reader = WaylandPasteboard::make(why);
    ASSERT_TRUE(reader) << why << desktop->logs();
    std::mutex lock;
    std::condition_variable changed;
    reader->onChange([&] {
        std::lock_guard guard(lock);
        changed.notify_all();
    });

    // The compositor finishes a read in its own loop after the reader has the whole of it; a second read
    // at once meets the first still counted as running, each round again.
    for (int round = 0; round < 200; ++round) {
        const auto plain = "copy " + std::to_string(round);
        const auto html = "<b>" + plain + "</b>";
        const auto before = reader->changeCount();
        ASSERT_TRUE(copier->write({{PasteboardTypes::plainText, Bytes(plain.begin(), plain.end())},
                                   {PasteboardTypes::html, Bytes(html.begin(), html.end())}}));
        {
            std::unique_lock held(lock);
            ASSERT_TRUE(changed.wait_for(held, 10s, [&] { return reader->changeCount() != before; }))
                << "round " << round << desktop->logs();
        }
        const auto types = reader->types();
        ASSERT_NE(std::find(types.begin(), types.end(), PasteboardTypes::html), types.end())
            << "round " << round;
        EXPECT_EQ(textOf(reader->data(PasteboardTypes::plainText)), plain) << "round " << round;
        EXPECT_EQ(textOf(reader->data(PasteboardTypes::html)), html) << "round " << round;
        if (HasFailure()) break;
    }
}

} // namespace
} // namespace quorvane::platform
