/*
 * Feeds button, key and text events to an injector and compares the doings it reports with an
 * exact, ordered list. The events wait on a manual queue until the test drains it, and a callback
 * collects the reports. A fake poster and keyboard take the place of a display.
 */
#include "FakeInput.hpp"

#include "Host/Input/InputInjector.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::host;
using Tap = TextFocusTap;

namespace {

TEST(InjectorDoings, PressesClicksAndTypingReachTheTextFocusWatcher) {
    const auto clock = std::make_shared<platform::ManualClock>();
    const auto poster = std::make_shared<quorvane::testing::FakePoster>();
    InputInjector::Settings settings;
    settings.repeatTiming = std::pair{0.5, 0.05};
    const auto queue = platform::ManualQueue::make("input", clock);
    const auto injector = InputInjector::make(poster, std::make_shared<quorvane::testing::FakeKeyboard>(),
                                              settings, queue, clock);
    std::vector<Tap::Doing> doings;
    injector->setOnDoing([&](const Tap::Doing& doing) { doings.push_back(doing); });

    // The Click expected below carries this place, so the pointer is put there before the button
    // events.
    poster->at = {300, 200};
    injector->handle(InputEvent(InputEvent::Button{0, true, 1}));
    // A second press of a held button posts nothing, so it is no doing either.
    injector->handle(InputEvent(InputEvent::Button{0, true, 1}));
    injector->handle(InputEvent(InputEvent::Button{0, false, 1}));
    injector->handle(InputEvent::key(0, true));
    injector->handle(InputEvent::key(0, false));
    // With command held on this machine no key counts as typing.
    injector->handle(InputEvent::key(55, true));
    injector->handle(InputEvent::key(0, true));
    // Key 55 is still down here, and the expected list has nothing for this text.
    injector->handle(InputEvent(InputEvent::Text{"hi"}));
    queue->drain();
    EXPECT_EQ(doings, (std::vector<Tap::Doing>{Tap::Press{0}, Tap::Click{{300, 200}, 0}, Tap::KeyPress{}}));
}

} // namespace
