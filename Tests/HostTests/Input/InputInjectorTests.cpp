#include "FakeInput.hpp"

#include "Host/Input/InputInjector.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"

#include <gtest/gtest.h>

#include "Support/TempFolder.hpp"

#include <cmath>
#include <fstream>
#include <sstream>

using namespace quorvane;
using namespace quorvane::host;
using Lines = std::vector<std::string>;
using M = InputEvent::KeyModifiers;

namespace {

// The process log sent to a file of its own for one test.
struct LogCapture {
    quorvane::testing::TempFolder folder;
    std::filesystem::path file = folder.path() / "host.log";
    LogCapture() {
        FileLog::shared().setEcho(false);
        FileLog::shared().open(file);
    }
    std::string text() const {
        std::ifstream in(file);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
};

struct InjectorFixture : ::testing::Test {
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    // The injector's one queue: its work, and its timers on the test's clock.
    std::shared_ptr<platform::ManualQueue> queue = platform::ManualQueue::make("input", clock);
    std::shared_ptr<quorvane::testing::FakePoster> poster = std::make_shared<quorvane::testing::FakePoster>();
    std::shared_ptr<quorvane::testing::FakeKeyboard> keyboard =
        std::make_shared<quorvane::testing::FakeKeyboard>();
    std::shared_ptr<InputInjector> injector = make({});

