#pragma once

#include "Platform/Bytes.hpp"

#include <cstdint>

namespace quorvane {

// Where the host's cursor is, as fractions of the shown display, and which shape it shows. 13 bytes.
struct CursorPosition {
    float x = 0;
    float y = 0;
    bool visible = false;
    std::uint32_t shape = 0;

    static constexpr std::size_t size = 13;

    Bytes encoded() const;
    // Throws WireError when fewer than 13 bytes arrive; bytes after the 13th are ignored.
    static CursorPosition decode(ByteView payload);
    bool operator==(const CursorPosition&) const = default;
};

// One cursor picture: a 20-byte header (id, size and hot spot in points) and the PNG.
struct CursorShape {
    std::uint32_t id = 0;
    float width = 0;
    float height = 0;
    float hotX = 0;
    float hotY = 0;
    Bytes png;

    static constexpr std::size_t headerSize = 20;

    Bytes encoded() const;
    // Throws WireError when the header is incomplete; the PNG may be empty.
    static CursorShape decode(ByteView payload);
    bool operator==(const CursorShape&) const = default;
};

} // namespace quorvane
