/*
 * Drives the window bar with a table of windows and a clock moved by hand, and checks which lists,
 * pictures and acts come out. Watching makes the bar look again as time passes: it sends a window
 * list when that has changed and pictures when their bytes have. Acts from the device go the other
 * way, through the verdict and the list to the window manager. What was sent and logged piles up
 * over a whole test, so the expected counts are running totals.
 */
#include "Host/Apps/WindowBar.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::host;
using namespace std::chrono_literals;

namespace {

// The desktop's windows as values, with the acts asked of it.
class TableWindows final : public platform::HostWindows {
public:
    // Empty means a desktop without windows; no value means the list could not be read, which the
    // bar reports differently.
    std::optional<std::vector<platform::HostWindow>> list = std::vector<platform::HostWindow>{};
    // A window without an entry here has no picture to give, as happens when it closes between the
    // list and the picture.
    std::map<std::uint32_t, Bytes> pictures;
    std::vector<std::string> acts;
    std::vector<std::pair<int, int>> pictureSizes;

    std::optional<std::vector<platform::HostWindow>> windows() override { return list; }
    bool activate(std::uint32_t id) override { return note("activate", id); }
    bool close(std::uint32_t id) override { return note("close", id); }
    bool minimize(std::uint32_t id) override { return note("minimize", id); }
    bool setFullScreen(std::uint32_t id, bool on) override {
        return note(on ? "fullScreen on" : "fullScreen off", id);
    }
    std::optional<Bytes> thumbnail(std::uint32_t id, int width, int height, int) override {
        pictureSizes.emplace_back(width, height);
        const auto it = pictures.find(id);
        if (it == pictures.end()) return std::nullopt;
        return it->second;
    }

private:
    // Notes the act and reports success without touching the table, so a window asked to minimise
    // is still listed as it was. That keeps the cases of the act test independent of each other.
    bool note(const std::string& what, std::uint32_t id) {
        acts.push_back(what + " " + std::to_string(id));
        return true;
    }
};

// The default process differs from the bar's own, 5, so these windows are listed unless a test
// says otherwise. Their 400 by 300 size sets the shape of the pictures.
platform::HostWindow hostWindow(std::uint32_t id, std::string title, int pid = 77) {
    platform::HostWindow w;
    w.id = id;
    w.title = std::move(title);
    w.app = "XTerm";
    w.pid = pid;
    w.width = 400;
    w.height = 300;
    return w;
}

struct WindowBarDesk : ::testing::Test {
    std::shared_ptr<platform::ManualQueue> queue = platform::ManualQueue::make("quorvane.windowbar");
    std::shared_ptr<TableWindows> windows = std::make_shared<TableWindows>();
    DeviceVerdict verdict = DeviceVerdict::allowed;
    std::vector<ControlMessage> sent;
    std::vector<std::string> lines;
    std::shared_ptr<WindowBar> bar;

    void SetUp() override {
        WindowBar::Parts parts;
        parts.queue = queue;
        parts.windows = windows;
        // Read at each call, so a test can lock or unlock the computer while the bar is being
        // watched.
        parts.verdict = [this](DeviceAct) { return verdict; };
        parts.send = [this](const ControlMessage& m) { sent.push_back(m); };
        parts.log = [this](const std::string& l) { lines.push_back(l); };
        // Windows of this process are left out of the list; the first test adds one titled "Own"
        // to show it.
        parts.ownPid = 5;
        bar = WindowBar::make(std::move(parts));
    }
    std::vector<WindowList> lists() const {
        std::vector<WindowList> out;
        for (const auto& m : sent)
            if (const auto* l = m.as<WindowList>()) out.push_back(*l);
        return out;
    }
    std::vector<WindowThumb> thumbs() const {
        std::vector<WindowThumb> out;
        for (const auto& m : sent)
            if (const auto* t = m.as<WindowThumb>()) out.push_back(*t);
        return out;
    }
};

} // namespace

TEST_F(WindowBarDesk, ListsAppWindowsWhenTheyChangeWithPicturesOfChangedBytesOnly) {
    auto small = hostWindow(4, "tiny");
    // Forty pixels of height is too little for the bar, which leaves this window out.
    small.height = 40;
    auto minimised = hostWindow(3, "Away");
    minimised.minimized = true;
    auto front = hostWindow(2, "Front");
    front.focused = true;
    windows->list = std::vector<platform::HostWindow>{hostWindow(1, "Back"), front, hostWindow(9, "Own", 5),
                                                      small, minimised};
    windows->pictures = {{1, Bytes{1}}, {2, Bytes{2}}};
    // The device asks for pictures 10 wide and the log shows 64, so a smaller wish is raised.
    bar->watch(WindowWatch{true, 10});
    queue->drain();
    EXPECT_EQ(lines.front(), "window bar: watched (thumbnails 64 px wide)");
    ASSERT_EQ(lists().size(), 1u);
    const auto first = lists()[0];
    EXPECT_EQ(first.seq, 1u);
    ASSERT_EQ(first.windows.size(), 3u) << "not its own, not the small one";
    EXPECT_EQ(first.windows[0].id, 2u);
    EXPECT_TRUE(first.windows[0].front);
    EXPECT_EQ(first.windows[1].id, 1u);
    EXPECT_EQ(first.windows[2].id, 3u) << "minimised windows come last";
    EXPECT_EQ(first.windows[1].app, "XTerm");

    queue->advance(1s);
    ASSERT_EQ(thumbs().size(), 2u) << "one picture per turn, minimised ones never";
    EXPECT_EQ(thumbs()[0].id, 2u);
    EXPECT_EQ(thumbs()[0].width, 64);
    // The height follows the window's shape: 64 * 300 / 400 = 48.
    EXPECT_EQ(thumbs()[0].height, 48);
    EXPECT_EQ(lists().size(), 1u) << "an unchanged list is not sent again";

    queue->advance(3s);
    EXPECT_EQ(thumbs().size(), 2u) << "the same bytes are not sent again";
    // Only window 1 gets new bytes, so of the two pictures taken again just one is sent and the
    // total goes from 2 to 3.
    windows->pictures[1] = Bytes{9};
    queue->advance(2s);
    EXPECT_EQ(thumbs().size(), 3u);

    // A window that closed: no picture, no error; the list follows.
    windows->list->erase(windows->list->begin());
    // Window 1, the first in the table, is gone along with its picture, which leaves 2 and 3 in
    // the list.
    windows->pictures.erase(1);
    queue->advance(1s);
    EXPECT_EQ(lists().back().windows.size(), 2u);
    // The number counts lists sent, not looks taken: several seconds of unchanged looks lie
    // between 1 and 2.
    EXPECT_EQ(lists().back().seq, 2u);
}

