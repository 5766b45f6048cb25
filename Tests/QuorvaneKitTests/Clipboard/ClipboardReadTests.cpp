/*
 * Tests what is shared from a clipboard and when it is sent. A fake clipboard supplies its types
 * in order and their bytes on request, and ClipboardRead::outcome turns them into content, an
 * image or a skip with a reason. Two switches steer it: whether formatting may travel, and whether
 * content marked as a password may. The last test covers ClipboardEcho, which keeps two computers
 * from sending the same content back and forth.
 */
#include "QuorvaneKit/Clipboard/ClipboardEcho.hpp"
#include "QuorvaneKit/Clipboard/ClipboardRead.hpp"
#include "QuorvaneKit/Clipboard/PasteboardTypes.hpp"
#include "QuorvaneKit/Protocol/RichClipboard.hpp"

#include <gtest/gtest.h>
#include <map>

using namespace quorvane;
namespace T = PasteboardTypes;

namespace {

// A clipboard made of pairs of type and value, in the order an app offered them. The order
// matters, because it decides between text and picture.
struct Board {
    std::vector<std::pair<std::string, std::string>> items;
    ClipboardRead::Types types() const {
        ClipboardRead::Types out;
        for (const auto& i : items)
            out.push_back(i.first);
        return out;
    }
    // The returned function refers to this Board, so the Board must outlive it. A type that is not
    // there gives nullopt, which differs from a type with an empty value: the marks used below
    // have empty values and count by their presence.
    ClipboardRead::Read read() const {
        return [this](const std::string& type) -> std::optional<Bytes> {
            for (const auto& [t, v] : items)
                if (t == type) return toBytes(v);
            return std::nullopt;
        };
    }
    ClipboardRead::Outcome outcome(bool rich = false, bool sharePasswords = true) const {
        return ClipboardRead::outcome(types(), rich, sharePasswords, read());
    }
};

// Gives the two cases without a reason a text of their own, so that one string comparison covers
// every outcome and a failure shows which it was.
std::string skipReason(const ClipboardRead::Outcome& o) {
    const auto* s = std::get_if<ClipboardRead::Skip>(&o);
    return s ? s->reason.value_or("(none)") : "(not a skip)";
}

} // namespace

