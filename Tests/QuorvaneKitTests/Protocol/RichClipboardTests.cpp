/*
 * Exercises the byte format that carries plain text together with optional formatting, a link, its
 * title and a concealed mark. Expected bytes are assembled by `part` and `join`, independently of
 * the encoder, so encoding and decoding are each held to the layout itself. Decoding needs a valid
 * plain part but drops extras it cannot use. Packing then fits a value under a size limit by
 * leaving extras out, and the pasteboard list turns the fields into typed entries.
 */
#include "QuorvaneKit/Protocol/RichClipboard.hpp"

#include <gtest/gtest.h>

namespace rich_clipboard_tests {

using namespace quorvane;
using Kind = ClipboardContent::Kind;

namespace {

// Builds one part: a tag byte, the length as four bytes with the highest first, then the value. A
// value of 300 bytes has the length bytes 0, 0, 1, 44, since 300 is 1 * 256 + 44.
Bytes part(std::uint8_t tag, const Bytes& value) {
    Bytes out{tag, static_cast<std::uint8_t>(value.size() >> 24),
              static_cast<std::uint8_t>(value.size() >> 16), static_cast<std::uint8_t>(value.size() >> 8),
              static_cast<std::uint8_t>(value.size())};
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// Parts follow one another without a count or separator, because each carries its own length. Raw
// fragments can be joined as well, which is how a lone tag ends up at the end of malformed input.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace

TEST(RichClipboard, EncodesTaggedPartsInTagOrder) {
    EXPECT_EQ(RichClipboard{"abc"}.encoded(), (Bytes{1, 0, 0, 0, 3, 'a', 'b', 'c'}));
    // A set mark becomes a part with tag 6 and the single byte 1. When it is false, as in the
    // check above, no such part is written.
    EXPECT_EQ((RichClipboard{"abc", {}, {}, {}, {}, true}.encoded()),
              (Bytes{1, 0, 0, 0, 3, 'a', 'b', 'c', 6, 0, 0, 0, 1, 1}));
    // Empty plain text still gets its part, with length zero. Without it the data would not
    // decode, since the plain part is required.
    EXPECT_EQ(RichClipboard{""}.encoded(), (Bytes{1, 0, 0, 0, 0}));

    // The empty second field is present rather than absent, so it must be written as a part of
    // length zero and come back as present. The equality check at the end would fail if the two
    // were confused.
    const RichClipboard full{"t",       Bytes{}, toBytes("<i>t</i>"), "https://example.com/a?b=c#d",
                             "Example", true};
    EXPECT_EQ(full.encoded(), join({part(1, toBytes("t")), part(2, {}), part(3, toBytes("<i>t</i>")),
                                    part(4, toBytes("https://example.com/a?b=c#d")),
                                    part(5, toBytes("Example")), part(6, {1})}));
    EXPECT_EQ(RichClipboard::decode(full.encoded()), full);
}

TEST(RichClipboard, DecodeGivesNothingForMalformedInput) {
    // A fault anywhere in these inputs discards the whole value. A good plain part earlier in the
    // data does not save it when a later part is cut short or a later plain part is not UTF-8.
    const Bytes cases[] = {
        {},                                                 // no plain part
        {1, 0, 0},                                          // ends inside a length
        {1, 0, 0, 0, 3, 'a', 'b'},                          // ends inside a value
        join({part(1, toBytes("ok")), {2}}),                // a tag alone at the end
        part(1, {0xC3, 0x28}),                              // plain part not UTF-8
        part(2, toBytes("{\\rtf1}")),                       // formatting without plain text
        join({part(1, toBytes("first")), part(1, {0xFF})}), // the last plain part decides
    };
    for (const auto& c : cases)
        EXPECT_EQ(RichClipboard::decode(c), std::nullopt) << c.size();
}

TEST(RichClipboard, DecodeSkipsUnknownTagsAndKeepsTheLastOfEachPart) {
    // Unknown tags 0, 7 and 255 are stepped over by their length, so the parts behind them are
    // still found. For repeated tags the later value wins: "two" replaces "one", "new" replaces
    // "old", and the mark 0x02 replaces 0x03, whose lowest bit was set.
    const auto data = join({part(0, {1, 2}), part(1, toBytes("one")), part(7, toBytes("?")),
                            part(3, toBytes("old")), part(255, {}), part(3, toBytes("new")),
                            part(1, toBytes("two")), part(6, {0x03}), part(6, {0x02})});
    const auto r = RichClipboard::decode(data);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->plain, "two");
    EXPECT_EQ(r->html, toBytes("new"));
    EXPECT_FALSE(r->concealed); // the last mark's lowest bit is clear
    // A mark with no value byte reads as not concealed, and an empty plain part is enough for
    // decoding to succeed.
    EXPECT_FALSE(RichClipboard::decode(join({part(1, {}), part(6, {})}))->concealed);
}

TEST(RichClipboard, DecodeKeepsOnlyUsableLinksAndDropsATitleWithoutOne) {
    struct Case {
        const char* link;
        std::optional<std::string> url;
    };
    // Surrounding white space is trimmed, including the non-breaking space (C2 A0) and the line
    // separator (E2 80 A8), but a space inside the address rejects it. An address needs a scheme
    // that starts with a letter, a percent sign must be followed by two hex digits, and a second #
    // is refused. File addresses are dropped in upper or lower case.
    const Case cases[] = {
        {"https://example.com/path?q=1", "https://example.com/path?q=1"},
        {"  mailto:someone@example.com\n", "mailto:someone@example.com"},
        {"\xC2\xA0https://example.com/%20x\xE2\x80\xA8", "https://example.com/%20x"},
        {"file:///etc/passwd", std::nullopt},
        {"FILE:///Users", std::nullopt},
        {"not an address", std::nullopt},
        {"example.com/no-scheme", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"https://exa mple.com", std::nullopt},
        {"https://example.com/%zz", std::nullopt},
        {"1http://example.com", std::nullopt},
        {"/relative:path", std::nullopt},
        {"https://a.example/#x#y", std::nullopt},
    };
    for (const auto& c : cases) {
        // The plain part is valid in each case, so decoding succeeds even when the link is
        // unusable. A bad link costs the link and its title, not the text.
        const auto r = RichClipboard::decode(
            join({part(1, toBytes("t")), part(4, toBytes(c.link)), part(5, toBytes("T"))}));
        ASSERT_TRUE(r) << c.link;
        EXPECT_EQ(r->url, c.url) << c.link;
        EXPECT_EQ(r->urlTitle, c.url ? std::optional<std::string>("T") : std::nullopt) << c.link;
    }
    EXPECT_EQ(RichClipboard::decode(join({part(1, toBytes("t")), part(5, toBytes("T"))}))->urlTitle,
              std::nullopt);
    // Bytes that are not UTF-8 give no address.
    EXPECT_EQ(clipboardAddress(Bytes{0xFF}), std::nullopt);
}

TEST(RichClipboard, ExtrasNeedFormattingALinkOrTheMark) {
    EXPECT_FALSE(RichClipboard{"x"}.hasExtras());
    // A title by itself is no extra, since it has no meaning without a link.
    EXPECT_FALSE((RichClipboard{"x", {}, {}, {}, "title"}.hasExtras()));
    // Formatting counts by being present, even when it holds no bytes.
    EXPECT_TRUE((RichClipboard{"x", Bytes{}}.hasExtras()));
    EXPECT_TRUE((RichClipboard{"x", {}, {}, {}, {}, true}.hasExtras()));
}

TEST(RichClipboard, PackedFitsByLeavingThingsOut) {
    // 3 * 1024 * 1024 bytes, which the notes word as "3 MB".
    const std::size_t limit = 3145728;
    const std::string mb = "3 MB";
    // Fills the limit by itself, so the part headers and the plain text push any rich value
    // containing it over the limit.
    const Bytes big(limit, 'x');

    struct Case {
        const char* name;
        RichClipboard value;
        std::optional<Kind> kind;
        std::optional<std::string> note;
        RichClipboard sent; // what arrives when the kind is rich
    };
    // The larger formatting goes first: dropping 5 MB of html leaves 15 + 1048581 = 1048596 bytes,
    // which fits, so the rtf survives. With equal sizes html goes first, and the rtf follows
    // because 6 + 3145733 is still too much. The link is given up after the formatting. Plain text
    // is sent without part headers, so exactly 3145728 bytes fit as text, while one byte more
    // cannot be sent at all.
    const Case cases[] = {
        {"plain text", RichClipboard{"abc"}, Kind::text, std::nullopt, {}},
        {"fits whole", RichClipboard{"a", Bytes{1}, Bytes{2}}, Kind::rich, std::nullopt,
         RichClipboard{"a", Bytes{1}, Bytes{2}}},
        {"large html and rtf", RichClipboard{"0123456789", Bytes(1048576, 'r'), Bytes(5 * 1048576, 'h')},
         Kind::rich, "the formatting was left out: with it the text is larger than " + mb,
         RichClipboard{"0123456789", Bytes(1048576, 'r')}},
        {"equal sizes drop html first",
         RichClipboard{"p", big, big},
         Kind::text,
         "the formatting was left out: with it the text is larger than " + mb,
         {}},
        {"link too large",
         RichClipboard{"p", {}, {}, "https://e.example/" + std::string(limit, 'a'), "T"},
         Kind::text,
         "the link was left out: with it the text is larger than " + mb,
         {}},
        {"formatting then link",
         RichClipboard{"p", big, {}, "https://e.example/" + std::string(limit, 'a')},
         Kind::text,
         "the formatting and the link were left out: with them the text is larger than " + mb,
         {}},
        {"link kept after formatting", RichClipboard{"p", big, {}, "https://e.example", {}, true}, Kind::rich,
         "the formatting was left out: with it the text is larger than " + mb,
         RichClipboard{"p", {}, {}, "https://e.example", {}, true}},
        {"password mark on a huge text",
         RichClipboard{std::string(limit, 'p'), {}, {}, {}, {}, true},
         Kind::text,
         "the formatting was left out: with it the text is larger than " + mb,
         {}},
        {"text too large",
         RichClipboard{std::string(limit + 1, 'p')},
         std::nullopt,
         "the text is larger than " + mb,
         {}},
        {"too large with extras",
         RichClipboard{std::string(limit + 1, 'p'), Bytes{1}},
         std::nullopt,
         "the text is larger than " + mb,
         {}},
    };
    for (const auto& c : cases) {
        const auto p = c.value.packed(limit);
        EXPECT_EQ(p.note, c.note) << c.name;
        // A missing kind means nothing can be sent: the note explains why and there is no content
        // to look into, so the remaining checks are skipped.
        if (!c.kind) {
            EXPECT_EQ(p.content, std::nullopt) << c.name;
            continue;
        }
        ASSERT_TRUE(p.content) << c.name;
        EXPECT_EQ(p.content->kind, *c.kind) << c.name;
        EXPECT_LE(p.content->data.size(), limit) << c.name;
        // `sent` is meaningful for rich results only. As text, the plain field must arrive
        // unchanged and in full.
        if (*c.kind == Kind::rich)
            EXPECT_EQ(p.content->rich(), c.sent) << c.name;
        else
            EXPECT_EQ(p.content->text(), c.value.plain) << c.name;
    }
}

TEST(RichClipboard, PasteboardDataListsTypedPartsInOrder) {
    const RichClipboard full{"t", toBytes("r"), toBytes("h"), "https://e.example", "E", true};
    // The order is part of the expectation: the formatted and link entries come before the plain
    // text. The concealed entry has no data because its presence is the signal.
    const std::vector<std::pair<std::string, Bytes>> expected{
        {"public.rtf", toBytes("r")},
        {"public.html", toBytes("h")},
        {"public.url", toBytes("https://e.example")},
        {"public.url-name", toBytes("E")},
        {"public.utf8-plain-text", toBytes("t")},
        {"org.nspasteboard.ConcealedType", {}},
    };
    EXPECT_EQ(full.pasteboardData(), expected);
    // The title needs a link here as well, so a title alone leaves just the plain text entry.
    const RichClipboard titleOnly{"t", {}, {}, {}, "E"};
    EXPECT_EQ(titleOnly.pasteboardData(),
              (std::vector<std::pair<std::string, Bytes>>{{"public.utf8-plain-text", toBytes("t")}}));
}

} // namespace rich_clipboard_tests
