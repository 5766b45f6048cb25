#pragma once

#include "Client/Session/MediaSwitches.hpp"
#include "Platform/Video/VideoDecoder.hpp"
#include "QuorvaneKit/Media/PictureDecoder.hpp"
#include "QuorvaneKit/Media/VideoCodec.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace quorvane::client {

// The viewer's decoder: libavcodec through the platform layer, synchronous on the session queue, so each
// frame's answer is known before the next datagram is handled.
class FrameDecoder final : public PictureDecoder, public std::enable_shared_from_this<FrameDecoder> {
public:
    enum class Output { yuv420, yuv444, rgb };
    using Log = std::function<void(std::string_view)>;

    FrameDecoder(MediaSwitches switches, Log log, bool allowHardware = true);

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
    void deliver(std::uint32_t frameID, std::shared_ptr<platform::VideoFrame> picture);
    // "--slow-decode": one frame per interval on the session queue's clock; later frames wait their turn.
    void decodeSlowly();

    const MediaSwitches switches_;
    const Log log_;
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
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::deque<PictureFrame> slowWaiting_;
    bool slowBusy_ = false;
    platform::TimerHandle slowTimer_;
};

} // namespace quorvane::client
