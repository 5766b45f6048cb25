/*
 * Builds one non-reference picture of the stream from a rectangle coded apart and the raw or
 * skipped blocks around it. readRow() finds the coded bits in each of the small encoder's slices;
 * regionPicture() puts new headers before those bits and fills the stretches between the box's
 * rows with slices from RawBlocks. Units or parameter sets that do not fit the box give nothing,
 * not a partial picture.
 */
#include "Platform/Video/RegionPicture.hpp"

#include "Platform/Video/H264Bits.hpp"

#include <map>

namespace quorvane::platform {

using namespace h264;

namespace {

// One row of the box as the small encoder coded it: where its slice data starts and stops, and its
// quantiser's difference from the parameter set's.
struct RowSlice {
    Bytes payload;
    std::size_t dataFrom = 0;
    std::size_t dataTo = 0;
    std::int32_t qpDelta = 0;
};

// Walks the slice header field by field, since its length in bits varies. `unit` must not be
// empty, and `row` is set only on success. The reads are not checked one by one: r.failed() near
// the end covers them all.
std::optional<RowSlice> readRow(ByteView unit, const SequenceFacts& sequence, const PictureFacts& picture,
                                int& row, int boxWidth) {
    const int type = unit[0] & 0x1F;
    RowSlice out;
    out.payload = payloadOf(unit);
    BitReader r(out.payload);
    const std::uint32_t first = r.ue();
    if (r.ue() % 5 != 2) return std::nullopt; // an I slice
    r.ue();                                   // the parameter set
    r.bits(sequence.log2MaxFrameNum);
    if (type == idrType) r.ue();
    if (sequence.pocType == 0) r.bits(sequence.log2MaxPocLsb);
    // These bits mark a reference picture; in an IDR slice two marking flags follow then.
    if ((unit[0] & 0x60) != 0) {
        if (type != idrType) return std::nullopt; // a marking of references to read past
        r.bits(2);
    }
    out.qpDelta = r.se();
    // 1 means no deblocking; any other value is followed by two filter offsets.
    if (picture.deblockingControl && r.ue() != 1) {
        r.se();
        r.se();
    }
    out.dataFrom = r.position();
    out.dataTo = stopBit(out.payload);
    // With a box 5 blocks wide, a first block of 10 is row 2, and 12 is refused as it lies inside
    // a row.
    if (r.failed() || out.dataTo <= out.dataFrom || first % std::uint32_t(boxWidth) != 0) return std::nullopt;
    row = int(first / std::uint32_t(boxWidth));
    return out;
}

} // namespace

std::optional<std::vector<Bytes>> regionPicture(const RawBlocks& raw, const BlockBox& box,
                                                const std::vector<Bytes>& regionSets,
                                                const std::vector<ByteView>& regionUnits,
                                                const std::vector<std::uint8_t>& outside,
                                                const PlaneTargets& planes, int width, int height) {
    const auto [sps, pps] = setPayloads(regionSets);
    if (!sps || !pps) return std::nullopt;
    const auto sequence = SequenceFacts::of(*sps);
    const auto picture = PictureFacts::of(*pps);
    if (!sequence || !picture || picture->cabac || picture->weighted || picture->bottomFieldOrder ||
        picture->redundantCounts || !picture->deblockingControl || sequence->blocksWide != box.width ||
        sequence->blocksHigh != box.height || (sequence->pocType != 0 && sequence->pocType != 2))
        return std::nullopt;
    // Sorted by row, so the slices go out in picture order whatever order the units came in.
    std::map<int, RowSlice> rows;
    for (const auto unit : regionUnits) {
        if (unit.empty()) continue;
        const int type = unit[0] & 0x1F;
        if (type != idrType && type != sliceType) continue;
        int row = 0;
        auto read = readRow(unit, *sequence, *picture, row, box.width);
        if (!read || row >= box.height || rows.count(row)) return std::nullopt;
        rows.emplace(row, std::move(*read));
    }
    // The rows are distinct and below box.height, so this count proves none is absent.
    if (int(rows.size()) != box.height) return std::nullopt;

    // The small encoder's parameter set under an id of its own, for the stream's sequence.
    const int ppsId = raw.parameterSetId() + 1;
    // RawBlocks::of() takes stream ids up to 253 only, so its own is at most 254 and this one at
    // most 255, the highest H.264 allows.
    BitWriter set;
    set.ue(std::uint32_t(ppsId));
    set.ue(std::uint32_t(raw.sequenceId()));
    // Copied as it is, because each row's qpDelta counts from the initial quantiser in it.
    set.copy(*pps, picture->afterIds, stopBit(*pps));
    set.trailing();
    std::vector<Bytes> units{set.unit(0x68)};

    const int total = raw.blocksWide() * raw.blocksHigh();
    int at = 0;
    for (const auto& [row, slice] : rows) {
        // In a picture 120 blocks wide, a box 5 wide at (10, 3) has rows starting at 370 and 490;
        // a raw slice covers 375 to 489 between them. A box as wide as the picture leaves no such
        // gap, and no slice is written.
        const int start = (box.y + row) * raw.blocksWide() + box.x;
        if (at < start) units.push_back(raw.slice(at, start, outside, planes, width, height, ppsId));
        BitWriter out;
        out.ue(std::uint32_t(start));
        out.ue(2); // I
        out.ue(std::uint32_t(ppsId));
        out.bits(std::uint32_t(raw.frameNumber()), raw.log2MaxFrameNum());
        out.se(slice.qpDelta);
        // Intra prediction works on samples from before deblocking, so switching the filter off
        // does not upset the copied data.
        out.ue(1); // no deblocking, as in the raw slices around
        out.copy(slice.payload, slice.dataFrom, slice.dataTo);
        out.trailing();
        units.push_back(out.unit(0x01));
        at = start + box.width;
    }
    if (at < total) units.push_back(raw.slice(at, total, outside, planes, width, height, ppsId));
    return units;
}

} // namespace quorvane::platform