TEST(ClipboardRead, ReasonsComeInTheirOrder) {
    struct Case {
        Board board;
        bool sharePasswords;
        std::string reason;
    };
    // Rows two to four drop one type at a time, the one whose reason won, so the next reason
    // shows: another device, then files, then passwords. An empty clipboard is skipped without a
    // reason. The local-only mark holds even when passwords may be shared, and rich text without
    // plain text is nothing while formatting is off.
    const std::vector<Case> cases = {
        {{{}}, true, "(none)"},
        {{{{T::plainText, "hi"}, {T::remote, ""}, {T::fileURL, "file:///x"}, {T::transient, ""}}},
         false,
         "it comes from another device through Universal Clipboard"},
        {{{{T::plainText, "hi"}, {T::fileURL, "file:///x"}, {T::transient, ""}}},
         false,
         "files are not shared"},
        {{{{T::plainText, "hi"}, {T::transient, ""}}},
         false,
         "it was marked as a password by the app that copied it, and those are held back"},
        {{{{T::plainText, ""}}}, true, "nothing in it is text or an image"},
        {{{{T::plainText, "code"}, {T::localOnly, ""}}},
         true,
         "it is marked as never to leave this computer"},
        {{{{T::rtf, "{\\rtf1}"}}}, true, "nothing in it is text or an image"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(skipReason(c.board.outcome(false, c.sharePasswords)), c.reason) << c.reason;
}

TEST(ClipboardRead, TextAndPicturesAreTakenInTheClipboardsOrder) {
    Board pictureFirst{{{T::png, "\x89PNG"}, {T::plainText, "words"}}};
    const auto a = pictureFirst.outcome();
    ASSERT_TRUE(std::holds_alternative<ClipboardRead::Image>(a));
    EXPECT_EQ(std::get<ClipboardRead::Image>(a).type, T::png);

    Board textFirst{{{T::plainText, "words"}, {T::png, "\x89PNG"}}};
    const auto b = textFirst.outcome();
    ASSERT_TRUE(std::holds_alternative<ClipboardRead::Content>(b));
    EXPECT_EQ(std::get<ClipboardRead::Content>(b).content, ClipboardContent(std::string("words")));

    // An unreadable text falls through to the picture behind it.
    Board unreadable{{{T::tiff, "II*"}}};
    // These bytes are not valid UTF-8. They go in at the front, so the text is tried before the
    // picture.
    unreadable.items.insert(unreadable.items.begin(), {T::plainText, "\xff\xfe"});
    EXPECT_TRUE(std::holds_alternative<ClipboardRead::Image>(unreadable.outcome()));
}

TEST(ClipboardRead, PasswordMarksHoldBackOrFlagTheContent) {
    Board transient{{{T::plainText, "secret"}, {T::transient, ""}}};
    // Formatting is allowed here, yet the content must stay plain text, since it has nothing extra
    // to carry.
    const auto shared = transient.outcome(true, true);
    ASSERT_TRUE(std::holds_alternative<ClipboardRead::Content>(shared));
    // Only the Concealed and password manager marks set the flag; a plain text with no extras stays text.
    EXPECT_EQ(std::get<ClipboardRead::Content>(shared).content.kind, ClipboardContent::Kind::text);

    Board concealed{{{T::plainText, "secret"}, {T::concealed, ""}}};
    const auto rich = concealed.outcome(true, true);
    ASSERT_TRUE(std::holds_alternative<ClipboardRead::Content>(rich));
    const auto decoded = std::get<ClipboardRead::Content>(rich).content.rich();
    ASSERT_TRUE(decoded);
    // Plain text has no room for the mark, so the content becomes rich even without any
    // formatting, and the receiver can see the flag.
    EXPECT_TRUE(decoded->concealed);
    EXPECT_EQ(decoded->plain, "secret");
}

TEST(ClipboardRead, RichModeCarriesFormattingAndLinks) {
    Board formatted{{{T::html, "<b>x</b>"},
                     {T::plainText, "x"},
                     {T::url, " https://example.org/a \n"},
                     {T::urlName, "   "}}};
    const auto o = formatted.outcome(true);
    ASSERT_TRUE(std::holds_alternative<ClipboardRead::Content>(o));
    const auto rich = std::get<ClipboardRead::Content>(o).content.rich();
    ASSERT_TRUE(rich);
    EXPECT_EQ(rich->html, toBytes("<b>x</b>"));
    // The spaces and the line feed around the address are trimmed away.
    EXPECT_EQ(rich->url, "https://example.org/a");
    EXPECT_EQ(rich->urlTitle, std::nullopt); // a title of spaces is no title

    Board onlyLink{{{T::url, "https://example.org/"}}};
    const auto link = onlyLink.outcome(true);
    ASSERT_TRUE(std::holds_alternative<ClipboardRead::Content>(link));
    // With no text beside it, the link's address serves as the text. This needs rich mode: with it
    // off, the same clipboard has nothing to share, as the last check shows.
    EXPECT_EQ(std::get<ClipboardRead::Content>(link).content.text(), "https://example.org/");

    // A file address under the ordinary link type is not sent either. It gets the general reason,
    // because the type for files is not on the clipboard.
    Board fileLink{{{T::url, "file:///etc/passwd"}}};
    EXPECT_EQ(skipReason(fileLink.outcome(true)), "nothing in it is text or an image");
    EXPECT_EQ(skipReason(onlyLink.outcome(false)), "nothing in it is text or an image");
}

// HTML an app copied with no plain text beside it (a browser's or a mail program's copy on a Linux desktop
// often is only that) goes as formatted text whose plain text is what it reads as; that text alone goes
// where no formatting is wanted. HTML that reads as nothing, or is not UTF-8, is still nothing to share.
TEST(ClipboardRead, HtmlAloneGoesAsFormattedTextWithTheTextItReadsAs) {
    const std::string html =
        "<html><head><title>t</title><style>p{}</style></head><body><!-- a -->"
        "<p>Caf\xc3\xa9&nbsp;&amp; <b>tea</b>\n   for &#x32;</p><ul><li>one<li>two &#8364;</ul>"
        "<script>x</script></body></html>";
    // The title, style, comment and script are gone, the line break with its spaces has become one
    // space, and each list item starts a line although its tag is never closed. &#x32; is
    // hexadecimal 32, the digit 2, and &#8364; is the euro sign.
    const std::string reads = "Caf\xc3\xa9 & tea for 2\none\ntwo \xe2\x82\xac";
    Board alone{{{T::html, html}}};
    const auto rich = alone.outcome(true);
    ASSERT_TRUE(std::holds_alternative<ClipboardRead::Content>(rich)) << skipReason(rich);
    const auto decoded = std::get<ClipboardRead::Content>(rich).content.rich();
    ASSERT_TRUE(decoded);
    // The HTML travels byte for byte; what was dropped for the plain text is still in it.
    EXPECT_EQ(decoded->html, toBytes(html));
    EXPECT_EQ(decoded->plain, reads);
    const auto plain = alone.outcome(false);
    ASSERT_TRUE(std::holds_alternative<ClipboardRead::Content>(plain)) << skipReason(plain);
    EXPECT_EQ(std::get<ClipboardRead::Content>(plain).content, ClipboardContent(reads));

    // The first reads as blanks only. The second has a readable word, but its first byte makes the
    // whole text invalid UTF-8.
    for (const std::string& nothing : {std::string("<p> </p><img src=x>"), std::string("\xff<b>x</b>")}) {
        Board empty{{{T::html, nothing}}};
        EXPECT_EQ(skipReason(empty.outcome(true)), "nothing in it is text or an image") << nothing;
    }
}

TEST(ClipboardRead, TextOverTheLimitIsNotSent) {
    // The limit itself is still allowed; one byte more is refused.
    Board big{{{T::plainText, std::string(ClipboardRead::limit + 1, 'a')}}};
    EXPECT_EQ(skipReason(big.outcome()), "the text is larger than 3 MB");
    Board fits{{{T::plainText, std::string(ClipboardRead::limit, 'a')}}};
    EXPECT_TRUE(std::holds_alternative<ClipboardRead::Content>(fits.outcome()));
}

TEST(ClipboardEcho, NeitherEchoesNorRepeats) {
    ClipboardEcho echo;
    const ClipboardContent fromPeer(std::string("peer"));
    const ClipboardContent local(std::string("local"));
    echo.received(fromPeer);
    EXPECT_FALSE(echo.shouldSend(fromPeer));
    // A true answer also records the content as sent, so the same question gets false the next
    // time. The order of these calls is part of the test.
    EXPECT_TRUE(echo.shouldSend(local));
    EXPECT_FALSE(echo.shouldSend(local));
    EXPECT_TRUE(echo.shouldSend(fromPeer)); // the guard remembers only the latest direction

    const int mark = echo.mark();
    // Marks separate earlier sends from later ones: the peer's text was sent just before this mark
    // and does not count, while the local text sent next does.
    EXPECT_FALSE(echo.sentSince(mark, fromPeer)); // sent before the mark
    EXPECT_TRUE(echo.shouldSend(local));
    EXPECT_TRUE(echo.sentSince(mark, local));
    EXPECT_FALSE(echo.sentSince(mark, fromPeer));
}