    std::shared_ptr<InputInjector> make(InputInjector::Settings settings) {
        settings.repeatTiming = std::pair{0.5, 0.05};
        return InputInjector::make(poster, keyboard, settings, queue, clock);
    }
    // One event from the device, handled before the test goes on.
    void handle(const InputEvent& event) {
        injector->handle(event);
        queue->drain();
    }
    void advance(std::chrono::milliseconds by) { queue->advance(by); }
};

} // namespace

TEST_F(InjectorFixture, SmallMovesAccumulateAndWildOnesAreIgnored) {
    poster->at = {100, 100};
    handle(InputEvent::pointerMove(0.4f, 0));
    handle(InputEvent::pointerMove(0.4f, 0));
    EXPECT_TRUE(poster->take().empty());
    handle(InputEvent::pointerMove(0.4f, 0));
    EXPECT_EQ(poster->take(), Lines{"move 101 100"});
    for (float bad : {5000.f, -6000.f, NAN, INFINITY})
        handle(InputEvent::pointerMove(bad, 0));
    EXPECT_TRUE(poster->take().empty());
    // The 0.2 left over is still there: 0.8 more makes a step.
    handle(InputEvent::pointerMove(0.85f, 0));
    EXPECT_EQ(poster->take(), Lines{"move 102 100"});
}

TEST_F(InjectorFixture, AbsolutePlacesStayShortOfAHiddenDock) {
    injector->setDockEdge("bottom");
    handle(InputEvent::pointerAbsolute(0.5f, 1));
    EXPECT_EQ(poster->take(), Lines{"move 720 896"});
    injector->setDockEdge(std::nullopt);
    handle(InputEvent::pointerAbsolute(2, -1));
    EXPECT_EQ(poster->take(), Lines{"move 1439 0"});
    handle(InputEvent::pointerAbsolute(NAN, 0.5f));
    EXPECT_TRUE(poster->take().empty());
}

TEST_F(InjectorFixture, ButtonsArePressedOnceAndMapped) {
    handle(InputEvent::button(0, true, 1));
    handle(InputEvent::button(0, true, 1));
    handle(InputEvent::button(1, false, 1));
    handle(InputEvent::button(1, true, 1));
    handle(InputEvent::button(3, true, 1));
    handle(InputEvent::button(9, true, 1));
    EXPECT_EQ(poster->take(), (Lines{"button 1 down", "button 3 down", "button 8 down"}));
    injector->releaseAll(false);
    EXPECT_EQ(poster->take(), (Lines{"button 1 up", "button 3 up", "button 8 up"}));
}

TEST_F(InjectorFixture, ScrollBecomesWheelClicksAndEndsDropTheRest) {
    handle(InputEvent::scroll(0, 25, InputEvent::ScrollPhase::changed));
    EXPECT_EQ(poster->take(), (Lines{"button 4 down", "button 4 up", "button 4 down", "button 4 up"}));
    // 5 px are left: another 5 makes a click, unless the scroll ended in between.
    handle(InputEvent::scroll(0, 0, InputEvent::ScrollPhase::ended));
    handle(InputEvent::scroll(-12, 5, InputEvent::ScrollPhase::began));
    EXPECT_EQ(poster->take(), (Lines{"button 7 down", "button 7 up"}));
    handle(InputEvent::scroll(0, 30000, InputEvent::ScrollPhase::changed));
    EXPECT_TRUE(poster->take().empty());
}

// Where the display takes pixels, a trackpad's scroll goes as whole pixels (downward positive there), the
// fractions carried on, with the end of the gesture told; the wheel's limits still hold.
TEST_F(InjectorFixture, ScrollGoesAsPixelsWhereTheDisplayTakesThem) {
    poster->pixels = true;
    handle(InputEvent::scroll(0, 25.5f, InputEvent::ScrollPhase::changed));
    handle(InputEvent::scroll(-3, 0.5f, InputEvent::ScrollPhase::changed));
    EXPECT_EQ(poster->take(), (Lines{"scroll 0 -25", "scroll 3 -1"}));
    handle(InputEvent::scroll(0, 0, InputEvent::ScrollPhase::ended));
    EXPECT_EQ(poster->take(), (Lines{"scroll 0 0 end"}));
    handle(InputEvent::scroll(0, 0.25f, InputEvent::ScrollPhase::changed));
    handle(InputEvent::scroll(0, 30000, InputEvent::ScrollPhase::changed));
    EXPECT_TRUE(poster->take().empty());
}

TEST_F(InjectorFixture, PinchIsControlWithTheWheel) {
    handle(InputEvent::magnify(0.25f, InputEvent::GesturePhase::began));
    EXPECT_EQ(poster->take(), (Lines{"key 37 down", "button 4 down", "button 4 up", "button 4 down",
                                     "button 4 up", "key 37 up"}));
    handle(InputEvent::rotate(30, InputEvent::GesturePhase::began));
    EXPECT_TRUE(poster->take().empty());
}

TEST_F(InjectorFixture, HotCornerFiresOncePerVisit) {
    std::vector<HotCorners::Corner> fired;
    injector->setOnHotCorner([&](HotCorners::Corner c, std::uint64_t) { fired.push_back(c); });
    handle(InputEvent::pointerAbsolute(0, 0));
    advance(std::chrono::milliseconds(200));
    handle(InputEvent::pointerMove(1, 1));
    advance(std::chrono::milliseconds(100));
    EXPECT_EQ(fired, std::vector{HotCorners::Corner::topLeft});
    advance(std::chrono::milliseconds(500));
    handle(InputEvent::pointerMove(1, 0));
    advance(std::chrono::milliseconds(500));
    EXPECT_EQ(fired.size(), 1u);
    // Out and back in: a new visit.
    handle(InputEvent::pointerAbsolute(0.5f, 0.5f));
    handle(InputEvent::pointerAbsolute(1, 0));
    advance(std::chrono::milliseconds(300));
    EXPECT_EQ(fired, (std::vector{HotCorners::Corner::topLeft, HotCorners::Corner::topRight}));
    // Leaving before the dwell is over fires nothing.
    handle(InputEvent::pointerAbsolute(0, 1));
    advance(std::chrono::milliseconds(100));
    handle(InputEvent::pointerAbsolute(0.5f, 0.5f));
    advance(std::chrono::milliseconds(300));
    EXPECT_EQ(fired.size(), 2u);
}

TEST_F(InjectorFixture, ARepeatAndACornerDwellTakeTurnsOnTheOneQueue) {
    std::vector<std::uint64_t> heldAtCorner;
    injector->setOnHotCorner([&](HotCorners::Corner, std::uint64_t held) {
        heldAtCorner.push_back(held);
        // Called on the injector's queue: calling back in runs in place, waiting for nothing.
        injector->releaseAll(false);
    });
    handle(InputEvent::key(56, true));
    handle(InputEvent::key(0, true, M::repeats));
    EXPECT_EQ(poster->take(), (Lines{"key 50 down", "key 38 down"}));
    advance(std::chrono::milliseconds(510));
    EXPECT_EQ(poster->take(), (Lines{"key 38 up", "key 38 down"}));
    // Into the corner between two repeats: the dwell ends at 760 ms, after the repeat of 750 ms and before
    // that of 800 ms, and lets go of the key, so the repeats stop.
    handle(InputEvent::pointerAbsolute(0, 0));
    advance(std::chrono::milliseconds(800));
    Lines expected{"move 0 0"};
    for (int i = 0; i < 5; ++i)
        expected.insert(expected.end(), {"key 38 up", "key 38 down"});
    expected.insert(expected.end(), {"key 38 up", "key 50 up"});
    EXPECT_EQ(poster->take(), expected);
    EXPECT_EQ(heldAtCorner, std::vector<std::uint64_t>{InputInjector::flagShift});
}

TEST_F(InjectorFixture, NoHotCornersOnADisplayArea) {
    int fired = 0;
    injector->setOnHotCorner([&](HotCorners::Corner, std::uint64_t) { ++fired; });
    injector->setDisplayBounds([](std::uint32_t) { return platform::ScreenArea{0, 0, 1440, 900}; });
    injector->setArea(InputInjector::PointerArea::of(7));
    handle(InputEvent::pointerAbsolute(0, 0));
    advance(std::chrono::milliseconds(400));
    EXPECT_EQ(fired, 0);
}

// The session's own display is where the desktop lives: its corners are hot, and every input acts wherever
// this computer's own mouse left the pointer.
TEST_F(InjectorFixture, HotCornersAreTheCornersOfTheDisplayTheDesktopLivesOn) {
    std::vector<HotCorners::Corner> fired;
    injector->setOnHotCorner([&](HotCorners::Corner c, std::uint64_t) { fired.push_back(c); });
    poster->displays[7] = platform::ScreenArea{0, 0, 1280, 800};
    injector->setArea(InputInjector::PointerArea::desktopOn(7));
    handle(InputEvent::pointerAbsolute(1, 1));
    advance(std::chrono::milliseconds(400));
    EXPECT_EQ(poster->take(), Lines{"move 1279 799"});
    EXPECT_EQ(fired, std::vector{HotCorners::Corner::bottomRight});
    // The whole screen is wider (the host's own screen stands beside): its corner is not the display's.
    poster->area = {0, 0, 1280 + 1920, 1080};
    poster->at = {3000, 1000};
    handle(InputEvent::button(0, true, 1));
    EXPECT_EQ(poster->take(), Lines{"button 1 down"});
    EXPECT_EQ(injector->heldOffDisplay(), 0);
}

// The display's place is read from the server at each event: after a resize the very next event maps by the
// new size, though the session was told of it by nobody.
TEST_F(InjectorFixture, APointerPositionMapsByTheDisplaysSizeAtThatMoment) {
    struct Case {
        platform::ScreenArea display;
        float x, y;
        std::string move;
    };
    const std::vector<Case> cases{
        {{0, 0, 2304, 1238}, 0.5f, 0.5f, "move 1152 619"}, {{0, 0, 1600, 942}, 0.5f, 0.5f, "move 800 471"},
        {{0, 0, 2400, 1342}, 1, 1, "move 2399 1341"},      {{0, 0, 2400, 1400}, 0.5f, 0.5f, "move 1200 700"},
        {{1920, 0, 1280, 800}, 0, 0, "move 1920 0"},
    };
    // What the session last heard is stale on purpose: only the server's answer counts while it has one.
    injector->setDisplayBounds([](std::uint32_t) { return platform::ScreenArea{0, 0, 2304, 1238}; });
    injector->setArea(InputInjector::PointerArea::desktopOn(7));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.move);
        poster->displays[7] = c.display;
        handle(InputEvent::pointerAbsolute(c.x, c.y));
        EXPECT_EQ(poster->take(), Lines{c.move});
    }
    // A display the server cannot read falls back on what the session was told.
    poster->displays.clear();
    handle(InputEvent::pointerAbsolute(0.5f, 0.5f));
    EXPECT_EQ(poster->take(), Lines{"move 1152 619"});
}

