#pragma once

#include "Platform/Bytes.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace quorvane {

// Asks the host to send missing fragments of one frame again.
struct Nack {
    static constexpr std::size_t maxFragments = 500;

    std::uint32_t frameID = 0;
    std::vector<std::uint16_t> missing;

    Nack() = default;
    // Keeps at most the first `maxFragments` indexes, so the count always fits the wire.
    Nack(std::uint32_t frameID, std::vector<std::uint16_t> missing);

    Bytes encoded() const;
    // Throws WireError: the reader's truncation error, or "nack too long" for a count over 500.
    static Nack decode(ByteView bytes);
    // The plaintext media datagram (kind nack, neutral header) that carries it.
    Bytes datagram(std::uint64_t token) const;

    bool operator==(const Nack&) const = default;
};

// What the client reports to the host about its picture chain and the datagrams it received.
struct Feedback {
    static constexpr std::uint32_t none = 0xFFFFFFFF;
    static constexpr std::size_t size = 26;
    // The older form ends after highestDatagramSeq.
    static constexpr std::size_t oldSize = 17;

    std::uint32_t lastDecodedFrame = none;
    bool needsRecovery = false;
    bool needsKeyframe = false;
    std::uint32_t recoverySeq = 0;
    std::uint32_t datagramsReceived = 0;
    std::uint32_t highestDatagramSeq = 0;
    std::optional<std::int32_t> delayMicros;
    std::uint32_t repairedFragments = 0;

    Bytes encoded() const;
    // Throws WireError (the reader's truncation error) below 17 bytes.
    static Feedback decode(ByteView bytes);
    Bytes datagram(std::uint64_t token) const;

    // Datagrams the host sent between two reports and how many of them never arrived. Both counters wrap, so
    // growth is taken as a serial distance; expected is never negative, lost can be when datagrams come late.
    struct Counts {
        std::int64_t expected = 0;
        std::int64_t lost = 0;
    };
    Counts countsSince(const Feedback& earlier) const;

    bool operator==(const Feedback&) const = default;
};

// The client's count of host datagrams for its feedback: how many arrived and the highest sequence number,
// "highest" in serial order so that it keeps moving after the counter wraps.
class DatagramTally {
public:
    void count(std::uint32_t seq);
    std::uint32_t received() const { return received_; }
    // 0 until a datagram has been counted.
    std::uint32_t highest() const { return highest_.value_or(0); }

private:
    std::uint32_t received_ = 0;
    std::optional<std::uint32_t> highest_;
};

// Learns how far the host's clock is ahead of the client's from ping round trips; the sample with the
// shortest round trip is trusted most.
class ClockOffsetEstimator {
public:
    struct Sample {
        std::int64_t rtt;
        std::int64_t offset;
    };
    static constexpr std::size_t window = 20;

    // t1: client clock at the ping; hostMicros: host clock in the answer; t3: client clock at the answer.
    void add(std::uint64_t t1, std::uint64_t hostMicros, std::uint64_t t3);

    std::optional<std::int64_t> offsetMicros() const;
    std::optional<std::int64_t> latestRTTMicros() const;
    std::optional<std::int64_t> bestRTTMicros() const;
    const std::deque<Sample>& samples() const { return samples_; }

private:
    std::deque<Sample> samples_;
};

// Drops a chosen share of datagrams from a seeded generator, for exercising the loss paths.
class LossSimulator {
public:
    LossSimulator(double percent, std::uint64_t seed) : percent(percent), state_(seed <= 1 ? 1 : seed) {}
    bool shouldDrop();
    std::uint64_t state() const { return state_; }

    double percent;

private:
    std::uint64_t state_;
};

} // namespace quorvane
