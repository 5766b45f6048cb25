/*
 * Checks how a registry chooses the control that a game controller highlights. Controls are placed
 * under scopes, entered scopes stack up, and the top one supplies the focus. A scope's first
 * highlight needs showing to be on and comes when a delay has run out on the main queue, so the
 * tests advance that queue by hand. A remembered highlight comes back at once on re-entry.
 */
#include "Client/Controllers/ControllerFocus.hpp"

#include <gtest/gtest.h>

namespace quorvane::client {
namespace {

using Rect = ControllerFocus::Rect;
using namespace std::chrono_literals;

// The registry on a manual main queue, with its changes counted and its log lines kept.
struct Registry {
    std::shared_ptr<platform::ManualQueue> main = platform::ManualQueue::make("main");
    std::vector<std::string> lines;
    // Built after the queue and the lines it uses, and destroyed before them. The callback holds
    // this, so a copied Registry would still log into the lines of the one it was copied from.
    std::shared_ptr<ControllerFocus> focus =
        ControllerFocus::make(main, [this](std::string_view line) { lines.emplace_back(line); });
    int changes = 0;
    // Comes last, so the counter is zero before the observer can raise it, and the subscription is
    // destroyed before the registry and the counter.
    Observers::Subscription watch = focus->observe([this] { ++changes; });

