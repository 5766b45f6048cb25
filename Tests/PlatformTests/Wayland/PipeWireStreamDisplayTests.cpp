// A stream of the compositor's virtual monitor on a GNOME Wayland desktop of the test's own: the compositor
// draws a still display once, when its stream starts, so a first picture lost on its way must be asked for
// again or the display stays unseen; and after its monitors are arranged anew, a picture lost then is asked
// for again too; and a change the compositor stops drawing half way is asked for again once the stream is
// quiet.

#include "Platform/Wayland/MutterBus.hpp"
#include "Platform/Wayland/MutterDisplayConfig.hpp"
#include "Platform/Wayland/PipeWireStream.hpp"
#include "Platform/Wayland/WaylandLayout.hpp"
#include "Platform/Wayland/WaylandState.hpp"

#include "Support/GnomeWayland.hpp"
#include "Support/Inbox.hpp"
#include "Support/ScopedVariable.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <QImage>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#ifndef QUORVANE_INPUT_RECORDER
#define QUORVANE_INPUT_RECORDER ""
#endif

namespace quorvane::platform {
namespace {

// A still desktop and a stream of a virtual monitor of `width` x `height` on it, read with every picture
// that is waited for thrown away until the stream asks the compositor to draw again.
class PipeWireStreamDisplay : public ::testing::Test {
protected:
    std::unique_ptr<quorvane::testing::GnomeWayland> desktop;
    std::shared_ptr<quorvane::testing::Inbox<PixelBufferRef>> pictures =
        std::make_shared<quorvane::testing::Inbox<PixelBufferRef>>();
    std::shared_ptr<quorvane::testing::Inbox<std::string>> errors =
        std::make_shared<quorvane::testing::Inbox<std::string>>();
    std::mutex lock;
    std::unique_ptr<PipeWireStream> stream;
    std::shared_ptr<MutterSession> session;
    // The desktop's environment in this process; the next test's servers start in the environment as it was.
    std::optional<quorvane::testing::ScopedEnvironment> environment;

    void TearDown() override {
        {
            std::lock_guard guard(lock);
            stream.reset();
        }
        if (session) session->stop();
        environment.reset();
    }

    // `afterChange`: the pictures after each one that changed are taken as the cursor alone too, until the
    // stream asks the compositor to draw again.
    void start(int width, int height, bool afterChange = false) {
        desktop = quorvane::testing::GnomeWayland::start(1024, 768);
        if (!desktop) GTEST_SKIP() << "the compositor, PipeWire or WirePlumber is not installed here";
        environment.emplace(desktop->environment());
        MutterSession::Callbacks callbacks;
        callbacks.onStream = [this, width, height, afterChange, pictures = pictures,
                              errors = errors](std::uint32_t node) {
            PipeWireStream::Callbacks reading;
            reading.onFrame = [pictures](PixelBufferRef picture) { pictures->put(std::move(picture)); };
            reading.onError = [errors](const std::string& why) { errors->put(why); };
            reading.loseUntilAsked = true;
            reading.loseAfterChange = afterChange;
            std::string why;
            auto made = PipeWireStream::connect(node, width, height, std::move(reading), why);
            if (!made) errors->put(why);
            std::lock_guard guard(lock);
            stream = std::move(made);
        };
        std::string why;
        session = MutterSession::start({width, height, {}}, true, std::move(callbacks), why);
        ASSERT_TRUE(session) << why << desktop->logs();
    }

    // The host's arrangement for a device's own view, made by the host's own layout: the virtual monitor
    // made the main one and this computer's monitor put into its logical monitor; returns once the
    // compositor has it.
    void mirror() {
        const auto read = readMutterDisplays();
        ASSERT_TRUE(read) << desktop->logs();
        std::string own, shown;
        for (const auto& m : read->monitors)
            (m.streamsOwn() ? shown : own) = m.connector;
        ASSERT_FALSE(own.empty() || shown.empty()) << desktop->monitors();
        constexpr std::uint32_t ownId = 1, shownId = WaylandState::firstVirtual;
        const WaylandLayout layout(*read, {{own, ownId}}, {{shownId, 1024, 768, 1, shown}}, {});
        DisplayConfiguration view;
        view.changes.resize(2);
        view.changes[0].id = shownId;
        view.changes[1].id = ownId;
        view.changes[0].origin = view.changes[1].origin = std::pair{0, 0};
        view.changes[1].mirrorOf = shownId;
        view.main = shownId;
        const auto mirrored = layout.logical(view);
        ASSERT_TRUE(mirrored && mirrored->size() == 1 && mirrored->front().monitors.size() == 2)
            << desktop->monitors();
        const auto refused = applyMutterDisplays(read->serial, *mirrored);
        ASSERT_FALSE(refused) << *refused;
        ASSERT_TRUE(quorvane::testing::eventually([&] {
            const auto now = readMutterDisplays();
            return now && now->logical.size() == 1 && now->logical.front().monitors.size() == 2;
        })) << desktop->monitors();
    }

    // The stream told before the monitors change, so that whatever the compositor hands over of the change
    // is thrown away as when it hands nothing over, and then mirror(); `before`: the pictures until then.
    void mirrorTold(std::size_t& before) {
        before = pictures->size();
        {
            std::lock_guard guard(lock);
            stream->expectPicture();
        }
        mirror();
    }

