/*
 * Covers the messages behind a bar of windows: a watch request with a picture width, the list of
 * windows, their thumbnails and the actions on them. Watch, list and action are JSON and are
 * tested by round trip, exact text and refusal. WindowThumb is binary, with a fixed 12-byte header
 * followed by the picture, so its tests work on bytes and on the text of WireError.
 * WindowList::arranged and clampedThumbWidth are rules applied to the values themselves, apart
 * from reading and writing.
 */
#include "QuorvaneKit/Base/Wire.hpp"
#include "QuorvaneKit/Protocol/WindowBarMessages.hpp"
#include "Support/Payloads.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <limits>

using namespace quorvane;
using namespace quorvane::testing;

namespace {

// The parameters run front then minimized, while WindowEntry takes minimized first and front last.
// Both are bool, so a swap would compile without complaint.
WindowEntry entry(std::uint32_t id, bool front, bool minimized) {
    return WindowEntry{id, "App", {}, 100, "w" + std::to_string(id), minimized, false, front};
}

std::vector<std::uint32_t> ids(const std::vector<WindowEntry>& windows) {
    std::vector<std::uint32_t> out;
    for (const auto& w : windows)
        out.push_back(w.id);
    return out;
}

// Builds only the header, big-endian: a 32-bit id of 9, two 16-bit fields of 1, and the 32-bit
// picture length. The length is free to disagree with the bytes that follow, which the refusal
// test relies on.
Bytes thumbHeader(std::uint32_t length) {
    return Bytes{0,
                 0,
                 0,
                 9,
                 0,
                 1,
                 0,
                 1,
                 static_cast<std::uint8_t>(length >> 24),
                 static_cast<std::uint8_t>(length >> 16),
                 static_cast<std::uint8_t>(length >> 8),
                 static_cast<std::uint8_t>(length)};
}

// Appends count filler bytes. They are not a real JPEG, which is enough because decoding looks at
// the length and not at the picture's contents.
Bytes withJpeg(Bytes header, std::size_t count) {
    header.resize(header.size() + count, 0xAB);
    return header;
}

} // namespace

TEST(WindowBarMessages, JsonPayloadsRoundTrip) {
    expectRoundTrip(WindowWatch{true, 320});
    expectRoundTrip(WindowWatch{false});
    expectRoundTrip(WindowList{4294967295u,
                               {WindowEntry{1, "Notes", "com.example.notes", -1, "", true, true, true},
                                WindowEntry{2, "Tool", {}, 7, "t"}}});
    expectRoundTrip(WindowAction{5, "minimise"});
    expectRoundTrip(WindowAction{5, "something later"});
}

TEST(WindowBarMessages, AbsentOptionalsAreLeftOut) {
    EXPECT_EQ(jsonOf(WindowWatch{true}), R"({"on":true})");
    EXPECT_EQ(jsonOf(WindowWatch{false, 64}), R"({"on":false,"thumbWidth":64})");
    const auto e = read<WindowEntry>(
        R"({"id":1,"app":"A","pid":3,"title":"","minimized":false,"fullScreen":false,"front":true})");
    EXPECT_EQ(e.bundleID, std::nullopt);
    EXPECT_EQ(jsonOf(e),
              R"({"app":"A","front":true,"fullScreen":false,"id":1,"minimized":false,"pid":3,"title":""})");
}

