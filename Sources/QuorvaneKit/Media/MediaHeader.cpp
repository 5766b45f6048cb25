/*
 * Writes and reads the fixed header at the front of a media datagram's plaintext, and patches
 * single fields in a buffer already built. write and parseHeader must take the fields in the same
 * order and widths, because restampFirstFragment and renumber reach into the bytes at the offsets
 * this order gives.
 */
#include "QuorvaneKit/Media/MediaHeader.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorvane {

namespace {

std::uint64_t readBig(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (auto b : bytes)
        value = (value << 8) | b;
    return value;
}

// Fills from the last byte backwards; high bits that do not fit are lost, so callers cap the value
// where that matters.
void writeBig(std::span<std::uint8_t> bytes, std::uint64_t value) {
    for (std::size_t i = bytes.size(); i-- > 0;) {
        bytes[i] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

} // namespace

std::optional<MediaKind> mediaKind(std::uint8_t rawValue) {
    // The bounds are the first and last enumerators; a new kind needs them widened, or parseHeader
    // refuses it.
    if (rawValue < 1 || rawValue > 7) return std::nullopt;
    return static_cast<MediaKind>(rawValue);
}

void MediaHeader::write(ByteWriter& writer) const {
    writer.u64(token);
    writer.u8(static_cast<std::uint8_t>(kind));
    writer.u8(flags.rawValue);
    writer.u16(fragmentIndex);
    writer.u16(fragmentCount);
    writer.u16(parity);
    writer.u32(datagramSeq);
    writer.u32(frameID);
    writer.u32(frameBytes);
    writer.u64(hostMicros);
    writer.u32(hostProcessingMicros);
}

Bytes MediaHeader::datagram(ByteView payload) const {
    ByteWriter writer(size + payload.size());
    write(writer);
    writer.bytes(payload);
    return writer.take();
}

MediaHeader MediaHeader::parseHeader(ByteView plaintext) {
    if (plaintext.size() < size || plaintext.size() > static_cast<std::size_t>(Wire::maxDatagram))
        throw WireError(fmt::format("datagram size {}", plaintext.size()));
    ByteReader reader(plaintext.first(size));
    MediaHeader h;
    h.token = reader.u64();
    auto kind = mediaKind(reader.u8());
    if (!kind) throw WireError("unknown media kind");
    h.kind = *kind;
    h.flags = VideoFlags(reader.u8());
    h.fragmentIndex = reader.u16();
    h.fragmentCount = reader.u16();
    h.parity = reader.u16();
    h.datagramSeq = reader.u32();
    h.frameID = reader.u32();
    h.frameBytes = reader.u32();
    h.hostMicros = reader.u64();
    h.hostProcessingMicros = reader.u32();
    // Indices count from 0, so index 3 of 3 fragments is refused.
    if (h.fragmentCount == 0 || h.fragmentIndex >= h.fragmentCount) throw WireError("bad fragment numbers");
    return h;
}

MediaDatagram MediaHeader::parse(ByteView plaintext) {
    MediaDatagram parsed;
    parsed.header = parseHeader(plaintext);
    const ByteView payload = plaintext.subspan(size);
    parsed.payload.assign(payload.begin(), payload.end());
    return parsed;
}

void MediaHeader::restampFirstFragment(std::span<std::uint8_t> plaintext, std::uint64_t now) {
    if (plaintext.size() < size) return;
    // Byte 8 is the kind, after the 8-byte token; 10 and 11 are the fragment index, 28 to 35
    // hostMicros and 36 to 39 hostProcessingMicros.
    if (plaintext[8] != static_cast<std::uint8_t>(MediaKind::video)) return;
    if (plaintext[10] != 0 || plaintext[11] != 0) return;
    const std::uint64_t hostMicros = readBig(plaintext.subspan(28, 8));
    // A time before the capture would wrap the unsigned subtraction into a huge delay.
    if (now < hostMicros) return;
    writeBig(plaintext.subspan(36, 4), std::min<std::uint64_t>(now - hostMicros, 0xFFFFFFFFu));
}

void MediaHeader::renumber(std::span<std::uint8_t> plaintext, std::uint32_t seq) {
    if (plaintext.size() < size) return;
    writeBig(plaintext.subspan(datagramSeqOffset, 4), seq);
}

} // namespace quorvane
