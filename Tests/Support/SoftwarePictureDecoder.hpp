#pragma once

#include "Platform/Video/VideoDecoder.hpp"
#include "QuorvaneKit/Media/PictureDecoder.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace quorvane::testing {

// A device's H.264 (or HEVC) decoder for tests that stand in for a viewer: libavcodec in software, every
// frame answered in order on the session queue. `onDecoded` (set before start) sees each decoded picture on
// the decoding thread. An answer waiting on the queue carries the session's own callbacks, not this decoder:
// the test may let the decoder go while a picture's answer is still queued behind the session's end.
class SoftwarePictureDecoder final : public PictureDecoder {
public:
    std::atomic<int> decoded{0};
    std::atomic<int> failed{0};
    std::function<void(const platform::VideoFrame&)> onDecoded;
    // How long the last picture took to decode; read on the decoding thread (in `onDecoded`).
    std::chrono::microseconds lastDecodeTime{0};

    // What the device says it decodes; HEVC streams are known by their three parameter sets.
    PictureAbilities offered{false, true, false};

    PictureAbilities abilities() const override { return offered; }
    void start(std::shared_ptr<platform::DispatchQueue> queue, OnPicture onPicture, OnNoPicture onNoPicture,
               OnGone) override {
        queue_ = std::move(queue);
        onPicture_ = std::move(onPicture);
        onNoPicture_ = std::move(onNoPicture);
    }
    void submit(const PictureFrame& frame) override {
        if (frame.parameterSets) {
            platform::VideoDecoder::Options options;
            options.allowHardware = false;
            options.threads = 1;
            const auto stream =
                frame.parameterSets->size() == 3 ? platform::VideoStream::hevc : platform::VideoStream::h264;
            decoder_ = platform::VideoDecoder::make(stream, *frame.parameterSets, options);
        }
        std::shared_ptr<platform::VideoFrame> picture;
        const auto began = std::chrono::steady_clock::now();
        if (decoder_) picture = decoder_->decode(frame.payload);
        lastDecodeTime =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
        const auto id = frame.frameID;
        if (!picture) {
            ++failed;
            queue_->async([onNoPicture = onNoPicture_, id] { onNoPicture(id); });
            return;
        }
        ++decoded;
        if (onDecoded) onDecoded(*picture);
        auto out = std::make_shared<DecodedPicture>(id, picture->width, picture->height);
        queue_->async([onPicture = onPicture_, out] { onPicture(out); });
    }
    void discard(const std::shared_ptr<DecodedPicture>&) override {}
    void reset() override { decoder_.reset(); }
    void stop() override {}

private:
    std::shared_ptr<platform::DispatchQueue> queue_;
    OnPicture onPicture_;
    OnNoPicture onNoPicture_;
    std::unique_ptr<platform::VideoDecoder> decoder_;
};

} // namespace quorvane::testing
