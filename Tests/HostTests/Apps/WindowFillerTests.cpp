// The window filler's waits for the window manager, on a scripted desktop whose clock moves only while the
// filler waits: it looks at a window when the manager has changed it, never at fixed steps, and keeps its
// time limits.
#include "Host/Apps/WindowFiller.hpp"

#include "Support/FakeHostWindows.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::host;

namespace {

struct WindowFillerWaits : ::testing::Test {
    std::shared_ptr<platform::ManualQueue> fillQueue = platform::ManualQueue::make("quorvane.window-fill");
    std::shared_ptr<platform::FakeHostWindows> desk = std::make_shared<platform::FakeHostWindows>();
    std::vector<std::string> lines;
    std::shared_ptr<WindowFiller> filler;
    const ScreenRect screen{0, 0, 1920, 1080};
    const std::function<bool()> allowed = [] { return true; };

    void SetUp() override { start(); }
    // A fresh desktop of one window and a fresh filler, the device's session begun.
    void start() {
        desk = std::make_shared<platform::FakeHostWindows>();
        lines.clear();
        desk->list.push_back({.id = 5,
                              .title = "Editor",
                              .app = "Editor",
                              .pid = 42,
                              .x = 100,
                              .y = 100,
                              .width = 400,
                              .height = 300});
        desk->area = platform::HostRect{0, 0, 1920, 1080};
        WindowFiller::Parts parts;
        parts.queue = fillQueue;
        parts.windows = desk;
        parts.log = [this](const std::string& line) { lines.push_back(line); };
        parts.now = desk->clock();
        filler = WindowFiller::make(std::move(parts));
        filler->sessionBegan("device-a", 1);
        fillQueue->drain();
    }
    bool said(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::string all() const {
        std::string out;
        for (const auto& l : lines)
            out += l + "\n";
        return out;
    }
};

} // namespace

TEST_F(WindowFillerWaits, AResizeIsTakenWhenTheManagerHasCarriedItOut) {
    struct Case {
        const char* what;
        std::optional<std::pair<int, int>> largest;
        ScreenRect frame;
        // When the filler had its answer, on the desktop's clock.
        double done;
    };
    const std::vector<Case> cases{
        // The manager takes 0.25 s: the filler looks when it has acted, not at the next step of a fixed beat.
        {"the whole area", std::nullopt, {0, 0, 1920, 1080}, 0.25},
        // The app keeps its window at 800 x 600: once it has held so for 0.1 s it is centred, which the
        // manager carries out 0.25 s later.
        {"kept smaller", std::pair{800, 600}, {560, 240, 800, 600}, 0.6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start();
        desk->delay = 0.25;
        desk->largest = c.largest;
        const auto out = filler->fill(5, "device-a", 1, {0, screen, false, {1920, 1080}}, allowed);
        ASSERT_TRUE(out) << all();
        EXPECT_EQ(out->state, "resized");
        EXPECT_EQ(out->frame, c.frame) << all();
        EXPECT_DOUBLE_EQ(desk->t, c.done);
        EXPECT_TRUE(said(
            "window fill: 100,100 400x300 to " + fmtFrame(c.frame) +
            " (asked 0,0 1920x1080 on display 0, this computer's own, shared); goes back to 100,100 400x300"))
            << all();
    }
}

TEST_F(WindowFillerWaits, FullScreenCountsOnceTheFrameHasHeldAndComesOutTheSameWay) {
    // The manager takes the window into full screen after 0.25 s and gives it its last size 0.125 s later.
    desk->delay = 0.25;
    desk->later(0.375, 5, [](platform::HostWindow& w) { w.height = 1080; });
    desk->screen = {0, 0, 1920, 1000};
    const auto out = filler->fill(5, "device-a", 1, {0, screen, true, {1920, 1080}}, allowed);
    ASSERT_TRUE(out) << all();
    EXPECT_EQ(out->state, "fullScreen");
    EXPECT_EQ(out->frame, (ScreenRect{0, 0, 1920, 1080}));
    // Steady 0.5 s after the last change.
    EXPECT_TRUE(
        said("window fill: 100,100 400x300 into full screen, 0,0 1920x1080 after 875 ms (on display 0, the "
             "session's own); comes out to 100,100 400x300"))
        << all();

    const double began = desk->t;
    EXPECT_EQ(filler->putBack("device-a", "the device asked"), 1);
    EXPECT_TRUE(
        said("window fill: put back (the device asked): out of full screen, 100,100 400x300, within 750 ms"))
        << all();
    EXPECT_DOUBLE_EQ(desk->t - began, 0.75);
}

TEST_F(WindowFillerWaits, AWindowThatStaysOutOfFullScreenIsGivenTheLimitInOneWaitThenResized) {
    desk->fullScreens = false;
    const auto out = filler->fill(5, "device-a", 1, {0, screen, true, {1920, 1080}}, allowed);
    ASSERT_TRUE(out) << all();
    EXPECT_EQ(out->state, "resized");
    EXPECT_EQ(out->frame, screen);
    EXPECT_TRUE(
        said("window fill: full screen asked (error 0), not there within 3 s; asked to come out again"))
        << all();
    EXPECT_TRUE(
        said("window fill: 100,100 400x300 did not go into full screen within 3 s; filled by size instead"))
        << all();
    // Three seconds for full screen, half a second for the frame to hold still out of it, then the resize
    // the manager carries out at once.
    ASSERT_GE(desk->waits.size(), 2u);
    EXPECT_DOUBLE_EQ(desk->waits[0], WindowFill::enterLimit);
    EXPECT_DOUBLE_EQ(desk->waits[1], WindowFill::steadyFor);
    EXPECT_DOUBLE_EQ(desk->t, 3.5);
}

// Where a window goes after its display shrank to 1240x760 (a panel of 40 at its foot): one within the
// display stays, one reaching past an edge is moved in, one larger than the free area is cut to it.
TEST(WindowFillerShrink, AWindowReachingPastTheDisplayIsMovedInAndCutToItsFreeArea) {
    const ScreenRect bounds{0, 0, 1240, 760}, visible{0, 0, 1240, 720};
    struct Case {
        const char* what;
        ScreenRect frame;
        std::optional<ScreenRect> to;
    };
    for (const auto& c : std::vector<Case>{
             {"inside, under the panel too", {100, 400, 500, 350}, std::nullopt},
             {"past the right and bottom edges", {1190, 616, 502, 425}, ScreenRect{738, 295, 502, 425}},
             {"past the left and top edges", {-50, -20, 300, 200}, ScreenRect{0, 0, 300, 200}},
             {"larger than the free area", {200, 100, 1600, 900}, ScreenRect{0, 0, 1240, 720}},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(WindowFiller::keptInside(c.frame, bounds, visible), c.to);
    }
}
