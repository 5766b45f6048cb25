#pragma once

#include "Platform/Bytes.hpp"

#include <cstdint>
#include <optional>

namespace quorvane {

// The one sound format on the wire: Opus, 48 kHz stereo, 20 ms a packet.
namespace AudioFormat {
inline constexpr int sampleRate = 48000;
inline constexpr int channels = 2;
inline constexpr int framesPerPacket = 960;
inline constexpr int bitrate = 96000;
inline constexpr std::uint8_t opus48kStereo20ms = 1;
} // namespace AudioFormat

// The payload of an audio media datagram: a format byte, a flags byte and one Opus packet.
struct AudioPacket {
    std::uint8_t format = AudioFormat::opus48kStereo20ms;
    // The host had stopped sending during silence and this is the first packet after it.
    bool startsAfterSilence = false;
    Bytes data;

    Bytes encoded() const;
    // Throws WireError (the reader's truncation error) below 2 bytes. The format is not checked here.
    static AudioPacket decode(ByteView payload);

    bool operator==(const AudioPacket&) const = default;
};

// One second of sound figures. Milliseconds are frames / 48.
struct AudioStats {
    std::int64_t packets = 0;
    double kbps = 0;
    std::int64_t lost = 0;
    std::int64_t gaps = 0;
    double bufferMs = 0;
    std::optional<double> marginMs;
    double targetMs = 0;
    double droppedMs = 0;
    std::optional<double> transitMs;
    float peak = 0;

    bool operator==(const AudioStats&) const = default;
};

// The client's sound player as the session sees it.
class SoundSink {
public:
    virtual ~SoundSink() = default;
    virtual double volume() const = 0;
    virtual void setVolume(double volume) = 0;
    virtual void start() = 0;
    // Stops the output for good.
    virtual void stop() = 0;
    // One received audio datagram: the header's frame ID, the payload, and the one-way transit if known.
    virtual void packet(std::uint32_t seq, ByteView payload, std::optional<double> transitMs) = 0;
    // The figures of the second that just ended; starts a new second.
    virtual AudioStats takeStats() = 0;
};

// A packet's one-way transit in milliseconds from the local clock, the host clock's offset and the capture
// time; none without an offset or outside (-50, 5000) ms, where the estimate is not to be trusted.
std::optional<double> audioTransitMs(std::uint64_t localMicros, std::optional<std::int64_t> offsetMicros,
                                     std::uint64_t hostMicros);

} // namespace quorvane
