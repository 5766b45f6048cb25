#pragma once

#include "Platform/Bytes.hpp"

#include <cstdint>

namespace quorvane {

// The newest output of one shell, replayed to a device that comes back. `total` counts every byte ever
// appended, so it is also the stream offset just past the newest byte.
class TermRing {
public:
    static constexpr std::size_t standardCapacity = 0x100000;

    // The capacity must be above 0.
    explicit TermRing(std::size_t capacity = standardCapacity);

    void append(ByteView bytes);
    struct Replay {
        std::uint64_t from = 0;
        Bytes bytes;
    };
    // What to send a client that needs output from `offset` on; `from` is later than asked when the older
    // bytes are no longer held, and never past `total`.
    Replay since(std::uint64_t offset) const;

    std::size_t capacity() const { return capacity_; }
    std::uint64_t total() const { return total_; }
    std::size_t held() const { return storage_.size(); }
    std::uint64_t oldest() const { return total_ - storage_.size(); }
    std::size_t start() const { return start_; }
    // Oldest first.
    Bytes content() const { return since(0).bytes; }

private:
    std::size_t capacity_;
    std::uint64_t total_ = 0;
    Bytes storage_;
    std::size_t start_ = 0;
};

} // namespace quorvane
