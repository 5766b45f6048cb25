#pragma once

#include "Platform/Bytes.hpp"
#include "QuorvaneKit/Media/MediaHeader.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace quorvane::host {

// The payload of one encoded picture as the wire carries it, made without copying the encoder's bytes: a row
// of pieces that point into the encoder's own output and into the few bytes this host adds around it (the
// parameter-set block, each unit's 4-byte length). The payload keeps all of them alive; a copy of the payload
// shares them. The send stage copies the pieces once, into the datagrams.
class FramePayload {
public:
    FramePayload() = default;
    // A payload held in one buffer of its own.
    FramePayload(Bytes bytes);

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Copies the `out.size()` bytes from `offset` on into `out`; they must lie inside the payload.
    void copy(std::size_t offset, std::span<std::uint8_t> out) const;
    // The whole payload in one new buffer.
    Bytes bytes() const;

    struct Held;

private:
    friend struct FramePayloadMaker;
    std::shared_ptr<const Held> held_;
    std::vector<ByteView> pieces_;
    // Where each piece ends in the payload.
    std::vector<std::size_t> ends_;
    std::size_t size_ = 0;
};

// One encoded picture for the streaming session.
struct EncodedFrame {
    FramePayload payload;
    VideoFlags flags;
    std::uint64_t captureMicros = 0;
    std::optional<std::int64_t> ltrToken;
    std::optional<std::vector<std::uint8_t>> verifyGrid;
};

namespace encodedpicture {
// The flags of a picture: a key frame with parameter sets is a key frame, a recovery point and carries the
// sets; any other picture is a recovery point only when a long-term-reference refresh was asked for it.
VideoFlags flags(bool keyframe, bool hasParameterSets, bool refreshAsked);

// The payload: with `flags` holding parameterSets, N, then each set behind its 16-bit length, then the units;
// otherwise the units alone. Each unit (a NAL unit without start code, kept alive by `owner`) goes behind its
// 4-byte big-endian length. Nothing when there are more than 255 sets, none, or one of 65,536 bytes or more.
std::optional<FramePayload> write(VideoFlags flags, std::vector<Bytes> parameterSets,
                                  std::vector<ByteView> units, std::shared_ptr<const void> owner);
} // namespace encodedpicture

} // namespace quorvane::host
