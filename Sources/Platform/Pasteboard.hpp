#pragma once

// The system clipboard as the clipboard rules see it: a list of typed items, a change count that grows with
// every change, and whole-content writes. Type names are the protocol's pasteboard names
// ("public.utf8-plain-text", "public.png", ...); a backend maps them to and from its own formats.

#include "Platform/Bytes.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::platform {

class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    // Grows by at least one with every change of the clipboard, ours included.
    virtual std::int64_t changeCount() = 0;
    // The type names of what is on the clipboard, in the order the owner offers them.
    virtual std::vector<std::string> types() = 0;
    // The bytes of one type; none when the type is not there or cannot be read. Text types give UTF-8.
    virtual std::optional<Bytes> data(const std::string& type) = 0;
    // Replaces the clipboard's content with these typed items, in this order. False when nothing was written.
    virtual bool write(const std::vector<std::pair<std::string, Bytes>>& items) = 0;
    // Called, on any thread, after each change; replaces the previous handler (empty: none).
    virtual void onChange(std::function<void()> handler) = 0;

    // Picture conversions for what is shared: any picture the backend can decode, as PNG, or as JPEG at
    // `quality` (0 to 1). None when the data is no picture it can decode.
    virtual std::optional<Bytes> png(ByteView picture) = 0;
    virtual std::optional<Bytes> jpeg(ByteView picture, double quality) = 0;
};

} // namespace quorvane::platform
