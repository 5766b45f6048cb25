/*
 * Turns a stream's parameter sets into the extradata record a decoder is opened with.
 * `decoderConfig` picks one of two builders; each finds the first sequence parameter set, strips
 * its escape bytes and walks it with `BitReader` just far enough to learn chroma format and bit
 * depths. The record is then written as fixed fields followed by the units themselves, still
 * escaped as they came. A failed read sticks in the reader, so the builders check `ok()` once,
 * after the last field, and return nothing rather than a partial record.
 */
#include "Platform/Video/DecoderConfig.hpp"

#include <algorithm>
#include <cstdint>

namespace quorvane::platform {

namespace {

// A unit's payload without its emulation-prevention bytes (the 3 in 00 00 03), so its fields can be read.
Bytes unescaped(ByteView unit) {
    Bytes out;
    out.reserve(unit.size());
    int zeros = 0;
    for (const std::uint8_t b : unit) {
        // 00 00 03 01 comes out as 00 00 01. The count restarts after a dropped 3, so zeros behind
        // it are counted afresh.
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// Reads bits from the front of an unescaped unit; reading past the end leaves it failed.
class BitReader {
public:
    explicit BitReader(ByteView bytes) : bytes_(bytes) {}

    std::uint32_t bit() {
        // Past the end this gives 0 without advancing, so a loop waiting for a 1 bit has to look
        // at `ok_` as well.
        if (at_ >= bytes_.size() * 8) {
            ok_ = false;
            return 0;
        }
        const std::uint32_t b = (bytes_[at_ / 8] >> (7 - at_ % 8)) & 1u;
        ++at_;
        return b;
    }
    std::uint32_t bits(int n) {
        std::uint32_t v = 0;
        while (n-- > 0)
            v = (v << 1) | bit();
        return v;
    }
    void skip(std::size_t n) {
        at_ += n;
        if (at_ > bytes_.size() * 8) ok_ = false;
    }
    // Exp-Golomb, unsigned.
    std::uint32_t ue() {
        // Counts leading zeros, then reads that many bits after the 1: 00101 has two zeros, giving
        // 3 + 1 = 4. The limit of 31 zeros keeps the shift inside 32 bits.
        int zeros = 0;
        while (bit() == 0) {
            if (!ok_ || ++zeros > 31) {
                ok_ = false;
                return 0;
            }
        }
        return ((1u << zeros) - 1) + bits(zeros);
    }
    bool ok() const { return ok_; }

private:
    ByteView bytes_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

// The defaults, 4:2:0 at 8 bits, stand for profiles whose set does not state its sampling. `sane`
// limits the values to the two and three bits they get in the record, so OR-ing them in cannot
// disturb the bits above.
struct Sampling {
    std::uint32_t chromaFormat = 1;
    std::uint32_t lumaDepthMinus8 = 0;
    std::uint32_t chromaDepthMinus8 = 0;
    bool sane() const { return chromaFormat <= 3 && lumaDepthMinus8 <= 7 && chromaDepthMinus8 <= 7; }
};

// The extra flag exists only for format 3; left unread, it would shift every later field by one
// bit.
void readSampling(BitReader& r, Sampling& s) {
    s.chromaFormat = r.ue();
    if (s.chromaFormat == 3) r.bit(); // separate colour planes
}

// Writes a 16-bit big-endian length before the unit: 300 bytes gives 01 2C. A longer unit cannot
// be expressed, and the caller then drops the whole record.
bool appendUnit(Bytes& out, const Bytes& unit) {
    if (unit.size() > 0xFFFF) return false;
    out.push_back(static_cast<std::uint8_t>(unit.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(unit.size()));
    out.insert(out.end(), unit.begin(), unit.end());
    return true;
}

// Profile, level and sampling come from the first SPS alone, though every SPS and PPS is stored.
// The pointers refer into `sets`, which outlives them.
std::optional<Bytes> avcRecord(const std::vector<Bytes>& sets) {
    std::vector<const Bytes*> sps, pps;
    for (const auto& unit : sets) {
        if (unit.empty()) continue;
        if ((unit[0] & 0x1F) == 7) sps.push_back(&unit);
        if ((unit[0] & 0x1F) == 8) pps.push_back(&unit);
    }
    // The record counts SPS in five bits and PPS in eight. Having no PPS is accepted, having no
    // SPS is not.
    if (sps.empty() || sps.size() > 31 || pps.size() > 255) return std::nullopt;
    const Bytes first = unescaped(*sps.front());
    // The header byte, profile, constraint flags and level must all be there before they are
    // indexed.
    if (first.size() < 4) return std::nullopt;
    const std::uint8_t profile = first[1];

    // Profiles whose SPS says how the picture is sampled; the others are 8-bit 4:2:0.
    static constexpr std::uint8_t sampled[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    Sampling sampling;
    if (std::find(std::begin(sampled), std::end(sampled), profile) != std::end(sampled)) {
        BitReader r(ByteView(first).subspan(4));
        r.ue(); // seq_parameter_set_id
        readSampling(r, sampling);
        sampling.lumaDepthMinus8 = r.ue();
        sampling.chromaDepthMinus8 = r.ue();
        if (!r.ok() || !sampling.sane()) return std::nullopt;
    }

    // 0xFC | 3 states the length size minus one, hence 4 bytes; with one SPS the last byte is
    // 0xE1.
    Bytes out{1, first[1], first[2], first[3], 0xFC | 3, static_cast<std::uint8_t>(0xE0 | sps.size())};
    for (const Bytes* unit : sps)
        if (!appendUnit(out, *unit)) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(pps.size()));
    for (const Bytes* unit : pps)
        if (!appendUnit(out, *unit)) return std::nullopt;
    // For these three profiles the record ends after the PPS list; the others carry sampling
    // fields behind it.
    if (profile != 66 && profile != 77 && profile != 88) {
        out.push_back(static_cast<std::uint8_t>(0xFC | sampling.chromaFormat));
        out.push_back(static_cast<std::uint8_t>(0xF8 | sampling.lumaDepthMinus8));
        out.push_back(static_cast<std::uint8_t>(0xF8 | sampling.chromaDepthMinus8));
        out.push_back(0); // no SPS extensions
    }
    return out;
}

// The type is the six bits after the top bit: 0x42 gives 33, an SPS. An empty unit gives -1, which
// matches no type and so is left out of the arrays.
int hevcType(const Bytes& unit) {
    return unit.empty() ? -1 : (unit[0] >> 1) & 0x3F;
}

std::optional<Bytes> hvcRecord(const std::vector<Bytes>& sets) {
    const auto spsUnit =
        std::find_if(sets.begin(), sets.end(), [](const Bytes& u) { return hevcType(u) == 33; });
    if (spsUnit == sets.end()) return std::nullopt;
    const Bytes sps = unescaped(*spsUnit);
    // Two bytes of NAL header, one of ids and sub-layers, twelve of the general profile, tier and level.
    if (sps.size() < 15) return std::nullopt;
    BitReader r(ByteView(sps).subspan(2));
    r.bits(4); // sps_video_parameter_set_id
    const std::uint32_t subLayersMinus1 = r.bits(3);
    const std::uint32_t nested = r.bit();
    // Jumps the twelve bytes of general profile, tier and level, which are copied whole further
    // down.
    r.skip(96);
    std::vector<std::pair<bool, bool>> present(subLayersMinus1);
    for (auto& [profile, level] : present) {
        profile = r.bit() != 0;
        level = r.bit() != 0;
    }
    // With any sub-layers the flag pairs are padded to eight pairs: two sub-layers use 4 bits, so
    // 12 more are skipped.
    if (subLayersMinus1 > 0) r.skip(2 * (8 - subLayersMinus1));
    for (const auto& [profile, level] : present) {
        if (profile) r.skip(88);
        if (level) r.skip(8);
    }
    r.ue(); // sps_seq_parameter_set_id
    Sampling sampling;
    readSampling(r, sampling);
    r.ue();      // width
    r.ue();      // height
    if (r.bit()) // conformance window
        for (int i = 0; i < 4; ++i)
            r.ue();
    sampling.lumaDepthMinus8 = r.ue();
    sampling.chromaDepthMinus8 = r.ue();
    if (!r.ok() || !sampling.sane()) return std::nullopt;

    Bytes out{1};
    // Taken from the unescaped copy, because an escape byte among these twelve would shift the
    // fields behind it.
    out.insert(out.end(), sps.begin() + 3, sps.begin() + 15);
    out.insert(out.end(), {0xF0, 0x00, 0xFC}); // no segmentation or parallelism promised
    out.push_back(static_cast<std::uint8_t>(0xFC | sampling.chromaFormat));
    out.push_back(static_cast<std::uint8_t>(0xF8 | sampling.lumaDepthMinus8));
    out.push_back(static_cast<std::uint8_t>(0xF8 | sampling.chromaDepthMinus8));
    out.insert(out.end(), {0, 0}); // frame rate not stated
    // One temporal layer with the nesting flag set gives 8 + 4 + 3 = 15; the low 3 is again the
    // length size minus one.
    out.push_back(static_cast<std::uint8_t>(((subLayersMinus1 + 1) << 3) | (nested << 2) | 3));

    // One array per unit type, in the order the types first appear.
    std::vector<int> types;
    for (const auto& unit : sets)
        if (hevcType(unit) >= 0 && std::find(types.begin(), types.end(), hevcType(unit)) == types.end())
            types.push_back(hevcType(unit));
    if (types.size() > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(types.size()));
    for (const int type : types) {
        const auto count =
            std::count_if(sets.begin(), sets.end(), [&](const Bytes& u) { return hevcType(u) == type; });
        if (count > 0xFFFF) return std::nullopt;
        // The type fits in six bits, so the top bit, which would declare the array complete, stays
        // clear.
        out.push_back(static_cast<std::uint8_t>(type));
        out.push_back(static_cast<std::uint8_t>(count >> 8));
        out.push_back(static_cast<std::uint8_t>(count));
        for (const auto& unit : sets)
            if (hevcType(unit) == type && !appendUnit(out, unit)) return std::nullopt;
    }
    return out;
}

} // namespace

// Any stream value other than `hevc` is handled as H.264.
std::optional<Bytes> decoderConfig(VideoStream stream, const std::vector<Bytes>& parameterSets) {
    return stream == VideoStream::hevc ? hvcRecord(parameterSets) : avcRecord(parameterSets);
}

} // namespace quorvane::platform