TEST_F(InjectorFixture, EventsOffTheDisplayAreaAreHeldOff) {
    injector->setDisplayBounds([](std::uint32_t) { return platform::ScreenArea{1440, 0, 800, 600}; });
    injector->setArea(InputInjector::PointerArea::of(7));
    poster->at = {10, 10};
    handle(InputEvent::button(0, true, 1));
    EXPECT_EQ(injector->heldOffDisplay(), 1);
    handle(InputEvent::pointerAbsolute(0.5f, 0.5f));
    EXPECT_EQ(poster->take(), Lines{"move 1840 300"});
    handle(InputEvent::button(0, true, 1));
    EXPECT_EQ(poster->take(), Lines{"button 1 down"});
    injector->setArea(InputInjector::PointerArea::nowhere());
    handle(InputEvent::pointerMove(3, 3));
    EXPECT_EQ(injector->heldOffDisplay(), 2);
}

TEST_F(InjectorFixture, ReleasedForGoodIgnoresEverything) {
    handle(InputEvent::key(0, true));
    handle(InputEvent::key(56, true));
    poster->take();
    const auto before = injector->eventsPosted();
    injector->releaseAll(true);
    EXPECT_EQ(poster->take(), (Lines{"key 38 up", "key 50 up"}));
    handle(InputEvent::key(0, true));
    handle(InputEvent::pointerMove(10, 10));
    EXPECT_TRUE(poster->take().empty());
    EXPECT_EQ(injector->eventsPosted(), before);
}

