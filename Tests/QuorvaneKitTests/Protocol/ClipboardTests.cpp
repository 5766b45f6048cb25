/*
 * Checks clipboard content as it travels between peers: a kind byte followed by data. Formatted
 * content carries plain text beside its styled forms, and the tests follow that text through
 * reading, hashing, summaries and the fallback for peers that lack rich support. Damaged data must
 * give no text or a plain substitute, not an exception; only a payload without even a kind byte
 * throws.
 */
#include "QuorvaneKit/Base/Wire.hpp"
#include "QuorvaneKit/Protocol/Clipboard.hpp"
#include "QuorvaneKit/Protocol/RichClipboard.hpp"

#include <gtest/gtest.h>

namespace clipboard_tests {

using namespace quorvane;
using Kind = ClipboardContent::Kind;

TEST(ClipboardContent, DecodesKindAndDataOrNothingForAnUnknownKind) {
    auto text = ClipboardContent::decode(Bytes{1, 'h', 'i'});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, ClipboardContent("hi"));
    EXPECT_EQ(text->text(), "hi");

    auto request = ClipboardContent::decode(Bytes{3});
    ASSERT_TRUE(request);
    EXPECT_EQ(request->kind, Kind::request);
    EXPECT_TRUE(request->data.empty());

    // The kinds in use are 1 to 4. Any other byte gives nothing instead of throwing, so a caller
    // can tell an unknown kind from a cut-off payload.
    EXPECT_EQ(ClipboardContent::decode(Bytes{0, 'h'}), std::nullopt);
    EXPECT_EQ(ClipboardContent::decode(Bytes{5, 'h', 'i'}), std::nullopt);
    try {
        ClipboardContent::decode(Bytes{});
        FAIL() << "an empty payload must throw";
    } catch (const WireError& e) {
        EXPECT_EQ(e.description(), "truncated: wanted 1 bytes, have 0");
    }
}

TEST(ClipboardContent, RoundTripsEveryKind) {
    for (auto kind : {Kind::text, Kind::image, Kind::request, Kind::rich}) {
        const ClipboardContent c(kind, Bytes{9, 8, 7});
        EXPECT_EQ(ClipboardContent::decode(c.encoded()), c);
    }
    EXPECT_EQ(ClipboardContent("é").encoded(), (Bytes{1, 0xC3, 0xA9}));
}

// 0xC3 opens a two-byte UTF-8 character whose second byte is missing. Images and requests give no
// text even when their bytes would read as hi, and rich content gives its plain text only if it
// decodes.
TEST(ClipboardContent, TextIsNoneForBadUtf8ImagesAndRequests) {
    EXPECT_EQ(ClipboardContent(Kind::text, Bytes{0xC3}).text(), std::nullopt);
    EXPECT_EQ(ClipboardContent(Kind::image, toBytes("hi")).text(), std::nullopt);
    EXPECT_EQ(ClipboardContent(Kind::request, toBytes("hi")).text(), std::nullopt);
    EXPECT_EQ(ClipboardContent(RichClipboard{"styled", toBytes("{\\rtf1}")}).text(), "styled");
    EXPECT_EQ(ClipboardContent(Kind::rich, Bytes{1, 0, 0}).text(), std::nullopt);
}

// The limit is inclusive: exactly maxBytes passes and one byte more does not.
TEST(ClipboardContent, ReceiversTakeAtMostThreeMebibytes) {
    EXPECT_TRUE(ClipboardContent(Kind::text, Bytes(ClipboardContent::maxBytes, 'a')).withinLimit());
    EXPECT_FALSE(ClipboardContent(Kind::text, Bytes(ClipboardContent::maxBytes + 1, 'a')).withinLimit());
}

