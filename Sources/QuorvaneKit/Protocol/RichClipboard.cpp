/*
 * Packs a clipboard's text, formatting and link into one run of tagged parts, reads such a run
 * back, and lists the same content as macOS pasteboard types. Each part is a tag, a length and its
 * bytes, so a reader can step over tags it does not know. Plain text is the one part a record must
 * have; the others can be absent. Links are checked by clipboardAddress when they are read. To
 * meet a size limit, packed encodes again and again, giving up formatting first and then the link,
 * before it falls back to plain text.
 */
#include "QuorvaneKit/Protocol/RichClipboard.hpp"

#include "Platform/Text.hpp"
#include "QuorvaneKit/Base/Wire.hpp"

#include <algorithm>
#include <cctype>

namespace quorvane {

namespace {

// These numbers are written into the encoded data, so both ends must agree on them and a used
// number must keep its meaning.
enum Tag : std::uint8_t {
    plainTag = 1,
    rtfTag = 2,
    htmlTag = 3,
    urlTag = 4,
    urlTitleTag = 5,
    concealedTag = 6
};

// The result looks at the same bytes without copying them and must not outlive them.
std::string_view asText(ByteView data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// Five bytes of tag and length go before the value, so the text "hi" takes 7 bytes.
void part(ByteWriter& w, std::uint8_t tag, ByteView value) {
    w.u8(tag);
    w.u32(static_cast<std::uint32_t>(value.size()));
    w.bytes(value);
}

// These are the code points Unicode gives the White_Space property. Zero width characters such as
// U+200B are not among them and are not trimmed.
bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the scalar starting at `i` of valid UTF-8 and returns its byte length.
std::size_t scalarAt(std::string_view s, std::size_t i, char32_t& c) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The first byte alone gives the length, and the bytes after it are read without a bounds
    // check, so i must be at the start of a character in valid text. The bytes E2 80 A8 give a
    // length of 3 and the value 0x2028, a line separator.
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k)
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return n;
}

// Trims white space and line breaks from both ends of valid UTF-8.
std::string_view trimmed(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t c;
        auto n = scalarAt(s, begin, c);
        if (!isWhiteSpace(c)) break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        // Bytes of the form 10xxxxxx continue a character. Stepping back over them finds its first
        // byte, the only place scalarAt can decode from.
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        char32_t c;
        scalarAt(s, start, c);
        if (!isWhiteSpace(c)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

bool isHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// An absolute address in the URI syntax: a scheme, then only characters an address may hold (anything
// else must be percent-encoded), and at most one fragment mark. Gives the scheme.
std::optional<std::string> schemeOf(std::string_view s) {
    const auto colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    if (!std::isalpha(static_cast<unsigned char>(s[0]))) return std::nullopt;
    for (std::size_t i = 1; i < colon; ++i) {
        const char c = s[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    }
    static constexpr std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=%";
    int fragments = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // Anything beyond ASCII is refused before isalnum sees it, as the answer for such bytes
        // depends on the locale.
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
        if (!std::isalnum(static_cast<unsigned char>(c)) && allowed.find(c) == std::string_view::npos)
            return std::nullopt;
        // A percent sign must have two hex digits after it. In "x:%2" the text ends too early, and
        // the size test stops the read past the end.
        if (c == '%' && (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))) return std::nullopt;
        if (c == '#' && ++fragments > 1) return std::nullopt;
    }
    std::string scheme(s.substr(0, colon));
    // Lower case lets the caller compare the scheme with one spelling, so "FILE" is recognized as
    // "file".
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme;
}

// The division drops the remainder: a limit of 1572864 bytes is shown as 1 MB, and anything under
// 1048576 as 0 MB.
std::string withLimit(const char* text, std::size_t limit) {
    return text + std::to_string(limit / 1048576) + " MB";
}

} // namespace

std::optional<std::string> clipboardAddress(ByteView data) {
    const auto text = asText(data);
    // Must come before trimming, which decodes characters without checking them.
    if (!platform::Text::isValidUtf8(text)) return std::nullopt;
    const auto t = trimmed(text);
    if (t.empty()) return std::nullopt;
    const auto scheme = schemeOf(t);
    // Text without a valid scheme is not an address, and file addresses are turned down as well.
    // Only the surrounding white space is removed from what is returned; its letter case stays.
    if (!scheme || *scheme == "file") return std::nullopt;
    return std::string(t);
}

Bytes RichClipboard::encoded() const {
    ByteWriter w(plain.size() + (rtf ? rtf->size() : 0) + (html ? html->size() : 0) + 64);
    // Written even when the text is empty, because decode gives nothing for a record without this
    // part.
    part(w, plainTag, asBytes(plain));
    if (rtf) part(w, rtfTag, *rtf);
    if (html) part(w, htmlTag, *html);
    if (url) part(w, urlTag, asBytes(*url));
    if (urlTitle) part(w, urlTitleTag, asBytes(*urlTitle));
    if (concealed) part(w, concealedTag, Bytes{1});
    return w.take();
}

// Parts may come in any order, and if a tag is repeated the last one counts. Checks that involve
// two parts therefore wait until the loop is done.
std::optional<RichClipboard> RichClipboard::decode(ByteView data) {
    std::optional<std::string> plain;
    RichClipboard last;
    try {
        ByteReader r(data);
        while (r.remaining() > 0) {
            const auto tag = r.u8();
            const auto length = r.u32();
            const auto value = r.view(length);
            switch (tag) {
            case plainTag:
                // Invalid text also clears a valid plain part read earlier, so such a record fails
                // as a whole unless a good one follows.
                if (platform::Text::isValidUtf8(asText(value)))
                    plain = std::string(asText(value));
                else
                    plain.reset();
                break;
            case rtfTag:
                last.rtf = Bytes(value.begin(), value.end());
                break;
            case htmlTag:
                last.html = Bytes(value.begin(), value.end());
                break;
            case urlTag:
                // An address that does not pass leaves the record without a link, while its other
                // parts are still used.
                last.url = clipboardAddress(value);
                break;
            case urlTitleTag:
                if (platform::Text::isValidUtf8(asText(value)))
                    last.urlTitle = std::string(asText(value));
                else
                    last.urlTitle.reset();
                break;
            case concealedTag:
                // Only the lowest bit counts: a first byte of 3 means concealed, while 2 or an
                // empty value does not.
                last.concealed = !value.empty() && (value[0] & 1) != 0;
                break;
            default:
                break;
            }
        }
    } catch (const WireError&) {
        // One part that cannot be read discards the whole record, including the parts already
        // decoded.
        return std::nullopt;
    }
    if (!plain) return std::nullopt;
    last.plain = std::move(*plain);
    // A title is kept only together with its link.
    if (!last.url) last.urlTitle.reset();
    return last;
}

RichClipboard::Packed RichClipboard::packed(std::size_t limit) const {
    static constexpr const char* leftFormatting =
        "the formatting was left out: with it the text is larger than ";
    static constexpr const char* leftLink = "the link was left out: with it the text is larger than ";
    static constexpr const char* leftBoth =
        "the formatting and the link were left out: with them the text is larger than ";
    static constexpr const char* tooLarge = "the text is larger than ";

    // Parts are removed from a copy, so the caller's clipboard stays complete.
    RichClipboard v = *this;
    std::optional<std::string> note;
    if (v.hasExtras()) {
        while (true) {
            auto data = v.encoded();
            if (data.size() <= limit)
                return {ClipboardContent(ClipboardContent::Kind::rich, std::move(data)), note};
            // The larger of the two formats goes first, and html goes when they are equal. With
            // 100 KB of text, 500 KB of rtf, 700 KB of html and a limit of 1 MB, dropping html
            // brings the data to about 600 KB and the rtf is still sent.
            if (v.rtf && v.html) {
                if (v.rtf->size() > v.html->size())
                    v.rtf.reset();
                else
                    v.html.reset();
                note = withLimit(leftFormatting, limit);
            } else if (v.html) {
                v.html.reset();
                note = withLimit(leftFormatting, limit);
            } else if (v.rtf && !v.rtf->empty()) {
                v.rtf.reset();
                note = withLimit(leftFormatting, limit);
            } else if (v.url) {
                v.url.reset();
                v.urlTitle.reset();
                // A note already set at this point means formatting was dropped in an earlier
                // round, so the message has to name both losses.
                note = withLimit(note ? leftBoth : leftLink, limit);
            } else {
                if (!note) note = withLimit(leftFormatting, limit);
                break;
            }
            if (!v.hasExtras()) break;
        }
    }
    // Plain text is the last resort and is measured against the limit by itself. The note goes
    // with it, so the caller can tell what was left behind.
    ClipboardContent text(v.plain);
    if (text.data.size() <= limit) return {std::move(text), note};
    // Even the bare text is too large, so there is no content, and this message replaces any
    // earlier note.
    return {std::nullopt, withLimit(tooLarge, limit)};
}

// Formatted types come before the plain text, which is always listed. The concealed type has no
// data, as its presence alone is the signal to programs that read the pasteboard.
std::vector<std::pair<std::string, Bytes>> RichClipboard::pasteboardData() const {
    std::vector<std::pair<std::string, Bytes>> out;
    if (rtf) out.emplace_back("public.rtf", *rtf);
    if (html) out.emplace_back("public.html", *html);
    if (url) {
        out.emplace_back("public.url", toBytes(*url));
        if (urlTitle) out.emplace_back("public.url-name", toBytes(*urlTitle));
    }
    out.emplace_back("public.utf8-plain-text", toBytes(plain));
    if (concealed) out.emplace_back("org.nspasteboard.ConcealedType", Bytes{});
    return out;
}

} // namespace quorvane
