#include "Platform/Video/RawBlocks.hpp"

#include "Platform/Video/H264Bits.hpp"

#include <algorithm>

namespace quorvane::platform {

using namespace h264;

std::optional<RawBlocks> RawBlocks::of(const std::vector<Bytes>& parameterSets) {
    const auto [sps, pps] = setPayloads(parameterSets);
    if (!sps || !pps) return std::nullopt;
    const auto sequence = SequenceFacts::of(*sps);
    const auto picture = PictureFacts::of(*pps);
    // Picture order from frame numbers alone: a non-reference picture sits between the reference pictures
    // around it, as these do. The other kinds would need each raw picture given an order count of its own.
    if (!sequence || sequence->pocType != 2 || !picture || picture->id >= 254) return std::nullopt;
    RawBlocks raw;
    raw.spsId_ = sequence->id;
    raw.log2MaxFrameNum_ = sequence->log2MaxFrameNum;
    raw.blocksWide_ = sequence->blocksWide;
    raw.blocksHigh_ = sequence->blocksHigh;
    raw.ppsId_ = picture->id + 1;
    return raw;
}

void RawBlocks::encoded(const std::vector<ByteView>& units) {
    for (const auto unit : units) {
        if (unit.empty()) continue;
        const int type = unit[0] & 0x1F;
        if (type != sliceType && type != idrType) continue;
        if (type == idrType) {
            frameNum_ = 0;
            return;
        }
        const Bytes payload = payloadOf(unit.first(std::min<std::size_t>(unit.size(), 16)));
        BitReader r(payload);
        r.ue(); // first macroblock
        r.ue(); // slice type
        r.ue(); // picture parameter set
        const std::uint32_t frameNum = r.bits(log2MaxFrameNum_);
        if (!r.failed()) frameNum_ = int(frameNum);
        return;
    }
}

std::vector<std::uint8_t> RawBlocks::offWhereFlat(const PlaneTargets& wanted, const PlaneTargets& shown,
                                                  int width, int height, PlaneLayout shownLayout) {
    const int wide = (width + 15) / 16, high = (height + 15) / 16;
    std::vector<std::uint8_t> off(std::size_t(wide) * std::size_t(high), 0);
    const bool full = shownLayout == PlaneLayout::i444, interleaved = shownLayout == PlaneLayout::nv12;
    for (int plane = 0; plane < 3; ++plane) {
        const int shift = plane == 0 || full ? 0 : 1;
        const int w = shift ? (width + 1) / 2 : width, h = shift ? (height + 1) / 2 : height;
        const std::size_t ws = std::size_t(wanted.stride[plane]),
                          ss = std::size_t(shown.stride[interleaved && plane ? 1 : plane]);
        // As far on the screen in each plane: a chroma sample covers two pixels, so one fewer of half as
        // many.
        const int r = (reach >> shift) - shift;
        const auto flat = [&](int x, int y, std::uint8_t v) {
            for (int dy = -r; dy <= r; ++dy) {
                const std::uint8_t* row = wanted.data[plane] + std::size_t(y + dy) * ws;
                for (int dx = -r; dx <= r; ++dx)
                    if (row[x + dx] != v) return false;
            }
            return true;
        };
        // Interleaved chroma comes U, V, U, V...
        const int step = interleaved && plane ? 2 : 1, first = interleaved && plane == 2 ? 1 : 0;
        for (int y = r; y + r < h; ++y) {
            const std::uint8_t* want = wanted.data[plane] + std::size_t(y) * ws;
            const std::uint8_t* got =
                shown.data[interleaved && plane ? 1 : plane] + std::size_t(y) * ss + first;
            for (int x = r; x + r < w; ++x) {
                const std::uint8_t v = want[x];
                if (got[x * step] == v || !flat(x, y, v)) continue;
                off[std::size_t((y << shift) / 16) * std::size_t(wide) + std::size_t((x << shift) / 16)] = 1;
            }
        }
    }
    return off;
}

std::vector<Bytes> RawBlocks::picture(const std::vector<std::uint8_t>& changed, const PlaneTargets& planes,
                                      int width, int height) const {
    BitWriter set;
    set.ue(std::uint32_t(ppsId_));
    set.ue(std::uint32_t(spsId_));
    set.bits(0, 1); // CAVLC
    set.bits(0, 1); // no bottom field order
    set.ue(0);      // one slice group
    set.ue(0);      // one reference in each list
    set.ue(0);
    set.bits(0, 1); // no weighted prediction
    set.bits(0, 2);
    set.se(0); // initial quantisers
    set.se(0);
    set.se(0);      // chroma quantiser offset
    set.bits(1, 1); // deblocking is chosen per slice
    set.bits(0, 1); // intra prediction from anything
    set.bits(0, 1); // no redundant pictures
    set.trailing();
    return {set.unit(0x68), slice(0, blocksWide_ * blocksHigh_, changed, planes, width, height, ppsId_)};
}

Bytes RawBlocks::slice(int first, int end, const std::vector<std::uint8_t>& changed,
                       const PlaneTargets& planes, int width, int height, int ppsId) const {
    BitWriter slice;
    slice.ue(std::uint32_t(first));
    slice.ue(0); // P
    slice.ue(std::uint32_t(ppsId));
    slice.bits(std::uint32_t(frameNumber()), log2MaxFrameNum_);
    slice.bits(0, 1); // the parameter set's reference count
    slice.bits(0, 1); // the list as it comes
    slice.se(0);      // quantiser
    slice.ue(1);      // no deblocking: the raw blocks stay as they are, and so do the skipped ones
    std::uint32_t run = 0;
    for (int mb = first; mb < end; ++mb) {
        if (std::size_t(mb) >= changed.size() || !changed[std::size_t(mb)]) {
            ++run;
            continue;
        }
        slice.ue(run);
        run = 0;
        slice.ue(5 + 25); // I_PCM among a P slice's types
        slice.align();
        const int left = (mb % blocksWide_) * 16, top = (mb / blocksWide_) * 16;
        std::uint8_t samples[16];
        for (int plane = 0; plane < 3; ++plane) {
            const int size = plane == 0 ? 16 : 8;
            const int x0 = plane == 0 ? left : left / 2, y0 = plane == 0 ? top : top / 2;
            const int w = plane == 0 ? width : (width + 1) / 2, h = plane == 0 ? height : (height + 1) / 2;
            for (int y = 0; y < size; ++y) {
                // The rows and columns past the picture's edge are cropped away: the edge's samples serve.
                const std::uint8_t* row = planes.data[plane] + std::size_t(std::min(y0 + y, h - 1)) *
                                                                   std::size_t(planes.stride[plane]);
                for (int x = 0; x < size; ++x)
                    samples[x] = row[std::min(x0 + x, w - 1)];
                slice.bytes(samples, std::size_t(size));
            }
        }
    }
    if (run > 0) slice.ue(run);
    slice.trailing();
    return slice.unit(0x01);
}

} // namespace quorvane::platform
