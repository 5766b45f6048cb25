// The injector on a real X server: pointer moves and clicks land where asked, and keys type the intended
// characters on U.S., German and French layouts, one of them through a borrowed spare key.
#include "Host/Input/InputInjector.hpp"
#include "Platform/Input/InputPosting.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <poll.h>

using namespace quorvane;
using namespace quorvane::host;

namespace {

// A window of the test's own that takes the keyboard focus and records what reaches it.
class RecordingWindow {
public:
    explicit RecordingWindow(const std::string& display) {
        conn_ = xcb_connect(display.c_str(), nullptr);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        window_ = xcb_generate_id(conn_);
        const std::uint32_t values[2] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS |
                                                XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_EXPOSURE};
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0, screen_->width_in_pixels,
                          screen_->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(conn_, window_);
        xcb_flush(conn_);
        // Mapped once the first exposure arrives.
        next(XCB_EXPOSE, std::chrono::seconds(5));
        xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
        xkb_x11_setup_xkb_extension(conn_, 1, 0, XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr,
                                    nullptr, nullptr);
    }
    ~RecordingWindow() {
        for (auto* e : kept_)
            free(e);
        xcb_disconnect(conn_);
    }

    std::pair<int, int> pointer() {
        auto* reply = xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, screen_->root), nullptr);
        std::pair<int, int> at{reply->root_x, reply->root_y};
        free(reply);
        return at;
    }

    // The next event of a type (others are kept for later), or null after `limit`.
    xcb_generic_event_t* next(std::uint8_t type, std::chrono::milliseconds limit) {
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
            if (((*it)->response_type & 0x7f) == type) {
                auto* e = *it;
                kept_.erase(it);
                return e;
            }
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            while (auto* e = xcb_poll_for_event(conn_)) {
                if ((e->response_type & 0x7f) == type) return e;
                kept_.push_back(e);
            }
            pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
            ::poll(&p, 1, 20);
        }
        return nullptr;
    }

    // Characters typed into the window until nothing arrives for a moment, read through the keymap the
    // server holds now.
    std::string typed() {
        std::vector<xcb_key_press_event_t> presses;
        while (auto* e = next(XCB_KEY_PRESS, std::chrono::milliseconds(400))) {
            presses.push_back(*reinterpret_cast<xcb_key_press_event_t*>(e));
            free(e);
        }
        auto* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        const auto device = xkb_x11_get_core_keyboard_device_id(conn_);
        auto* keymap = xkb_x11_keymap_new_from_device(ctx, conn_, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
        std::string text;
        for (const auto& press : presses) {
            auto* state = xkb_state_new(keymap);
            xkb_state_update_mask(state, press.state & 0xff, 0, 0, 0, 0, (press.state >> 13) & 3);
            char buffer[64] = {};
            xkb_state_key_get_utf8(state, press.detail, buffer, sizeof buffer);
            if (static_cast<unsigned char>(buffer[0]) >= 0x20) text += buffer;
            xkb_state_unref(state);
        }
        xkb_keymap_unref(keymap);
        xkb_context_unref(ctx);
        return text;
    }

private:
    xcb_connection_t* conn_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_window_t window_ = 0;
    std::vector<xcb_generic_event_t*> kept_;
};

bool setLayout(const std::string& display, const std::string& layout) {
    quorvane::testing::ChildProcess tool({"setxkbmap", "-display", display, layout});
    for (int i = 0; i < 500 && tool.running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !tool.running();
}

struct InputDisplayFixture : ::testing::Test {
    std::unique_ptr<quorvane::testing::XServer> server;
    std::shared_ptr<platform::XInput> input;
    // Spare keys are given back only when the test drains this queue.
    std::shared_ptr<platform::ManualQueue> later = platform::ManualQueue::make("later");

    void SetUp() override {
        server = quorvane::testing::XServer::start(quorvane::testing::XServer::Kind::xvfb, 1280, 800);
        if (!server) GTEST_SKIP() << "no X server here";
        input = platform::XInput::connect(server->display());
        ASSERT_TRUE(input);
    }
    // A round trip on the injector's own connection: everything it posted has been handled by the server.
    void settle() { input->pointer(); }
    std::shared_ptr<InputInjector> injector() { return InputInjector::make(input, input, {}, later, later); }
};

} // namespace

TEST_F(InputDisplayFixture, PointerMovesAndClicksLandWhereAsked) {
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

TEST_F(InputDisplayFixture, KeysTypeTheIntendedCharactersOnEachLayout) {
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
        later->advance(platform::millis(600));
        EXPECT_FALSE(input->hasBorrowedSpares()) << layout;
    }
}

TEST_F(InputDisplayFixture, AHeldKeyIsNotRepeatedByTheServer) {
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
