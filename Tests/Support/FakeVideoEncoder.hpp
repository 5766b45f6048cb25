#pragma once

#include "Platform/Video/VideoEncoder.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::platform {

// Encoders for tests. Each output is the picture's first pixel in a unit, so a test can tell which picture
// went through; key frames carry made-up parameter sets of the codec's count.
class FakeVideoEncoderFactory final : public VideoEncoderFactory {
public:
    struct Made {
        VideoEncoderSettings settings;
        int encoded = 0;
        std::vector<bool> forced;
        std::vector<bool> refreshes;
        std::vector<bool> sharpened;
        std::vector<std::int64_t> rates;
    };

    std::unique_ptr<VideoEncoder> make(const VideoEncoderSettings& settings, std::string& error) override;
    bool probe(EncoderBackend backend) override;

    // Set by the test.
    std::vector<EncoderBackend> working{EncoderBackend::hevcX265, EncoderBackend::h264X264ZeroLatency,
                                        EncoderBackend::h264X264};
    std::optional<std::string> makeError;
    // The next this many encodes give no picture.
    int emptyOutputs = 0;
    // Tokens handed out with pictures (1, 2, ...) as a long-term-reference encoder would.
    bool giveTokens = false;
    // Whether a new rate is taken on the fly.
    bool liveBitrate = true;
    // Runs at the start of every encode, without the lock: a test moves its clock here to make the encode
    // take time (and may change the settings below for this picture).
    std::function<void()> duringEncode;
    // Pictures are padded to this many bytes (the colour stays last).
    std::size_t pictureBytes = 0;
    // The encoder says when a picture leaves nothing to sharpen: after this many sharpening pictures in a
    // row, and for every picture but a key frame with `sharpPictures`.
    bool saysWhenSharp = false;
    int sharpeningSteps = 1;
    bool sharpPictures = false;

    std::vector<EncoderBackend> probed;
    // One record for every encoder made, oldest first; shared with the encoders.
    std::vector<std::shared_ptr<Made>> made;
    std::mutex lock;
};

} // namespace quorvane::platform
