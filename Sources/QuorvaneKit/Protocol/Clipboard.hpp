#pragma once

#include "Platform/Bytes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

struct RichClipboard; // RichClipboard.hpp

// A clipboard on the wire: one kind byte, then the data to the end of the payload.
struct ClipboardContent {
    enum class Kind : std::uint8_t { text = 1, image = 2, request = 3, rich = 4 };

    Kind kind = Kind::text;
    Bytes data;

    // The largest clipboard data either side sends or takes.
    static constexpr std::size_t maxBytes = 3145728;

    ClipboardContent() = default;
    ClipboardContent(Kind kind, Bytes data) : kind(kind), data(std::move(data)) {}
    // Kind text holding the text's UTF-8 bytes.
    explicit ClipboardContent(std::string_view text);
    // Kind rich holding the rich clipboard's binary form.
    explicit ClipboardContent(const RichClipboard& rich);

    // The plain text carried: the data of a text (none when not UTF-8), the plain part of a rich clipboard
    // (none when it does not decode); none for images and requests.
    std::optional<std::string> text() const;
    // The decoded rich clipboard of kind rich; none for any other kind or when the data does not decode.
    std::optional<RichClipboard> rich() const;
    // Whether the data starts like a PNG file, whatever the kind.
    bool isPNG() const;
    // 64-bit FNV-1a over the kind byte and the data; a decodable rich clipboard hashes as its plain text,
    // so the same words sent with and without formatting count as the same content.
    std::uint64_t fingerprint() const;
    // A short description for the log.
    std::string summary() const;
    // What may be sent to a peer: a rich clipboard becomes its plain text for a peer that takes no
    // formatting (empty text when it does not decode); everything else is sent as it is.
    ClipboardContent forPeer(bool takesRich) const;
    // Whether a receiver takes it at all: larger data is ignored.
    bool withinLimit() const { return data.size() <= maxBytes; }

    Bytes encoded() const;
    // None for a kind byte other than 1 to 4 (the message is then unknown and ignored); throws WireError
    // only when the payload is empty.
    static std::optional<ClipboardContent> decode(ByteView payload);

    bool operator==(const ClipboardContent&) const = default;
};

} // namespace quorvane
