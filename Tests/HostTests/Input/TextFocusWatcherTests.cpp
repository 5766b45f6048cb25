/*
 * Checks how polling the element in focus becomes reports of whether text has focus, where it is,
 * whether the device's own tap led there and whether the field is secure. The fake source holds a
 * small tree of elements, and tests change its focus, its caret or the app in front and then
 * advance a manual queue to run the next poll. Clicks and keys are noted beforehand, and the
 * following poll weighs them. Reports collect in changes and log lines in lines, so a quiet poll
 * shows as an unchanged count.
 */
#include "Host/Input/TextFocusWatcher.hpp"
#include "Support/FakeTextFocusSource.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace quorvane;
using namespace quorvane::host;
using Fake = platform::FakeTextFocusSource;

namespace {

// One report as the listener received it; the defaulted comparison lets tests match all four
// values at once.
struct Change {
    bool focused = false;
    std::optional<ScreenPoint> spot;
    bool tapped = false;
    bool secure = false;
    bool operator==(const Change&) const = default;
};

// A caret 20 points high, its left edge at (x, y - 10).
platform::TextFocusSource::Rect caret(double x, double y) {
    // The box runs from y - 10 to y + 10, so caret(110, 110) covers 100 to 120 and is expected to
    // be reported at (110, 110).
    return {x, y - 10, 1, 20};
}

struct TextFocusFixture : ::testing::Test {
    std::shared_ptr<platform::ManualQueue> queue = platform::ManualQueue::make("textfocus");
    std::shared_ptr<Fake> source = std::make_shared<Fake>();
    // Read through the callback below, so assigning it brings another app to the front for the
    // next poll.
    std::optional<std::int32_t> front = 100;
    std::vector<Change> changes;
    std::vector<std::string> lines;
    // Declared last because its construction uses the source and queue above; the log callback
    // also writes to lines.
    std::shared_ptr<TextFocusWatcher> watcher = TextFocusWatcher::make(
        source, [this] { return front; }, queue, [this](const std::string& line) { lines.push_back(line); });

    void SetUp() override {
        // 1: a text field in a window; 2: a clear button inside it; 3: another field; 4: a password field.
        source->nodes[1] = {"AXTextField",         std::nullopt,       false,        caret(110, 110),
                            {{100, 100, 200, 20}}, {{0, 0, 800, 600}}, std::nullopt, {"editor", 100}};
        // The 1 near the end makes the text field this button's parent, and its frame lies inside
        // the field's.
        source->nodes[2] = {"AXButton",           std::nullopt,       false, std::nullopt,
                            {{280, 100, 20, 20}}, {{0, 0, 800, 600}}, 1,     {"editor", 100}};
        source->nodes[3] = {"AXTextArea",           std::nullopt,       false,        caret(110, 310),
                            {{100, 300, 200, 100}}, {{0, 0, 800, 600}}, std::nullopt, {"editor", 100}};
        source->nodes[4] = {"AXTextField",         "AXSecureTextField", false,        caret(110, 510),
                            {{100, 500, 200, 20}}, {{0, 0, 800, 600}},  std::nullopt, {"editor", 100}};
        watcher->setOnChange([this](bool focused, std::optional<ScreenPoint> spot, bool tapped, bool secure) {
            changes.push_back({focused, spot, tapped, secure});
        });
    }
    // Starts and runs the first poll.
    void started() {
        // The queued start has to run before time moves; the first poll then falls due 200 ms
        // later.
        watcher->start();
        queue->drain();
        queue->advance(platform::seconds(0.2));
    }
    // One step of 300 ms runs one regular poll.
    void poll() { queue->advance(platform::millis(300)); }
    bool logged(const std::string& part) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    std::size_t count(const std::string& part) const {
        return std::size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(part) != std::string::npos;
        }));
    }
};

} // namespace

TEST_F(TextFocusFixture, FirstPollAlwaysReportsThenOnlyChanges) {
    watcher->start();
    queue->drain();
    // One millisecond short of the first poll, so nothing may have been reported yet.
    queue->advance(platform::millis(199));
    EXPECT_TRUE(changes.empty());
    queue->advance(platform::millis(1));
    // Reported although nothing has focus, so the listener learns the starting state.
    EXPECT_EQ(changes, (std::vector<Change>{{false, std::nullopt, false, false}}));
    EXPECT_EQ(source->answerTime, 0.25);
    poll();
    poll();
    EXPECT_EQ(changes.size(), 1u);
    // The first poll and the two after it each looked once, even though the last two reported
    // nothing.
    EXPECT_EQ(source->looks, 3);
}

