// The injector on a real X server: pointer moves and clicks land where asked, and keys type the intended
// characters on U.S., German and French layouts, one of them through a borrowed spare key.
#include "Host/Input/InputInjector.hpp"
#include "Platform/Input/InputPosting.hpp"
#include "Support/AutoRepeat.hpp"
#include "Support/KeyboardWindow.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <poll.h>

#include <thread>

using namespace quorvane;
using namespace quorvane::host;

namespace {

// A window of the test's own over the whole screen that takes the keyboard focus and records what reaches
// it.
class RecordingWindow : public quorvane::testing::KeyboardWindow {
public:
    explicit RecordingWindow(const std::string& display) : KeyboardWindow(display, 0, 0, 0, 0, 0) {}
};

bool setLayout(const std::string& display, const std::string& layout) {
    quorvane::testing::ChildProcess tool({"setxkbmap", "-display", display, layout});
    for (int i = 0; i < 500 && tool.running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !tool.running();
}

struct InjectorDisplay : ::testing::Test {
    std::unique_ptr<quorvane::testing::XServer> server;
    std::shared_ptr<platform::XInput> input;
    // The injector's queue: what it is handed is posted, and spare keys are given back, only when the test
    // drains it.
    std::shared_ptr<platform::ManualQueue> later = platform::ManualQueue::make("later");

    void SetUp() override {
        server = quorvane::testing::XServer::start(quorvane::testing::XServer::Kind::xvfb, 1280, 800);
        if (!server) GTEST_SKIP() << "no X server is installed here";
        input = platform::XInput::connect(server->display());
        ASSERT_TRUE(input);
    }
    // What the injector was handed is posted, then a round trip on its own connection: everything it posted
    // has been handled by the server.
    void settle() {
        later->drain();
        input->pointer();
    }
    // As a session makes it: the server's repeat of posted keys off while it lives.
    std::shared_ptr<InputInjector> injector() {
        InputInjector::Settings settings;
        settings.repeatTiming = input->takeOverRepeat();
        return InputInjector::make(input, input, settings, later);
    }
};

} // namespace

TEST_F(InjectorDisplay, PointerMovesAndClicksLandWhereAsked) {
    RecordingWindow window(server->display());
    auto inject = injector();
    inject->handle(InputEvent::pointerAbsolute(0.25f, 0.5f));
    settle();
    EXPECT_EQ(window.pointer(), (std::pair{320, 400}));
    inject->handle(InputEvent::pointerMove(10.5f, -4));
    settle();
    EXPECT_EQ(window.pointer(), (std::pair{330, 396}));
    inject->handle(InputEvent::button(0, true, 1));
    inject->handle(InputEvent::button(0, false, 1));
    inject->handle(InputEvent::pointerAbsolute(1, 1));
    settle();
    EXPECT_EQ(window.pointer(), (std::pair{1279, 799}));
    inject->handle(InputEvent::button(1, true, 1));
    settle();
    auto* press =
        reinterpret_cast<xcb_button_press_event_t*>(window.next(XCB_BUTTON_PRESS, std::chrono::seconds(2)));
    ASSERT_TRUE(press);
    EXPECT_EQ(press->detail, 1);
    EXPECT_EQ(press->root_x, 330);
    EXPECT_EQ(press->root_y, 396);
    free(press);
    press =
        reinterpret_cast<xcb_button_press_event_t*>(window.next(XCB_BUTTON_PRESS, std::chrono::seconds(2)));
    ASSERT_TRUE(press);
    EXPECT_EQ(press->detail, 3);
    EXPECT_EQ(press->root_x, 1279);
    free(press);
    inject->releaseAll(true);
    auto* release = window.next(XCB_BUTTON_RELEASE, std::chrono::seconds(2));
    EXPECT_TRUE(release);
    free(release);
}

TEST_F(InjectorDisplay, KeysTypeTheIntendedCharactersOnEachLayout) {
    struct Row {
        const char* layout;
    };
    for (const char* layout : {"us", "de", "fr"}) {
        ASSERT_TRUE(setLayout(server->display(), layout)) << layout;
        RecordingWindow window(server->display());
        auto inject = injector();
        // Key positions by their U.S. legends: a, z, 1, then Shift-a.
        for (std::uint16_t code : {0, 6, 18}) {
            inject->handle(InputEvent::key(code, true));
            inject->handle(InputEvent::key(code, false));
        }
        inject->handle(InputEvent::key(56, true, InputEvent::KeyModifiers::shift));
        inject->handle(InputEvent::key(0, true, InputEvent::KeyModifiers::shift));
        inject->handle(InputEvent::key(0, false, InputEvent::KeyModifiers::shift));
        inject->handle(InputEvent::key(56, false));
        // Text: plain, shifted, third-level and a character no layout has (a borrowed spare key).
        inject->handle(InputEvent::text("q!@é\u2603"));
        settle();
        EXPECT_EQ(window.typed(), "az1Aq!@é\u2603") << layout;
        // The borrowed key is given back ten seconds after the last key typed on it.
        later->advance(platform::millis(11'000));
        EXPECT_FALSE(input->hasBorrowedSpares()) << layout;
    }
}

TEST_F(InjectorDisplay, AHeldKeyIsNotRepeatedByTheServer) {
    RecordingWindow window(server->display());
    auto inject = injector();
    inject->handle(InputEvent::key(0, true));
    settle();
    auto* first = window.next(XCB_KEY_PRESS, std::chrono::seconds(2));
    ASSERT_TRUE(first);
    free(first);
    // Past the server's repeat delay: no second press arrives while the key stays down.
    auto* again = window.next(XCB_KEY_PRESS, std::chrono::milliseconds(1200));
    EXPECT_FALSE(again);
    free(again);
    inject->releaseAll(true);
}

// A session switches the server's repeat off for the keys it posts and puts back exactly what it found:
// after sessions that typed, the display's auto repeat is on again (`xset q`), and the next session reads it
// on; a display whose user switched repeat off stays off, and sessions read it off.
TEST_F(InjectorDisplay, SessionsPutTheDisplaysKeyRepeatBackAsTheyFoundIt) {
    for (const bool userSetting : {true, false}) {
        quorvane::testing::setAutoRepeat(server->display(), userSetting);
        ASSERT_EQ(quorvane::testing::autoRepeat(server->display()), userSetting);
        for (int session = 0; session < 2; ++session) {
            RecordingWindow window(server->display());
            auto inject = injector();
            // A second connection that posts keys at the same time (the gesture test beside a session).
            auto beside = platform::XInput::connect(server->display());
            ASSERT_TRUE(beside);
            const auto timing = beside->takeOverRepeat();
            ASSERT_TRUE(timing);
            EXPECT_EQ(timing->first > 0, userSetting) << "read as the user set it, session " << session;
            inject->handle(InputEvent::key(0, true));
            inject->handle(InputEvent::key(0, false));
            inject->handle(InputEvent::text("q"));
            settle();
            EXPECT_EQ(window.typed(), "aq");
            beside.reset();
            inject->releaseAll(true);
            inject.reset();
            later->drain();
            input.reset();
            EXPECT_EQ(quorvane::testing::autoRepeat(server->display()), userSetting)
                << "after session " << session;
            input = platform::XInput::connect(server->display());
            ASSERT_TRUE(input);
        }
    }
    quorvane::testing::setAutoRepeat(server->display(), true);
}

// A key held over a viewer: down, the viewer's first repeat asking for the host's own, the host's repeats
// every 40 ms, and the release. On a fresh Xorg the first posted key makes the core keyboard copy the XTEST
// keyboard's repeat switched off, after which the server drops a second press of a held key: each repeat
// reached the window only as a release and a press. After a session the display's setting is put back on,
// and the next session must still keep the server from repeating the posted key by itself.
TEST(InjectorXorgDisplay, AHeldKeyRepeatsAtTheHostsRateOnAFreshServerAndAfterASession) {
    auto server = quorvane::testing::XServer::start(quorvane::testing::XServer::Kind::xorgDummy, 1280, 800);
    if (!server) GTEST_SKIP() << "Xorg with the dummy driver is not installed here";
    for (int session = 0; session < 2; ++session) {
        auto input = platform::XInput::connect(server->display());
        ASSERT_TRUE(input);
        RecordingWindow window(server->display());
        auto clock = std::make_shared<platform::ManualClock>();
        auto queue = platform::ManualQueue::make("input", clock);
        InputInjector::Settings settings;
        settings.repeatTiming = input->takeOverRepeat();
        ASSERT_TRUE(settings.repeatTiming);
        EXPECT_FALSE(input->repeatsByItself());
        auto inject = InputInjector::make(input, input, settings, queue, clock);
        const auto interval = platform::seconds(settings.repeatTiming->second);
        inject->handle(InputEvent::key(0, true));
        queue->drain();
        queue->advance(platform::seconds(settings.repeatTiming->first));
        inject->heard();
        inject->handle(InputEvent::key(0, true, InputEvent::KeyModifiers::repeats));
        for (int tick = 0; tick < 20; ++tick)
            queue->advance(interval);
        // Held longer than the server's own delay, with the host's repeat stopped: nothing more comes.
        inject->handle(InputEvent::key(6, true));
        queue->drain();
        input->pointer();
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        inject->handle(InputEvent::key(6, false));
        inject->handle(InputEvent::key(0, false));
        queue->drain();
        input->pointer();
        EXPECT_EQ(window.typed(), std::string(22, 'a') + "z") << "session " << session;
        // As the session's end does.
        inject->releaseAll(true);
        input->giveBackRepeat();
        inject.reset();
        queue->drain();
        EXPECT_EQ(quorvane::testing::autoRepeat(server->display()), true) << "after session " << session;
    }
}
