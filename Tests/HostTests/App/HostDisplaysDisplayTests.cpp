// The host's displays over a live session, through the real assembly on Xorg with the dummy driver (whose
// spare outputs make virtual displays): what a session leaves for the next one, and settings changed while
// one runs.

#include "HostTests/App/HostAssemblyFixture.hpp"

#include "Host/Displays/DisplayManager.hpp"
#include "Platform/Displays/DisplayServer.hpp"

namespace quorvane::host {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::readAll;

class HostDisplaysDisplay : public assemblytest::HostAssemblyDisplay {
protected:
    // The host on a dummy-driver desktop whose sessions get virtual displays; skipped where that driver is
    // missing.
    void startOnVirtualDisplays() {
        sharedDisplay = false;
        ASSERT_NO_FATAL_FAILURE(startHostAndPair());
        if (IsSkipped()) return;
        if (x->kind() != quorvane::testing::XServer::Kind::xorgDummy)
            GTEST_SKIP() << "virtual displays need Xorg's dummy driver, which is not installed here";
        host->permissions->set(DevicePermissions::everything, deviceID());
    }

    std::size_t logCount(const std::string& line) const {
        const auto text = readAll(log);
        std::size_t count = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++count;
        return count;
    }

    // The device leaves: on purpose ("client-quit": nothing is kept for it), or by another end, after which
    // its virtual display is kept for the grace in case it comes back.
    void leave(const std::string& reason = Bye::clientQuit) {
        client->stop(reason);
        ASSERT_TRUE(ending());
        ASSERT_TRUE(pumpUntil([&] { return !host->model->status().clientID; }));
        client.reset();
    }

    // Whether every output but the session's virtual display puts out nothing.
    bool ownScreensDark(platform::DisplayServer& server) {
        const auto shown = DisplayManager::shared()->display();
        bool any = false;
        for (const auto& d : server.online()) {
            if (shown && d.id == *shown) continue;
            const auto ramp = server.gamma(d.id);
            if (!ramp || ramp->red.empty()) return false;
            any = true;
            if (std::any_of(ramp->red.begin(), ramp->red.end(), [](auto v) { return v != 0; })) return false;
        }
        return any;
    }
};

// A session that ends with "Sleep the display" on an X server without DPMS blanks the screen instead, and the
// host keeps its displays: the next session gets its virtual display again.
TEST_F(HostDisplaysDisplay, DisplaySleepWithoutDPMSLeavesTheNextSessionItsVirtualDisplay) {
    xSwitches = {"-extension", "DPMS"};
    ASSERT_NO_FATAL_FAILURE(startOnVirtualDisplays());
    if (IsSkipped()) return;
    SessionChoices sleep;
    sleep.onEnd = SessionEndAction::sleepDisplay;
    choices = sleep;
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(logSays(", virtual display, "));
    ASSERT_NO_FATAL_FAILURE(leave());
    ASSERT_TRUE(logSays("end of session: putting the display to sleep (Laptop's session)")) << readAll(log);

    choices.reset();
    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_TRUE(logSays(", virtual display, ", 2)) << readAll(log);
    EXPECT_EQ(logCount("virtual display failed"), 0u) << readAll(log);
    EXPECT_EQ(logCount("could not put the display to sleep"), 0u) << readAll(log);
    EXPECT_TRUE(DisplayManager::shared()->display().has_value());
}

// "This computer's screen" and "This computer's speakers" changed during a session act on it at once, both
// ways.
TEST_F(HostDisplaysDisplay, TheScreenAndSpeakerSettingsActOnTheRunningSession) {
    ASSERT_NO_FATAL_FAILURE(startOnVirtualDisplays());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(logSays(", virtual display, "));
    std::string whyNot;
    const auto server = platform::openXDisplayServer(x->display(), &whyNot);
    ASSERT_TRUE(server) << whyNot;
    EXPECT_FALSE(ownScreensDark(*server));

    main->async([&] { host->model->setBlackout(true); });
    EXPECT_TRUE(pumpUntil([&] { return ownScreensDark(*server); })) << readAll(log);
    main->async([&] { host->model->setBlackout(false); });
    EXPECT_TRUE(pumpUntil([&] { return !ownScreensDark(*server); })) << readAll(log);

    // Silenced as the session began (the setting is on unless turned off), given back, silenced again.
    ASSERT_TRUE(logSays("silenced for the session")) << readAll(log);
    main->async([&] { host->model->setSilenceSpeakers(false); });
    EXPECT_TRUE(logSays(" plays again")) << readAll(log);
    main->async([&] { host->model->setSilenceSpeakers(true); });
    EXPECT_TRUE(logSays("silenced for the session", 2)) << readAll(log);
}

// A session that asks for this computer's own display as it is does not show a virtual display kept from the
// session before; and a display added under a session on a virtual display brings a fresh key frame.
TEST_F(HostDisplaysDisplay, AnOwnDisplaySessionLetsAKeptVirtualDisplayGoAndARearrangementBringsAKeyFrame) {
    ASSERT_NO_FATAL_FAILURE(startOnVirtualDisplays());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(logSays(", virtual display, "));
    const auto made = DisplayManager::shared()->display();
    ASSERT_TRUE(made);
    std::string whyNot;
    const auto server = platform::openXDisplayServer(x->display(), &whyNot);
    ASSERT_TRUE(server) << whyNot;

    // A monitor comes on beside the host's own (a spare output of the dummy driver, as xrandr turns one
    // on): the displays are arranged again under the stream.
    const auto xrandr = [&](std::vector<std::string> words) {
        words.insert(words.begin(), "xrandr");
        quorvane::testing::ChildProcess tool(words, {"DISPLAY=" + x->display()}, std::nullopt,
                                             (folder / "xrandr.out").string());
        return pumpUntil([&] { return !tool.running(); }) && tool.exitStatus() == 0;
    };
    ASSERT_TRUE(xrandr({"--newmode", "plugged", "38.25", "800", "832", "912", "1024", "600", "603", "607",
                        "624", "-hsync", "+vsync"}))
        << readAll(folder / "xrandr.out");
    ASSERT_TRUE(xrandr({"--addmode", "DUMMY9", "plugged"})) << readAll(folder / "xrandr.out");
    ASSERT_TRUE(xrandr({"--output", "DUMMY9", "--mode", "plugged", "--pos", "4000x0"}))
        << readAll(folder / "xrandr.out");
    EXPECT_TRUE(logSays("capture: a key frame, as the displays were arranged again")) << readAll(log);
    ASSERT_TRUE(xrandr({"--output", "DUMMY9", "--off"})) << readAll(folder / "xrandr.out");

    // Ended by an error on the device's side: kept for it to come back.
    ASSERT_NO_FATAL_FAILURE(leave(Bye::error));
    ASSERT_TRUE(pumpUntil([&] { return DisplayManager::shared()->isHolding(); }));
    ownDisplay = true;
    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_TRUE(
        logSays("virtual display: let go now; a session that shows this computer's own display as it is is "
                "starting"))
        << readAll(log);
    EXPECT_FALSE(DisplayManager::shared()->display().has_value());
    EXPECT_TRUE(pumpUntil([&] {
        for (const auto& d : server->online())
            if (d.id == *made) return false;
        return true;
    }));
    EXPECT_TRUE(logSays("this computer's own display"));
}

} // namespace
} // namespace quorvane::host
