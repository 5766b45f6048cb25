/*
 * Turns reassembled frames into decoder input, reads and writes the parameter-set section that can
 * precede a picture, and holds two counters that callers feed with their own clock readings.
 * PictureFrame::from relies on split to find where the picture begins; join writes the same
 * layout.
 */
#include "QuorvaneKit/Media/PictureDecoder.hpp"

#include "QuorvaneKit/Base/Wire.hpp"

#include <algorithm>

namespace quorvane {

std::optional<PictureFrame> PictureFrame::from(const Reassembler::Frame& frame) {
    PictureFrame picture;
    picture.frameID = frame.frameID;
    picture.keyframe = frame.flags.contains(VideoFlags::keyframe);
    if (!frame.flags.contains(VideoFlags::parameterSets)) {
        picture.payload = frame.payload;
        return picture;
    }
    auto split = ParameterSets::split(frame.payload);
    if (!split) return std::nullopt;
    picture.parameterSets = std::move(split->units);
    picture.payload = frame.payload.from(split->pictureAt);
    return picture;
}

namespace ParameterSets {

std::optional<Split> split(ByteView payload) {
    try {
        ByteReader reader(payload);
        auto count = reader.u8();
        if (count == 0) return std::nullopt;
        Split result;
        result.units.reserve(count);
        for (int i = 0; i < count; ++i) {
            auto length = reader.u16();
            result.units.push_back(reader.bytes(length));
        }
        // Two units of 3 and 4 bytes put the picture at 1 + (2 + 3) + (2 + 4) = 12.
        result.pictureAt = reader.offset();
        return result;
    } catch (const WireError&) {
        return std::nullopt;
    }
}

std::optional<Bytes> join(const std::vector<Bytes>& units, ByteView picture) {
    if (units.empty() || units.size() > 255) return std::nullopt;
    ByteWriter writer;
    writer.u8(static_cast<std::uint8_t>(units.size()));
    for (const auto& unit : units) {
        // Checked before the cast below, which would otherwise cut the length to 16 bits and
        // misplace everything after it.
        if (unit.size() > 0xFFFF) return std::nullopt;
        writer.u16(static_cast<std::uint16_t>(unit.size()));
        writer.bytes(unit);
    }
    writer.bytes(picture);
    return writer.take();
}

} // namespace ParameterSets

bool DecodeBacklog::turn(std::uint64_t arrived, std::uint64_t now) {
    // The first test keeps the unsigned subtraction from wrapping. One short wait ends the run.
    if (now <= arrived || now - arrived < waitedTooLongMicros) {
        behind = 0;
        return false;
    }
    behind += 1;
    // A clock that went backwards since the last skip must not silence the backlog for good.
    if (behind >= inARow &&
        (!lastSpokeMicros || now < *lastSpokeMicros || now - *lastSpokeMicros >= quietMicros)) {
        // Reset only on a skip, so a run that outlasts the quiet second skips on the first call
        // after it.
        behind = 0;
        lastSpokeMicros = now;
        return true;
    }
    return false;
}

bool RepeatedFailure::failed(std::uint64_t now) {
    // With times 3 and withinMicros 1000, failures at 0, 400 and 1000 don't fire, as 0 has just
    // expired; one at 1200 does.
    std::erase_if(at, [&](std::uint64_t t) { return t > now || now - t >= withinMicros; });
    at.push_back(now);
    if (std::int64_t(at.size()) >= times) {
        at.clear();
        return true;
    }
    return false;
}

} // namespace quorvane
