// The display manager on real X servers: Xorg with the dummy driver (spare outputs, so virtual displays are
// real RandR outputs) and Xvfb (none).

#include "Host/Displays/DisplayManager.hpp"

#include "Host/Apps/WindowFiller.hpp"
#include "Platform/Windows/HostWindows.hpp"

#include "Support/Inbox.hpp"
#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"
#include "Support/XrandrText.hpp"

#include <gtest/gtest.h>

#include <xcb/randr.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace quorvane::host {
namespace {

using quorvane::testing::XServer;

// One test's X server, its files and a manager over them. Members are destroyed in reverse order,
// so the manager goes before the log lines its callback writes to, and before the server and the
// folder.
struct Real {
    quorvane::testing::TempFolder folder;
    std::unique_ptr<XServer> x;
    std::shared_ptr<platform::DisplayServer> server;
    // It follows the system clock, so delays pass in real time, but due work still runs only when
    // a test drains the queue.
    std::shared_ptr<platform::ManualQueue> main =
        platform::ManualQueue::make("main", platform::SystemClock::shared());
    std::vector<std::string> logs;
    std::shared_ptr<DisplayManager> manager;

    // False with no failure recorded means the X server is not installed, and the caller skips. A
    // server that runs but cannot be opened records a failure first, so the skip that follows does
    // not hide it.
    bool start(XServer::Kind kind) {
        x = XServer::start(kind);
        if (!x) return false;
        std::string why;
        server = platform::openXDisplayServer(x->display(), &why);
        if (!server) {
            ADD_FAILURE() << why;
            return false;
        }
        // The log callback keeps this object's address, so a Real must stay where it is once
        // started.
        manager = DisplayManager::make({server, main, folder / "displays-before-session.json",
                                        folder / "gamma-before-blackout.json",
                                        [this](const std::string& line) { logs.push_back(line); }});
        return true;
    }

    // Turns the manager's callback into a plain return value: it drains the queue until the answer
    // is there. After ten seconds without one it returns a failure that reads "no answer", so a
    // test ends instead of hanging.
    DisplayManager::Result acquire(const DisplayPlan& plan, DisplayManager::Use use) {
        std::optional<DisplayManager::Result> result;
        // Being static, it has one address for every call, so a second acquire comes from the same
        // owner, as when one session asks for a new size.
        static int owner;
        manager->acquire(
            plan, 120, &owner, use, [] { return true; }, [&](DisplayManager::Result r) { result = r; });
        // The server answers each change at once; the deadlines are only a safety net.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!result && std::chrono::steady_clock::now() < end) {
            main->drain();
            // The result is looked at again after the drain, so an answer that has just come is
            // not held up by the sleep.
            if (!result) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return result.value_or(DisplayManager::Failure{DisplayManager::Failure::Kind::error, "no answer"});
    }

