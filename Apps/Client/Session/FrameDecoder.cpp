#include "Client/Session/FrameDecoder.hpp"

#include "Client/Session/PictureScreen.hpp"
#include "QuorvaneKit/Media/Video/Chroma444Probe.hpp"

#include <chrono>

namespace quorvane::client {

FrameDecoder::FrameDecoder(MediaSwitches switches, Log log, bool allowHardware)
    : switches_(std::move(switches)), log_(std::move(log)), allowHardware_(allowHardware) {}

PictureAbilities FrameDecoder::abilities() const {
    if (switches_.noHevc) return {false, true, false};
    return {true, true, Chroma444::support() != Chroma444::Support::none};
}

void FrameDecoder::start(std::shared_ptr<platform::DispatchQueue> queue, OnPicture onPicture,
                         OnNoPicture onNoPicture, OnGone onGone) {
    onPicture_ = std::move(onPicture);
    onNoPicture_ = std::move(onNoPicture);
    onGone_ = std::move(onGone);
    queue_ = std::move(queue);
}

void FrameDecoder::stop() {
    slowTimer_.cancel();
    slowWaiting_.clear();
    slowBusy_ = false;
    session_.reset();
    onPicture_ = nullptr;
    onNoPicture_ = nullptr;
    onGone_ = nullptr;
}

void FrameDecoder::decodeToRGB() {
    rgbFor444_ = true;
    session_.reset();
    if (onGone_) onGone_();
}

std::shared_ptr<platform::VideoFrame> FrameDecoder::decode(const PictureFrame& frame) {
    if (frame.parameterSets) {
        const auto& sets = *frame.parameterSets;
        const auto codec = videocodec::of(sets);
        if (!codec) return nullptr;
        if (codec != streamCodec_) {
            log_(*codec == VideoCodec::hevc ? "the picture is HEVC" : "the picture is H.264");
            streamCodec_ = codec;
        }
        const bool is444 = *codec == VideoCodec::hevc && Chroma444::isRangeExtensions(sets);
        const Output wanted = is444 ? (rgbFor444_ ? Output::rgb : Output::yuv444) : Output::yuv420;
        const auto stream =
            *codec == VideoCodec::hevc ? platform::VideoStream::hevc : platform::VideoStream::h264;
        if (session_ && output_ == wanted && session_->accepts(stream)) {
            session_->carry(sets);
        } else {
            session_.reset();
            stream444_ = is444;
            output_ = wanted;
            if (is444)
                log_(std::string("the stream is 4:4:4; decoding to ") + (rgbFor444_ ? "RGB" : "4:4:4"));
            session_ = platform::VideoDecoder::make(
                stream, sets, {.allowHardware = allowHardware_, .rgbFor444 = rgbFor444_, .threads = 0});
        }
        haveFormat_ = session_ != nullptr;
    }
    if (!session_ || !haveFormat_ || frame.payload.empty()) return nullptr;
    return session_->decode(frame.payload);
}

void FrameDecoder::deliver(std::uint32_t frameID, std::shared_ptr<platform::VideoFrame> picture) {
    if (picture) {
        if (onPicture_) onPicture_(std::make_shared<FramePicture>(frameID, std::move(picture)));
    } else if (onNoPicture_) {
        onNoPicture_(frameID);
    }
}

void FrameDecoder::submit(const PictureFrame& frame) {
    // A test aid that stands for a slow decoder; it never runs without its switch.
    if (switches_.slowDecodeMicros > 0 && queue_) {
        slowWaiting_.push_back(frame);
        if (!slowBusy_) decodeSlowly();
        return;
    }
    deliver(frame.frameID, decode(frame));
}

void FrameDecoder::decodeSlowly() {
    if (slowWaiting_.empty()) {
        slowBusy_ = false;
        return;
    }
    slowBusy_ = true;
    const PictureFrame frame = std::move(slowWaiting_.front());
    slowWaiting_.pop_front();
    auto picture = decode(frame);
    std::weak_ptr<FrameDecoder> weak = weak_from_this();
    slowTimer_ = queue_->asyncAfter(std::chrono::microseconds(switches_.slowDecodeMicros),
                                    [weak, id = frame.frameID, picture = std::move(picture)]() mutable {
                                        auto self = weak.lock();
                                        if (!self) return;
                                        self->deliver(id, std::move(picture));
                                        self->decodeSlowly();
                                    });
}

} // namespace quorvane::client
