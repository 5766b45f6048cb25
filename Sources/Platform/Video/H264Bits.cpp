/*
 * Converts between escaped H.264 units and plain payload bits, and reads from parameter sets the
 * facts needed to write matching slices. Payloads are unescaped first, parsed through `BitReader`,
 * and new ones are built bit by bit in `BitWriter`, which escapes them only when `unit` is called.
 * The two `of` parsers must consume fields in exact bitstream order, even those they discard.
 */
#include "Platform/Video/H264Bits.hpp"

namespace quorvane::platform::h264 {

Bytes payloadOf(ByteView unit) {
    Bytes out;
    out.reserve(unit.size());
    int zeros = 0;
    for (std::size_t i = 1; i < unit.size(); ++i) {
        if (zeros >= 2 && unit[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = unit[i] == 0 ? zeros + 1 : 0;
        out.push_back(unit[i]);
    }
    return out;
}

// The first set of each type wins; later ones are ignored.
SetPayloads setPayloads(const std::vector<Bytes>& sets) {
    SetPayloads out;
    for (const auto& set : sets) {
        if (set.empty()) continue;
        if ((set[0] & 0x1F) == spsType && !out.sequence) out.sequence = payloadOf(set);
        if ((set[0] & 0x1F) == ppsType && !out.picture) out.picture = payloadOf(set);
    }
    return out;
}

// Writes `v` + 1 in binary behind as many zeros as it has bits after the first: 4 becomes 00101.
// The 64-bit sum keeps the largest `v` from wrapping to 0.
void BitWriter::ue(std::uint32_t v) {
    const std::uint64_t code = std::uint64_t(v) + 1;
    int length = 0;
    while ((code >> (length + 1)) != 0)
        ++length;
    bits(0, length);
    for (int i = length; i >= 0; --i)
        bit(std::uint32_t(code >> i) & 1);
}

// Positions are not checked, so `to` must not exceed the payload's bit count.
void BitWriter::copy(const Bytes& payload, std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to; ++at)
        bit((payload[at / 8] >> (7 - at % 8)) & 1);
}

// Only whole bytes are included, so `align` or `trailing` must come first or the pending bits are
// lost.
Bytes BitWriter::unit(std::uint8_t header) const {
    Bytes out;
    out.reserve(out_.size() + out_.size() / 64 + 2);
    out.push_back(header);
    int zeros = 0;
    for (const std::uint8_t b : out_) {
        // 00 00 01 is written as 00 00 03 01, so payload bytes cannot look like a start code.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
    return out;
}

// Skips zero bytes from the end, then takes the lowest set bit: a last byte of 0xA0 at index i
// gives i * 8 + 2.
std::size_t stopBit(const Bytes& payload) {
    for (std::size_t i = payload.size(); i-- > 0;)
        if (payload[i] != 0)
            for (int b = 0; b < 8; ++b)
                if (payload[i] & (1 << b)) return i * 8 + std::size_t(7 - b);
    return 0;
}

namespace {

// The values are dropped but must be tracked, since no more deltas are coded once `next` reaches
// 0.
void skipScalingList(BitReader& r, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) next = (last + r.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

} // namespace

std::optional<SequenceFacts> SequenceFacts::of(const Bytes& payload) {
    SequenceFacts f;
    BitReader s(payload);
    const std::uint32_t profile = s.bits(8);
    s.bits(16); // constraint flags, level
    f.id = int(s.ue());
    std::uint32_t chromaFormat = 1;
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 ||
        profile == 83 || profile == 86 || profile == 118 || profile == 128 || profile == 138 ||
        profile == 139 || profile == 134 || profile == 135) {
        chromaFormat = s.ue();
        if (chromaFormat == 3) s.bits(1);
        const std::uint32_t lumaDepth = s.ue(), chromaDepth = s.ue();
        if (lumaDepth != 0 || chromaDepth != 0) return std::nullopt;
        s.bits(1); // transform bypass
        if (s.bits(1))
            for (int i = 0; i < (chromaFormat != 3 ? 8 : 12); ++i)
                if (s.bits(1)) skipScalingList(s, i < 6 ? 16 : 64);
    }
    if (chromaFormat != 1) return std::nullopt;
    f.log2MaxFrameNum = int(s.ue()) + 4;
    f.pocType = int(s.ue());
    if (f.pocType == 0) {
        f.log2MaxPocLsb = int(s.ue()) + 4;
    } else if (f.pocType == 1) {
        s.bits(1);
        s.se();
        s.se();
        // The failure check stops a huge count from looping on after the data has run out.
        for (std::uint32_t i = 0, n = s.ue(); i < n && !s.failed(); ++i)
            s.se();
    }
    s.ue(); // reference frames
    s.bits(1);
    f.blocksWide = int(s.ue()) + 1;
    f.blocksHigh = int(s.ue()) + 1;
    // The bit read here must be 1, meaning frames only. It is read before `failed()` is asked, so
    // running out on it is caught too.
    if (!s.bits(1) || s.failed() || f.log2MaxFrameNum > 16 || f.log2MaxPocLsb > 16) return std::nullopt;
    return f;
}

std::optional<PictureFacts> PictureFacts::of(const Bytes& payload) {
    PictureFacts f;
    BitReader p(payload);
    f.id = int(p.ue());
    f.sequence = int(p.ue());
    // A bit position, as `BitWriter::copy` takes it.
    f.afterIds = p.position();
    f.cabac = p.bits(1) != 0;
    f.bottomFieldOrder = p.bits(1) != 0;
    // Slice groups would insert further fields here that are not parsed, so such a set is refused.
    if (p.ue() != 0) return std::nullopt; // slice groups
    p.ue();
    p.ue();
    f.weighted = p.bits(1) != 0;
    p.bits(2);
    p.se();
    p.se();
    p.se();
    f.deblockingControl = p.bits(1) != 0;
    p.bits(1); // constrained intra prediction
    f.redundantCounts = p.bits(1) != 0;
    if (p.failed() || f.id > 255) return std::nullopt;
    return f;
}

} // namespace quorvane::platform::h264