TEST_F(TextFocusFixture, CaretMovesAreReportedBeyondTheirMargins) {
    struct Case {
        double dx, dy;
        bool reported;
    };
    // The margins are 40 points sideways and 14 up or down, and a move of exactly that much stays
    // quiet. Passing either one is enough, as 41 across with 0 down shows.
    for (const auto& c : {Case{30, 10, false}, Case{40, 14, false}, Case{41, 0, true}, Case{0, 15, true}}) {
        changes.clear();
        source->nodes[1].selection = caret(110, 110);
        source->focused = 1;
        started();
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0], (Change{true, ScreenPoint{110, 110}, false, false}));
        source->nodes[1].selection = caret(110 + c.dx, 110 + c.dy);
        poll();
        EXPECT_EQ(changes.size(), c.reported ? 2u : 1u) << c.dx << "," << c.dy;
        // The old watcher is stopped and drained before it is replaced, so its polls do not mix
        // with the next case. SetUp then restores the nodes and attaches the listener to the new
        // watcher, whose first poll reports afresh.
        watcher->stop();
        queue->drain();
        watcher = TextFocusWatcher::make(
            source, [this] { return front; }, queue, nullptr);
        SetUp();
    }
}

TEST_F(TextFocusFixture, FocusMovingToAnotherFieldSoonAfterAKeyIsTheDevicesOwn) {
    source->focused = 1;
    started();
    EXPECT_TRUE(logged("text focus: focus came into text, not just after a click or key from this device"));
    watcher->noted(TextFocusTap::KeyPress{});
    // The poll that sees the new focus comes 400 ms after the key, soon enough to count as the
    // device's own.
    queue->advance(platform::millis(100));
    source->focused = 3;
    poll();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1], (Change{true, ScreenPoint{110, 310}, true, false}));
    EXPECT_TRUE(logged(
        "text focus: in text by this device's own hand (focus moved there just after its click or key)"));
    // A move two seconds after the key is not the device's doing.
    queue->advance(platform::seconds(2));
    source->focused = 1;
    poll();
    EXPECT_FALSE(changes.back().tapped);
    EXPECT_TRUE(changes.back().focused);
}

TEST_F(TextFocusFixture, PasswordFieldsAreSecureUntilFocusLeavesText) {
    source->focused = 4;
    started();
    EXPECT_EQ(changes.back(), (Change{true, ScreenPoint{110, 510}, false, true}));
    // Losing focus clears the secure flag along with the spot.
    source->focused.reset();
    poll();
    EXPECT_EQ(changes.back(), (Change{false, std::nullopt, false, false}));
    // An element of no text role counts as text when its caret can be set.
    source->nodes[5] = {"AXGroup",    std::nullopt, true,         caret(10, 10),
                        std::nullopt, std::nullopt, std::nullopt, {}};
    source->focused = 5;
    poll();
    EXPECT_TRUE(changes.back().focused);
    // The same element stops counting as text once its caret cannot be set, so this is judged anew
    // at each poll.
    source->nodes[5].selectionSettable = false;
    poll();
    EXPECT_FALSE(changes.back().focused);
}

TEST_F(TextFocusFixture, ClicksOnTheFocusedFieldAndOnItsButtons) {
    source->focused = 1;
    started();
    // On the text of the field that already has focus: tapped.
    source->under = 1;
    watcher->noted(TextFocusTap::Press{0});
    watcher->noted(TextFocusTap::Click{{150, 110}, 0});
    // Brings the next check forward: it has run within 120 ms, well before a regular 300 ms poll.
    watcher->checkSoon();
    queue->advance(platform::millis(120));
    // Focus and spot are the same as before, so the tap alone is enough for a new report.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_TRUE(changes[1].tapped);
    EXPECT_TRUE(logged("text focus: in text by this device's own hand (a click on the text that has focus)"));
    // On the clear button inside it: elsewhere, nothing to report.
    source->under = 2;
    watcher->noted(TextFocusTap::Press{0});
    watcher->noted(TextFocusTap::Click{{290, 110}, 0});
    poll();
    EXPECT_EQ(changes.size(), 2u);
}

