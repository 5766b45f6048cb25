// Qt's windows of this process on a GNOME Wayland desktop of the test's own, beside the host's virtual
// displays: a monitor the host takes away while Qt's loop stands still (a busy main thread) stays until Qt
// has taken it in; and where nothing holds it back, Qt guarded as the host guards it lives on. Qt 6.4 binds
// an output it is told of even when the compositor has already taken it away again, and the compositor
// answers that binding with an event for a screen Qt has deleted by then.

#include "Platform/Log.hpp"
#include "Platform/Wayland/QtOutputs.hpp"
#include "Platform/Wayland/WaylandDesktop.hpp"

#include "Support/GnomeWayland.hpp"
#include "Support/Inbox.hpp"
#include "Support/ScopedVariable.hpp"
#include "Support/ShownMonitor.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <set>

namespace quorvane::platform {
namespace {

using namespace std::chrono_literals;

// A desktop of the test's own, and this process's Qt on it, its outputs followed as the host follows them.
class QtOutputsDisplay : public ::testing::Test {
protected:
    void SetUp() override { start(true); }
    // `follow`: the desktop holds back taking an output away until Qt has it, as the host's does.
    void start(bool follow) {
        desktop = quorvane::testing::GnomeWayland::start(1024, 768);
        if (!desktop) GTEST_SKIP() << "the compositor, PipeWire or WirePlumber is not installed here";
        auto environment = desktop->environment();
        environment.push_back("QT_QPA_PLATFORM=wayland");
        scoped.emplace(environment);
        setLogSink([lines = lines](std::string_view line) { lines->put(std::string(line)); });
        static int argc = 1;
        static char name[] = "tests";
        static char* argv[] = {name, nullptr};
        guarded = guardQtsOutputs();
        app = std::make_unique<QGuiApplication>(argc, argv);
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("wayland"));
        if (follow) followQtsOutputs();
    }
    void TearDown() override { setLogSink({}); }

    std::unique_ptr<quorvane::testing::GnomeWayland> desktop;
    std::optional<quorvane::testing::ScopedEnvironment> scoped;
    std::shared_ptr<quorvane::testing::Inbox<std::string>> lines =
        std::make_shared<quorvane::testing::Inbox<std::string>>();
    std::unique_ptr<QGuiApplication> app;
    bool guarded = false;
};

TEST_F(QtOutputsDisplay, AMonitorTakenAwayWhileQtsLoopStandsStillWaitsUntilQtHasIt) {
    // From here until the monitor is gone Qt's loop does not turn, as on a busy main thread.
    auto wayland = WaylandDesktop::shared();
    auto shown = quorvane::testing::ShownMonitor::show(*wayland, 800, 600);
    ASSERT_TRUE(shown) << desktop->logs();
    shown.end(*wayland);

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
}

// Where nothing holds a monitor back for Qt, one made and taken away while Qt's loop stands still is told
// to Qt and taken away in one turn of its loop; Qt asks after it, the compositor answers about an output it
// has taken away, and Qt (guarded as the host guards it) lives on without a screen for it.
class UnfollowedQtOutputsDisplay : public QtOutputsDisplay {
protected:
    void SetUp() override { start(false); }
};

TEST_F(UnfollowedQtOutputsDisplay, AMonitorMadeAndTakenAwayInOneTurnOfQtsLoopLeavesQtRunning) {
    ASSERT_TRUE(guarded) << "Qt's Wayland client is not the one the host knows";
    std::set<std::string> before;
    for (const auto* screen : QGuiApplication::screens())
        before.insert(screen->name().toStdString());
    auto wayland = WaylandDesktop::shared();
    auto shown = quorvane::testing::ShownMonitor::show(*wayland, 800, 600);
    ASSERT_TRUE(shown) << desktop->logs();
    const auto virtualMonitor = [&] {
        return desktop->monitors().find("Virtual remote monitor") != std::string::npos;
    };
    ASSERT_TRUE(virtualMonitor()) << desktop->monitors();
    shown.end(*wayland);
    ASSERT_TRUE(quorvane::testing::eventually([&] { return !virtualMonitor(); }, 20s)) << desktop->monitors();

    // Qt's loop turns: it is told of the monitor and of its going at once.
    EXPECT_TRUE(quorvane::testing::eventually(
        [&] {
            QCoreApplication::processEvents();
            const auto said = lines->items();
            return std::any_of(said.begin(), said.end(), [](const std::string& l) {
                return l.find("Qt asked after an output the compositor had already taken away") !=
                       std::string::npos;
            });
        },
        20s))
        << desktop->logs();
    for (int turn = 0; turn < 10; ++turn)
        QCoreApplication::processEvents();
    std::set<std::string> after;
    for (const auto* screen : QGuiApplication::screens())
        after.insert(screen->name().toStdString());
    EXPECT_EQ(after, before);
}

} // namespace
} // namespace quorvane::platform
