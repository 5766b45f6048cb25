#pragma once

#include "QuorvaneKit/Protocol/Clipboard.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane {

// Copied text with its formatting: the plain text and optional RTF, HTML, a link with its title and a
// password mark. Travels as the data of a clipboard of kind rich, as tagged parts (tag byte, 32-bit
// length, value).
struct RichClipboard {
    std::string plain;
    std::optional<Bytes> rtf = {};
    std::optional<Bytes> html = {};
    std::optional<std::string> url = {};
    std::optional<std::string> urlTitle = {};
    bool concealed = false;

    // What makes it worth sending as rich: formatting, a link or the password mark (a title alone is not).
    bool hasExtras() const { return rtf || html || url || concealed; }

    Bytes encoded() const;
    // None on any malformed input: a truncated part, a plain part that is not UTF-8, or no plain part.
    static std::optional<RichClipboard> decode(ByteView data);

    struct Packed {
        std::optional<ClipboardContent> content;
        std::optional<std::string> note;
        bool operator==(const Packed&) const = default;
    };
    // Fits the value into `limit` bytes of clipboard data, leaving out formatting, then the link, then
    // falling back to plain text; the note says what was left out. No content when even the plain text
    // does not fit.
    Packed packed(std::size_t limit) const;

    // The typed parts to put on a pasteboard, in the order they go there.
    std::vector<std::pair<std::string, Bytes>> pasteboardData() const;

    bool operator==(const RichClipboard&) const = default;
};

// The link rule for an address copied with a text: valid UTF-8, trimmed of white space and line breaks,
// not empty, a well-formed address with a scheme other than "file". Gives the trimmed text.
std::optional<std::string> clipboardAddress(ByteView data);

} // namespace quorvane
