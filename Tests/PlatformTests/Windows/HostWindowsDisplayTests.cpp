// The desktop's windows through the real window manager (openbox) on a test X server: listing, the four
// acts and pictures.
#include "Platform/Windows/HostWindows.hpp"

#include "Support/Inbox.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <QImage>

#include <xcb/composite.h>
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

// A 1280x720 test X server with openbox managing it, and its windows as the host reads them.
class HostWindowsDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        x = quorvane::testing::XServer::startAny(1280, 720);
        if (!x) GTEST_SKIP() << "no X server is installed here";
        wm = quorvane::testing::WindowManager::start(x->display());
        if (!wm) GTEST_SKIP() << "openbox is not installed here";
        std::string error;
        windows = platform::connectHostWindows(x->display(), error);
        ASSERT_TRUE(windows) << error;
    }

    std::unique_ptr<quorvane::testing::XServer> x;
    std::unique_ptr<quorvane::testing::WindowManager> wm;
    std::shared_ptr<platform::HostWindows> windows;
};

} // namespace

TEST_F(HostWindowsDisplay, TheWindowManagerListsRaisesMinimisesFillsAndClosesAppWindows) {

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
    {
        // Half covered by a window in front: still its own colour (read through Composite), never the
        // cover's or black; a server without Composite says there is no picture.
        quorvane::testing::ChildProcess cover(
            {"xlogo", "-geometry", "320x240+260+200", "-bg", "blue", "-fg", "blue", "-name", "cover"}, env);
        ASSERT_TRUE(quorvane::testing::eventually([&] {
            const auto all = windows->windows();
            return all && all->size() == 3 && all->front().id != red.id() && all->front().id != blue.id();
        }));
        auto* c = xcb_connect(x->display().c_str(), nullptr);
        const auto* composite = xcb_get_extension_data(c, &xcb_composite_id);
        const bool hasComposite = composite && composite->present;
        xcb_disconnect(c);
        const auto covered = windows->thumbnail(red.id(), 160, 120, 60);
        ASSERT_EQ(covered.has_value(), hasComposite);
        if (covered) {
            QImage behind;
            ASSERT_TRUE(behind.loadFromData(covered->data(), int(covered->size()), "JPEG"));
            for (const QPoint at : {QPoint(40, 30), QPoint(120, 90)}) {
                const QColor seen = behind.pixelColor(at);
                EXPECT_GT(seen.red(), 200) << at.x() << "," << at.y();
                EXPECT_LT(seen.blue(), 60) << at.x() << "," << at.y();
            }
        }
    }
    ASSERT_TRUE(windows->activate(red.id()));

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

// A wait on windows ends when the window manager changes one of them, and only then (or when its time is up);
// a change made while nobody waited is told by the next wait at once, and a window that went away neither
// ends the waits early nor spoils the connection for the next.
TEST_F(HostWindowsDisplay, AWaitEndsWhenTheManagerChangesTheWindow) {
    const std::vector<std::string> env{"DISPLAY=" + x->display()};
    auto logo = std::make_unique<quorvane::testing::ChildProcess>(
        std::vector<std::string>{"xlogo", "-geometry", "320x240+100+100"}, env);
    quorvane::testing::ChildProcess term({"xterm", "-geometry", "40x10+500+100", "-T", "Other"}, env);
    std::uint32_t id = 0, other = 0;
    ASSERT_TRUE(quorvane::testing::eventually([&] {
        if (const auto all = windows->windows())
            for (const auto& w : *all) {
                if (w.app == "XLogo" && w.width == 320) id = w.id;
                if (w.app == "XTerm") other = w.id;
            }
        return id != 0 && other != 0;
    }));
    const auto seconds = [](auto since) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    };

    // Never waited on: the wait cannot know what the caller saw, so it says so at once.
    auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(windows->waitForChange({id}, 5));
    EXPECT_LT(seconds(began), 1);
    // Nothing changes: the whole time, then false.
    began = std::chrono::steady_clock::now();
    EXPECT_FALSE(windows->waitForChange({id}, 0.3));
    EXPECT_GE(seconds(began), 0.29);

    // The manager's move is heard long before the time is up.
    const platform::HostRect target{200, 150, 500, 400};
    ASSERT_TRUE(windows->moveResize(id, target));
    began = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        const auto w = windows->window(id);
        ASSERT_TRUE(w);
        // Where the manager put it, within the couple of pixels its border may take.
        if (std::abs(w->x - w->frameLeft - target.x) <= 2 &&
            std::abs(w->width + w->frameLeft + w->frameRight - target.width) <= 2)
            break;
        ASSERT_TRUE(windows->waitForChange({id}, 5)) << "no change heard after the move";
    }
    EXPECT_LT(seconds(began), 2);
    // Into full screen: heard the same way.
    ASSERT_TRUE(windows->setFullScreen(id, true));
    began = std::chrono::steady_clock::now();
    for (int i = 0; i < 20 && !windows->window(id)->fullScreen; ++i)
        ASSERT_TRUE(windows->waitForChange({id}, 5)) << "no change heard on the way into full screen";
    EXPECT_TRUE(windows->window(id)->fullScreen);
    EXPECT_LT(seconds(began), 2);
    while (windows->waitForChange({id}, 0.3)) {
    }

    // A change while nobody waited is told at once by the next wait.
    ASSERT_TRUE(windows->setFullScreen(id, false));
    ASSERT_TRUE(quorvane::testing::eventually([&] { return !windows->window(id)->fullScreen; }));
    EXPECT_TRUE(windows->waitForChange({id}, 0));

    // The window goes away: heard; then waiting on it waits out its time, as does a number that names no
    // window; the other window is still heard afterwards.
    while (windows->waitForChange({id}, 0.3)) {
    }
    logo.reset();
    EXPECT_TRUE(windows->waitForChange({id}, 5)) << "the window's end was not heard";
    ASSERT_TRUE(quorvane::testing::eventually([&] { return !windows->window(id); }));
    while (windows->waitForChange({id}, 0.3)) {
    }
    const std::uint32_t nobody = 0x7ffffff0u;
    EXPECT_TRUE(windows->waitForChange({nobody}, 0)) << "never waited on";
    began = std::chrono::steady_clock::now();
    EXPECT_FALSE(windows->waitForChange({id, nobody}, 0.3));
    EXPECT_GE(seconds(began), 0.29);
    EXPECT_TRUE(windows->waitForChange({other}, 0)) << "never waited on";
    ASSERT_TRUE(windows->moveResize(other, {300, 300, 400, 300}));
    EXPECT_TRUE(windows->waitForChange({other, id}, 5));
    EXPECT_TRUE(windows->windows());
}
