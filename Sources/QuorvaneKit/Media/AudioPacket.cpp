/*
 * Packs and unpacks the two-byte header in front of each Opus packet, and works out a packet's
 * one-way transit from two clocks.
 */
#include "QuorvaneKit/Media/AudioPacket.hpp"

#include "QuorvaneKit/Base/Wire.hpp"

namespace quorvane {

Bytes AudioPacket::encoded() const {
    ByteWriter w(2 + data.size());
    w.u8(format);
    w.u8(startsAfterSilence ? 1 : 0);
    w.bytes(data);
    return w.take();
}

AudioPacket AudioPacket::decode(ByteView payload) {
    ByteReader r(payload);
    AudioPacket packet;
    packet.format = r.u8();
    // Only bit 0 is read; other flag bits are ignored.
    packet.startsAfterSilence = (r.u8() & 1) != 0;
    packet.data = r.rest();
    return packet;
}

std::optional<double> audioTransitMs(std::uint64_t localMicros, std::optional<std::int64_t> offsetMicros,
                                     std::uint64_t hostMicros) {
    if (!offsetMicros) return std::nullopt;
    // Converting to double before subtracting keeps the unsigned times from wrapping when the
    // result is negative. For example, 1000000 + 500000 - 1480000 gives 20 ms.
    const double ms = (static_cast<double>(localMicros) + static_cast<double>(*offsetMicros) -
                       static_cast<double>(hostMicros)) /
                      1000;
    if (!(ms > -50 && ms < 5000)) return std::nullopt;
    return ms;
}

} // namespace quorvane
