/*
 * Converts clipboard content to and from its wire form and derives text, a hash and a log line
 * from the stored bytes. The data stays in encoded form, and a rich clipboard is decoded again on
 * each call that needs its parts. Decoding here checks only the kind byte; bad text or rich data
 * shows up later, when it is asked for.
 */
#include "QuorvaneKit/Protocol/Clipboard.hpp"

#include "Platform/Text.hpp"
#include "QuorvaneKit/Base/Wire.hpp"
#include "QuorvaneKit/Protocol/RichClipboard.hpp"

#include <algorithm>

namespace quorvane {

namespace {

// The view borrows the bytes, so it must not outlive them, and it promises nothing about valid
// UTF-8.
std::string_view asText(const Bytes& data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// The kind byte goes in first, so equal bytes under different kinds start from different states.
// The multiplication wraps modulo 2^64 by design.
std::uint64_t fnv1a(std::uint8_t kindByte, const Bytes& data) {
    constexpr std::uint64_t prime = 0x100000001b3ull;
    std::uint64_t h = 0xcbf29ce484222325ull;
    h = (h ^ kindByte) * prime;
    for (auto b : data)
        h = (h ^ b) * prime;
    return h;
}

std::string characters(std::string_view text) {
    return std::to_string(platform::Text::characterCount(text)) + " characters";
}

} // namespace

ClipboardContent::ClipboardContent(std::string_view text) : kind(Kind::text), data(toBytes(text)) {}

ClipboardContent::ClipboardContent(const RichClipboard& rich) : kind(Kind::rich), data(rich.encoded()) {}

std::optional<std::string> ClipboardContent::text() const {
    switch (kind) {
    case Kind::text:
        if (!platform::Text::isValidUtf8(asText(data))) return std::nullopt;
        return std::string(asText(data));
    case Kind::rich:
        if (auto r = rich()) return std::move(r->plain);
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

std::optional<RichClipboard> ClipboardContent::rich() const {
    if (kind != Kind::rich) return std::nullopt;
    return RichClipboard::decode(data);
}

bool ClipboardContent::isPNG() const {
    static constexpr std::uint8_t start[] = {0x89, 0x50, 0x4E, 0x47};
    // The size test must come first, since the comparison reads four bytes from the data.
    return data.size() >= 4 && std::equal(std::begin(start), std::end(start), data.begin());
}

std::uint64_t ClipboardContent::fingerprint() const {
    // Hashes the plain part as a text content, so the kind byte mixed in is 1, not 4. Data that
    // does not decode falls through and hashes as raw bytes with kind 4.
    if (kind == Kind::rich)
        if (auto r = rich()) return ClipboardContent(r->plain).fingerprint();
    return fnv1a(static_cast<std::uint8_t>(kind), data);
}

std::string ClipboardContent::summary() const {
    switch (kind) {
    case Kind::text: {
        auto t = asText(data);
        return "text, " + (platform::Text::isValidUtf8(t) ? characters(t) : std::string("0 characters"));
    }
    case Kind::image:
        // Whole KB rounded down, but at least 1: 500 bytes gives 1, 5000 gives 4.
        return "image, " + std::to_string(std::max<std::size_t>(1, data.size() / 1024)) + " KB";
    case Kind::request:
        return "request";
    case Kind::rich: {
        auto r = rich();
        if (!r) return "formatted text";
        // Tested before the other cases so that a concealed entry logs neither its kind nor its
        // length.
        if (r->concealed) return "a password";
        if (r->url) return "link";
        if (r->rtf || r->html) return "formatted text, " + characters(r->plain);
        return "text, " + characters(r->plain);
    }
    }
    return "unknown";
}

ClipboardContent ClipboardContent::forPeer(bool takesRich) const {
    if (takesRich || kind != Kind::rich) return *this;
    auto r = rich();
    return ClipboardContent(r ? std::string_view(r->plain) : std::string_view());
}

Bytes ClipboardContent::encoded() const {
    ByteWriter w(1 + data.size());
    w.u8(static_cast<std::uint8_t>(kind));
    w.bytes(data);
    return w.take();
}

std::optional<ClipboardContent> ClipboardContent::decode(ByteView payload) {
    ByteReader r(payload);
    const auto kind = r.u8();
    // Checked before the cast, so no value outside the enum is made. A new kind has to widen this
    // range.
    if (kind < 1 || kind > 4) return std::nullopt;
    return ClipboardContent(static_cast<Kind>(kind), r.rest());
}

} // namespace quorvane
