// Window asks over a real window manager (openbox on a test X server): a device's fill resizes an app's
// window to the device's shape, full screen on a display of the session's own, and every fill goes back.
#include "Host/Apps/WindowFiller.hpp"
#include "Host/Apps/WindowFinder.hpp"

#include "Support/Inbox.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <mutex>

using namespace quorvane;
using namespace quorvane::host;

namespace {

// One test's desktop: an X server, openbox, a single xlogo window and the filler working on it.
// Members are destroyed in reverse order, so xlogo and the window connection go before the window
// manager and the server they depend on.
struct Desk {
    std::unique_ptr<quorvane::testing::XServer> x;
    std::unique_ptr<quorvane::testing::WindowManager> wm;
    std::shared_ptr<platform::HostWindows> windows;
    std::unique_ptr<quorvane::testing::ChildProcess> logo;
    // Zero means that xlogo's window has not been found yet.
    std::uint32_t id = 0;
    std::shared_ptr<WindowFiller> filler;
    // The filler and the finder log from their own queues while the test reads, so both sides take
    // this lock.
    std::mutex linesLock;
    std::vector<std::string> lines;

    // Asks for the window anew at each call, so it shows where the window is now; no value means
    // the window is gone.
    std::optional<ScreenRect> frame() {
        const auto w = windows->window(id);
        return w ? WindowFiller::frameOf(*w) : std::nullopt;
    }
    std::string log() {
        std::lock_guard held(linesLock);
        std::string all;
        for (const auto& l : lines)
            all += l + "\n";
        return all;
    }
};

// Builds the desktop in the order its parts need each other. A null result means the server, the
// window manager or the connection did not come up, and the tests then skip. Only the failed
// connection is also counted as an error.
std::unique_ptr<Desk> desk() {
    auto d = std::make_unique<Desk>();
    d->x = quorvane::testing::XServer::startAny(1280, 720);
    if (!d->x) return nullptr;
    d->wm = quorvane::testing::WindowManager::start(d->x->display());
    if (!d->wm) return nullptr;
    std::string error;
    d->windows = platform::connectHostWindows(d->x->display(), error);
    EXPECT_TRUE(d->windows) << error;
    if (!d->windows) return nullptr;
    d->logo = std::make_unique<quorvane::testing::ChildProcess>(
        std::vector<std::string>{"xlogo", "-geometry", "320x240+100+100"},
        std::vector<std::string>{"DISPLAY=" + d->x->display()});
    // Listed once the window manager has framed it: its frame is where a fill puts it back.
    EXPECT_TRUE(quorvane::testing::eventually([&] {
        // The size and the frame's top edge are both checked: the window can be listed before the
        // window manager has put a frame around it, and a position read then would be the wrong
        // one to return to.
        if (const auto all = d->windows->windows())
            for (const auto& w : *all)
                if (w.app == "XLogo" && w.width == 320 && w.frameTop > 0) d->id = w.id;
        return d->id != 0;
    })) << "xlogo's window was not listed with the window manager's frame";
    WindowFiller::Parts parts;
    parts.queue = platform::SerialQueue::make("quorvane.window-fill");
    parts.windows = d->windows;
    // Captures the Desk's own address and not the local unique_ptr, which is moved out on return;
    // the Desk itself stays where it is.
    parts.log = [raw = d.get()](const std::string& line) {
        std::lock_guard held(raw->linesLock);
        raw->lines.push_back(line);
    };
    d->filler = WindowFiller::make(std::move(parts));
    return d;
}

const ScreenRect screen{0, 0, 1280, 720};
// The check handed to each fill. It agrees every time, so a fill refused in these tests was
// refused for another reason.
const auto allowed = [] { return true; };

} // namespace

TEST(WindowFillerDisplay, AFillResizesToTheDevicesShapeAndGoesBackWhenAsked) {
    const auto d = desk();
    if (!d) GTEST_SKIP() << "no X server or openbox is installed here";
    const auto before = d->frame();
    ASSERT_TRUE(before);
    // Session 7 is now the device's current one, which is what makes the fill for session 6
    // further down too late.
    d->filler->sessionBegan("device-a", 7);

    // A square view on a shared display: the largest square in the work area, centred.
    const WindowFiller::Context context{0, screen, false, {800, 800}};
    // A window manager may keep edges free for panels, so the target is worked out from its work
    // area, with the whole screen as fallback. For a full 1280 by 720 area the square is 720 wide
    // and starts at x = 280.
    const auto area = d->windows->workArea().value_or(platform::HostRect{0, 0, 1280, 720});
    const auto target = WindowFill::target(
        ScreenRect{double(area.x), double(area.y), double(area.width), double(area.height)}, false,
        ScreenSize{800, 800});
    ASSERT_TRUE(target);
    const auto filled = d->filler->fill(d->id, "device-a", 7, context, allowed);
    ASSERT_TRUE(filled) << d->log();
    EXPECT_EQ(filled->state, "resized");
    ASSERT_TRUE(filled->frame);
    // Compared with a tolerance, because a window manager may settle on a slightly different size
    // than the one asked for.
    EXPECT_TRUE(WindowFill::close(*filled->frame, *target))
        << fmtFrame(filled->frame) << " for " << fmtFrame(target) << "\n"
        << d->log();

    // A fill again while it stands so moves nothing.
    const auto again = d->filler->fill(d->id, "device-a", 7, context, allowed);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->state, "resized");
    // The state reads "resized" both times, so the log line is what shows that the second fill
    // left the window alone.
    EXPECT_NE(d->log().find("is filled already (by size); left as it is"), std::string::npos) << d->log();

    // Another session's late fill changes nothing.
    EXPECT_FALSE(d->filler->fill(d->id, "device-a", 6, context, allowed));

    // Returns how many windows went back. The frame is read right after, so the move has to be
    // finished when this returns.
    EXPECT_EQ(d->filler->putBack("device-a", "the device asked"), 1) << d->log();
    const auto back = d->frame();
    ASSERT_TRUE(back);
    EXPECT_TRUE(WindowFill::close(*back, *before)) << fmtFrame(back) << " not " << fmtFrame(before);
    EXPECT_NE(d->log().find("window fill: put back (the device asked): "), std::string::npos) << d->log();
}

