/*
 * Checks the stream messages by passing values through JSON and comparing the outcome, and by
 * feeding the readers literal text. Round trips go through overTheWire, while jsonOf pins the
 * exact text, including key order and which optional keys are left out. The refusal tests expect
 * json::JsonError for a missing, mistyped or out-of-range key. The remaining tests call the static
 * rules of HostState, Viewport and Rumble directly, with no JSON involved.
 */
#include "QuorvaneKit/Protocol/StreamMessages.hpp"
#include "Support/Payloads.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::testing;

TEST(StreamMessages, FullAndMinimalValuesRoundTrip) {
    const StreamInfo info{"hevc", "low-latency", 3024, 1964, 120, 40'000'000, 1512, 982, true};
    EXPECT_EQ(overTheWire(info), info);
    // The three empty members have no key in the expected text: an absent optional is left out
    // rather than written as null. The keys come out in alphabetical order, not in member order.
    const StreamInfo bare{"h264", "software", 1920, 1080, 60, 8'000'000, {}, {}, {}};
    EXPECT_EQ(
        jsonOf(bare),
        R"({"bitrate":8000000,"codec":"h264","encoder":"software","fps":60,"height":1080,"width":1920})");

    const ClientOptions options{false, true, false, 30, true, 0, true, true, false};
    EXPECT_EQ(overTheWire(options), options);
    const HostState state{true, false, 0.25, 0.75, true, true, true, std::nullopt};
    EXPECT_EQ(overTheWire(state), state);
    const Viewport viewport{2560, 1600, 2.0, 125};
    EXPECT_EQ(jsonOf(viewport), R"({"height":1600,"scale":2.0,"scalePercent":125,"width":2560})");
    EXPECT_EQ(overTheWire(viewport), viewport);
    EXPECT_EQ(overTheWire(Rumble{1, 200, 255}), (Rumble{1, 200, 255}));
    EXPECT_EQ(jsonOf(HostAction{HostAction::lock}), R"({"action":"lock"})");
    EXPECT_EQ(read<PointerHeld>(R"({"held":true})"), PointerHeld{true});
}

TEST(StreamMessages, OptionsWithOnlyTheCursorKeyLeaveEverythingElseAsItIs) {
    // cursorInVideo is the one key this reader needs; the refusal test below shows that options
    // without it do not decode.
    const auto options = read<ClientOptions>(R"({"cursorInVideo":false})");
    ClientOptions expected;
    expected.cursorInVideo = false;
    EXPECT_EQ(options, expected);
    EXPECT_FALSE(options.audio || options.paused || options.fps || options.chroma444 || options.maxBitrate ||
                 options.favourSharp || options.ownDock || options.hotCorners);
    // Options that were not set are not written back either, so a cursor change does not carry
    // values for the others.
    EXPECT_EQ(jsonOf(options), R"({"cursorInVideo":false})");
}

TEST(StreamMessages, ReadersRejectMissingAndMistypedRequiredKeys) {
    struct Case {
        const char* what;
        std::function<void()> read;
    };
    const std::vector<Case> cases = {
        {"stream info without bitrate",
         [] { read<StreamInfo>(R"({"codec":"hevc","encoder":"normal","width":1,"height":1,"fps":1})"); }},
        {"viewport width as a fraction",
         [] { read<Viewport>(R"({"width":10.5,"height":10,"scale":2,"scalePercent":100})"); }},
        {"options without cursorInVideo", [] { read<ClientOptions>(R"({"audio":true})"); }},
        {"host state with null textFocused", [] { read<HostState>(R"({"textFocused":null})"); }},
        {"host action as a number", [] { read<HostAction>(R"({"action":1})"); }},
        {"pointer held as text", [] { read<PointerHeld>(R"({"held":"true"})"); }},
        {"rumble strength past 255", [] { read<Rumble>(R"({"pad":0,"left":256,"right":0})"); }},
        {"rumble with negative pad", [] { read<Rumble>(R"({"pad":-1,"left":0,"right":0})"); }},
    };
    for (const auto& c : cases)
        EXPECT_THROW(c.read(), json::JsonError) << c.what;
}

TEST(StreamMessages, HostStateIgnoresTheAdminWindowKey) {
    EXPECT_EQ(read<HostState>(R"({"textFocused":false,"adminWindowBlocks":true})").adminWindowBlocks,
              std::nullopt);
}

TEST(StreamMessages, SecureTextIsTrueOrAbsentNeverFalse) {
    struct Case {
        bool focused, locked, secure, prompt;
        std::optional<bool> expected;
    };
    // The result is true when a text field is focused and at least one of locked, secure or prompt
    // holds. Without focus the other three do not matter, as the first row shows. No row yields
    // false: a negative answer is an empty optional.
    const std::vector<Case> cases = {
        {false, true, true, true, std::nullopt},   {false, false, false, true, std::nullopt},
        {true, true, false, false, true},          {true, false, true, false, true},
        {true, false, false, false, std::nullopt}, {true, false, false, true, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HostState::secureTextSays(c.focused, c.locked, c.secure, c.prompt), c.expected)
            << c.focused << c.locked << c.secure << c.prompt;
}

TEST(StreamMessages, ViewportSidesAreAlwaysEven) {
    // Points times scale is cut down to an even whole number, and a negative size gives 0.
    EXPECT_EQ(Viewport::evenPixels(500.5, 2.0), 1000); // 1001 pixels
    EXPECT_EQ(Viewport::evenPixels(1001.4, 1.0), 1000);
    EXPECT_EQ(Viewport::evenPixels(1440, 2.0), 2880);
    EXPECT_EQ(Viewport::evenPixels(-3, 2.0), 0);
    // Each side is evened separately: 755.5 * 2 = 1511 becomes 1510, and 491.25 * 2 = 982.5
    // becomes 982.
    EXPECT_EQ(Viewport::fromPoints(755.5, 491.25, 2, 100), (Viewport{1510, 982, 2, 100}));
    EXPECT_DOUBLE_EQ(Rumble::intensity(255), 1.0);
    EXPECT_DOUBLE_EQ(Rumble::intensity(0), 0.0);
}