TEST(WindowBarMessages, MalformedJsonIsRefused) {
    // One bad entry refuses the whole list. The large numbers are one past their types: 2147483648
    // for a signed 32-bit pid and 4294967296 for an unsigned 32-bit id.
    const std::function<void()> cases[] = {
        [] { read<WindowWatch>(R"({"thumbWidth":240})"); },
        [] { read<WindowWatch>(R"({"on":"yes"})"); },
        [] { read<WindowWatch>(R"({"on":true,"thumbWidth":240.5})"); },
        [] { read<WindowList>(R"({"seq":1})"); },
        [] { read<WindowList>(R"({"seq":-1,"windows":[]})"); },
        [] { read<WindowList>(R"({"seq":1,"windows":[{"id":1}]})"); },
        [] {
            read<WindowEntry>(
                R"({"id":1,"app":"A","pid":2147483648,"title":"","minimized":false,"fullScreen":false,"front":true})");
        },
        [] { read<WindowEntry>(R"({"id":1,"app":"A","pid":1,"title":"","minimized":false,"front":true})"); },
        [] {
            read<WindowEntry>(
                R"({"id":1,"app":"A","bundleID":4,"pid":1,"title":"","minimized":false,"fullScreen":false,"front":true})");
        },
        [] { read<WindowAction>(R"({"id":1})"); },
        [] { read<WindowAction>(R"({"id":4294967296,"act":"front"})"); },
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_THROW(cases[i](), json::JsonError) << "case " << i;
}

TEST(WindowWatch, ClampsThePictureWidth) {
    struct Case {
        std::optional<std::int64_t> asked;
        std::int64_t width;
    };
    // An absent width means 240; any other is held between 64 and 480, both ends included.
    for (auto c : {Case{{}, 240}, Case{64, 64}, Case{480, 480}, Case{63, 64}, Case{481, 480}, Case{10, 64},
                   Case{1000, 480}, Case{-5, 64}, Case{std::numeric_limits<std::int64_t>::max(), 480}})
        EXPECT_EQ((WindowWatch{true, c.asked}.clampedThumbWidth()), c.width);
}

TEST(WindowList, ArrangesFrontThenShownThenMinimised) {
    EXPECT_TRUE(WindowList::arranged({}).empty());
    // Window 4 leads as the front one, then 2 and 5, then the minimised 1 and 3, with input order
    // kept inside each group. Window 3 is marked both front and minimised, and minimised wins.
    const std::vector<WindowEntry> input{entry(1, false, true), entry(2, false, false), entry(3, true, true),
                                         entry(4, true, false), entry(5, false, false)};
    EXPECT_EQ(ids(WindowList::arranged(input)), (std::vector<std::uint32_t>{4, 2, 5, 1, 3}));

    std::vector<WindowEntry> many;
    // Window 45 is in front and 1 to 3 are minimised, so the full order would be 45, 4 to 44, then
    // 1 to 3. The list stops at 40 entries: 45 and the 39 windows from 4 to 42, which means 43 and
    // 44 are dropped as well.
    for (std::uint32_t i = 1; i <= 45; ++i)
        many.push_back(entry(i, i == 45, i <= 3));
    const auto arranged = ids(WindowList::arranged(many));
    ASSERT_EQ(arranged.size(), 40u);
    EXPECT_EQ(arranged.front(), 45u);
    EXPECT_EQ(arranged[1], 4u);
    EXPECT_EQ(arranged.back(), 42u); // the minimised ones fell off the end
}

TEST(WindowThumb, LaysOutHeaderAndPicture) {
    const WindowThumb t{1, 2, 3, Bytes{0xFF, 0xD8, 0xFF, 0xD9}};
    // The bytes are the id 1 in four, 2 and 3 in two each, the picture length 4 in four, and then
    // the picture.
    const Bytes expected{0, 0, 0, 1, 0, 2, 0, 3, 0, 0, 0, 4, 0xFF, 0xD8, 0xFF, 0xD9};
    EXPECT_EQ(t.encoded(), expected);
    EXPECT_EQ(WindowThumb::decode(expected), t);

    auto trailing = expected;
    // Bytes after the stated length are ignored, not refused and not added to the picture.
    trailing.insert(trailing.end(), {1, 2, 3});
    EXPECT_EQ(WindowThumb::decode(trailing), t);

    // The limit is inclusive: 524288 bytes decode, and one more is refused below.
    const auto largest = WindowThumb::decode(withJpeg(thumbHeader(524288), 524288));
    EXPECT_EQ(largest.jpeg.size(), WindowThumb::maxJPEGBytes);
}

TEST(WindowThumb, RefusesTruncatedAndOversizePayloads) {
    struct Case {
        Bytes payload;
        const char* error;
    };
    // Fields are read in order, and each truncation message gives the bytes wanted by the current
    // field and those left for it. The size limit is checked before the picture is read: a header
    // stating 524289 with nothing after it reports the size, not a truncation. A huge stated
    // length is thus refused before its bytes are looked for.
    const Case cases[] = {
        {Bytes{}, "truncated: wanted 4 bytes, have 0"},
        {Bytes{0, 0, 0, 1, 0, 2}, "truncated: wanted 2 bytes, have 0"},
        {Bytes{0, 0, 0, 1, 0, 2, 0, 3, 0, 0}, "truncated: wanted 4 bytes, have 2"},
        {withJpeg(thumbHeader(10), 9), "truncated: wanted 10 bytes, have 9"},
        {thumbHeader(524289), "window thumbnail of 524289 bytes: larger than 524288"},
        {withJpeg(thumbHeader(524289), 524289), "window thumbnail of 524289 bytes: larger than 524288"},
        {thumbHeader(0xFFFFFFFF), "window thumbnail of 4294967295 bytes: larger than 524288"},
    };
    for (const auto& c : cases) {
        // The message text is compared, not just the type, so the exception is caught by hand.
        // Reaching ADD_FAILURE means that decoding accepted the payload.
        try {
            WindowThumb::decode(c.payload);
            ADD_FAILURE() << c.error;
        } catch (const WireError& e) {
            EXPECT_EQ(e.description(), c.error);
        }
    }
}

TEST(WindowAction, KnowsOnlyItsFourActsExactly) {
    for (auto act : {"front", "close", "minimise", "fullScreen"})
        EXPECT_EQ((WindowAction{1, act}.knownAct()), act);
    // Case, spelling and a trailing space all count. Such an act still reads and writes as a
    // WindowAction, but it names nothing to carry out.
    for (auto act : {"Front", "minimize", "", "fullscreen", "front "})
        EXPECT_EQ((WindowAction{1, act}.knownAct()), std::nullopt) << act;
}
