/*
 * Answers each submitted frame during the call itself: decode yields a picture, which goes to
 * onPicture_, or nothing, and then onNoPicture_ gets the frame's ID. A session is made only from a
 * frame that carries parameter sets, so after reset or decodeToRGB the frames without them bring
 * no picture until the next sets arrive.
 */
#include "Client/Session/FrameDecoder.hpp"

#include "Client/Session/PictureScreen.hpp"
#include "QuorvaneKit/Media/Video/Chroma444Probe.hpp"

namespace quorvane::client {

FrameDecoder::FrameDecoder(Log log, bool offerHevc, bool allowHardware)
    : log_(std::move(log)), offerHevc_(offerHevc), allowHardware_(allowHardware) {}

// Without HEVC the 4:4:4 probe is not asked, because decode takes only HEVC range-extension
// streams as 4:4:4.
PictureAbilities FrameDecoder::abilities() const {
    if (!offerHevc_) return {false, true, false};
    return {true, true, Chroma444::support() != Chroma444::Support::none};
}

void FrameDecoder::start(std::shared_ptr<platform::DispatchQueue>, OnPicture onPicture,
                         OnNoPicture onNoPicture, OnGone onGone) {
    onPicture_ = std::move(onPicture);
    onNoPicture_ = std::move(onNoPicture);
    onGone_ = std::move(onGone);
}

void FrameDecoder::stop() {
    session_.reset();
    onPicture_ = nullptr;
    onNoPicture_ = nullptr;
    onGone_ = nullptr;
}

// The flag is read only when parameter sets come in, so the running session is dropped here and
// the owner told through onGone_.
void FrameDecoder::decodeToRGB() {
    rgbFor444_ = true;
    session_.reset();
    if (onGone_) onGone_();
}

std::shared_ptr<platform::VideoFrame> FrameDecoder::decode(const PictureFrame& frame) {
    if (frame.parameterSets) {
        const auto& sets = *frame.parameterSets;
        const auto codec = videocodec::of(sets);
        // Sets of no known codec end this frame but leave the running session as it was.
        if (!codec) return nullptr;
        if (codec != streamCodec_) {
            log_(*codec == VideoCodec::hevc ? "the picture is HEVC" : "the picture is H.264");
            streamCodec_ = codec;
        }
        const bool is444 = *codec == VideoCodec::hevc && Chroma444::isRangeExtensions(sets);
        const Output wanted = is444 ? (rgbFor444_ ? Output::rgb : Output::yuv444) : Output::yuv420;
        const auto stream =
            *codec == VideoCodec::hevc ? platform::VideoStream::hevc : platform::VideoStream::h264;
        // The same session goes on with new sets of its stream; anything else starts a new one.
        const bool goesOn =
            session_ && output_ == wanted && session_->accepts(stream) && session_->carry(sets);
        if (!goesOn) {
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
    // A frame with sets alone still prepares the session above, yet counts as no picture.
    if (!session_ || !haveFormat_ || frame.payload.empty()) return nullptr;
    return session_->decode(frame.payload);
}

void FrameDecoder::submit(const PictureFrame& frame) {
    auto picture = decode(frame);
    if (picture) {
        if (onPicture_) onPicture_(std::make_shared<FramePicture>(frame.frameID, std::move(picture)));
    } else if (onNoPicture_) {
        onNoPicture_(frame.frameID);
    }
}

} // namespace quorvane::client
