/*
 * Reduces HTML to readable plain text in one forward pass, without building a tree. Tags and white
 * space write nothing themselves; they only leave a pending line break or space, which the next
 * visible character turns into output. Comments and the contents of scripts, styles and the head
 * are jumped over, and character references are decoded on the way. Malformed input raises no
 * error: an unknown reference stays as written, and an unfinished tag or comment ends the text.
 */
#include "QuorvaneKit/Clipboard/HtmlText.hpp"

#include "Platform/Text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <utility>

namespace quorvane {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Asked for opening and closing tags alike, so text before, inside and after a block falls on
// separate lines. Expects the name in lower case.
bool endsALine(const std::string& tag) {
    static constexpr std::array<std::string_view, 21> blocks = {
        "br", "p",  "div", "li", "tr", "h1",    "h2",         "h3",  "h4",      "h5",     "h6",
        "ul", "ol", "dl",  "dt", "dd", "table", "blockquote", "pre", "section", "article"};
    return std::find(blocks.begin(), blocks.end(), tag) != blocks.end();
}

// The character of an entity's name (what lies between '&' and ';'), or none.
bool entity(std::string_view name, std::string& out) {
    static constexpr std::array<std::pair<std::string_view, std::uint32_t>, 9> named = {{{"amp", '&'},
                                                                                         {"lt", '<'},
                                                                                         {"gt", '>'},
                                                                                         {"quot", '"'},
                                                                                         {"apos", '\''},
                                                                                         {"nbsp", ' '},
                                                                                         {"copy", 0xA9},
                                                                                         {"hellip", 0x2026},
                                                                                         {"mdash", 0x2014}}};
    if (name.size() >= 2 && name[0] == '#') {
        const bool hex = name[1] == 'x' || name[1] == 'X';
        const auto digits = name.substr(hex ? 2 : 1);
        // Eight digits are the most that surely fit: eight hex digits fill exactly 32 bits, and
        // eight decimal ones stay below 100 million.
        if (digits.empty() || digits.size() > 8) return false;
        std::uint32_t value = 0;
        for (const char d : digits) {
            if (!std::isxdigit(static_cast<unsigned char>(d)) ||
                (!hex && !std::isdigit(static_cast<unsigned char>(d))))
                return false;
            // For "#x41" the value goes 4, then 4 * 16 + 1 = 65, the letter A.
            value = value * (hex ? 16 : 10) + std::uint32_t(std::isdigit(static_cast<unsigned char>(d))
                                                                ? d - '0'
                                                                : std::tolower(d) - 'a' + 10);
        }
        out += platform::Text::utf8(char32_t(value));
        return true;
    }
    for (const auto& [n, c] : named)
        if (n == name) {
            out += platform::Text::utf8(c);
            return true;
        }
    return false;
}

// Where the closing tag of `tag` starts from `at` on (its case as it comes), else the end.
std::size_t closingTag(std::string_view html, std::size_t at, const std::string& tag) {
    // The tag's own length decides how much is compared, and the result points at the "<", not
    // past the tag.
    for (auto next = html.find("</", at); next != std::string_view::npos; next = html.find("</", next + 2))
        if (lower(html.substr(next + 2, tag.size())) == tag) return next;
    return html.size();
}

} // namespace

std::string htmlText(std::string_view html) {
    // Text as shown: runs of white space are one space, a line ends where a block does.
    std::string out;
    // Pending separators, written only when more text follows, so the result has no white space
    // from the markup at its start or end.
    bool space = false, line = false;
    const auto put = [&](std::string_view text) {
        // A line break wins over a space, and several block ends give only one: "<p>a</p>
        // <p>b</p>" sets the line flag twice and the space flag once, yet yields a, one newline,
        // b.
        if (line && !out.empty())
            out += '\n';
        else if (space && !out.empty() && out.back() != '\n')
            out += ' ';
        line = space = false;
        out += text;
    };
    std::size_t at = 0;
    while (at < html.size()) {
        const char c = html[at];
        if (c == '<') {
            // Tested before ordinary tags because a comment may contain ">", which would otherwise
            // end it early.
            if (html.substr(at, 4) == "<!--") {
                const auto end = html.find("-->", at + 4);
                at = end == std::string_view::npos ? html.size() : end + 3;
                continue;
            }
            const auto end = html.find('>', at + 1);
            // With no ">" left the tag cannot be finished, so reading stops and the text gathered
            // so far is returned.
            if (end == std::string_view::npos) break;
            std::string_view inside = html.substr(at + 1, end - at - 1);
            const bool closing = !inside.empty() && inside[0] == '/';
            if (closing) inside.remove_prefix(1);
            std::size_t nameEnd = 0;
            // The name ends at the first character that is not a letter or digit, which leaves out
            // attributes and the slash of "br/".
            while (nameEnd < inside.size() && std::isalnum(static_cast<unsigned char>(inside[nameEnd])))
                ++nameEnd;
            const std::string tag = lower(inside.substr(0, nameEnd));
            at = end + 1;
            if (!closing && (tag == "script" || tag == "style" || tag == "head" || tag == "title")) {
                // Continues at the closing tag itself, which the next turn consumes like any other
                // tag. If there is none, the rest of the input is skipped.
                at = closingTag(html, at, tag);
                continue;
            }
            if (endsALine(tag)) line = true;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
            space = true;
            ++at;
            continue;
        }
        if (c == '&') {
            const auto semicolon = html.find(';', at + 1);
            std::string character;
            // The distance limit allows names of up to nine characters, so a bare ampersand does
            // not pair with a semicolon far away. When decoding fails, the ampersand is written
            // below as ordinary text.
            if (semicolon != std::string_view::npos && semicolon - at <= 10 &&
                entity(html.substr(at + 1, semicolon - at - 1), character)) {
                // Goes through the same path as text, so a decoded space is kept as a character
                // and not merged with the white space around it.
                put(character);
                at = semicolon + 1;
                continue;
            }
        }
        // Copies one byte at a time. The bytes of a multi-byte UTF-8 character match none of the
        // tests above, so they pass through in order with no separator between them.
        put(html.substr(at, 1));
        ++at;
    }
    return out;
}

} // namespace quorvane
