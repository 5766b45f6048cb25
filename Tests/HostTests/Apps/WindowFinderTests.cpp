// The window finder's answers that need no window manager: asks it cannot read, refusals by the device's
// permissions, put-backs with nothing filled, and only the newest ask answered.
#include "Host/Apps/WindowFinder.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::host;

namespace {

// A desktop of one window under a pointer that stays where it is put.
class StillDesk final : public platform::HostWindows {
public:
    // Tests edit this list directly; windows() hands out a copy, so a change made between two asks
    // shows at the finder's next look.
    std::vector<platform::HostWindow> list;
    std::pair<int, int> at{150, 150};
    std::optional<std::vector<platform::HostWindow>> windows() override { return list; }
    // The window actions report success but leave the list as it is, so a window's frame changes
    // here only when a test changes it.
    bool activate(std::uint32_t) override { return true; }
    bool close(std::uint32_t) override { return true; }
    bool minimize(std::uint32_t) override { return true; }
    bool setFullScreen(std::uint32_t, bool) override { return true; }
    std::optional<Bytes> thumbnail(std::uint32_t, int, int, int) override { return std::nullopt; }
    std::optional<std::pair<int, int>> pointer() override { return at; }
};

// One finder on a hand-driven queue: an ask gets its answer while a test drains or advances q, and
// what the finder sends and logs lands in answers and lines.
struct WindowFinderAsks : ::testing::Test {
    // Declared before q, which takes it as its clock; members are initialised in the order they
    // are declared.
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::ManualQueue> q = platform::ManualQueue::make("quorvane.windows", clock);
    std::shared_ptr<StillDesk> desk = std::make_shared<StillDesk>();
    std::vector<WindowAnswer> answers;
    std::vector<std::string> lines;
    DeviceVerdict verdict = DeviceVerdict::allowed;
    std::shared_ptr<WindowFinder> finder;

    void SetUp() override {
        desk->list.push_back({.id = 5,
                              .title = "Editor",
                              .app = "Editor",
                              .pid = 42,
                              .x = 100,
                              .y = 100,
                              .width = 400,
                              .height = 300});
        WindowFinder::Parts parts;
        parts.queue = q;
        parts.windows = desk;
        parts.app = [](const std::string& id) -> std::optional<WindowFinder::AppWindows> {
            // Three outcomes for the asks: "editor" owns window 5 of the desktop, "idle" is known
            // but has no window, and any other id is unknown.
            if (id == "editor") return WindowFinder::AppWindows{"Editor", {5}};
            if (id == "idle") return WindowFinder::AppWindows{"Idle", {}};
            return std::nullopt;
        };
        // Reads the member at each call, so a test can change the verdict after the finder is
        // made.
        parts.verdict = [this](DeviceAct) { return verdict; };
        parts.send = [this](const WindowAnswer& a) { answers.push_back(a); };
        parts.log = [this](const std::string& line) { lines.push_back(line); };
        parts.device = "device-a";
        parts.session = 1;
        // Differs from the window's pid 42, so the window counts as another program's until a test
        // gives it pid 7.
        parts.ownPid = 7;
        finder = WindowFinder::make(std::move(parts));
        // The answers' fractions are measured against this size: the window at 100,100 of 400x300
        // gives 100/1000, 100/500, 400/1000 and 300/500, that is 0.1, 0.2, 0.4, 0.6.
        finder->setShown(ScreenRect{0, 0, 1000, 500});
    }
    // Matches a whole logged line; where a line ends in details that are not checked, the tests
    // compare its beginning instead.
    bool said(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

} // namespace

TEST_F(WindowFinderAsks, AsksItCannotReadOrMayNotDoAreNotFound) {
    struct Case {
        WindowAsk ask;
        DeviceVerdict verdict;
        std::string line;
    };
    // Each ask has its own number, so an answer left over from the case before cannot pass for
    // this one. The pointer rests on a window throughout, so the refusals there come from the
    // verdict and not from an empty spot.
    const std::vector<Case> cases{
        {{1, "Pointer"},
         DeviceVerdict::allowed,
         "window: an ask of a kind this host does not know (\"Pointer\"): not found"},
        {{2, "fill", std::string()},
         DeviceVerdict::allowed,
         "window: an ask of a kind this host does not know (\"fill\"): not found"},
        {WindowAsk::forFill("editor", 3), DeviceVerdict::notAllowed,
         "window fill: not looked for: this device may not control this computer"},
        {WindowAsk::forPointer(4), DeviceVerdict::locked,
         "window under the pointer: not looked for: this computer is locked"},
        {WindowAsk::forFillPointer(5), DeviceVerdict::switchedOff,
         "window fill at the pointer: not looked for: switched off"},
        {WindowAsk::forApp("nobody", 6), DeviceVerdict::allowed,
         "window of an app: \"nobody\" is neither an app in the list this computer made nor one in its Dock: "
         "not found"},
    };
    for (const auto& c : cases) {
        verdict = c.verdict;
        finder->ask(c.ask);
        q->drain();
        // Guards back(), which is undefined on an empty vector.
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.back(), WindowAnswer::notFound(c.ask.seq)) << c.line;
        EXPECT_TRUE(said(c.line)) << c.line << "\n" << (lines.empty() ? "" : lines.back());
    }
}

TEST_F(WindowFinderAsks, TheWindowUnderThePointerIsGivenAsAFractionOfTheDisplay) {
    finder->ask(WindowAsk::forPointer(1));
    q->drain();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], WindowAnswer(1, true, FractionRect{0.1, 0.2, 0.4, 0.6}));
    // Over nothing: the desktop.
    desk->at = {900, 450};
    // 900,450 is still on the 1000x500 display but beyond the window, which ends at 500,400.
    finder->ask(WindowAsk::forPointer(2));
    q->drain();
    EXPECT_EQ(answers.back(), WindowAnswer::notFound(2));
    // rfind with position 0 gives 0 only when the line starts with this text; what follows the
    // bracket is left open.
    EXPECT_EQ(lines.back().rfind("window under the pointer: none, the desktop or a panel (", 0), 0u);
    // Over this host's own window.
    desk->list.front().pid = 7;
    // Back inside the window, so that its owner is now the reason for the refusal.
    desk->at = {150, 150};
    finder->ask(WindowAsk::forFillPointer(3));
    q->drain();
    EXPECT_EQ(answers.back(), WindowAnswer::notFound(3));
    EXPECT_EQ(lines.back().rfind("window fill at the pointer: no window, Quorvane Host's own window (", 0),
              0u);
}