TEST_F(TextFocusFixture, ClickThatBringsAnotherAppForwardIsNotATap) {
    source->focused = 1;
    started();
    watcher->noted(TextFocusTap::Press{0});
    // The app changes between press and click, which is how the watcher can tell that the click
    // brought it forward.
    front = 200;
    // Nothing under the point is on the text.
    source->under = 2;
    watcher->noted(TextFocusTap::Click{{500, 500}, 0});
    poll();
    // Focus moves into another field right after the click, yet the rejected click must not mark
    // it as tapped.
    source->focused = 3;
    poll();
    EXPECT_FALSE(changes.back().tapped);
    EXPECT_TRUE(logged("another app came to the front with the click and the click was not on the text"));
}

TEST_F(TextFocusFixture, AnAppThatDoesNotAnswerKeepsThePictureForSixPolls) {
    source->focused = 1;
    started();
    source->late = true;
    for (int i = 0; i < 6; ++i)
        poll();
    EXPECT_EQ(changes.size(), 1u);
    EXPECT_EQ(count("the app in front did not answer in time; keeping what was known"), 1u);
    // The seventh unanswered poll gives up the old picture and reports that no text has focus.
    poll();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1], (Change{false, std::nullopt, false, false}));
    source->late = false;
    poll();
    EXPECT_TRUE(changes.back().focused);
}

TEST_F(TextFocusFixture, AMissingCaretKeepsTheLastSpotForSixPolls) {
    source->nodes[3].selection.reset();
    source->nodes[3].frame = platform::TextFocusSource::Rect{100, 300, 200, 400};
    source->focused = 1;
    started();
    // The same element loses its caret: the last spot stands in.
    source->nodes[1].selection.reset();
    source->nodes[1].frame.reset();
    for (int i = 0; i < 6; ++i)
        poll();
    EXPECT_EQ(changes.size(), 1u);
    EXPECT_EQ(count("the place of the text was not given this time; keeping the last one"), 1u);
    // On the seventh poll the spot is dropped but focus stays, unlike when the app does not answer
    // at all.
    poll();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1], (Change{true, std::nullopt, false, false}));
    // A frame of at most 160 points gives its centre when no caret is given.
    source->nodes[1].frame = platform::TextFocusSource::Rect{100, 100, 200, 20};
    poll();
    // The centre is 100 + 200 / 2 = 200 across and 100 + 20 / 2 = 110 down.
    EXPECT_EQ(changes.back().spot, (ScreenPoint{200, 110}));
}

TEST_F(TextFocusFixture, EachAppIsAskedOnceToExposeItsText) {
    started();
    poll();
    // Two polls with the same app in front ask it only once.
    EXPECT_EQ(source->asked, (std::vector<std::int32_t>{100}));
    for (int pid = 1; pid <= 200; ++pid) {
        front = 1000 + pid;
        poll();
    }
    // 201 ids asked: the memory starts again from the newest, so 100 is asked again.
    front = 100;
    poll();
    // App 100 and then 1001 to 1200 make 201 requests, and asking 100 again makes 202.
    EXPECT_EQ(source->asked.size(), 202u);
    EXPECT_EQ(source->asked.back(), 100);
}

TEST_F(TextFocusFixture, FramelessTextIsNamedOnceAndStopEndsThePolls) {
    source->nodes[1].frame.reset();
    // With no program name to show, the log line falls back to the process id.
    source->nodes[1].program = {std::nullopt, 4242};
    source->focused = 1;
    started();
    watcher->noted(TextFocusTap::Click{{150, 110}, 0});
    poll();
    watcher->noted(TextFocusTap::Click{{150, 110}, 0});
    poll();
    EXPECT_EQ(
        count("text focus: pid 4242 does not say where its text in focus is; a tap on that text while it "
              "already has focus will not raise the device's keyboard"),
        1u);
    const auto looks = source->looks;
    // A check is already pending when stop comes, and it must be dropped too, so a full second
    // passes without another look.
    watcher->checkSoon();
    watcher->stop();
    queue->advance(platform::seconds(1));
    EXPECT_EQ(source->looks, looks);
}
