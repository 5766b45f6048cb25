#pragma once

#include "Platform/Video/VideoDecoder.hpp"
#include "QuorvaneKit/Media/PictureDecoder.hpp"
#include "QuorvaneKit/Media/VideoCodec.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace quorvane::client {

// The viewer's decoder: libavcodec through the platform layer, synchronous on the session queue, so each
// frame's answer is known before the next datagram is handled. Frames go in as the reassembler made them.
class FrameDecoder final : public PictureDecoder {
public:
    enum class Output { yuv420, yuv444, rgb };
    using Log = std::function<void(std::string_view)>;

    // `offerHevc` false: the decoder says it cannot decode HEVC ("--no-hevc").
    FrameDecoder(Log log, bool offerHevc = true, bool allowHardware = true);

    PictureAbilities abilities() const override;
    void start(std::shared_ptr<platform::DispatchQueue> queue, OnPicture onPicture, OnNoPicture onNoPicture,
               OnGone onGone) override;
    void submit(const PictureFrame& frame) override;
    void discard(const std::shared_ptr<DecodedPicture>&) override {}
    void reset() override { session_.reset(); }
    void stop() override;

    // 4:4:4 pictures are decoded to RGB from now on; the session must start again from a keyframe.
    void decodeToRGB();

    bool stream444() const { return stream444_; }
    bool rgbFor444() const { return rgbFor444_; }
    std::optional<Output> output() const { return output_; }
    bool hasSession() const { return session_ != nullptr; }

private:
    std::shared_ptr<platform::VideoFrame> decode(const PictureFrame& frame);

    const Log log_;
    const bool offerHevc_;
    const bool allowHardware_;
    OnPicture onPicture_;
    OnNoPicture onNoPicture_;
    OnGone onGone_;
    std::unique_ptr<platform::VideoDecoder> session_;
    bool haveFormat_ = false;
    bool stream444_ = false;
    bool rgbFor444_ = false;
    std::optional<Output> output_;
    std::optional<VideoCodec> streamCodec_;
};

} // namespace quorvane::client
