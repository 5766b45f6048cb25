// The desktop's windows through the real window manager (openbox) on a test X server: listing, the four
// acts and pictures.
#include "Platform/Windows/HostWindows.hpp"

#include "Support/Inbox.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <QImage>

#include <xcb/xcb.h>

#include <unistd.h>

#include <cstring>

using namespace quorvane;
using namespace std::chrono_literals;

namespace {

// An app window on a connection of its own, of one colour, with a title, class and process id.
class AppWindow {
public:
    AppWindow(const std::string& display, const std::string& title, std::uint32_t colour) {
        c_ = xcb_connect(display.c_str(), nullptr);
        auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        id_ = xcb_generate_id(c_);
        const std::uint32_t values[] = {colour};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, id_, screen->root, 100, 100, 320, 240, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
        const auto atom = [this](const char* name) {
            auto* reply = xcb_intern_atom_reply(
                c_, xcb_intern_atom(c_, 0, std::uint16_t(std::strlen(name)), name), nullptr);
            const auto a = reply ? reply->atom : XCB_NONE;
            std::free(reply);
            return a;
        };
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id_, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                            std::uint32_t(title.size()), title.data());
        const char wmClass[] = "quorvane-test\0QuorvaneTest";
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            sizeof wmClass, wmClass);
        const std::uint32_t pid = std::uint32_t(::getpid());
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id_, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                            &pid);
        xcb_map_window(c_, id_);
        xcb_flush(c_);
    }
    ~AppWindow() { xcb_disconnect(c_); }
    std::uint32_t id() const { return id_; }

private:
    xcb_connection_t* c_ = nullptr;
    xcb_window_t id_ = 0;
};

std::optional<platform::HostWindow> find(platform::HostWindows& windows, std::uint32_t id) {
    if (const auto all = windows.windows())
        for (const auto& w : *all)
            if (w.id == id) return w;
    return std::nullopt;
}

} // namespace

TEST(HostWindowsDisplay, TheWindowManagerListsRaisesMinimisesFillsAndClosesAppWindows) {
    const auto x = quorvane::testing::XServer::startAny(1280, 720);
    if (!x) GTEST_SKIP() << "no X server is installed here";
    const auto wm = quorvane::testing::WindowManager::start(x->display());
    if (!wm) GTEST_SKIP() << "openbox is not installed here";
    std::string error;
    const auto windows = platform::connectHostWindows(x->display(), error);
    ASSERT_TRUE(windows) << error;

    AppWindow red(x->display(), "Red " + std::string(100'000, 'r'), 0xff0000);
    AppWindow blue(x->display(), "Blue", 0x0000ff);
    ASSERT_TRUE(
        quorvane::testing::eventually([&] { return find(*windows, red.id()) && find(*windows, blue.id()); }));
    const auto listed = *find(*windows, red.id());
    EXPECT_EQ(listed.app, "QuorvaneTest");
    EXPECT_EQ(listed.pid, ::getpid());
    EXPECT_EQ(listed.width, 320);
    EXPECT_LE(listed.title.size(), platform::HostWindows::longestTitle) << "a 100 KB title is cut";
    EXPECT_EQ(listed.title.substr(0, 5), "Red r");

    ASSERT_TRUE(windows->activate(red.id()));
    ASSERT_TRUE(quorvane::testing::eventually([&] {
        const auto all = windows->windows();
        return all && !all->empty() && all->front().id == red.id() && all->front().focused;
    })) << "the raised window is first and focused";

    // Its picture is its colour.
    const auto jpeg = windows->thumbnail(red.id(), 160, 120, 60);
    ASSERT_TRUE(jpeg);
    QImage picture;
    ASSERT_TRUE(picture.loadFromData(jpeg->data(), int(jpeg->size()), "JPEG"));
    EXPECT_EQ(picture.size(), QSize(160, 120));
    const QColor middle = picture.pixelColor(80, 60);
    EXPECT_GT(middle.red(), 200);
    EXPECT_LT(middle.blue(), 60);

    ASSERT_TRUE(windows->minimize(red.id()));
    ASSERT_TRUE(quorvane::testing::eventually([&] {
        const auto w = find(*windows, red.id());
        return w && w->minimized;
    }));
    EXPECT_FALSE(windows->thumbnail(red.id(), 160, 120, 60)) << "a minimised window shows nothing";
    ASSERT_TRUE(windows->activate(red.id()));
    ASSERT_TRUE(quorvane::testing::eventually([&] {
        const auto w = find(*windows, red.id());
        return w && !w->minimized;
    }));

    ASSERT_TRUE(windows->setFullScreen(blue.id(), true));
    ASSERT_TRUE(quorvane::testing::eventually([&] {
        const auto w = find(*windows, blue.id());
        return w && w->fullScreen && w->width == 1280 && w->height == 720;
    }));
    ASSERT_TRUE(windows->setFullScreen(blue.id(), false));
    ASSERT_TRUE(quorvane::testing::eventually([&] {
        const auto w = find(*windows, blue.id());
        return w && !w->fullScreen && w->width == 320;
    }));

    ASSERT_TRUE(windows->close(blue.id()));
    ASSERT_TRUE(quorvane::testing::eventually([&] { return !find(*windows, blue.id()); }));
    EXPECT_FALSE(windows->thumbnail(blue.id(), 160, 120, 60)) << "a window that just closed has no picture";
}
