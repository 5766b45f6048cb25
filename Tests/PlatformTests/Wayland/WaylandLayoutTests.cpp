// The compositor's monitors as displays, and arrangements as its logical monitors: a session's display made
// the main one with this computer's monitor mirroring it (in its logical monitor where it has a mode of the
// size, switched off where not), listed so before its monitor exists, this computer's monitors put back, and
// the session's monitor always listed last.

#include "Platform/Wayland/WaylandLayout.hpp"
#include "Platform/Wayland/WaylandState.hpp"

#include <gtest/gtest.h>

namespace quorvane::platform {
namespace {

MutterMode mode(int w, int h, bool current, std::vector<double> scales = {1.0}) {
    return {std::to_string(w) + "x" + std::to_string(h) + "@60.000", w, h, 60.0, scales, current, current};
}

// This computer's monitor "DP-1" (1920x1080 and 1280x720 modes, the first current) at the origin, and the
// session's virtual monitor "Meta-1" of `w` x `h` to its right as the compositor puts it.
MutterDisplayState desktop(int w, int h, std::uint32_t layoutMode = 2) {
    MutterDisplayState s;
    s.serial = 7;
    s.layoutMode = layoutMode;
    s.monitors.push_back(
        {"DP-1", "GSM", "27GL850", "0x01", {mode(1920, 1080, true), mode(1280, 720, false)}});
    s.logical.push_back({0, 0, 1.0, 0, true, {"DP-1"}});
    if (w > 0) {
        s.monitors.push_back(
            {"Meta-1", "MetaVendor", "Virtual remote monitor", "0x01", {mode(w, h, true, {1.0, 2.0})}});
        s.logical.push_back({1920, 0, 1.0, 0, false, {"Meta-1"}});
    }
    return s;
}

const std::map<std::string, std::uint32_t> ids{{"DP-1", 1}};
constexpr std::uint32_t session = 0x100;

// The display manager's arrangement of a session's display: main at the origin, DP-1 mirroring it.
DisplayConfiguration mirrored() {
    DisplayConfiguration c;
    c.changes.push_back({session, std::pair{0, 0}, std::nullopt, std::nullopt});
    c.changes.push_back({1, std::pair{0, 0}, session, std::nullopt});
    c.main = session;
    return c;
}

TEST(WaylandLayout, AnArrangementAskedBeforeTheSessionsMonitorExistsIsListedAsItWillBe) {
    const auto state = desktop(0, 0);
    const WaylandRemembered remembered;
    const WaylandLayout layout(state, ids, {{session, 1690, 1056, 2, ""}}, remembered);
    EXPECT_FALSE(layout.logical(mirrored()));
    const auto all = layout.displays(mirrored());
    ASSERT_EQ(all.size(), 2u);
    // DP-1 has no mode of that size: it will be off, listed as mirroring, with no mode of its own.
    EXPECT_EQ(all[0].id, 1u);
    EXPECT_EQ(all[0].mirrorOf, session);
    EXPECT_EQ(std::tie(all[0].x, all[0].y, all[0].width, all[0].height), std::tuple(0, 0, 1690, 1056));
    EXPECT_FALSE(all[0].mode);
    EXPECT_FALSE(all[0].isMain);
    // The session's display of two pixels a point: its mode says so, so that it matches its plan.
    EXPECT_TRUE(all[1].isMain);
    EXPECT_EQ(std::tie(all[1].x, all[1].y), std::tuple(0, 0));
    ASSERT_TRUE(all[1].mode);
    EXPECT_EQ(*all[1].mode, (DisplayMode{1, 845, 528, 1690, 1056, 60}));
    EXPECT_EQ(all[1].vendor, 0x5156u);
    // Without an arrangement it stands to the right, as the compositor will put it.
    const auto plain = layout.displays(std::nullopt);
    EXPECT_EQ(plain[1].x, 1920);
    EXPECT_TRUE(plain[0].isMain);
}

TEST(WaylandLayout, TheSessionsDisplayBecomesTheMainOneMirroredWhereAModeOfItsSizeIs) {
    struct Case {
        int w, h;
        std::vector<MutterLogicalConfig> logical;
        std::vector<std::string> notes;
    };
    const std::vector<Case> cases{
        // The session's monitor last in its logical monitor, so that the compositor draws it last.
        {1280, 720, {{0, 0, 1.0, 0, true, {{"DP-1", "1280x720@60.000"}, {"Meta-1", "1280x720@60.000"}}}}, {}},
        {1600,
         900,
         {{0, 0, 1.0, 0, true, {{"Meta-1", "1600x900@60.000"}}}},
         {"DP-1 has no mode of 1600x900"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.w);
        const auto state = desktop(c.w, c.h);
        const WaylandRemembered remembered;
        const WaylandLayout layout(state, ids, {{session, c.w, c.h, 1, "Meta-1"}}, remembered);
        std::vector<std::string> notes;
        const auto logical = layout.logical(mirrored(), &notes);
        ASSERT_TRUE(logical);
        EXPECT_EQ(*logical, c.logical);
        EXPECT_EQ(notes, c.notes);
        EXPECT_FALSE(WaylandLayout::same(*logical, layout.current()));
    }
}

TEST(WaylandLayout, ASessionDisplayOfTwoPixelsAPointTakesScaleTwoWhereTheCompositorOffersIt) {
    const auto state = desktop(1690, 1056);
    const WaylandRemembered remembered;
    const WaylandLayout layout(state, ids, {{session, 1690, 1056, 2, "Meta-1"}}, remembered);
    const auto logical = layout.logical(mirrored());
    ASSERT_TRUE(logical);
    ASSERT_EQ(logical->size(), 1u);
    EXPECT_EQ((*logical)[0].scale, 2.0);
}

// The compositor draws its monitors in the order they are listed, and a monitor drawn after the session's
// one makes the session's pictures go missing: the session's monitor comes last, whichever place the
// compositor listed it in and wherever it stands.
TEST(WaylandLayout, TheSessionsMonitorIsListedLast) {
    auto state = desktop(1280, 720);
    std::swap(state.monitors[0], state.monitors[1]);
    std::swap(state.logical[0], state.logical[1]);
    const WaylandRemembered remembered;
    const WaylandLayout layout(state, ids, {{session, 1280, 720, 1, "Meta-1"}}, remembered);
    DisplayConfiguration beside;
    beside.changes.resize(2);
    beside.changes[0].id = session;
    beside.changes[0].origin = std::pair{0, 0};
    beside.changes[1].id = 1;
    beside.changes[1].origin = std::pair{1280, 0};
    beside.main = session;
    const auto sideBySide = layout.logical(beside);
    ASSERT_TRUE(sideBySide);
    EXPECT_EQ(*sideBySide,
              (std::vector<MutterLogicalConfig>{{1280, 0, 1.0, 0, false, {{"DP-1", "1920x1080@60.000"}}},
                                                {0, 0, 1.0, 0, true, {{"Meta-1", "1280x720@60.000"}}}}));
    const auto mirroring = layout.logical(mirrored());
    ASSERT_TRUE(mirroring);
    EXPECT_EQ(*mirroring,
              (std::vector<MutterLogicalConfig>{
                  {0, 0, 1.0, 0, true, {{"DP-1", "1280x720@60.000"}, {"Meta-1", "1280x720@60.000"}}}}));
}

// What was there before is put back: this computer's monitor main at the origin in its remembered scale,
// the session's monitor (still there while its stream ends) to its right.
TEST(WaylandLayout, PuttingBackPlacesTheVirtualMonitorBesideAndSwitchesTheOwnOneOnAsItWas) {
    auto state = desktop(1280, 720);
    state.logical = {{0, 0, 1.0, 0, true, {"Meta-1"}}};
    state.monitors[0].modes[0].current = false;
    WaylandRemembered remembered;
    remembered.scaleAndTransform["DP-1"] = {1.25, 0};
    remembered.primary = "DP-1";
    const WaylandLayout layout(state, ids, {{session, 1280, 720, 1, "Meta-1"}}, remembered);
    DisplayConfiguration back;
    back.changes.push_back({1, std::pair{0, 0}, 0u, 1u});
    back.main = 1;
    const auto logical = layout.logical(back);
    ASSERT_TRUE(logical);
    EXPECT_EQ(*logical,
              (std::vector<MutterLogicalConfig>{{0, 0, 1.25, 0, true, {{"DP-1", "1920x1080@60.000"}}},
                                                {1920, 0, 1.0, 0, false, {{"Meta-1", "1280x720@60.000"}}}}));
}

// Where the compositor lays out logical pixels, a monitor's place and size are its pixels over its scale,
// and a monitor turned a quarter stands on its side.
TEST(WaylandLayout, SizesFollowTheLayoutsPixelsTheScaleAndTheTurn) {
    struct Case {
        std::uint32_t layoutMode;
        double scale;
        std::uint32_t transform;
        int width, height;
    };
    for (const auto& c : {Case{2, 2.0, 0, 1920, 1080}, Case{1, 2.0, 0, 960, 540}, Case{2, 1.0, 1, 1080, 1920},
                          Case{1, 1.5, 3, 720, 1280}}) {
        auto state = desktop(0, 0, c.layoutMode);
        state.logical[0].scale = c.scale;
        state.logical[0].transform = c.transform;
        const WaylandRemembered remembered;
        const auto all = WaylandLayout(state, ids, {}, remembered).displays(std::nullopt);
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(std::tie(all[0].width, all[0].height), std::tie(c.width, c.height))
            << c.layoutMode << c.scale;
    }
}

TEST(WaylandLayout, ThisComputersMonitorsAreRememberedWithTheirScaleTurnAndTheMainOne) {
    auto state = desktop(1280, 720);
    state.logical[0].scale = 1.5;
    state.logical[0].transform = 1;
    const WaylandRemembered none;
    const auto kept = WaylandLayout(state, ids, {}, none).remember();
    EXPECT_EQ(kept.primary, "DP-1");
    ASSERT_EQ(kept.scaleAndTransform.size(), 1u);
    EXPECT_EQ(kept.scaleAndTransform.at("DP-1"), (std::pair<double, std::uint32_t>{1.5, 1}));
}

// An output is taken away once it has shown half a second and, where this process's windows are on the
// compositor, their toolkit has taken it in (looked at again every 100 ms), or after half a minute whatever
// the toolkit says. An output of that name the toolkit took in before the monitor was last seen off is an
// earlier one: the one on now is not taken in yet.
TEST(WaylandSettle, AnOutputGoesOnceItShowedAWhileAndTheToolkitHasIt) {
    using std::chrono::milliseconds;
    const auto t = std::chrono::steady_clock::now();
    struct Case {
        std::optional<WaylandState::Taken> toolkit;
        std::optional<std::chrono::steady_clock::time_point> off;
        milliseconds shown, left;
    };
    const WaylandState::Taken meta1{{"Meta-1", t}}, dp1{{"DP-1", t}}, none;
    for (const auto& c : {Case{std::nullopt, std::nullopt, milliseconds{200}, milliseconds{300}},
                          Case{std::nullopt, t + milliseconds{5}, milliseconds{800}, milliseconds{0}},
                          Case{meta1, std::nullopt, milliseconds{200}, milliseconds{300}},
                          Case{meta1, std::nullopt, milliseconds{800}, milliseconds{0}},
                          Case{meta1, t - milliseconds{5}, milliseconds{800}, milliseconds{0}},
                          Case{meta1, t + milliseconds{5}, milliseconds{800}, milliseconds{100}},
                          Case{dp1, std::nullopt, milliseconds{200}, milliseconds{300}},
                          Case{dp1, std::nullopt, milliseconds{800}, milliseconds{100}},
                          Case{none, std::nullopt, milliseconds{29900}, milliseconds{100}},
                          Case{none, std::nullopt, milliseconds{30000}, milliseconds{0}}}) {
        WaylandState state;
        state.toolkitOutputs = c.toolkit;
        if (c.off) state.offSeen["Meta-1"] = *c.off;
        EXPECT_EQ(settleLeft(state, "Meta-1", c.shown), c.left)
            << c.shown.count() << " ms shown, toolkit " << (c.toolkit ? c.toolkit->size() : 99) << ", seen off "
            << (c.off ? (*c.off - t).count() : 0);
    }
}

} // namespace
} // namespace quorvane::platform