TEST_F(WindowFinderAsks, ANewerAskOvertakesAWaitingOne) {
    finder->ask(WindowAsk::forApp("idle", 1));
    q->drain();
    // The first ask is still waiting after 1 s, well within its 6 s limit.
    q->advance(std::chrono::seconds(1));
    finder->ask(WindowAsk::forPointer(2));
    q->drain();
    // The overtaken ask is logged as ended at 1.2 s, not at 1.0 s when the newer one came: its
    // looks are 200 ms apart, and the next one notices. It gets no answer of its own, so the
    // single answer is number 2.
    q->advance(std::chrono::milliseconds(400));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].seq, 2u);
    EXPECT_TRUE(said("window of Idle: no longer waited for (a newer ask, after 1.2 s)")) << lines.back();
}

TEST_F(WindowFinderAsks, AnAppWithoutAWindowIsGivenUpAfterSixSeconds) {
    finder->ask(WindowAsk::forApp("idle", 1));
    // 40 steps of 200 ms make 8 s. The limit falls at 6 s, after 30 looks, and the remaining 2 s
    // would show a second answer if one were sent.
    for (int i = 0; i < 40; ++i)
        q->advance(std::chrono::milliseconds(200));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], WindowAnswer::notFound(1));
    EXPECT_TRUE(said("window of Idle: none on the display shown within 6 s (not running, 30 looks)"))
        << lines.back();
    // The app's window, once it holds still, is reported where it stands.
    finder->ask(WindowAsk::forApp("editor", 2));
    q->drain();
    // One interval between looks, which gives the finder a second sight of the same frame.
    q->advance(std::chrono::milliseconds(200));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1], WindowAnswer(2, true, FractionRect{0.1, 0.2, 0.4, 0.6}));
}

TEST_F(WindowFinderAsks, AfterTheSessionNothingIsAnswered) {
    finder->ask(WindowAsk::forApp("idle", 1));
    q->drain();
    finder->end();
    // The wait ends at its next look, 0.2 s in, and leaves just a log line. Unlike the time limit,
    // the session's end sends no "not found".
    q->advance(std::chrono::milliseconds(400));
    EXPECT_TRUE(answers.empty());
    EXPECT_TRUE(said("window of Idle: no longer waited for (the session ended, after 0.2 s)"))
        << lines.back();
}
