/*
 * Covers asking about a window and answering with its place on the display. A WindowAsk carries a
 * sequence number, a kind and perhaps an app, and target() turns these into a typed target or
 * nothing. The WindowAnswer repeats a sequence number and can hold a FractionRect, whose sides are
 * fractions of the display. LatestAsk and WindowSettle keep state between calls: one tells whether
 * an ask is still the newest, the other waits until two looks in a row agree.
 */
#include "QuorvaneKit/Protocol/WindowAskMessages.hpp"
#include "Support/Payloads.hpp"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>

using namespace quorvane;
using namespace quorvane::testing;

TEST(WindowAskMessages, JsonPayloadsRoundTrip) {
    expectRoundTrip(WindowAsk::forFill("com.example.editor", 12));
    // A kind that is not known still round trips, because which is kept as text and only target()
    // interprets it.
    expectRoundTrip(WindowAsk{3, "something later", "x"});
    expectRoundTrip(
        WindowAnswer(5, true, FractionRect{0.1, 0.2, 0.3, 0.4}, std::string(WindowAnswer::resized)));
    expectRoundTrip(WindowAnswer::notFound(4294967295u));
    expectRoundTrip(FractionRect{0, 1e-9, 1, 0.333333333333333});
}

TEST(WindowAskMessages, WritesOnlyTheKeysItHas) {
    EXPECT_EQ(jsonOf(WindowAsk::forPointer(1)), R"({"seq":1,"which":"pointer"})");
    EXPECT_EQ(jsonOf(WindowAsk::forApp("abc", 2)), R"({"app":"abc","seq":2,"which":"app"})");
    EXPECT_EQ(jsonOf(WindowAnswer::notFound(3)), R"({"found":false,"seq":3})");
    // The constructor drops the frame and state when found is false, so an answer that found
    // nothing writes neither key.
    EXPECT_EQ(jsonOf(WindowAnswer(3, false, FractionRect{0, 0, 1, 1}, "left")), R"({"found":false,"seq":3})");
    EXPECT_EQ(WindowAnswer(3, true, FractionRect{0, 0, 1, 1}).frame, (FractionRect{0, 0, 1, 1}));
    EXPECT_EQ(read<WindowAnswer>(R"({"seq":3,"found":true})"), (WindowAnswer(3, true)));
    // The reader does not apply the found rule.
    const auto kept = read<WindowAnswer>(R"({"seq":3,"found":false,"state":"left"})");
    EXPECT_EQ(kept.state, "left");
}

