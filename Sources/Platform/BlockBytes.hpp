#pragma once

#include "Platform/Bytes.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorvane {

// Read-only bytes that lie inside a block some holder keeps alive, read as any span of bytes: what the kinds
// that share a block without copying it (SharedBytes, HeldBytes) have in common.
class BlockBytes {
public:
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const std::uint8_t* begin() const { return data_; }
    const std::uint8_t* end() const { return data_ + size_; }
    ByteView view() const { return {data_, size_}; }
    operator ByteView() const { return view(); }

    friend bool operator==(const BlockBytes& a, const BlockBytes& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const BlockBytes& a, const Bytes& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

protected:
    BlockBytes() = default;
    BlockBytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
        : owner_(std::move(owner)), data_(data), size_(size) {}

    std::shared_ptr<const void> owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace quorvane
