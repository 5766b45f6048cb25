// Qt's windows of this process on a GNOME Wayland desktop of the test's own, beside the host's virtual
// displays: a monitor the host takes away while Qt's loop stands still (a busy main thread) stays until Qt
// has taken it in. Qt 6.4 binds an output it is told of even when the compositor has already taken it away
// again, and the compositor answers that binding with an event for a screen Qt has deleted by then.

#include "Platform/Log.hpp"
#include "Platform/Wayland/QtOutputs.hpp"
#include "Platform/Wayland/WaylandDesktop.hpp"

#include "Support/GnomeWayland.hpp"
#include "Support/Inbox.hpp"
#include "Support/ScopedVariable.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <gtest/gtest.h>

#include <optional>
#include <regex>

namespace quorvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(QtOutputsDisplay, AMonitorTakenAwayWhileQtsLoopStandsStillWaitsUntilQtHasIt) {
    auto desktop = quorvane::testing::GnomeWayland::start(1024, 768);
    if (!desktop) GTEST_SKIP() << "the compositor, PipeWire or WirePlumber is not installed here";
    auto environment = desktop->environment();
    environment.push_back("QT_QPA_PLATFORM=wayland");
    quorvane::testing::ScopedEnvironment scoped(environment);
    auto lines = std::make_shared<quorvane::testing::Inbox<std::string>>();
    setLogSink([lines](std::string_view line) { lines->put(std::string(line)); });

    static int argc = 1;
    static char name[] = "tests";
    static char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("wayland"));
    followQtsOutputs();

    // From here until the monitor is gone Qt's loop does not turn, as on a busy main thread.
    auto wayland = WaylandDesktop::shared();
    VirtualDisplayDescriptor descriptor;
    descriptor.name = "test";
    descriptor.maxPixelsWide = 800;
    descriptor.maxPixelsHigh = 600;
    const auto id = wayland->displays()->createVirtual(descriptor);
    ASSERT_TRUE(id);
    ASSERT_TRUE(wayland->displays()->applySettings(*id, false, 800, 600, 60));
    auto pictures = std::make_shared<quorvane::testing::Inbox<int>>();
    CaptureStreamCallbacks callbacks;
    callbacks.onFrame = [pictures](PixelBufferRef picture, bool) {
        if (picture) pictures->put(picture->width);
    };
    CaptureStreamConfig config;
    config.displayID = *id;
    config.onlyThisDisplay = true;
    auto started = wayland->capture()->startStream(config, std::move(callbacks));
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<CaptureStream>>(started))
        << std::get<std::string>(started) << desktop->logs();
    auto stream = std::get<std::shared_ptr<CaptureStream>>(started);
    ASSERT_TRUE(pictures->waitForAny([](int width) { return width == 800; }, 20s)) << desktop->logs();
    // Taken away as the host does when a device's view changes.
    stream->stop();
    stream.reset();
    wayland->displays()->destroyVirtual(*id);

    const std::regex waiting("a session's monitor goes once this app's windows have taken in (Meta-[0-9]+)");
    std::smatch found;
    std::string line;
    ASSERT_TRUE(lines->waitForAny(
        [&](const std::string& l) {
            line = l;
            return std::regex_search(line, found, waiting);
        },
        20s))
        << desktop->logs();
    const std::string connector = found[1];
    EXPECT_NE(desktop->monitors().find('"' + connector + '"'), std::string::npos)
        << connector << " is still there while Qt has not taken it in";

    // Qt's loop turns again: it takes the monitor in, the host takes it away, and Qt lets its screen go.
    const auto qtHas = [&] {
        for (const auto* screen : QGuiApplication::screens())
            if (screen->name().toStdString() == connector) return true;
        return false;
    };
    bool seen = false;
    EXPECT_TRUE(quorvane::testing::eventually(
        [&] {
            QCoreApplication::processEvents();
            seen = seen || qtHas();
            return seen && !qtHas();
        },
        30s))
        << "Qt took " << connector << " in: " << seen << desktop->logs();
    EXPECT_EQ(desktop->monitors().find('"' + connector + '"'), std::string::npos);
    setLogSink({});
}

} // namespace
} // namespace quorvane::platform