TEST(WindowAskMessages, MalformedJsonIsRefused) {
    // A bad nested frame refuses the whole answer, whether it lacks a side or is an array instead
    // of an object.
    const std::function<void()> cases[] = {
        [] { read<WindowAsk>(R"({"which":"pointer"})"); },
        [] { read<WindowAsk>(R"({"seq":1})"); },
        [] { read<WindowAsk>(R"({"seq":1,"which":"app","app":5})"); },
        [] { read<WindowAsk>(R"({"seq":-1,"which":"pointer"})"); },
        [] { read<WindowAnswer>(R"({"seq":1})"); },
        [] { read<WindowAnswer>(R"({"seq":1,"found":true,"frame":{"x":0,"y":0,"width":1}})"); },
        [] { read<WindowAnswer>(R"({"seq":1,"found":true,"frame":[0,0,1,1]})"); },
        [] { read<WindowAnswer>(R"({"seq":1,"found":true,"state":true})"); },
        [] { read<FractionRect>(R"({"x":0,"y":0,"width":1,"height":"1"})"); },
        [] { read<FractionRect>(R"({"y":0,"width":1,"height":1})"); },
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_THROW(cases[i](), json::JsonError) << "case " << i;
}

TEST(WindowAsk, ReadsTargetsAndWhetherTheyMoveWindows) {
    using T = WindowAsk::Target;
    struct Case {
        WindowAsk ask;
        std::optional<T> target;
        bool moves;
    };
    // An app or fill ask needs a non-empty app; without one it has no target. An ask with no
    // target counts as moving windows, even when its kind is "app", so callers get the cautious
    // answer for anything they cannot interpret. An app sent with "pointer" is ignored.
    const Case cases[] = {
        {WindowAsk::forPointer(1), T{WindowAsk::UnderPointer{}}, false},
        {WindowAsk{1, "pointer", "ignored"}, T{WindowAsk::UnderPointer{}}, false},
        {WindowAsk::forApp("id1", 1), T{WindowAsk::FrontOfApp{"id1"}}, false},
        {WindowAsk::forFill("id2", 1), T{WindowAsk::Fill{"id2"}}, true},
        {WindowAsk::forPutBack(1), T{WindowAsk::PutBack{}}, true},
        {WindowAsk::forFillPointer(1), T{WindowAsk::FillUnderPointer{}}, true},
        {WindowAsk{1, "app"}, std::nullopt, true},
        {WindowAsk{1, "fill", ""}, std::nullopt, true},
        {WindowAsk{1, "Pointer"}, std::nullopt, true},
        {WindowAsk{1, "zoom", "x"}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.ask.target(), c.target) << c.ask.which;
        EXPECT_EQ(c.ask.movesWindows(), c.moves) << c.ask.which;
    }
}

TEST(FractionRect, CutsToTheDisplay) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto cut = FractionRect{-0.1, 0.5, 0.5, 0.7}.onDisplay();
    // cut is dereferenced next, so an empty result has to end the test here.
    ASSERT_TRUE(cut);
    // Cutting moves edges, not just the origin: the width runs from -0.1 to 0.4 and so becomes
    // 0.4, and the height from 0.5 to 1.2 stops at 1 and becomes 0.5. The tolerance absorbs
    // floating-point error.
    EXPECT_TRUE(cut->isClose(FractionRect{0, 0.5, 0.4, 0.5}, 1e-12));
    EXPECT_TRUE(
        (FractionRect{0.2, 0.2, 0.5, 0.5}.onDisplay()->isClose(FractionRect{0.2, 0.2, 0.5, 0.5}, 1e-12)));
    // A sliver 0.0005 wide is treated as no window at all. Non-finite sides and a rectangle
    // starting past the right edge also give nothing.
    EXPECT_EQ((FractionRect{0.5, 0.5, 0.0005, 0.5}.onDisplay()), std::nullopt);
    EXPECT_EQ((FractionRect{nan, 0, 1, 1}.onDisplay()), std::nullopt);
    EXPECT_EQ((FractionRect{0, 0, std::numeric_limits<double>::infinity(), 1}.onDisplay()), std::nullopt);
    EXPECT_EQ((FractionRect{1.5, 0, 1, 1}.onDisplay()), std::nullopt);

    // The tolerance is inclusive, as a difference of exactly 0.5 passes, and a single side that is
    // too far off is enough to fail.
    EXPECT_TRUE((FractionRect{0, 0, 1, 1}.isClose(FractionRect{0.5, 0, 1, 1}, 0.5)));
    EXPECT_FALSE((FractionRect{0, 0, 1, 1}.isClose(FractionRect{0, 0, 1, 1.25}, 0.2)));
}

TEST(LatestAsk, AnswersOnlyTheNewestUntilEnded) {
    LatestAsk latest;
    // arrived() hands out numbers from 1, and each new one makes the earlier ones stale.
    EXPECT_EQ(latest.arrived(), 1);
    EXPECT_EQ(latest.arrived(), 2);
    EXPECT_FALSE(latest.isLatest(1));
    EXPECT_TRUE(latest.isLatest(2));
    EXPECT_FALSE(latest.hasEnded());
    // Ending withdraws the newest number too, so an answer still being prepared is no longer
    // wanted.
    latest.end();
    EXPECT_FALSE(latest.isLatest(2));
    EXPECT_TRUE(latest.hasEnded());
}

TEST(WindowSettle, ReportsAFrameOnTheSecondAgreeingLook) {
    const FractionRect a{0.1, 0.1, 0.5, 0.5};
    const FractionRect nearA{0.1005, 0.1, 0.5, 0.5};
    const FractionRect b{0.3, 0.1, 0.5, 0.5};
    using Looks = std::vector<std::optional<FractionRect>>;
    struct Case {
        Looks looks;
        Looks results;
    };
    // The second of two agreeing looks is the one reported, so {a, nearA} gives nearA, which
    // differs from a by 0.0005. A look that disagrees becomes the new one to match, and an empty
    // look clears the memory: {a, nothing, a} reports nothing.
    const Case cases[] = {
        {{a, a}, {std::nullopt, a}},
        {{a, nearA}, {std::nullopt, nearA}},
        {{a, b, b}, {std::nullopt, std::nullopt, b}},
        {{a, std::nullopt, a}, {std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        // Each case needs its own WindowSettle, as a look remembered from the previous case could
        // agree with the first one here.
        WindowSettle settle;
        Looks results;
        for (const auto& look : c.looks)
            results.push_back(settle.look(look));
        EXPECT_EQ(results, c.results);
    }
}
