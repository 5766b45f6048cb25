/*
 * Stands in for real video encoders in tests, turning each picture into a tiny unit built from its
 * first pixel. The factory hands out encoders that read its switches at every encode, so a test
 * can change behaviour midway. Each encoder writes what it was asked into a record it shares with
 * the factory, under the factory's lock.
 */
#include "Support/FakeVideoEncoder.hpp"

#include <algorithm>

namespace quorvane::platform {

namespace {

class FakeEncoder final : public VideoEncoder {
public:
    FakeEncoder(FakeVideoEncoderFactory& factory, std::shared_ptr<FakeVideoEncoderFactory::Made> made)
        : factory_(factory), made_(std::move(made)) {}

    std::optional<VideoEncoderOutput> encode(const PixelBuffer& picture, const EncodeOptions& options,
                                             std::int64_t) override {
        const bool forceKeyframe = options.forceKeyframe;
        // Runs before the lock is taken, since the mutex is not recursive and the callback may
        // need it.
        if (factory_.duringEncode) factory_.duringEncode();
        std::lock_guard guard(factory_.lock);
        made_->forced.push_back(forceKeyframe);
        made_->refreshes.push_back(options.ltrRefresh);
        made_->sharpened.push_back(options.sharpen);
        // The request is already recorded, but first_ and the encoded count stay untouched, so the
        // next real picture is still a key frame.
        if (factory_.emptyOutputs > 0) {
            --factory_.emptyOutputs;
            return std::nullopt;
        }
        VideoEncoderOutput out;
        out.keyframe = forceKeyframe || first_;
        first_ = false;
        if (out.keyframe) {
            const bool hevc = isHEVC(made_->settings.backend);
            const std::uint8_t types[] = {hevc ? std::uint8_t(32 << 1) : std::uint8_t(0x67),
                                          hevc ? std::uint8_t(33 << 1) : std::uint8_t(0x68),
                                          std::uint8_t(34 << 1)};
            for (int i = 0; i < (hevc ? 3 : 2); ++i)
                out.parameterSets.push_back(Bytes{types[i], 0x01, std::uint8_t(i)});
        }
        const std::uint32_t rgb = picture.data ? picture.rgb(0, 0) : 0;
        // One unit, in a buffer of the encoder's own as a real one's packet.
        Bytes bytes{std::uint8_t(out.keyframe ? 0x65 : 0x41)};
        // With pictureBytes 10, the head byte is padded to 7 and the colour adds 3; at 4 or less
        // the unit stays 4 bytes.
        if (factory_.pictureBytes > 4) bytes.resize(factory_.pictureBytes - 3, 0x5a);
        bytes.insert(bytes.end(), {std::uint8_t(rgb >> 16), std::uint8_t(rgb >> 8), std::uint8_t(rgb)});
        auto unit = std::make_shared<const Bytes>(std::move(bytes));
        // The view points into the heap buffer, which owner keeps alive after this returns.
        out.units = {ByteView(*unit)};
        out.owner = std::move(unit);
        if (factory_.giveTokens) out.ltrToken = ++nextToken_;
        // With sharpeningSteps 2, the first sharpening picture gives false and the second true; an
        // ordinary picture restarts the count.
        if (options.sharpen) {
            out.sharp = ++sharpenings_ >= factory_.sharpeningSteps;
        } else {
            out.sharp = !out.keyframe && factory_.sharpPictures;
            sharpenings_ = 0;
        }
        ++made_->encoded;
        return out;
    }

    // A refused rate leaves no trace in the record.
    bool setBitrate(std::int64_t bitsPerSecond) override {
        std::lock_guard guard(factory_.lock);
        if (!factory_.liveBitrate) return false;
        made_->rates.push_back(bitsPerSecond);
        made_->settings.bitrate = bitsPerSecond;
        return true;
    }

    bool saysWhenSharp() const override { return factory_.saysWhenSharp; }

private:
    // Held by reference, so the factory must outlive its encoders.
    FakeVideoEncoderFactory& factory_;
    std::shared_ptr<FakeVideoEncoderFactory::Made> made_;
    bool first_ = true;
    std::int64_t nextToken_ = 0;
    int sharpenings_ = 0;
};

} // namespace

std::unique_ptr<VideoEncoder> FakeVideoEncoderFactory::make(const VideoEncoderSettings& settings,
                                                            std::string& error) {
    std::lock_guard guard(lock);
    // Wins over the list of working backends; neither failure adds a record.
    if (makeError) {
        error = *makeError;
        return nullptr;
    }
    if (std::find(working.begin(), working.end(), settings.backend) == working.end()) {
        error = "not available";
        return nullptr;
    }
    auto record = std::make_shared<Made>();
    record->settings = settings;
    made.push_back(record);
    return std::make_unique<FakeEncoder>(*this, record);
}

bool FakeVideoEncoderFactory::probe(EncoderBackend backend) {
    std::lock_guard guard(lock);
    // Noted even when the answer is no.
    probed.push_back(backend);
    return std::find(working.begin(), working.end(), backend) != working.end();
}

} // namespace quorvane::platform
