// A stream of the compositor's virtual monitor on a GNOME Wayland desktop of the test's own: the compositor
// draws a still display once, when its stream starts, so a first picture lost on its way must be asked for
// again or the display stays unseen.

#include "Platform/Wayland/MutterBus.hpp"
#include "Platform/Wayland/PipeWireStream.hpp"

#include "Support/GnomeWayland.hpp"
#include "Support/Inbox.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quorvane::platform {
namespace {

TEST(PipeWireStreamDisplay, AStillDisplaysLostFirstPictureIsDrawnAgain) {
    auto desktop = quorvane::testing::GnomeWayland::start(1024, 768);
    if (!desktop) GTEST_SKIP() << "the compositor, PipeWire or WirePlumber is not installed here";
    for (const auto& setting : desktop->environment()) {
        const auto split = setting.find('=');
        ::setenv(setting.substr(0, split).c_str(), setting.substr(split + 1).c_str(), 1);
    }

    auto sizes = std::make_shared<quorvane::testing::Inbox<std::pair<int, int>>>();
    auto errors = std::make_shared<quorvane::testing::Inbox<std::string>>();
    std::mutex lock;
    std::unique_ptr<PipeWireStream> pictures;
    MutterSession::Callbacks callbacks;
    callbacks.onStream = [&, sizes, errors](std::uint32_t node) {
        PipeWireStream::Callbacks reading;
        reading.onFrame = [sizes](PixelBufferRef picture) { sizes->put({picture->width, picture->height}); };
        reading.onError = [errors](const std::string& why) { errors->put(why); };
        reading.loseFirst = 1;
        std::string why;
        auto made = PipeWireStream::connect(node, 1280, 720, std::move(reading), why);
        if (!made) errors->put(why);
        std::lock_guard guard(lock);
        pictures = std::move(made);
    };
    std::string why;
    auto session = MutterSession::start({1280, 720, {}}, true, std::move(callbacks), why);
    ASSERT_TRUE(session) << why << desktop->logs();

    // Nothing on the desktop moves: only the compositor drawing the display again brings a picture.
    EXPECT_TRUE(sizes->waitForAny([](const auto& size) { return size == std::make_pair(1280, 720); }))
        << (errors->items().empty() ? std::string() : errors->items().front()) << desktop->logs();
    {
        std::lock_guard guard(lock);
        pictures.reset();
    }
    session->stop();
}

} // namespace
} // namespace quorvane::platform