    // Asks the server anew at each call, so it shows the present layout. An empty result means the
    // display is not online, which is how the tests see that it has gone.
    std::optional<platform::DisplayInfo> info(std::uint32_t id) {
        for (const auto& d : server->online())
            if (d.id == id) return d;
        return std::nullopt;
    }
};

// The size in points comes first, then the size in pixels; they are equal here because the last
// field, double density, is off.
const DisplayPlan plan1366x768{1366, 768, 1366, 768, false};

std::string describe(const DisplayManager::Result& r) {
    return std::holds_alternative<std::uint32_t>(r) ? "made"
                                                    : std::get<DisplayManager::Failure>(r).description;
}

// Takes one display through its whole life: made, resized under the same owner, then released. The
// arrangement read at the start is what the end is compared with.
TEST(DisplayManagerDisplay, ASessionDisplayAt1366x768IsARandROutputUntilReleased) {
    Real real;
    if (!real.start(XServer::Kind::xorgDummy))
        GTEST_SKIP() << "Xorg with the dummy driver is not installed here";
    const auto before = Displays::ownSnapshot(*real.server);
    ASSERT_FALSE(before.empty());
    const auto outputsBefore = real.server->online().size();

    const auto result = real.acquire(plan1366x768, DisplayManager::Use::session);
    ASSERT_TRUE(std::holds_alternative<std::uint32_t>(result)) << describe(result);
    const auto id = std::get<std::uint32_t>(result);
    const auto shown = real.info(id);
    ASSERT_TRUE(shown);
    ASSERT_TRUE(shown->mode);
    EXPECT_EQ(shown->mode->pixelsWide, 1366);
    EXPECT_EQ(shown->mode->pixelsHigh, 768);
    // A RandR mode holds a pixel clock and line totals, and its rate is their quotient, which
    // seldom comes to exactly 120, hence the tolerance.
    EXPECT_NEAR(shown->mode->refresh, 120, 1);
    // A search back from position 0 can match only at the start, so this asks whether the text
    // begins with DUMMY.
    EXPECT_EQ(shown->uuid.rfind("DUMMY", 0), 0u) << shown->uuid;
    EXPECT_EQ(shown->vendor, 0x5156u);
    EXPECT_TRUE(shown->isMain);
    EXPECT_EQ(shown->x, 0);
    EXPECT_EQ(shown->y, 0);
    // The host's own screens mirror it at the same place and size (the dummy driver's CRTCs take no
    // scaling, so its output shows a mode of the display's size instead).
    for (const auto& own : before) {
        EXPECT_EQ(real.info(own.id)->mirrorOf, id) << own.line();
        EXPECT_EQ(real.info(own.id)->x, 0) << own.line();
        EXPECT_EQ(real.info(own.id)->width, 1366) << own.line();
        EXPECT_EQ(real.info(own.id)->height, 768) << own.line();
    }
    EXPECT_EQ(Displays::quorvaneDisplays(*real.server).size(), 1u);

    // The viewer's window changes size: the same output takes the new mode and keeps its place.
    const auto resized = real.acquire({1600, 900, 1600, 900, false}, DisplayManager::Use::session);
    ASSERT_TRUE(std::holds_alternative<std::uint32_t>(resized)) << describe(resized);
    // Nothing was released in between, so an equal identifier shows that the display was changed
    // in place and not replaced by a new one.
    EXPECT_EQ(std::get<std::uint32_t>(resized), id);
    EXPECT_EQ(real.info(id)->mode->pixelsWide, 1600);
    EXPECT_TRUE(real.info(id)->isMain);
    for (const auto& own : before)
        EXPECT_EQ(real.info(own.id)->width, 1600) << "mirrors it as the display grew: " << own.line();
    EXPECT_EQ(real.server->modes(id).size(), 1u) << "the earlier size's mode is gone";

    // With no seconds to keep it, the display is gone when this call returns: the next lines look
    // without draining the queue. The null owner lets it go although another address acquired it.
    real.manager->release(0, nullptr, false);
    EXPECT_FALSE(real.info(id));
    EXPECT_EQ(real.server->online().size(), outputsBefore);
    EXPECT_EQ(Displays::ownSnapshot(*real.server), before);
    EXPECT_TRUE(real.server->modes(id).empty()) << "the mode made for it is gone";
}

// The desktop lives on the session's display: the window manager's monitor there is the display itself, so
// a window filled for the device goes into full screen over exactly that display, not over this computer's
// larger screen.
TEST(DisplayManagerDisplay, AWindowFilledOnTheSessionsDisplayCoversExactlyThatDisplay) {
    Real real;
    if (!real.start(XServer::Kind::xorgDummy))
        GTEST_SKIP() << "Xorg with the dummy driver is not installed here";
    // The window manager already runs when the session's display comes in, so it has to follow the
    // change of layout as it would on a desktop in use.
    auto wm = quorvane::testing::WindowManager::start(real.x->display());
    if (!wm) GTEST_SKIP() << "openbox is not installed here";
    const auto result = real.acquire({1366, 768, 1366, 768, false}, DisplayManager::Use::session);
    ASSERT_TRUE(std::holds_alternative<std::uint32_t>(result)) << describe(result);
    const auto id = std::get<std::uint32_t>(result);
    const auto shown = real.info(id);
    ASSERT_TRUE(shown);

    std::string error;
    const auto windows = platform::connectHostWindows(real.x->display(), error);
    ASSERT_TRUE(windows) << error;
    quorvane::testing::ChildProcess logo({"xlogo", "-geometry", "320x240+100+100"},
                                         {"DISPLAY=" + real.x->display()});
    std::uint32_t window = 0;
    // Polled because the window appears some time after the process starts. The width of 320 asked
    // for above is part of the match, so another window of the same program with a different width
    // is not taken for it.
    ASSERT_TRUE(quorvane::testing::eventually([&] {
        if (const auto all = windows->windows())
            for (const auto& w : *all)
                if (w.app == "XLogo" && w.width == 320) window = w.id;
        return window != 0;
    })) << "xlogo's window was not listed";

    std::mutex linesLock;
    std::string lines;
    WindowFiller::Parts parts;
    parts.queue = platform::SerialQueue::make("quorvane.window-fill");
    parts.windows = windows;
    // The filler may log from its own queue while the test thread waits, so lines are appended
    // under a lock.
    parts.log = [&](const std::string& line) {
        std::lock_guard held(linesLock);
        lines += line + "\n";
    };
    const auto filler = WindowFiller::make(std::move(parts));
    // The session is announced with the same device and number that the fill below names.
    filler->sessionBegan("device-a", 1);
    const ScreenRect bounds{double(shown->x), double(shown->y), double(shown->width), double(shown->height)};
    // The bounds are those the server reports for the display, not the planned size, and the
    // window's final frame is compared with the same rectangle.
    const auto filled =
        filler->fill(window, "device-a", 1, {id, bounds, true, {1366, 768}}, [] { return true; });
    ASSERT_TRUE(filled) << lines;
    EXPECT_EQ(filled->state, "fullScreen") << lines;
    ASSERT_TRUE(filled->frame);
    EXPECT_EQ(*filled->frame, bounds) << fmtFrame(filled->frame) << "\n" << lines;

    // Windows are put back while the session's display still exists; after the release there would
    // be no display under the full-screen window to move it from.
    filler->putBackEverything(3.0);
    real.manager->release(0, nullptr, false);
}

// A host that stays up: a hundred sessions in a row against one X server, each with a virtual display of its
// viewer's size, made and let go. The outputs never run out (they did after fifteen, each let-go output
// skipped for being listed as connected), and nothing piles up: after the last the server lists exactly
// what it listed after the first.
TEST(DisplayManagerDisplay, AHundredSessionsInARowLeaveTheOutputsAsTheFirstLeftThem) {
    Real real;
    if (!real.start(XServer::Kind::xorgDummy))
        GTEST_SKIP() << "Xorg with the dummy driver is not installed here";
    // There are two baselines. This one, from before any session, is compared loosely, since an
    // output may stay marked as connected; the text taken after the first session must match
    // exactly at the end.
    const auto before = quorvane::testing::xrandrText(real.x->display());
    ASSERT_FALSE(before.empty());
    const std::pair<int, int> sizes[] = {{1366, 768}, {1152, 662}, {1600, 900}, {1280, 720}};
    std::string afterFirst;
    for (int session = 0; session < 100; ++session) {
        // The sizes go round in fours, so session 5 takes index 1, 1152x662. Neighbouring sessions
        // never share a size, so each needs another mode than the one before it.
        const auto [w, h] = sizes[session % 4];
        const auto result = real.acquire({w, h, w, h, false}, DisplayManager::Use::session);
        ASSERT_TRUE(std::holds_alternative<std::uint32_t>(result))
            << "session " << session << ": " << describe(result);
        const auto shown = real.info(std::get<std::uint32_t>(result));
        ASSERT_TRUE(shown && shown->mode) << "session " << session;
        EXPECT_EQ(shown->mode->pixelsWide, w) << "session " << session;
        real.manager->release(0, nullptr, false);
        if (session == 0) afterFirst = quorvane::testing::xrandrText(real.x->display());
    }
    // The check after the last teardown.
    ASSERT_TRUE(quorvane::testing::eventually(
        [&] {
            // The check is a delayed task on this queue, which runs nothing by itself, so every
            // poll has to drain it before looking at the log.
            real.main->drain();
            return std::any_of(real.logs.begin(), real.logs.end(), [](const std::string& l) {
                return l.rfind("displays restored exactly", 0) == 0;
            });
        },
        std::chrono::seconds(10)));
    const auto after = quorvane::testing::xrandrText(real.x->display());
    EXPECT_EQ(after, afterFirst) << quorvane::testing::xrandrDifferences(afterFirst, after);
    const auto changed = quorvane::testing::xrandrDifferences(before, after);
    EXPECT_TRUE(quorvane::testing::nothingButMarkedConnected(changed)) << changed;
    // The verbose text also lists modes and output properties. Both spellings are searched for:
    // the lower-case one would be a mode's name, the upper-case one a mark on an output.
    const auto verbose = quorvane::testing::xrandrText(real.x->display(), "--verbose");
    EXPECT_EQ(verbose.find("quorvane"), std::string::npos) << "a mode of ours is left";
    EXPECT_EQ(verbose.find("QUORVANE"), std::string::npos) << "an output is left marked";
    EXPECT_FALSE(std::filesystem::exists(real.folder / "displays-before-session.json"));
}

// Leaves a session display, a black-out and a second virtual output behind, then starts another
// manager on the same two files and expects it to undo all three.
TEST(DisplayManagerDisplay, AfterACrashTheNextStartPutsTheArrangementBackAndTurnsTheDisplayOff) {
    Real real;
    if (!real.start(XServer::Kind::xorgDummy))
        GTEST_SKIP() << "Xorg with the dummy driver is not installed here";
    const auto before = Displays::ownSnapshot(*real.server);
    const auto outputsBefore = quorvane::testing::xrandrText(real.x->display());
    const auto result = real.acquire(plan1366x768, DisplayManager::Use::session);
    ASSERT_TRUE(std::holds_alternative<std::uint32_t>(result)) << describe(result);
    real.manager->setBlackout(true);
    // Shows that the session really changed the arrangement; otherwise the comparison after the
    // recovery would hold even if the recovery did nothing.
    ASSERT_NE(Displays::ownSnapshot(*real.server), before);
    // An output taken for a second display, the run ending before it showed anything.
    platform::VirtualDisplayDescriptor second{"Quorvane Display", 0x5156, 1, 0x51560002, 7680, 4320};
    // Made on the server directly, past the manager, so the manager never learns of this output.
    // The recovery has to find it from what the X server itself shows.
    ASSERT_TRUE(real.server->createVirtual(second));

    // The host ends without letting anything go; a new one starts over the same X server and files.
    real.manager.reset();
    std::string why;
    // A connection of its own, as a new process would have. It starts with no memory of the
    // displays made over the first one and has only the X server's state and the files to go by.
    auto server = platform::openXDisplayServer(real.x->display(), &why);
    ASSERT_TRUE(server) << why;
    auto next = DisplayManager::make({server, real.main, real.folder / "displays-before-session.json",
                                      real.folder / "gamma-before-blackout.json",
                                      [&](const std::string& line) { real.logs.push_back(line); }});
    next->recoverAfterCrash();
    // Compares the full list and not just this computer's own displays, so a virtual display still
    // switched on would make it fail.
    EXPECT_EQ(Displays::snapshot(*server), before);
    EXPECT_FALSE(std::filesystem::exists(real.folder / "displays-before-session.json"));
    EXPECT_FALSE(std::filesystem::exists(real.folder / "gamma-before-blackout.json"));
    // Both outputs are free as they were, with no mark nor mode of ours.
    const auto changed =
        quorvane::testing::xrandrDifferences(outputsBefore, quorvane::testing::xrandrText(real.x->display()));
    EXPECT_TRUE(quorvane::testing::nothingButMarkedConnected(changed)) << changed;
    const auto verbose = quorvane::testing::xrandrText(real.x->display(), "--verbose");
    EXPECT_EQ(verbose.find("QUORVANE"), std::string::npos) << verbose;
    EXPECT_EQ(verbose.find("quorvane"), std::string::npos) << verbose;
    EXPECT_NE(std::find(real.logs.begin(), real.logs.end(),
                        "recovery: gave back 1 output(s) the last run had taken for virtual displays"),
              real.logs.end());
}

TEST(DisplayManagerDisplay, DisplaySleepThroughDPMS) {
    Real real;
    if (!real.start(XServer::Kind::xorgDummy))
        GTEST_SKIP() << "Xorg with the dummy driver is not installed here";
    // Only the log tells the outcome here: a server that could not do it would leave a different
    // last line.
    real.manager->sleepDisplay("Ann");
    ASSERT_FALSE(real.logs.empty());
    EXPECT_EQ(real.logs.back(), "end of session: putting the display to sleep (Ann's session)");
}

TEST(DisplayManagerDisplay, ASecondDisplayStandsBesideAndTheOwnDisplayIsLeftAlone) {
    Real real;
    if (!real.start(XServer::Kind::xorgDummy))
        GTEST_SKIP() << "Xorg with the dummy driver is not installed here";
    const auto before = Displays::ownSnapshot(*real.server);
    const auto result = real.acquire(plan1366x768, DisplayManager::Use::secondDisplay);
    ASSERT_TRUE(std::holds_alternative<std::uint32_t>(result)) << describe(result);
    const auto shown = real.info(std::get<std::uint32_t>(result));
    ASSERT_TRUE(shown);
    // The new display begins at the right edge of this computer's screen, so neither covers the
    // other.
    EXPECT_EQ(shown->x, 1920);
    EXPECT_FALSE(shown->isMain);
    // While the second display is up, only the own displays are compared, as the full list has one
    // more. After the release the full list must match as well.
    EXPECT_EQ(Displays::ownSnapshot(*real.server), before);
    real.manager->release(0, nullptr, false);
    EXPECT_EQ(Displays::snapshot(*real.server), before);
}

TEST(DisplayManagerDisplay, BlackOutSetsTheOwnGammaToZeroAndPutsItBack) {
    Real real;
    if (!real.start(XServer::Kind::xorgDummy))
        GTEST_SKIP() << "Xorg with the dummy driver is not installed here";
    const auto own = Displays::ownSnapshot(*real.server).at(0).id;
    const auto lit = real.server->gamma(own);
    // A test that all values are zero also passes on an empty list, so there must be a ramp here
    // before darkness can be told from a missing one.
    ASSERT_TRUE(lit && !lit->red.empty()) << "Xorg with the dummy driver keeps gamma ramps";
    const auto result = real.acquire(plan1366x768, DisplayManager::Use::session);
    ASSERT_TRUE(std::holds_alternative<std::uint32_t>(result)) << describe(result);
    real.manager->setBlackout(true);
    const auto dark = real.server->gamma(own);
    ASSERT_TRUE(dark);
    EXPECT_TRUE(std::all_of(dark->red.begin(), dark->red.end(), [](auto v) { return v == 0; }));
    // The black-out is not lifted separately: this release, whose last argument does not ask to
    // hold it, has to bring the gamma back too.
    real.manager->release(0, nullptr, false);
    EXPECT_EQ(real.server->gamma(own), lit);
}

TEST(DisplayManagerDisplay, WithoutASpareOutputNoVirtualDisplayIsMade) {
    Real real;
    // Xvfb has no output to spare, so the request fails before anything is arranged. The
    // arrangement must be untouched and no record file may be left for a later recovery.
    if (!real.start(XServer::Kind::xvfb)) GTEST_SKIP() << "Xvfb is not installed here";
    const auto before = Displays::snapshot(*real.server);
    const auto result = real.acquire(plan1366x768, DisplayManager::Use::session);
    EXPECT_EQ(describe(result), "the system refused to create a virtual display");
    EXPECT_EQ(Displays::snapshot(*real.server), before);
    EXPECT_FALSE(std::filesystem::exists(real.folder / "displays-before-session.json"));
}

// Another client reading the outputs over and over while the session's display is made the main one and this
// computer's screen is moved beside it never finds the screen's top-left corner without an output: a window
// manager that read such a half-made layout would move the windows standing there onto another output.
TEST(DisplayManagerDisplay, NoClientSeesALayoutHalfMadeWhileTheSessionsDisplayComesIn) {
    Real real;
    if (!real.start(XServer::Kind::xorgDummy)) {
        // Null only where it is not installed: one that does not start throws with its log.
        if (HasFailure()) return;
        GTEST_SKIP() << "Xorg with the dummy driver is not installed here";
    }
    // A connection apart from the manager's, so the reader sees the layout as any other client
    // does. Only the reader thread uses it between the start of that thread and the join.
    xcb_connection_t* c = xcb_connect(real.x->display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    std::atomic<bool> done{false};
    std::atomic<int> layouts{0}, cornerless{0};
    // Reads the layout in a loop and counts how many it read and in how many no output covered the
    // corner. The counters are atomic because the test thread reads them too.
    std::thread reader([&] {
        while (!done) {
            auto* res = xcb_randr_get_screen_resources_current_reply(
                c, xcb_randr_get_screen_resources_current(c, root), nullptr);
            // No reply means the connection has failed; the thread ends, and the join below still
            // works.
            if (!res) return;
            const auto* crtcs = xcb_randr_get_screen_resources_current_crtcs(res);
            const int count = xcb_randr_get_screen_resources_current_crtcs_length(res);
            // All the requests are sent before the first reply is awaited. That keeps the reading
            // of one layout short, so it is less likely to mix two of them.
            std::vector<xcb_randr_get_crtc_info_cookie_t> asked;
            for (int i = 0; i < count; ++i)
                asked.push_back(xcb_randr_get_crtc_info(c, crtcs[i], res->config_timestamp));
            bool covered = false;
            for (auto cookie : asked)
                if (auto* crtc = xcb_randr_get_crtc_info_reply(c, cookie, nullptr)) {
                    // The corner is tested at pixel (24,24), and an output without a mode does not
                    // count. One at (0,0) of 1366x768 covers it, since 0 <= 24 < 1366 and 0 <= 24
                    // < 768; one at x 1366 does not.
                    if (crtc->mode != 0 && crtc->x <= 24 && crtc->y <= 24 && crtc->x + crtc->width > 24 &&
                        crtc->y + crtc->height > 24)
                        covered = true;
                    std::free(crtc);
                }
            // The list of CRTCs lies inside this reply, so it is freed only after the last use of
            // that list. Replies from xcb belong to the caller.
            std::free(res);
            ++layouts;
            if (!covered) ++cornerless;
        }
    });
    // Making, resizing and removing the display all happen while the reader runs, so each of the
    // three changes is watched.
    const auto result = real.acquire(plan1366x768, DisplayManager::Use::session);
    const auto resized = real.acquire({1600, 900, 1600, 900, false}, DisplayManager::Use::session);
    real.manager->release(0, nullptr, false);
    done = true;
    // The thread is joined before any assertion that can leave the test, because destroying a
    // std::thread that is still joinable ends the whole program.
    reader.join();
    xcb_disconnect(c);
    ASSERT_TRUE(std::holds_alternative<std::uint32_t>(result)) << describe(result);
    ASSERT_TRUE(std::holds_alternative<std::uint32_t>(resized)) << describe(resized);
    // Without this, a reader that never got a layout would pass the next check with nothing read.
    EXPECT_GT(layouts.load(), 0);
    EXPECT_EQ(cornerless.load(), 0) << "of " << layouts.load() << " layouts read";
}

} // namespace
} // namespace quorvane::host
