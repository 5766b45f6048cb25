/*
 * Builds an encoded picture's payload as a list of views and copies byte ranges out of it. write()
 * puts the length fields in one buffer, then lists views of them between views of the parameter
 * sets and units; FramePayloadMaker records where each view ends, and copy() searches those ends.
 * The views own nothing, so the shared Held has to live as long as a payload that lists them.
 */
#include "Host/Capture/EncodedFrame.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace quorvane::host {

struct FramePayload::Held {
    // The bytes this host adds, laid down once before any piece points into them.
    Bytes framing;
    std::vector<Bytes> parameterSets;
    std::shared_ptr<const void> owner;
    Bytes whole;
};

struct FramePayloadMaker {
    static FramePayload make(std::shared_ptr<const FramePayload::Held> held, std::vector<ByteView> pieces) {
        FramePayload payload;
        payload.held_ = std::move(held);
        for (const auto piece : pieces) {
            // Leaving out empty pieces keeps ends_ strictly rising, so each step in copy() moves
            // at least one byte. An empty unit still shows up through its length field, which is a
            // piece of its own.
            if (piece.empty()) continue;
            payload.size_ += piece.size();
            payload.pieces_.push_back(piece);
            payload.ends_.push_back(payload.size_);
        }
        return payload;
    }
};

FramePayload::FramePayload(Bytes bytes) {
    auto held = std::make_shared<Held>();
    held->whole = std::move(bytes);
    const ByteView whole(held->whole);
    *this = FramePayloadMaker::make(std::move(held), {whole});
}

void FramePayload::copy(std::size_t offset, std::span<std::uint8_t> out) const {
    // Subtracting only once offset is known to be within size_ avoids a sum that could wrap. An
    // empty range at the very end passes and copies nothing.
    if (offset > size_ || out.size() > size_ - offset)
        throw std::out_of_range("outside the picture's payload");
    // The first piece that ends after `offset`.
    auto i = std::size_t(std::upper_bound(ends_.begin(), ends_.end(), offset) - ends_.begin());
    std::size_t written = 0;
    // With pieces of 4 and 10 bytes, ends_ is 4, 14. Five bytes from offset 3 take 1 byte from the
    // first piece and 4 from the start of the second; offset 4 would begin in the second.
    while (written < out.size()) {
        const std::size_t start = ends_[i] - pieces_[i].size();
        const std::size_t from = offset + written - start;
        const std::size_t n = std::min(pieces_[i].size() - from, out.size() - written);
        std::memcpy(out.data() + written, pieces_[i].data() + from, n);
        written += n;
        ++i;
    }
}

Bytes FramePayload::bytes() const {
    Bytes out(size_);
    copy(0, out);
    return out;
}

namespace encodedpicture {

VideoFlags flags(bool keyframe, bool hasParameterSets, bool refreshAsked) {
    if (keyframe && hasParameterSets)
        return VideoFlags::keyframe | VideoFlags::recoveryPoint | VideoFlags::parameterSets;
    return refreshAsked ? VideoFlags::recoveryPoint : VideoFlags{};
}

std::optional<FramePayload> write(VideoFlags flags, std::vector<Bytes> parameterSets,
                                  std::vector<ByteView> units, std::shared_ptr<const void> owner) {
    auto held = std::make_shared<FramePayload::Held>();
    const bool withSets = flags.contains(VideoFlags::parameterSets);
    if (withSets) {
        // One byte holds the count and two hold each length, so larger values are refused here
        // instead of being cut off below.
        if (parameterSets.empty() || parameterSets.size() > 255) return std::nullopt;
        for (const auto& set : parameterSets)
            if (set.size() >= 65536) return std::nullopt;
        held->parameterSets = std::move(parameterSets);
    }
    auto& framing = held->framing;
    framing.reserve(1 + 2 * held->parameterSets.size() + 4 * units.size());
    if (withSets) {
        framing.push_back(static_cast<std::uint8_t>(held->parameterSets.size()));
        for (const auto& set : held->parameterSets) {
            // High byte first: a set of 300 bytes gives 1, 44.
            framing.push_back(static_cast<std::uint8_t>(set.size() >> 8));
            framing.push_back(static_cast<std::uint8_t>(set.size()));
        }
    }
    for (const auto unit : units) {
        const auto n = static_cast<std::uint32_t>(unit.size());
        for (int shift = 24; shift >= 0; shift -= 8)
            framing.push_back(static_cast<std::uint8_t>(n >> shift));
    }
    // The framing is complete: pieces may point into it now.
    const ByteView added(framing);
    std::vector<ByteView> pieces;
    std::size_t at = 0;
    if (withSets) {
        pieces.push_back(added.subspan(at++, 1));
        for (const auto& set : held->parameterSets) {
            pieces.push_back(added.subspan(at, 2));
            at += 2;
            pieces.push_back(set);
        }
    }
    for (const auto unit : units) {
        pieces.push_back(added.subspan(at, 4));
        at += 4;
        pieces.push_back(unit);
    }
    held->owner = std::move(owner);
    return FramePayloadMaker::make(std::move(held), std::move(pieces));
}

} // namespace encodedpicture

} // namespace quorvane::host
