#pragma once

// What of a changed clipboard may leave this computer, and in which form: plain text, formatted text with a
// link, a picture, or nothing with a short reason for the log. Pure functions over the list of type names
// and a read callback, so they run without a clipboard.

#include "Platform/Bytes.hpp"
#include "QuorvaneKit/Protocol/Clipboard.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane {

namespace ClipboardRead {

using Types = std::vector<std::string>;
// Gives one type's bytes, or none.
using Read = std::function<std::optional<Bytes>(const std::string& type)>;

struct Content {
    ClipboardContent content;
    std::optional<std::string> note;
    bool operator==(const Content&) const = default;
};
// A picture of type "public.png" or "public.tiff", raw, still to be converted and held to the size limit.
struct Image {
    std::string type;
    Bytes data;
    bool operator==(const Image&) const = default;
};
struct Skip {
    std::optional<std::string> reason;
    bool operator==(const Skip&) const = default;
};
using Outcome = std::variant<Content, Image, Skip>;

// The largest clipboard data sent, 3 MiB.
inline constexpr std::size_t limit = 3145728;

Outcome outcome(const Types& types, bool rich, bool sharePasswords, const Read& read);
bool holdBack(const Types& types, bool sharePasswords);
// Only the Concealed and the password manager's own mark set the rich clipboard's password flag.
bool isConcealed(const Types& types);
// The link rule: valid UTF-8, trimmed, a well-formed address whose scheme is not "file".
std::optional<std::string> address(const std::optional<Bytes>& data);

using Pair = std::pair<std::optional<ClipboardContent>, std::optional<std::string>>;
Pair text(const std::string& text, const Types& types, bool rich, const Read& read);
std::optional<Pair> link(const Types& types, const Read& read);
// HTML an app copied with no plain text beside it: formatted text whose plain text is what the HTML reads as
// (that text alone when formatting is not wanted); none without HTML that reads as some text.
std::optional<Pair> htmlAlone(const Types& types, bool rich, const Read& read);

} // namespace ClipboardRead

} // namespace quorvane
