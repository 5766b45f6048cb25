#pragma once

#include "Platform/BlockBytes.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace quorvane {

// Read-only bytes that keep the block they lie in alive: a file's piece handed from the buffer its record was
// opened in to the queue that writes it, with no copy on the way. Made from a Bytes it takes that vector
// whole (no copy either), so a sender fills a vector and hands it over.
class HeldBytes : public BlockBytes {
public:
    HeldBytes() = default;
    HeldBytes(Bytes bytes) {
        if (bytes.empty()) return;
        auto block = std::make_shared<const Bytes>(std::move(bytes));
        data_ = block->data();
        size_ = block->size();
        owner_ = std::move(block);
    }
    // `size` bytes at `data`, which lie inside what `owner` keeps alive.
    HeldBytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
        : BlockBytes(std::move(owner), data, size) {}
    // The `size` bytes `before` bytes into `block`, the rest of which is room for whoever holds them last to
    // write around them in place (a record's headers before a file's piece, its seal's tag after).
    static HeldBytes withRoom(Bytes block, std::size_t before, std::size_t size) {
        auto owned = std::make_shared<Bytes>(std::move(block));
        HeldBytes held(owned, owned->data() + before, size);
        held.roomy_ = owned.get();
        return held;
    }
    // The whole block, made to end `after` bytes behind these bytes, when it was made with exactly `before`
    // bytes of room ahead of them and this is its only holder; this then holds nothing. Otherwise nothing,
    // and the bytes stay as they are (a holder that shares them must copy).
    std::optional<Bytes> takeBlock(std::size_t before, std::size_t after) {
        if (!roomy_ || owner_.use_count() != 1 || std::size_t(data_ - roomy_->data()) != before)
            return std::nullopt;
        Bytes block = std::move(*roomy_);
        block.resize(before + size_ + after);
        *this = HeldBytes();
        return block;
    }

    // The `count` bytes from `offset` (clamped to the end), in the same block.
    HeldBytes slice(std::size_t offset, std::size_t count) const {
        offset = std::min(offset, size_);
        return HeldBytes(owner_, data_ + offset, std::min(count, size_ - offset));
    }


private:
    // The block itself when it was made with room (the object `owner_` keeps).
    Bytes* roomy_ = nullptr;
};

} // namespace quorvane
