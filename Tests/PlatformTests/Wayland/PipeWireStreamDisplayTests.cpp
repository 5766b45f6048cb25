// A stream of the compositor's virtual monitor on a GNOME Wayland desktop of the test's own: the compositor
// draws a still display once, when its stream starts, so a first picture lost on its way must be asked for
// again or the display stays unseen.

#include "Platform/Wayland/MutterBus.hpp"
#include "Platform/Wayland/PipeWireStream.hpp"

#include "Support/GnomeWayland.hpp"
#include "Support/Inbox.hpp"

#include <QImage>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace quorvane::platform {
namespace {

TEST(PipeWireStreamDisplay, AStillDisplaysLostFirstPictureIsDrawnAgain) {
    auto desktop = quorvane::testing::GnomeWayland::start(1024, 768);
    if (!desktop) GTEST_SKIP() << "the compositor, PipeWire or WirePlumber is not installed here";
    for (const auto& setting : desktop->environment()) {
        const auto split = setting.find('=');
        ::setenv(setting.substr(0, split).c_str(), setting.substr(split + 1).c_str(), 1);
    }

    auto pictures = std::make_shared<quorvane::testing::Inbox<PixelBufferRef>>();
    auto errors = std::make_shared<quorvane::testing::Inbox<std::string>>();
    std::mutex lock;
    std::unique_ptr<PipeWireStream> stream;
    MutterSession::Callbacks callbacks;
    callbacks.onStream = [&, pictures, errors](std::uint32_t node) {
        PipeWireStream::Callbacks reading;
        reading.onFrame = [pictures](PixelBufferRef picture) { pictures->put(std::move(picture)); };
        reading.onError = [errors](const std::string& why) { errors->put(why); };
        reading.loseFirst = 1;
        std::string why;
        auto made = PipeWireStream::connect(node, 1280, 720, std::move(reading), why);
        if (!made) errors->put(why);
        std::lock_guard guard(lock);
        stream = std::move(made);
    };
    std::string why;
    auto session = MutterSession::start({1280, 720, {}}, true, std::move(callbacks), why);
    ASSERT_TRUE(session) << why << desktop->logs();

    // Nothing on the desktop moves: only the compositor drawing the display again brings a picture.
    const auto whole = [](const PixelBufferRef& p) { return p && p->width == 1280 && p->height == 720; };
    EXPECT_TRUE(pictures->waitForAny(whole))
        << (errors->items().empty() ? std::string() : errors->items().front()) << desktop->logs();
    {
        std::lock_guard guard(lock);
        stream.reset();
    }
    // The picture as it came, to be looked at: the compositor's empty desktop, the whole monitor.
    const auto got = pictures->items();
    if (const auto first = std::find_if(got.begin(), got.end(), whole); first != got.end()) {
        const auto folder = std::filesystem::current_path() / "screens" / "wayland-stream";
        std::filesystem::create_directories(folder);
        const auto& p = **first;
        QImage(p.data, p.width, p.height, p.stride, QImage::Format_RGB32)
            .save(QString::fromStdString((folder / "drawn-again.png").string()), "PNG");
    }
    session->stop();
}

} // namespace
} // namespace quorvane::platform