TEST_F(InjectorFixture, KeysHoldTheModifiersTheyNeed) {
    // Command-A with the modifier in the event but no Command key held: Super is held around the press.
    handle(InputEvent::key(0, true, M::command));
    handle(InputEvent::key(0, false, M::command));
    EXPECT_EQ(poster->take(), (Lines{"key 133 down", "key 38 down", "key 133 up", "key 38 up"}));
    // A held Shift key is not pressed again.
    handle(InputEvent::key(56, true, M::shift));
    handle(InputEvent::key(0, true, M::shift));
    EXPECT_EQ(poster->take(), (Lines{"key 50 down", "key 38 down"}));
    // Keys this layout lacks go through a borrowed spare key (F1 is there, F2 is not).
    handle(InputEvent::key(120, true));
    handle(InputEvent::key(120, false));
    EXPECT_EQ(poster->take(), (Lines{"key 200 down", "key 200 up"}));
    EXPECT_EQ(keyboard->borrowed.size(), 1u);
    advance(std::chrono::seconds(11));
    EXPECT_TRUE(keyboard->borrowed.empty());
}

TEST_F(InjectorFixture, HostRepeatRunsUntilReleaseOrSilence) {
    handle(InputEvent::key(0, true, M::repeats));
    EXPECT_EQ(poster->take(), Lines{"key 38 down"});
    handle(InputEvent::key(0, true, M::repeats));
    EXPECT_TRUE(poster->take().empty());
    // A repeat is a release and a press, as the X server repeats a key.
    advance(std::chrono::milliseconds(500));
    EXPECT_EQ(poster->take(), (Lines{"key 38 up", "key 38 down"}));
    // Shift does not stop the repeat.
    injector->heard();
    handle(InputEvent::key(56, true));
    advance(std::chrono::milliseconds(50));
    EXPECT_EQ(poster->take(), (Lines{"key 50 down", "key 38 up", "key 38 down"}));
    handle(InputEvent::key(0, false));
    advance(std::chrono::milliseconds(200));
    EXPECT_EQ(poster->take(), Lines{"key 38 up"});
    EXPECT_EQ(injector->keysRepeated(), 2);
}