TEST(ClipboardContent, FingerprintIsFnv1aAndIgnoresFormatting) {
    const std::uint64_t prime = 0x100000001b3ull;
    // The kind byte is hashed ahead of the data. With empty data just that one FNV-1a step
    // remains, the offset basis XOR the kind, times the prime, so empty text and an empty image
    // still differ.
    EXPECT_EQ(ClipboardContent("").fingerprint(), (0xcbf29ce484222325ull ^ 1) * prime);
    EXPECT_EQ(ClipboardContent(Kind::image, Bytes{}).fingerprint(), (0xcbf29ce484222325ull ^ 2) * prime);

    // Rich content is hashed as its plain text under the text kind, so the same words match
    // whether or not the formatting came along.
    const RichClipboard rich{"same words", Bytes{1}, toBytes("<b>same</b>"), {}, {}, false};
    EXPECT_EQ(ClipboardContent(rich).fingerprint(), ClipboardContent("same words").fingerprint());
    EXPECT_NE(ClipboardContent("same words").fingerprint(), ClipboardContent("same word").fingerprint());

    // Undecodable rich data is hashed as it is, under its own kind byte.
    const ClipboardContent broken(Kind::rich, Bytes{1, 0});
    EXPECT_NE(broken.fingerprint(), ClipboardContent(Kind::text, Bytes{1, 0}).fingerprint());
}

TEST(ClipboardContent, SummaryDescribesEachKind) {
    struct Case {
        ClipboardContent content;
        const char* summary;
    };
    // Characters are counted as a reader sees them: héllo is 5, the space 1, and the thumb with
    // its skin tone 1, making 7. Image sizes are in units of 1024 bytes with a minimum of 1 KB, so
    // 1572864 bytes are 1536 KB. A password flag hides everything else, a link outranks
    // formatting, formatting counts even when its bytes are empty, and a title alone leaves plain
    // text.
    const Case cases[] = {
        {ClipboardContent("héllo 👍🏽"), "text, 7 characters"},
        {ClipboardContent("a"), "text, 1 characters"},
        {ClipboardContent(Kind::text, Bytes{0xFF}), "text, 0 characters"},
        {ClipboardContent(Kind::image, Bytes(1024, 0)), "image, 1 KB"},
        {ClipboardContent(Kind::image, Bytes{}), "image, 1 KB"},
        {ClipboardContent(Kind::image, Bytes(1572864, 0)), "image, 1536 KB"},
        {ClipboardContent(Kind::request, Bytes{}), "request"},
        {ClipboardContent(Kind::rich, Bytes{9}), "formatted text"},
        {ClipboardContent(RichClipboard{"pw", {}, {}, "https://a.example", {}, true}), "a password"},
        {ClipboardContent(RichClipboard{"x", Bytes{}, {}, "https://a.example", {}, false}), "link"},
        {ClipboardContent(RichClipboard{"abc", {}, Bytes{}, {}, {}, false}), "formatted text, 3 characters"},
        {ClipboardContent(RichClipboard{"abcd", {}, {}, {}, "title", false}), "text, 4 characters"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.content.summary(), c.summary);
}

TEST(ClipboardContent, ForPeerDowngradesRichOnlyForPeersWithoutIt) {
    const ClipboardContent rich(RichClipboard{"plain words", toBytes("{\\rtf1}"), {}, {}, {}, false});
    EXPECT_EQ(rich.forPeer(true), rich);
    EXPECT_EQ(rich.forPeer(false), ClipboardContent("plain words"));
    // Rich data that does not decode has no plain text to fall back on, so such a peer gets empty
    // text, not bytes it cannot use.
    EXPECT_EQ(ClipboardContent(Kind::rich, Bytes{7}).forPeer(false), ClipboardContent(""));
    const ClipboardContent image(Kind::image, Bytes{1, 2});
    EXPECT_EQ(image.forPeer(false), image);
}

// The first four bytes decide and the kind is ignored, so PNG data labelled as text is still
// recognised. Three matching bytes are too few, and a JPEG start is refused even under the image
// kind.
TEST(ClipboardContent, RecognisesThePngSignatureWhateverTheKind) {
    EXPECT_TRUE(ClipboardContent(Kind::text, Bytes{0x89, 0x50, 0x4E, 0x47}).isPNG());
    EXPECT_TRUE(ClipboardContent(Kind::image, Bytes{0x89, 0x50, 0x4E, 0x47, 0x0D}).isPNG());
    EXPECT_FALSE(ClipboardContent(Kind::image, Bytes{0x89, 0x50, 0x4E}).isPNG());
    EXPECT_FALSE(ClipboardContent(Kind::image, Bytes{0xFF, 0xD8, 0xFF, 0xE0}).isPNG());
}

} // namespace clipboard_tests
