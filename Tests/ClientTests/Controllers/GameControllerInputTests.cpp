/*
 * Drives the controller reader with fake controllers and a hand-advanced queue, then compares the
 * events it sends, its log lines and its rumble requests with exact expectations. The reader asks
 * for its session state through callbacks that read the fixture's fields, so a test changes a
 * field and then lets the reader decide again. After start() the queue has to be drained before
 * the first check. Input set on the fake controllers turns into events when a frame runs, and
 * take() empties the record so that the next expectation covers later events alone.
 */
#include "Client/Controllers/GameControllerInput.hpp"
#include "Support/FakeControllers.hpp"

#include <gtest/gtest.h>

namespace quorvane::client {
namespace {

using platform::PadButton;
using quorvane::testing::FakeControllers;
using E = InputEvent;

// The reader on a manual main queue over fake controllers, with a session whose state the test sets and
// whose sent events it reads.
struct ReaderFixture : ::testing::Test {
    std::shared_ptr<platform::ManualQueue> main = platform::ManualQueue::make("main");
    std::shared_ptr<FakeControllers> pads = std::make_shared<FakeControllers>();
    std::optional<std::string> host = std::string("Studio");
    // The callbacks set below read these fields at the moment they are called, so a change here
    // needs no new reader, but update() or another trigger has to make the reader ask again.
    bool connected = true, watchOnly = false, control = true, asPad = true;
    ControllerMapping mapping = ControllerMapping::standard();
    std::vector<E> sent;
    std::vector<std::string> lines;
    std::shared_ptr<GameControllerInput> reader;

