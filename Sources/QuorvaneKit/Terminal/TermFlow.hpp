#pragma once

#include <cstdint>

namespace quorvane {

// The host's count of a terminal's unacknowledged output: past `high` it stops reading the shell, and reads
// again once no more than `low` is outstanding, so pause and resume do not alternate on every ack.
struct TermFlow {
    static constexpr std::uint64_t high = 0x40000;
    static constexpr std::uint64_t low = 0x10000;
    static constexpr std::uint64_t ackEvery = 0x8000;
    static constexpr std::size_t piece = 0x4000;

    std::uint64_t sent = 0;
    std::uint64_t taken = 0;
    bool paused = false;

    std::uint64_t outstanding() const { return taken > sent ? 0 : sent - taken; }
    // True exactly when this call pauses the output.
    bool sentBytes(std::uint64_t count);
    // True exactly when this call ends a pause; acks beyond what was sent, or older ones, change nothing.
    bool acknowledged(std::uint64_t total);

    bool operator==(const TermFlow&) const = default;
};

} // namespace quorvane