    std::string failure() const {
        return (errors->items().empty() ? std::string() : errors->items().front()) + desktop->logs();
    }
};

bool whole(const PixelBufferRef& p, int width, int height) {
    return p && p->width == width && p->height == height;
}

TEST_F(PipeWireStreamDisplay, AStillDisplaysLostFirstPictureIsDrawnAgain) {
    ASSERT_NO_FATAL_FAILURE(start(1280, 720));
    if (IsSkipped()) return;

    // Nothing on the desktop moves: only the compositor drawing the display again brings a picture.
    EXPECT_TRUE(pictures->waitForAny([](const PixelBufferRef& p) { return whole(p, 1280, 720); }))
        << failure();
    {
        std::lock_guard guard(lock);
        stream.reset();
    }
    // The picture as it came, to be looked at: the compositor's empty desktop, the whole monitor.
    const auto got = pictures->items();
    if (const auto first =
            std::find_if(got.begin(), got.end(), [](const PixelBufferRef& p) { return whole(p, 1280, 720); });
        first != got.end()) {
        const auto folder = std::filesystem::current_path() / "screens" / "wayland-stream";
        std::filesystem::create_directories(folder);
        const auto& p = **first;
        QImage(p.data, p.width, p.height, p.stride, QImage::Format_RGB32)
            .save(QString::fromStdString((folder / "drawn-again.png").string()), "PNG");
    }
}

// The host's arrangement for a device's own view, made by the host's own layout: the virtual monitor made
// the main one and this computer's monitor put into its logical monitor. The picture of that is thrown away
// (as one the stream missed would be), and the stream, told the monitors changed, asks for one again; on a
// busy machine that picture must come through too.
TEST_F(PipeWireStreamDisplay, AStillDisplaysPictureAfterItsMonitorsAreArrangedAnewIsDrawnAgain) {
    ASSERT_NO_FATAL_FAILURE(start(1024, 768));
    if (IsSkipped()) return;
    ASSERT_TRUE(pictures->waitForAny([](const PixelBufferRef& p) { return whole(p, 1024, 768); }))
        << failure();

    std::size_t before = 0;
    ASSERT_NO_FATAL_FAILURE(mirrorTold(before));

    // Whether or not it shows anything new (nothing on the desktop moved), it is the compositor's drawing.
    EXPECT_TRUE(pictures->waitCount(before + 1, std::chrono::seconds(20)))
        << failure() << desktop->monitors();
}

// A shortcut the host pressed (a workspace switch, showing the desktop): on a busy machine the compositor
// may record none of its animation's last paint, so the display stands still with the device's picture stale.
// Once the stream has been quiet a while after it was told, it asks for the display again.
TEST_F(PipeWireStreamDisplay, AStillDisplayAfterAPressedShortcutIsDrawnAgain) {
    ASSERT_NO_FATAL_FAILURE(start(1024, 768));
    if (IsSkipped()) return;
    ASSERT_TRUE(pictures->waitForAny([](const PixelBufferRef& p) { return whole(p, 1024, 768); }))
        << failure();
    const auto before = pictures->size();
    {
        std::lock_guard guard(lock);
        stream->expectPicture(true);
    }
    EXPECT_TRUE(pictures->waitCount(before + 1, std::chrono::seconds(20))) << failure();
}

// A window that opens on the device's view by itself (no input from the host) and paints itself red and then
// blue: on a busy machine the compositor may stop drawing in the middle of it, the stream having brought its
// first picture and then the cursor alone, and draw again only when something else moves. Here every picture
// after one that changed comes as the cursor alone until the stream asks for a drawing; once the stream is
// quiet after the change, it asks, and the display comes as it stands, blue.
TEST_F(PipeWireStreamDisplay, AChangeTheCompositorStopsDrawingHalfWayIsDrawnAgainOnceTheStreamIsQuiet) {
    ASSERT_NO_FATAL_FAILURE(start(1024, 768, true));
    if (IsSkipped()) return;
    ASSERT_TRUE(pictures->waitForAny([](const PixelBufferRef& p) { return whole(p, 1024, 768); }))
        << failure();
    std::size_t arranged = 0;
    ASSERT_NO_FATAL_FAILURE(mirrorTold(arranged));
    ASSERT_TRUE(pictures->waitCount(arranged + 1, std::chrono::seconds(20))) << failure();

    ASSERT_TRUE(std::filesystem::exists(QUORVANE_INPUT_RECORDER))
        << "the input recorder is not built: " << QUORVANE_INPUT_RECORDER;
    quorvane::testing::TempFolder folder;
    const auto commands = folder.path() / "recorder.commands";
    ASSERT_EQ(::mkfifo(commands.c_str(), 0600), 0);
    auto windowEnvironment = desktop->environment();
    windowEnvironment.push_back("QT_QPA_PLATFORM=wayland");
    const auto said = folder.path() / "recorder.out";
    const auto saidSo = [&](const std::string& text) {
        return quorvane::testing::eventually(
            [&] { return quorvane::testing::readAll(said).find(text) != std::string::npos; });
    };
    quorvane::testing::ChildProcess window({QUORVANE_INPUT_RECORDER, "--commands", commands.string()},
                                           windowEnvironment, std::nullopt, said.string());
    ASSERT_TRUE(saidSo("shown ")) << "the Wayland window did not show\n" << quorvane::testing::readAll(said);
    std::ofstream(commands) << "colour FF0000\ncolour 0000FF\n";
    ASSERT_TRUE(saidSo("painted 0000FF")) << quorvane::testing::readAll(said);
    // Blue, green and red bytes: the stream's layout.
    EXPECT_TRUE(pictures->waitForAny(
        [](const PixelBufferRef& p) {
            if (!whole(p, 1024, 768)) return false;
            const auto* middle =
                p->data + std::size_t(p->height / 2) * p->stride + std::size_t(p->width / 2) * 4;
            return middle[0] > 200 && middle[1] < 60 && middle[2] < 60;
        },
        std::chrono::seconds(20)))
        << failure();
}

} // namespace
} // namespace quorvane::platform