// The viewer asks for the repeat with its display's first repeat of a held key: the host's delay counts
// from the press, so the repeat goes on at once, every interval. A viewer's repeat of a held Shift is no
// second press; a key pressed again without asking for repeat (older viewers) is one more repeat of it.
TEST_F(InjectorFixture, AViewersRepeatGoesOnAtTheHostsRateFromTheKeysPress) {
    handle(InputEvent::key(0, true));
    EXPECT_EQ(poster->take(), Lines{"key 38 down"});
    advance(std::chrono::milliseconds(520));
    EXPECT_TRUE(poster->take().empty());
    injector->heard();
    handle(InputEvent::key(0, true, M::repeats));
    EXPECT_EQ(poster->take(), (Lines{"key 38 up", "key 38 down"}));
    advance(std::chrono::milliseconds(50));
    EXPECT_EQ(poster->take(), (Lines{"key 38 up", "key 38 down"}));
    advance(std::chrono::milliseconds(100));
    EXPECT_EQ(poster->take().size(), 4u);
    handle(InputEvent::key(0, false));
    EXPECT_EQ(poster->take(), Lines{"key 38 up"});

    handle(InputEvent::key(56, true));
    handle(InputEvent::key(56, true, M::repeats));
    handle(InputEvent::key(56, true));
    EXPECT_EQ(poster->take(), Lines{"key 50 down"});
    handle(InputEvent::key(12, true, M::shift));
    handle(InputEvent::key(12, true, M::shift));
    EXPECT_EQ(poster->take(), (Lines{"key 24 down", "key 24 up", "key 24 down"}));
}

// The repeats keep to the display's schedule from the press whatever comes late: a viewer's request that
// arrives after several repeats were due, a queue that was busy for a while (its missed ticks skipped), and
// a stall longer than half a second, whose rest is let go rather than typed in a burst.
TEST_F(InjectorFixture, RepeatsThatFellDueWhileLateAreMadeAtTheNextTick) {
    handle(InputEvent::key(0, true));
    EXPECT_EQ(poster->take(), Lines{"key 38 down"});
    // Due at 500, 550, 600, 650 and 700 ms; the viewer's request comes at 700.
    advance(std::chrono::milliseconds(700));
    injector->heard();
    handle(InputEvent::key(0, true, M::repeats));
    EXPECT_EQ(poster->take().size(), 2u);
    advance(std::chrono::milliseconds(50));
    EXPECT_EQ(poster->take().size(), 2u * 5) << "the four missed and the one due at 750 ms";
    // Busy for 300 ms: the queue runs its tick once, at 1050 ms.
    injector->heard();
    clock->set(clock->now() + std::chrono::milliseconds(300));
    queue->drain();
    EXPECT_EQ(poster->take().size(), 2u * 6);
    EXPECT_EQ(injector->keysRepeated(), 11);
    // Busy for two seconds: half a second's worth of repeats, then the schedule goes on.
    injector->heard();
    clock->set(clock->now() + std::chrono::milliseconds(2000));
    queue->drain();
    EXPECT_EQ(poster->take().size(), 2u * 10);
    advance(std::chrono::milliseconds(50));
    EXPECT_EQ(poster->take().size(), 2u);
}

// A display whose keyboards take no change of their repeat (Xvfb) repeats held keys itself: the host adds
// no repeat of its own and no second press.
TEST_F(InjectorFixture, ADisplayThatRepeatsItselfGetsOnePress) {
    InputInjector::Settings settings;
    settings.displayRepeats = true;
    injector = make(settings);
    handle(InputEvent::key(0, true));
    handle(InputEvent::key(0, true, M::repeats));
    advance(std::chrono::milliseconds(1000));
    handle(InputEvent::key(0, false));
    EXPECT_EQ(poster->take(), (Lines{"key 38 down", "key 38 up"}));
}

TEST_F(InjectorFixture, RepeatStopsWhenTheClientFallsSilent) {
    LogCapture log;
    handle(InputEvent::key(0, true, M::repeats));
    poster->take();
    advance(std::chrono::milliseconds(2600));
    const auto repeats = poster->take();
    EXPECT_FALSE(repeats.empty());
    advance(std::chrono::milliseconds(500));
    EXPECT_TRUE(poster->take().empty());
    EXPECT_NE(log.text().find("key repeat: stopped (nothing heard from the client for 2.5 s)"),
              std::string::npos)
        << log.text();
}

TEST_F(InjectorFixture, AnotherKeyWithoutRepeatEndsTheRepeat) {
    handle(InputEvent::key(11, true, M::repeats));
    handle(InputEvent::key(0, true));
    poster->take();
    advance(std::chrono::milliseconds(1000));
    EXPECT_TRUE(poster->take().empty());
}

