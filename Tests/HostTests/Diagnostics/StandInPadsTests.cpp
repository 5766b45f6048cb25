/*
 * Plays two gamepad states through VirtualGamepads onto a StandInPadMaker and compares what it
 * logs and what rumble comes back. The pads work on a hand-drained queue, so the results are in
 * the captured vectors once it has been drained. The maker's describe is then checked alone, with
 * bytes it cannot read and with a report it can.
 */
#include "Host/Diagnostics/StandInPads.hpp"
#include "Host/Input/VirtualGamepads.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Input/DualSense.hpp"

#include <gtest/gtest.h>

namespace quorvane::host {
namespace {

// The session's pads over stand-ins: each state is logged as the pad reads it, and holding south plays a
// game's rumble back through the pads' own rumble path.
TEST(StandInPads, StatesAreLoggedAndSouthHeldRumblesUntilLetGo) {
    FileLog::shared().setEcho(false);
    const auto queue = platform::ManualQueue::make("quorvane.gamepads");
    std::vector<std::string> lines;
    std::vector<Rumble> rumbles;
    const auto pads = VirtualGamepads::make(
        "Phone", [&](const Rumble& r) { rumbles.push_back(r); },
        std::make_shared<StandInPadMaker>([&](const std::string& line) { lines.push_back(line); }), queue);
    const auto allowed = [] { return true; };
    // South, up and l1 are given with a trigger of 9, and the log names them in its own order: "up
    // south l1 l2 0 r2 9".
    pads->update(
        GamepadState(1, GamepadButtons::south | GamepadButtons::up | GamepadButtons::l1, 0, 0, 0, 0, 0, 9),
        allowed);
    queue->drain();
    pads->update(GamepadState::neutral(1), allowed);
    queue->drain();
    EXPECT_EQ(lines,
              (std::vector<std::string>{"stand-in pad QUORVANE-1: made as DualSense Wireless Controller",
                                        "stand-in pad QUORVANE-1: 1: up south l1 l2 0 r2 9",
                                        "stand-in pad QUORVANE-1: 2: none l2 0 r2 0"}));
    // The press plays the two fixed strengths on pad 1; the neutral state plays zeros there, which
    // stops it.
    EXPECT_EQ(rumbles, (std::vector<Rumble>{{1, StandInPadMaker::rumbleLeft, StandInPadMaker::rumbleRight},
                                            {1, 0, 0}}));
    pads->removeAll(true);
}

TEST(StandInPads, AReportThatIsNoInputReportIsSaidAsSuch) {
    EXPECT_EQ(StandInPadMaker::describe("QUORVANE-0", Bytes{0x02, 0x03}),
              "stand-in pad QUORVANE-0: a report of 2 bytes that is no input report");
    // The 7 passed here comes back as the number before the second colon.
    const auto report = DualSense::inputReport(GamepadState(0, GamepadButtons::home, 0, 0, 0, 0, 0, 0), 7);
    EXPECT_EQ(StandInPadMaker::describe("QUORVANE-0", report), "stand-in pad QUORVANE-0: 7: home l2 0 r2 0");
}

} // namespace
} // namespace quorvane::host