    void SetUp() override {
        GameControllerInput::Setup setup;
        setup.main = main;
        setup.controllers = pads;
        setup.model.sessionHost = [this] { return host; };
        setup.model.connected = [this] { return connected; };
        setup.model.watchOnly = [this] { return watchOnly; };
        setup.model.controlAllowed = [this] { return control; };
        setup.model.asPad = [this] { return asPad; };
        // The controller's name is ignored, so every controller in a test shares the one mapping.
        setup.model.mapping = [this](const std::string&) { return mapping; };
        setup.model.send = [this](const E& e) { sent.push_back(e); };
        setup.log = [this](std::string_view line) { lines.emplace_back(line); };
        reader = GameControllerInput::make(std::move(setup));
    }
    // One step of the reader's clock; the drain runs whatever the advance left waiting on the
    // queue.
    void frame() {
        main->advance(GameControllerInput::frame);
        main->drain();
    }
    bool logged(std::string_view line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::vector<E> take() { return std::exchange(sent, {}); }
};

// A pad state with these buttons down and its six other values at zero.
GamepadState padWith(std::uint8_t pad, GamepadButtons buttons) {
    return GamepadState(pad, buttons, 0, 0, 0, 0, 0, 0);
}

TEST_F(ReaderFixture, PadModeSendsEachPadsStateOnceAndNeverHome) {
    const auto a = pads->connect("First");
    const auto b = pads->connect("Second");
    reader->start();
    main->drain();
    EXPECT_TRUE(reader->live());
    EXPECT_EQ(reader->controllerName(), "First");
    // Both pads are announced with a neutral state before anything is pressed, numbered from 0 in
    // the order they were connected.
    EXPECT_EQ(take(),
              (std::vector<E>{E::gamepad(GamepadState::neutral(0)), E::gamepad(GamepadState::neutral(1))}));
    pads->press(a, PadButton::south);
    pads->press(a, PadButton::home);
    pads->press(b, PadButton::east);
    frame();
    // Home is held on the first pad too, yet the expected state carries south alone.
    EXPECT_EQ(take(), (std::vector<E>{E::gamepad(padWith(0, GamepadButtons::south)),
                                      E::gamepad(padWith(1, GamepadButtons::east))}));
    // A change the host's pad cannot show sends nothing.
    pads->press(a, PadButton::home, false);
    frame();
    EXPECT_TRUE(take().empty());
}

TEST_F(ReaderFixture, APadThatGoesMidPressIsReleasedOnTheHost) {
    const auto a = pads->connect();
    const auto b = pads->connect();
    reader->start();
    main->drain();
    pads->press(b, PadButton::north);
    frame();
    take();
    pads->remove(b);
    frame();
    // The pad goes while north is still down, and the one gone event is the whole release: no
    // neutral state comes before it.
    EXPECT_EQ(take(), std::vector<E>{E::gamepadGone(1)});
    // Log lines count pads from 1 and events count from 0, so index 1 is pad 2 here.
    EXPECT_TRUE(logged("game controller: pad 2 went"));
    // The driver leaving hands the session to nobody: the pads left are let go without being gone.
    pads->press(a, PadButton::west);
    frame();
    take();
    pads->remove(a);
    frame();
    EXPECT_EQ(take(), (std::vector<E>{E::gamepadGone(0)}));
    EXPECT_FALSE(reader->live());
    EXPECT_TRUE(logged("game controller no longer drives the session"));
}

TEST_F(ReaderFixture, AFifthPadIsRefusedUntilASlotFrees) {
    std::vector<platform::Controllers::Id> ids;
    for (int i = 0; i < 5; ++i)
        ids.push_back(pads->connect("Pad " + std::to_string(i)));
    reader->start();
    main->drain();
    EXPECT_TRUE(logged("game controller: 5 connected; only 4 can play"));
    take();
    // The fifth controller holds no slot, so its press sends nothing yet, but it stays down for
    // the check below.
    pads->press(ids[4], PadButton::south);
    frame();
    EXPECT_TRUE(take().empty());
    pads->remove(ids[2]);
    frame();
    EXPECT_TRUE(logged("game controller: a controller plays as pad 3"));
    // Removing ids[2] frees index 2, and the waiting controller takes it in the same frame. Gone
    // has to come before the new state, or the newcomer would be dropped with the old pad. South,
    // pressed while waiting, is in its first state.
    EXPECT_EQ(take(), (std::vector<E>{E::gamepadGone(2), E::gamepad(padWith(2, GamepadButtons::south))}));
}

TEST_F(ReaderFixture, KeysAndMouseFollowTheMappingAndReleaseOnDisconnect) {
    asPad = false;
    const auto a = pads->connect();
    reader->start();
    main->drain();
    // Pressed in the first half second after the choice: acts only after being let go once.
    pads->press(a, PadButton::south);
    frame();
    EXPECT_TRUE(take().empty());
    pads->press(a, PadButton::south, false);
    frame();
    // 600 ms is past the half second after the choice, and south was let go above, so presses act
    // from here on.
    main->advance(std::chrono::milliseconds(600));
    pads->press(a, PadButton::south);
    pads->press(a, PadButton::leftShoulder);
    frame();
    EXPECT_EQ(take(), (std::vector<E>{E::key(49, true), E::key(12, true)}));
    pads->remove(a);
    frame();
    // Nobody lets go of the buttons, so the reader has to release both keys itself. The order is
    // compared too: 12 comes up before 49, although 49 went down first.
    EXPECT_EQ(take(), (std::vector<E>{E::key(12, false), E::key(49, false)}));
}

TEST_F(ReaderFixture, TheRightStickTicksOnTheFrameClock) {
    asPad = false;
    const auto a = pads->connect();
    reader->start();
    main->drain();
    main->advance(std::chrono::seconds(1));
    platform::PadSample s;
    s.rightX = 1;
    pads->move(a, s);
    // The frame in which the stick moves is thrown away; the next one has a full frame of steady
    // deflection behind it and is the one measured.
    frame();
    take();
    frame();
    const auto moved = take();
    ASSERT_EQ(moved.size(), 1u);
    // Full deflection moves 1400 a second, so a frame of 0.016667 s gives about 23.33.
    EXPECT_NEAR(moved[0].as<E::PointerMove>()->dx, 1400 * 0.016667, 0.05);
    pads->move(a, {});
    frame();
    take();
    frame();
    EXPECT_TRUE(take().empty());
}

TEST_F(ReaderFixture, NeverLiveWhenTheRuleFails) {
    pads->connect();
    // Each pass breaks one condition and restores the others: 0 the connection, 1 watch only, 2
    // control, 3 the mapping, 4 a covering sheet.
    for (int which = 0; which < 5; ++which) {
        connected = which != 0;
        watchOnly = which == 1;
        control = which != 2;
        mapping.enabled = which != 3;
        reader->setCoveredBySheet(which == 4);
        reader->start();
        reader->update();
        main->drain();
        EXPECT_FALSE(reader->live()) << which;
    }
    connected = true;
    watchOnly = false;
    control = true;
    mapping.enabled = true;
    // No update() is called after the fields are restored, so uncovering alone has to make the
    // reader decide again.
    reader->setCoveredBySheet(false);
    main->drain();
    EXPECT_TRUE(reader->live());
}

// The reader's focus registry: every re-decision clears its highlight, unless a sheet covers the session.
TEST_F(ReaderFixture, EveryUpdateClearsTheHighlightUnlessASheetCovers) {
    pads->connect();
    reader->start();
    main->drain();
    const auto& focus = reader->focus();
    ASSERT_TRUE(focus);
    focus->place(
        "sheet", "run", {0, 0, 10, 10}, [] {}, true, false);
    // Focus is shown and entered, but the highlight lands only after the first delay has passed. A
    // failed ASSERT leaves the lambda, not the test.
    const auto highlight = [&] {
        focus->setShowing(true);
        focus->enter("sheet", [] {});
        main->advance(ControllerFocus::firstHighlightDelay);
        ASSERT_EQ(focus->focused(), "sheet/run");
    };
    highlight();
    reader->setCoveredBySheet(true);
    EXPECT_EQ(focus->focused(), "sheet/run");
    EXPECT_TRUE(focus->showing());
    reader->setCoveredBySheet(false);
    EXPECT_EQ(focus->focused(), std::nullopt);
    EXPECT_FALSE(focus->showing());
    highlight();
    reader->update();
    EXPECT_EQ(focus->focused(), std::nullopt);
    // The re-decision forgets the remembered place as well, so entering the sheet again does not
    // return to it.
    EXPECT_EQ(focus->remembered("sheet"), std::nullopt);
}

TEST_F(ReaderFixture, RumbleStopsItselfAfterTwoAndAHalfSeconds) {
    const auto a = pads->connect();
    reader->start();
    main->drain();
    reader->rumble(Rumble{0, 255, 0});
    // Strength is widened from 8 to 16 bits: 255 becomes 65535.
    EXPECT_EQ(pads->rumbles.back(), (FakeControllers::RumbleCall{a, 65535, 0, PadRumble::holdMilliseconds}));
    main->advance(std::chrono::seconds(1));
    reader->rumble(Rumble{0, 255, 0});
    // The second rumble starts the wait afresh. A timer still running from the first would have
    // stopped it 1.5 s into this step and made a third request; the stop comes between 2.4 and 2.6
    // s after the second.
    main->advance(std::chrono::milliseconds(2400));
    EXPECT_EQ(pads->rumbles.size(), 2u);
    main->advance(std::chrono::milliseconds(200));
    EXPECT_EQ(pads->rumbles.back(), (FakeControllers::RumbleCall{a, 0, 0, 0}));
    // A stop is one request, with no timer behind it; a pad that has no rumble player makes none for a stop.
    reader->rumble(Rumble{1, 0, 0});
    EXPECT_EQ(pads->rumbles.size(), 3u);
}

TEST_F(ReaderFixture, RumbleFailureIsSaidOnceAndIgnoredOutsidePadMode) {
    // The second argument makes a controller without rumble, so both requests below fail and the
    // line may still appear just once.
    pads->connect("Quiet", false);
    reader->start();
    main->drain();
    reader->rumble(Rumble{0, 10, 10});
    reader->rumble(Rumble{0, 20, 10});
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l == "game controller: rumble could not be played (said once): the "
                                            "controller has no haptics";
                            }),
              1);
    asPad = false;
    reader->update();
    const auto loud = pads->connect("Loud");
    frame();
    reader->rumble(Rumble{1, 10, 10});
    // This controller could rumble, so the empty list shows that the request was dropped because
    // of the mode.
    EXPECT_TRUE(pads->rumbles.empty());
    (void)loud;
}

TEST_F(ReaderFixture, SwitchingPlayAsReleasesTheOldModeFirst) {
    asPad = false;
    const auto a = pads->connect();
    reader->start();
    main->drain();
    main->advance(std::chrono::seconds(1));
    pads->press(a, PadButton::south);
    frame();
    take();
    asPad = true;
    reader->update();
    main->drain();
    const auto events = take();
    ASSERT_GE(events.size(), 2u);
    // The key has to come up before the pad speaks, or it would stay down on the host once the
    // keys mode is left. South is still held, so the first pad state carries it instead of being
    // neutral.
    EXPECT_EQ(events[0], E::key(49, false));
    EXPECT_EQ(events[1], E::gamepad(padWith(0, GamepadButtons::south)));
    EXPECT_TRUE(logged("game controller plays as a controller"));
}

} // namespace
} // namespace quorvane::client
