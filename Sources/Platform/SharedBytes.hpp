#pragma once

#include "Platform/BlockBytes.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>

namespace quorvane {

// Read-only bytes that several holders share without copying: a view of one block that lives while any holder
// keeps it. `padding` zero bytes always follow the view, because a video decoder reads a little past the end
// of its input; the viewer's encoded pictures go from the datagrams to the decoder in one such block.
class SharedBytes : public BlockBytes {
public:
    static constexpr std::size_t padding = 64;

    SharedBytes() = default;
    // Takes the bytes (and adds the padding behind them).
    SharedBytes(Bytes bytes) {
        const std::size_t n = bytes.size();
        bytes.resize(n + padding, 0);
        auto block = std::make_shared<const Bytes>(std::move(bytes));
        data_ = block->data();
        size_ = n;
        owner_ = std::move(block);
    }
    SharedBytes(std::initializer_list<std::uint8_t> bytes) : SharedBytes(Bytes(bytes)) {}

    // A block of `size` bytes for one writer to fill before it is shared, followed by the zeroed padding. The
    // bytes themselves start undefined: a frame's memory is written once, by the datagrams that carry it.
    static std::shared_ptr<std::uint8_t[]> block(std::size_t size) {
        std::shared_ptr<std::uint8_t[]> made(new std::uint8_t[size + padding]);
        std::fill_n(made.get() + size, padding, std::uint8_t(0));
        return made;
    }
    // The first `size` bytes of a block made by `block(size)`, every one of them written.
    SharedBytes(std::shared_ptr<std::uint8_t[]> filled, std::size_t size)
        : BlockBytes(filled, filled.get(), size) {}

    // The bytes from `offset` to the end, in the same block (clamped to the end).
    SharedBytes from(std::size_t offset) const {
        SharedBytes rest = *this;
        offset = std::min(offset, size_);
        rest.data_ += offset;
        rest.size_ -= offset;
        return rest;
    }
    // What keeps the block alive, for a library that counts its own references to it.
    const std::shared_ptr<const void>& owner() const { return owner_; }
};

} // namespace quorvane
