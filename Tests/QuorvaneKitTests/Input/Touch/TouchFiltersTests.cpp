#include "QuorvaneKit/Input/Touch/TouchFilters.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quorvane {
namespace {

TEST(WindowFit, Fits) {
    const WindowFit::Size picture{1600, 1000};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string name;
        FractionRect window;
        WindowFit::Size picture, room;
        double maxZoom;
        std::optional<WindowFit::Result> want;
    };
    const std::vector<Case> cases = {
        {"whole display", {0, 0, 1, 1}, picture, picture, 8, WindowFit::Result{1.0, {0.5, 0.5}, true}},
        {"quarter window", {0.25, 0.5, 0.25, 0.25}, picture, picture, 8,
         WindowFit::Result{4, {0.375, 0.625}, false}},
        {"capped", {0.25, 0.5, 0.25, 0.25}, picture, picture, 3, WindowFit::Result{3, {0.375, 0.625}, false}},
        // Just under the least zoom worth making.
        {"nearly fills", {0, 0, 0.96, 0.96}, picture, picture, 8, WindowFit::Result{1.0, {0.48, 0.48}, true}},
        // The narrower of the two ratios decides; a window half off the display is cut to it first.
        {"cut and narrow", {0.75, 0, 0.5, 0.5}, picture, {800, 1500}, 8,
         WindowFit::Result{2, {0.875, 0.25}, false}},
        {"off the display", {1.2, 0.2, 0.3, 0.3}, picture, picture, 8, std::nullopt},
        {"view of zero height", {0, 0, 0.5, 0.5}, picture, {800, 0}, 8, std::nullopt},
        {"empty picture", {0, 0, 0.5, 0.5}, {0, 1000}, picture, 8, std::nullopt},
        {"picture not finite", {0, 0, 0.5, 0.5}, {nan, 1000}, picture, 8, std::nullopt},
        {"view not finite", {0, 0, 0.5, 0.5}, picture, {std::numeric_limits<double>::infinity(), 1000}, 8,
         std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WindowFit::fit(c.window, c.picture, c.room, c.maxZoom), c.want) << c.name;
}

// One step of a touch script: a landing, a move, a lift (or a cancel), or the gesture being spoilt.
struct TapStep {
    enum { land, move, lift, cancel, spoil } what;
    int touch = 0;
    double x = 0, y = 0, at = 0;
};

// Plays the steps and gives what each lift answered.
std::vector<bool> playTaps(ThreeFingerTap& tap, const std::vector<TapStep>& steps) {
    std::vector<bool> lifts;
    for (const auto& s : steps) {
        switch (s.what) {
        case TapStep::land: tap.began(s.touch, s.x, s.y, s.at); break;
        case TapStep::move: tap.moved(s.touch, s.x, s.y); break;
        case TapStep::lift: lifts.push_back(tap.ended(s.touch, s.at, false)); break;
        case TapStep::cancel: lifts.push_back(tap.ended(s.touch, s.at, true)); break;
        case TapStep::spoil: tap.spoil(); break;
        }
    }
    return lifts;
}

TEST(ThreeFingerTap, Recognises) {
    using S = TapStep;
    const std::vector<S> threeDown = {{S::land, 1, 10, 10, 0}, {S::land, 2, 50, 10, 0.05}, {S::land, 3, 90, 10, 0.1}};
    auto with = [&](std::vector<S> more) {
        auto all = threeDown;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    struct Case {
        std::string name;
        std::vector<S> steps;
        std::vector<bool> want;
    };
    const std::vector<Case> cases = {
        {"quick tap completes on the last lift",
         with({{S::move, 2, 50, 29.9}, {S::lift, 1, 0, 0, 0.2}, {S::lift, 2, 0, 0, 0.3}, {S::lift, 3, 0, 0, 0.5}}),
         {false, false, true}},
        {"a fourth finger",
         with({{S::land, 4, 120, 10, 0.15}, {S::lift, 1, 0, 0, 0.2}, {S::lift, 2, 0, 0, 0.2},
               {S::lift, 3, 0, 0, 0.2}, {S::lift, 4, 0, 0, 0.2}}),
         {false, false, false, false}},
        {"a cancelled touch", with({{S::cancel, 1, 0, 0, 0.2}, {S::lift, 2, 0, 0, 0.2}, {S::lift, 3, 0, 0, 0.2}}),
         {false, false, false}},
        {"moved 21 points",
         with({{S::move, 3, 90, 31}, {S::move, 3, 90, 10}, {S::lift, 1, 0, 0, 0.2}, {S::lift, 2, 0, 0, 0.2},
               {S::lift, 3, 0, 0, 0.2}}),
         {false, false, false}},
        {"lasted 0.6 s", with({{S::lift, 1, 0, 0, 0.2}, {S::lift, 2, 0, 0, 0.2}, {S::lift, 3, 0, 0, 0.6}}),
         {false, false, false}},
        {"spoilt by another gesture",
         with({{S::spoil}, {S::lift, 1, 0, 0, 0.2}, {S::lift, 2, 0, 0, 0.2}, {S::lift, 3, 0, 0, 0.2}}),
         {false, false, false}},
        // Three fingers but never all down together.
        {"one after another",
         {{S::land, 1, 0, 0, 0}, {S::land, 2, 0, 0, 0.05}, {S::lift, 1, 0, 0, 0.1}, {S::land, 3, 0, 0, 0.15},
          {S::lift, 2, 0, 0, 0.2}, {S::lift, 3, 0, 0, 0.25}},
         {false, false, false}},
        // A touch landing twice counts once; a lift of a touch never down says nothing.
        {"repeats and strangers",
         with({{S::land, 2, 50, 10, 0.12}, {S::lift, 9, 0, 0, 0.15}, {S::lift, 1, 0, 0, 0.2},
               {S::lift, 2, 0, 0, 0.2}, {S::lift, 3, 0, 0, 0.2}}),
         {false, false, false, true}},
        // A finger resting for over 2 s: the next landings begin a gesture of their own.
        {"stale gesture starts afresh",
         {{S::land, 7, 0, 0, 0}, {S::land, 1, 0, 0, 2.5}, {S::land, 2, 0, 0, 2.5}, {S::land, 3, 0, 0, 2.6},
          {S::lift, 1, 0, 0, 2.7}, {S::lift, 2, 0, 0, 2.7}, {S::lift, 3, 0, 0, 2.8}, {S::lift, 7, 0, 0, 2.9}},
         {false, false, true, false}},
    };
    for (const auto& c : cases) {
        ThreeFingerTap tap;
        EXPECT_EQ(playTaps(tap, c.steps), c.want) << c.name;
    }
}

TEST(ThreeFingerTap, NextGestureForgetsTheLast) {
    using S = TapStep;
    ThreeFingerTap tap;
    playTaps(tap, {{S::land, 1, 0, 0, 0}, {S::move, 1, 0, 100}, {S::cancel, 1, 0, 0, 0.1}});
    EXPECT_TRUE(tap.idle());
    EXPECT_TRUE(tap.spoiled);
    tap.spoil(); // nothing down: nothing to spoil, and the next gesture starts clean anyway
    const auto lifts = playTaps(tap, {{S::land, 1, 0, 0, 5}, {S::land, 2, 0, 0, 5}, {S::land, 3, 0, 0, 5},
                                      {S::lift, 1, 0, 0, 5.5}, {S::lift, 2, 0, 0, 5.5}, {S::lift, 3, 0, 0, 5.5}});
    EXPECT_EQ(lifts, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(tap.travel, 0);
}

TEST(OneEuroFilter, Smooths) {
    OneEuroFilter f(1.0, 0.0);
    EXPECT_EQ(f.filter(10, 0.016), 10);
    EXPECT_EQ(f.filter(20, 0), 20);
    EXPECT_EQ(f.rate, 0);

    // By hand: rate = α(5) × (10 / 0.1); α(f) = 1 / (1 + 1 / (2π f dt)).
    const double pi = 3.14159265358979323846;
    auto alpha = [&](double cutoff, double dt) { return 1 / (1 + 1 / (2 * pi * cutoff * dt)); };
    OneEuroFilter g(1.0, 0.5);
    g.filter(0, 0.1);
    const double rate = alpha(5, 0.1) * 100;
    const double out = alpha(1.0 + 0.5 * rate, 0.1) * 10;
    EXPECT_NEAR(g.filter(10, 0.1), out, 1e-12);
    EXPECT_NEAR(g.rate, rate, 1e-12);
    EXPECT_NEAR(*g.value, out, 1e-12);

    // Without beta a jump is followed slowly; with a large beta it is followed closely.
    OneEuroFilter slow(1.0, 0.0), quick(1.0, 10.0);
    slow.filter(0, 0.016);
    quick.filter(0, 0.016);
    EXPECT_LT(slow.filter(100, 0.016), 20);
    EXPECT_GT(quick.filter(100, 0.016), 60);

    g.reset();
    EXPECT_EQ(g, OneEuroFilter(1.0, 0.5));
    EXPECT_EQ(g.filter(-3, 0.1), -3);
}

} // namespace
} // namespace quorvane