    void add(const std::string& scope, const std::string& id, Rect rect, bool notFirst = false) {
        focus->place(
            scope, id, rect, [] {}, true, notFirst);
    }
    // Runs what waits on the queue first, so changes told from there are counted, then sets the
    // count back to zero for the next call.
    int settledChanges() {
        main->drain();
        return std::exchange(changes, 0);
    }
};

struct FocusFixture : ::testing::Test, Registry {};

TEST_F(FocusFixture, EnteringWhileHiddenRestoresTheRememberedControlButHighlightsNothing) {
    add("sheet", "a", {0, 0, 10, 10});
    focus->enter("sheet", [] {});
    main->advance(1s);
    EXPECT_EQ(focus->focused(), std::nullopt);
    EXPECT_TRUE(lines.empty());
    // Remembered from an earlier showing: entering again restores it while hidden.
    focus->setShowing(true);
    // The scope is entered before its control is placed; a control that arrives during the delay
    // can still get the first highlight.
    focus->enter("list", [] {});
    add("list", "b", {0, 0, 10, 10});
    main->advance(ControllerFocus::firstHighlightDelay);
    EXPECT_EQ(focus->focused(), "list/b");
    focus->setShowing(false);
    focus->leave("list");
    // No time passes before the next check, so this highlight comes from the scope's memory and
    // not from the delay.
    focus->enter("list", [] {});
    EXPECT_EQ(focus->focused(), "list/b");
}

TEST_F(FocusFixture, LeavingTheTopScopeGoesBackToTheOneBelowAndReEnteringNeverDuplicates) {
    focus->setShowing(true);
    add("first", "a", {0, 0, 10, 10});
    add("second", "a", {0, 0, 10, 10});
    focus->enter("first", [] {});
    main->advance(ControllerFocus::firstHighlightDelay);
    focus->enter("second", [] {});
    main->advance(ControllerFocus::firstHighlightDelay);
    // Equal ids in two scopes are two controls.
    EXPECT_EQ(focus->focused(), "second/a");
    EXPECT_TRUE(focus->registered("first/a") && focus->registered("second/a"));
    focus->leave("second");
    EXPECT_EQ(focus->focused(), "first/a");
    focus->enter("second", [] {});
    // Entering a scope that is already in the stack moves it to the top. The order runs from
    // bottom to top: first, second becomes second, first.
    focus->enter("first", [] {});
    EXPECT_EQ(focus->order(), (std::vector<std::string>{"second", "first"}));
    focus->leave("first");
    focus->leave("second");
    EXPECT_EQ(focus->focused(), std::nullopt);
    // The scopes keep what they highlighted.
    EXPECT_EQ(focus->remembered("first"), "first/a");
}

TEST_F(FocusFixture, TheFirstHighlightComesAfterItsDelayOnlyWhileTheScopeIsStillOnTop) {
    struct Case {
        const char* what;
        std::function<void(ControllerFocus&)> meanwhile;
        std::optional<std::string> focused;
    };
    const Case cases[] = {
        {"nothing", [](ControllerFocus&) {}, "sheet/a"},
        {"the scope left", [](ControllerFocus& f) { f.leave("sheet"); }, std::nullopt},
        {"covered by another", [](ControllerFocus& f) { f.enter("other", [] {}); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Registry f;
        f.focus->setShowing(true);
        f.add("sheet", "a", {0, 0, 10, 10});
        f.focus->enter("sheet", [] {});
        // Stops one millisecond short, so the case's change falls inside the delay and the next
        // advance completes it.
        f.main->advance(ControllerFocus::firstHighlightDelay - 1ms);
        EXPECT_EQ(f.focus->focused(), std::nullopt);
        c.meanwhile(*f.focus);
        f.main->advance(1ms);
        EXPECT_EQ(f.focus->focused(), c.focused);
        // A first highlight that was called off is not remembered either: with the scope left or
        // covered, both values are empty.
        EXPECT_EQ(f.focus->remembered("sheet"), c.focused);
        EXPECT_EQ(f.lines.size(), c.focused ? 1u : 0u);
    }
}

TEST_F(FocusFixture, TheFirstHighlightPrefersControlsNotMarkedAndInView) {
    struct Control {
        std::string id;
        Rect rect;
        bool notFirst = false;
    };
    struct Case {
        const char* what;
        std::vector<Control> controls;
        std::optional<Rect> viewport;
        std::string chosen;
    };
    // In the first case right is at y 3 and left at y 6; 3 points apart is one row, so x decides
    // and 0 beats 50 although right is higher. In the last case low is in view but marked, and the
    // unmarked top at y -500 wins: the mark outweighs the view.
    const Case cases[] = {
        {"the top-most, the left-most of a row within 4 points",
         {{"right", {50, 3, 10, 10}}, {"left", {0, 6, 10, 10}}, {"below", {0, 40, 10, 10}}},
         {},
         "left"},
        {"a marked one only when all are",
         {{"top", {0, 0, 10, 10}, true}, {"low", {0, 90, 10, 10}}},
         {},
         "low"},
        {"all marked", {{"top", {0, 0, 10, 10}, true}, {"low", {0, 90, 10, 10}, true}}, {}, "top"},
        {"never measured: all in view", {{"top", {0, -500, 10, 10}}, {"low", {0, 90, 10, 10}}}, {}, "top"},
        {"scrolled out of view",
         {{"top", {0, -500, 10, 10}}, {"low", {0, 90, 10, 10}}},
         Rect{0, 0, 100, 100},
         "low"},
        {"nothing in view: among all",
         {{"top", {0, -500, 10, 10}}, {"low", {0, 900, 10, 10}}},
         Rect{0, 0, 100, 100},
         "top"},
        {"in view but marked",
         {{"top", {0, -500, 10, 10}}, {"low", {0, 90, 10, 10}, true}},
         Rect{0, 0, 100, 100},
         "top"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Registry f;
        f.focus->setShowing(true);
        for (const auto& control : c.controls)
            f.add("list", control.id, control.rect, control.notFirst);
        // A measurement before the scope is entered is dropped.
        f.focus->measured("list", Rect{0, 1000, 10, 10});
        f.focus->enter("list", [] {});
        if (c.viewport) f.focus->measured("list", *c.viewport);
        f.main->advance(ControllerFocus::firstHighlightDelay);
        EXPECT_EQ(f.focus->focused(), "list/" + c.chosen);
        EXPECT_EQ(f.lines, std::vector<std::string>{"game controller: highlighted " + c.chosen + " (list)"});
    }
}

TEST_F(FocusFixture, ResetClearsEveryHighlightAndAnIdleRegistryTellsNoOne) {
    focus->reset();
    EXPECT_EQ(settledChanges(), 0);
    focus->setShowing(true);
    add("first", "a", {0, 0, 10, 10});
    add("second", "b", {0, 0, 10, 10});
    focus->enter("first", [] {});
    main->advance(ControllerFocus::firstHighlightDelay);
    focus->enter("second", [] {});
    main->advance(ControllerFocus::firstHighlightDelay);
    // Discards the changes counted so far, so the next count belongs to the reset alone.
    settledChanges();
    focus->reset();
    EXPECT_GT(settledChanges(), 0);
    EXPECT_FALSE(focus->showing());
    EXPECT_EQ(focus->focused(), std::nullopt);
    EXPECT_EQ(focus->remembered("first"), std::nullopt);
    EXPECT_EQ(focus->remembered("second"), std::nullopt);
    focus->reset();
    EXPECT_EQ(settledChanges(), 0);
}

TEST_F(FocusFixture, UpdateRefreshesOnlyARegisteredControlAndAGoneOneIsNoCandidate) {
    int pressed = 0;
    focus->update(
        "list/a", [&] { ++pressed; }, false);
    EXPECT_FALSE(focus->registered("list/a"));
    add("list", "a", {0, 0, 10, 10});
    add("list", "b", {0, 50, 10, 10});
    focus->update(
        "list/a", [&] { ++pressed; }, false);
    // Items are removed by scope and id joined. With a gone the choice falls to b; a at y 0 would
    // otherwise come before b at y 50.
    focus->removeItem("list/a");
    focus->setShowing(true);
    focus->enter("list", [] {});
    main->advance(ControllerFocus::firstHighlightDelay);
    EXPECT_EQ(focus->focused(), "list/b");
}

TEST(ControllerFocusSteps, AStepperMovesToTheNextValueAndWraps) {
    const std::vector<std::string> kinds{"Nothing", "Moves the pointer", "Scrolls", "Arrow keys", "W A S D"};
    struct Case {
        std::string value;
        std::vector<std::string> list;
        std::string next;
    };
    // The last value wraps to the first, so "W A S D" gives "Nothing". A value that is not in the
    // list also gives the first, and an empty list gives the value back unchanged.
    const Case cases[] = {
        {"keys", {"controller", "keys"}, "controller"},
        {"controller", {"controller", "keys"}, "keys"},
        {"W A S D", kinds, "Nothing"},
        {"Scrolls", kinds, "Arrow keys"},
        {"elsewhere", kinds, "Nothing"},
        {"alone", {}, "alone"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ControllerFocus::stepped(c.value, c.list), c.next) << c.value;
}

} // namespace
} // namespace quorvane::client