TEST_F(InjectorFixture, TextTypesThroughTheLayoutOrASpareKey) {
    handle(InputEvent::text("aA@é"));
    EXPECT_EQ(poster->take(), (Lines{"key 38 down", "key 38 up", "key 50 down", "key 38 down", "key 38 up",
                                     "key 50 up", "key 108 down", "key 24 down", "key 24 up", "key 108 up",
                                     "key 200 down", "key 200 up"}));
    EXPECT_EQ(keyboard->borrowed.at(200), 0xe9u);
    // Kept for ten seconds after the last key typed on it: a busy application reads the symbol late.
    advance(std::chrono::seconds(6));
    handle(InputEvent::text("é"));
    EXPECT_EQ(poster->take(), (Lines{"key 200 down", "key 200 up"}));
    advance(std::chrono::seconds(9));
    EXPECT_FALSE(keyboard->borrowed.empty());
    advance(std::chrono::seconds(2));
    EXPECT_TRUE(keyboard->borrowed.empty());
    // More foreign characters than spares: the spares are given back and borrowed again.
    handle(InputEvent::text("éèê"));
    EXPECT_EQ(poster->take().size(), 6u);
    EXPECT_EQ(keyboard->restores, 2);
}

TEST_F(InjectorFixture, CharacterShortcutsUseTheLayout) {
    handle(InputEvent::character("q", M::command));
    EXPECT_EQ(poster->take(), (Lines{"key 133 down", "key 24 down", "key 24 up", "key 133 up"}));
    handle(InputEvent::character("é", M::command));
    EXPECT_TRUE(poster->take().empty());
    handle(InputEvent::character("é"));
    EXPECT_EQ(poster->take(), (Lines{"key 200 down", "key 200 up"}));
}

TEST_F(InjectorFixture, LoggedKeysAreNotPosted) {
    LogCapture log;
    InputInjector::Settings settings;
    settings.logKeys = true;
    auto logging = make(settings);
    logging->handle(InputEvent::key(0, true));
    logging->handle(InputEvent::key(0, false));
    queue->drain();
    EXPECT_TRUE(poster->take().empty());
    EXPECT_NE(log.text().find("key 0 down\n"), std::string::npos);
    EXPECT_NE(log.text().find("key 0 up\n"), std::string::npos);
}

TEST_F(InjectorFixture, NoInputPostsNothing) {
    InputInjector::Settings settings;
    settings.noInput = true;
    auto off = make(settings);
    off->handle(InputEvent::key(0, true));
    off->handle(InputEvent::pointerMove(5, 5));
    queue->drain();
    EXPECT_TRUE(poster->take().empty());
    EXPECT_EQ(off->eventsPosted(), 0);
}

TEST_F(InjectorFixture, HeldPointerMovesByStepsOnly) {
    injector->setPointerHeld(true);
    handle(InputEvent::pointerAbsolute(0.5f, 0.5f));
    handle(InputEvent::pointerAbsolute(0.51f, 0.5f));
    handle(InputEvent::pointerMove(2, -3));
    EXPECT_EQ(poster->take(), (Lines{"rel 14 0", "rel 2 -3"}));
    injector->setPointerHeld(false);
    handle(InputEvent::pointerAbsolute(0.5f, 0.5f));
    EXPECT_EQ(poster->take(), Lines{"move 720 450"});
}

TEST_F(InjectorFixture, UnfollowedMovesAreReported) {
    std::vector<bool> reports;
    injector->setOnMove([&](bool followed) { reports.push_back(followed); });
    handle(InputEvent::pointerAbsolute(0.5f, 0.5f));
    advance(std::chrono::milliseconds(10));
    handle(InputEvent::pointerMove(5, 0));
    poster->follows = false;
    advance(std::chrono::milliseconds(10));
    handle(InputEvent::pointerMove(5, 0));
    advance(std::chrono::milliseconds(10));
    handle(InputEvent::pointerMove(5, 0));
    EXPECT_EQ(reports, (std::vector<bool>{true, true, false}));
}