TEST_F(WindowBarDesk, ALockedHostSendsOneEmptyListThenEverythingAgain) {
    windows->list = std::vector<platform::HostWindow>{hostWindow(1, "One")};
    windows->pictures = {{1, Bytes{1}}};
    bar->watch(WindowWatch{true, {}});
    queue->advance(1s);
    ASSERT_EQ(thumbs().size(), 1u);
    verdict = DeviceVerdict::locked;
    // Two seconds are time for more than one look, yet the lock brings one empty list and one log
    // line, not one for each look.
    queue->advance(2s);
    ASSERT_EQ(lists().size(), 2u);
    EXPECT_TRUE(lists()[1].windows.empty());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "window bar: no windows sent: this computer is locked"),
              1);
    verdict = DeviceVerdict::allowed;
    queue->advance(1s);
    // The list equals the one sent before the lock but must go again, since the device was given
    // an empty one in between. The same holds for the picture, whose bytes never changed.
    EXPECT_EQ(lists().size(), 3u);
    EXPECT_EQ(lists()[2].windows.size(), 1u);
    EXPECT_EQ(thumbs().size(), 2u) << "pictures go again after a refusal";

    windows->list = std::nullopt;
    queue->advance(2s);
    // The failure is logged when it begins, not again at each look that fails the same way.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "window bar: the windows could not be read (no window manager keeps a list)"),
              1);
    bar->watch(WindowWatch{false, {}});
    queue->drain();
    EXPECT_EQ(lines.back(), "window bar: no longer watched");
    // The count is taken after the watch has ended; five more seconds must add nothing, which
    // shows that no look is still scheduled.
    const auto count = sent.size();
    queue->advance(5s);
    EXPECT_EQ(sent.size(), count);
}

TEST_F(WindowBarDesk, ActsGoToTheWindowManagerForListedWindowsOnly) {
    auto full = hostWindow(2, "Full");
    full.fullScreen = true;
    auto away = hostWindow(3, "Away");
    away.minimized = true;
    windows->list = std::vector<platform::HostWindow>{hostWindow(1, "One"), full, away};
    bar->watch(WindowWatch{true, {}});
    queue->drain();
    // Two acts depend on the window's present state. "minimise" brings back window 3, already
    // minimised, and "fullScreen" takes window 2 out because it is full screen now; for window 1
    // both do the plain thing.
    const struct {
        WindowAction action;
        std::string act;
        std::string line;
    } cases[] = {
        {{1, "front"}, "activate 1", "window bar: window 1 to the front (asked)"},
        {{1, "close"},
         "close 1",
         "window bar: window 1 closed (the window manager asked it to close: asked)"},
        {{1, "minimise"}, "minimize 1", "window bar: window 1 minimised (asked)"},
        {{3, "minimise"}, "activate 3", "window bar: window 3 shown again (asked)"},
        {{1, "fullScreen"}, "fullScreen on 1", "window bar: window 1 into full screen (asked)"},
        {{2, "fullScreen"}, "fullScreen off 2", "window bar: window 2 out of full screen (asked)"},
    };
    for (const auto& c : cases) {
        windows->acts.clear();
        bar->act(c.action);
        queue->drain();
        ASSERT_EQ(windows->acts.size(), 1u) << c.line;
        EXPECT_EQ(windows->acts[0], c.act);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.line;
    }
    windows->acts.clear();
    bar->act(WindowAction{44, "front"});
    // The unknown name is cut to its first 20 characters in the log, so a long text from the
    // device cannot fill the line.
    bar->act(WindowAction{1, "explode-the-window-please"});
    queue->drain();
    EXPECT_TRUE(windows->acts.empty());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "window bar: front of window 44: not in the list; nothing done"),
              lines.end());
    EXPECT_EQ(lines.back(), "window bar: act explode-the-window-p not known to this build; ignored");
    verdict = DeviceVerdict::notAllowed;
    // The same close on window 1 went through in the table above, so here the verdict alone stops
    // it.
    bar->act(WindowAction{1, "close"});
    queue->drain();
    EXPECT_TRUE(windows->acts.empty());
    EXPECT_EQ(lines.back(), "window bar: close refused: this device may not control this computer");

    bar->stop();
    queue->drain();
    // Stopping is final, unlike an ended watch: a new watch on this bar must have no effect.
    bar->watch(WindowWatch{true, {}});
    queue->drain();
    EXPECT_FALSE(bar->watching()) << "a stopped bar is not watched again";
}
