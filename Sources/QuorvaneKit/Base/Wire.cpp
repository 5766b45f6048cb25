/*
 * Holds the bounds check behind the reader's counted reads, and the monotonic clock reading.
 */
#include "QuorvaneKit/Base/Wire.hpp"

#include <ctime>
#include <fmt/format.h>

namespace quorvane {

ByteView ByteReader::take(std::int64_t count) {
    // Comparing with what remains, instead of adding the count to the offset, keeps a huge count
    // from overflowing.
    if (count < 0 || static_cast<std::uint64_t>(count) > remaining())
        throw WireError(fmt::format("truncated: wanted {} bytes, have {}", count, remaining()));
    auto v = data_.subspan(offset_, static_cast<std::size_t>(count));
    offset_ += static_cast<std::size_t>(count);
    return v;
}

std::uint64_t monotonicMicros() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

} // namespace quorvane