TEST(WindowFillerDisplay, OnTheSessionsOwnDisplayAWindowGoesFullScreenAndComesOutAtQuit) {
    const auto d = desk();
    if (!d) GTEST_SKIP() << "no X server or openbox is installed here";
    const auto before = d->frame();
    ASSERT_TRUE(before);
    d->filler->sessionBegan("device-a", 1);
    // The same window and filler as in the test before, but the context's flag says the display is
    // the session's own. That alone turns the resize into full screen.
    const auto filled = d->filler->fill(d->id, "device-a", 1, {0, screen, true, {1280, 720}}, allowed);
    ASSERT_TRUE(filled) << d->log();
    EXPECT_EQ(filled->state, "fullScreen") << d->log();
    ASSERT_TRUE(d->windows->window(d->id));
    EXPECT_TRUE(d->windows->window(d->id)->fullScreen);

    d->filler->putBackEverything(3.0);
    EXPECT_TRUE(quorvane::testing::eventually(
        [&] {
            const auto w = d->windows->window(d->id);
            // Leaving full screen and regaining the old frame can show at different moments, so
            // both must hold in one look. The check of w comes first because the window is read
            // afresh each time and may be missing.
            return w && !w->fullScreen && WindowFill::close(*WindowFiller::frameOf(*w), *before);
        },
        std::chrono::seconds(5)))
        << d->log();
    EXPECT_NE(d->log().find("window fill: quitting: 1 of 1 window(s) put back"), std::string::npos)
        << d->log();
    // Quitting is final.
    EXPECT_FALSE(d->filler->fill(d->id, "device-a", 1, {0, screen, true, {1280, 720}}, allowed));
}

TEST(WindowFillerDisplay, ADevicesAskFillsTheAppsWindowOnceItHoldsStill) {
    const auto d = desk();
    if (!d) GTEST_SKIP() << "no X server or openbox is installed here";
    const auto before = d->frame();
    d->filler->sessionBegan("device-a", 3);
    // Answers arrive from the finder's queue, so the test waits for a number of them before
    // reading any.
    quorvane::testing::Inbox<WindowAnswer> answers;
    WindowFinder::Parts parts;
    parts.queue = platform::SerialQueue::make("quorvane.windows");
    parts.windows = d->windows;
    parts.filler = d->filler;
    parts.app = [id = d->id](const std::string& app) -> std::optional<WindowFinder::AppWindows> {
        // The only app known here is "xlogo"; any other name takes the not-found path tried below.
        if (app != "xlogo") return std::nullopt;
        return WindowFinder::AppWindows{"XLogo", {id}};
    };
    parts.verdict = [](DeviceAct) { return DeviceVerdict::allowed; };
    parts.send = [&](const WindowAnswer& a) { answers.put(a); };
    parts.log = [raw = d.get()](const std::string& line) {
        std::lock_guard held(raw->linesLock);
        raw->lines.push_back(line);
    };
    parts.device = "device-a";
    // Has to be the number given to sessionBegan above, since the filler turns away fills from a
    // session that is not the current one.
    parts.session = 3;
    const auto finder = WindowFinder::make(std::move(parts));
    finder->setShown(screen);
    // Set before the ask, as the fill takes its shape from it. At 640 by 720 the view is taller
    // than wide, so the height of the screen is the limit.
    finder->setFillContext(WindowFiller::Context{0, screen, false, {640, 720}});

    finder->ask(WindowAsk::forFill("xlogo", 1));
    ASSERT_TRUE(answers.waitCount(1)) << d->log();
    const auto filled = answers.items()[0];
    EXPECT_EQ(filled.seq, 1u);
    EXPECT_TRUE(filled.found) << d->log();
    EXPECT_EQ(filled.state, std::optional<std::string>("resized"));
    ASSERT_TRUE(filled.frame);
    // The height is a share of the shown screen. The window began at 240 of 720, about 0.33, so a
    // value above 0.8 can only come from the fill.
    EXPECT_GT(filled.frame->height, 0.8);
    EXPECT_NE(d->log().find("window fill of XLogo: its window held still after"), std::string::npos)
        << d->log();

    // An app nobody knows is not found at once.
    finder->ask(WindowAsk::forFill("nothing\n", 2));
    ASSERT_TRUE(answers.waitCount(2));
    EXPECT_FALSE(answers.items()[1].found);
    EXPECT_NE(
        d->log().find(
            "window fill: \"nothing\\u{a}\" is neither an app in the list this computer made nor one in its "
            "Dock: not found"),
        std::string::npos)
        << d->log();

    finder->ask(WindowAsk::forPutBack(3));
    ASSERT_TRUE(answers.waitCount(3));
    // A put-back answer carries only its number and whether something went back, with no state or
    // frame.
    EXPECT_EQ(answers.items()[2], WindowAnswer(3, true));
    EXPECT_TRUE(WindowFill::close(*d->frame(), *before));
    finder->ask(WindowAsk::forPutBack(4));
    ASSERT_TRUE(answers.waitCount(4));
    // The fill was undone by the ask before, so nothing is left to put back and the answer is
    // false.
    EXPECT_EQ(answers.items()[3], WindowAnswer(4, false));
    // Ended while the inbox and the desktop its callbacks refer to still exist.
    finder->end();
}
