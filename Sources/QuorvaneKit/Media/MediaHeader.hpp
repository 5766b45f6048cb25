#pragma once

#include "Platform/Bytes.hpp"
#include "QuorvaneKit/Base/OptionSet.hpp"
#include "QuorvaneKit/Base/Wire.hpp"
#include "QuorvaneKit/Crypto/Noise.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quorvane {

// What a media datagram's payload is; one byte on the wire.
enum class MediaKind : std::uint8_t {
    video = 1,
    feedback = 2,
    punch = 3,
    idle = 4,
    nack = 5,
    audio = 6,
    parity = 7,
};

// The kind a byte names, or nothing.
std::optional<MediaKind> mediaKind(std::uint8_t rawValue);

// Properties of a video frame; bits we do not know travel unchanged.
struct VideoFlags : OptionSet<VideoFlags, std::uint8_t> {
    using OptionSet::OptionSet;
    static const VideoFlags keyframe, recoveryPoint, parameterSets;
};

inline constexpr VideoFlags VideoFlags::keyframe{0x1u};
inline constexpr VideoFlags VideoFlags::recoveryPoint{0x2u};
inline constexpr VideoFlags VideoFlags::parameterSets{0x4u};

struct MediaDatagram;

// The fixed 40-byte header inside every sealed media datagram, all fields big-endian.
struct MediaHeader {
    static constexpr std::size_t size = 40;
    static constexpr std::size_t maxPayload = Wire::maxDatagram - size - Secure::packetOverhead;
    static constexpr std::size_t maxPlaintext = size + maxPayload;
    static constexpr std::size_t datagramSeqOffset = 16;

    std::uint64_t token = 0;
    MediaKind kind = MediaKind::video;
    VideoFlags flags;
    std::uint16_t fragmentIndex = 0;
    std::uint16_t fragmentCount = 1;
    // Parity datagrams: shards per block in the high byte, this shard's index in the low byte.
    std::uint16_t parity = 0;
    std::uint32_t datagramSeq = 0;
    std::uint32_t frameID = 0;
    std::uint32_t frameBytes = 0;
    std::uint64_t hostMicros = 0;
    std::uint32_t hostProcessingMicros = 0;

    MediaHeader() = default;
    MediaHeader(std::uint64_t token, MediaKind kind) : token(token), kind(kind) {}

    void write(ByteWriter& writer) const;
    // The plaintext to seal: this header followed by the payload, allocated once.
    Bytes datagram(ByteView payload) const;

    // Throws WireError "datagram size <n>", "unknown media kind" or "bad fragment numbers".
    static MediaDatagram parse(ByteView plaintext);
    // The same checks, for the header alone: the payload is `plaintext.subspan(size)`, read where it is.
    static MediaHeader parseHeader(ByteView plaintext);

    // Writes into fragment 0 of a video frame the microseconds from capture to `now` (capped), so the
    // receiver sees the time the frame really left, pacing included. Anything else is left unchanged.
    static void restampFirstFragment(std::span<std::uint8_t> plaintext, std::uint64_t now);
    // Gives a datagram sent again a fresh sequence number; too short a buffer is left unchanged.
    static void renumber(std::span<std::uint8_t> plaintext, std::uint32_t seq);

    bool operator==(const MediaHeader&) const = default;
};

// A parsed plaintext datagram: its header and a copy of the bytes after it.
struct MediaDatagram {
    MediaHeader header;
    Bytes payload;
};

} // namespace quorvane
