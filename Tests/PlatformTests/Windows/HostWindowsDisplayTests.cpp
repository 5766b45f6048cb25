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

// The first listed window whose title begins with `title`.
std::optional<platform::HostWindow> titled(platform::HostWindows& windows, const std::string& title) {
    if (const auto all = windows.windows())
        for (const auto& w : *all)
            if (w.title.rfind(title, 0) == 0) return w;
    return std::nullopt;
}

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

    // Two apps of the desktop: a red logo and a terminal with a 100 KB title.
    const std::vector<std::string> env{"DISPLAY=" + x->display()};
    quorvane::testing::ChildProcess logo(
        {"xlogo", "-geometry", "320x240+100+100", "-bg", "red", "-fg", "red"}, env);
    quorvane::testing::ChildProcess term(
        {"xterm", "-geometry", "40x10+500+100", "-T", "Long " + std::string(100'000, 'r')}, env);
    std::optional<platform::HostWindow> redFound, blueFound;
    ASSERT_TRUE(quorvane::testing::eventually([&] {
        redFound = std::nullopt;
        blueFound = titled(*windows, "Long r");
        if (const auto all = windows->windows())
            for (const auto& w : *all)
                if (w.app == "XLogo") redFound = w;
        return redFound && blueFound;
    }));
    struct Found {
        std::uint32_t value;
        std::uint32_t id() const { return value; }
    };
    const Found red{redFound->id}, blue{blueFound->id};
    EXPECT_EQ(blueFound->app, "XTerm");
    EXPECT_GT(blueFound->pid, 0);
    EXPECT_LE(blueFound->title.size(), platform::HostWindows::longestTitle) << "a 100 KB title is cut";
    EXPECT_EQ(redFound->width, 320);
    ASSERT_TRUE(windows->activate(blue.id()));
    ASSERT_TRUE(quorvane::testing::eventually([&] {
        const auto all = windows->windows();
        return all && !all->empty() && all->front().id == blue.id() && all->front().focused;
    })) << "the raised window is first and focused";
    ASSERT_TRUE(windows->activate(red.id()));
    ASSERT_TRUE(quorvane::testing::eventually([&] {
        const auto all = windows->windows();
        return all && !all->empty() && all->front().id == red.id();
    })) << "the raised window is first";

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
        return w && !w->fullScreen && w->width < 1280;
    }));

    ASSERT_TRUE(windows->close(blue.id()));
    ASSERT_TRUE(quorvane::testing::eventually([&] { return !find(*windows, blue.id()); }));
    EXPECT_FALSE(windows->thumbnail(blue.id(), 160, 120, 60)) << "a window that just closed has no picture";
}
