/*
 * Keeps the newest bytes of a stream in storage that grows to its capacity and is then overwritten
 * in a circle. The oldest byte sits at start_, which stays 0 until storage is full, and stream
 * offsets come from total_.
 */
#include "QuorvaneKit/Terminal/TermRing.hpp"

#include <algorithm>
#include <cassert>
#include <stdexcept>

namespace quorvane {

TermRing::TermRing(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) throw std::invalid_argument("a terminal ring needs room for at least one byte");
}

void TermRing::append(ByteView bytes) {
    if (bytes.empty()) return;
    // Counted before trimming, so offsets also cover bytes that are never stored.
    total_ += bytes.size();
    if (bytes.size() > capacity_) bytes = bytes.subspan(bytes.size() - capacity_);
    if (bytes.size() == capacity_) {
        storage_.assign(bytes.begin(), bytes.end());
        start_ = 0;
        return;
    }
    if (storage_.size() < capacity_) {
        const std::size_t fits = std::min(capacity_ - storage_.size(), bytes.size());
        storage_.insert(storage_.end(), bytes.begin(), bytes.begin() + fits);
        bytes = bytes.subspan(fits);
        if (bytes.empty()) return;
    }
    while (!bytes.empty()) {
        // With capacity 8, start 6 and 5 bytes, 2 go to the end and 3 to the front, leaving start
        // at 3.
        const std::size_t run = std::min(capacity_ - start_, bytes.size());
        std::copy_n(bytes.begin(), run, storage_.begin() + start_);
        bytes = bytes.subspan(run);
        start_ = (start_ + run) % capacity_;
    }
}

TermRing::Replay TermRing::since(std::uint64_t offset) const {
    const std::uint64_t first = std::min(std::max(offset, oldest()), total_);
    const std::size_t wanted = std::size_t(total_ - first);
    Replay out{first, {}};
    if (wanted == 0) return out;
    const std::size_t held = storage_.size();
    // The number of oldest held bytes to leave out. With 8 held, start 3 and 2 wanted, skip is 6
    // and tail 5, so the copy runs from index 1 up to 3.
    const std::size_t skip = held - wanted;
    const std::size_t tail = held - start_;
    out.bytes.reserve(wanted);
    if (skip < tail) {
        out.bytes.insert(out.bytes.end(), storage_.begin() + std::ptrdiff_t(start_ + skip), storage_.end());
        out.bytes.insert(out.bytes.end(), storage_.begin(), storage_.begin() + std::ptrdiff_t(start_));
    } else {
        out.bytes.insert(out.bytes.end(), storage_.begin() + std::ptrdiff_t(skip - tail),
                         storage_.begin() + std::ptrdiff_t(start_));
    }
    return out;
}

} // namespace quorvane
