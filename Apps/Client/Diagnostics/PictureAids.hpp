#pragma once

#include "Client/Session/MediaSwitches.hpp"
#include "Client/Session/ViewerSession.hpp"
#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Base/SessionClock.hpp"
#include "QuorvaneKit/Media/PictureDecoder.hpp"
#include "QuorvaneKit/Session/ClientSession.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

namespace quorvane::client {

// The picture test aids that scripts and the whole-road tests read: strip pictures written to a folder
// ("--dock-strip <folder>", whole and scaled down with "--thumbs") and a "verify" line with a coarse
// brightness grid for every fifth frame ("--verify"). They watch the pictures the session shows.
class PictureTestAids {
public:
    using Log = std::function<void(std::string_view)>;

    PictureTestAids(MediaSwitches switches, Log log, SessionClock clock)
        : switches_(std::move(switches)), log_(std::move(log)), clock_(clock) {}
    // For every picture offered to the display, with the session's token.
    void shown(const std::shared_ptr<DecodedPicture>& picture, std::uint64_t token);

private:
    void strip(const platform::VideoFrame& frame);

    const MediaSwitches switches_;
    const Log log_;
    const SessionClock clock_;
    std::uint64_t lastStripMicros_ = 0;
    int stripCount_ = 0;
    bool folderMade_ = false;
};

// "--slow-decode <ms>": stands in front of the real decoder as a slow one would. Frames wait their turn;
// each is decoded when its turn comes and answered one interval later on the session queue's clock.
class SlowDecoder final : public PictureDecoder, public std::enable_shared_from_this<SlowDecoder> {
public:
    SlowDecoder(std::shared_ptr<PictureDecoder> decoder, std::uint64_t intervalMicros)
        : decoder_(std::move(decoder)), interval_(std::chrono::microseconds(intervalMicros)) {}

    PictureAbilities abilities() const override { return decoder_->abilities(); }
    void start(std::shared_ptr<platform::DispatchQueue> queue, OnPicture onPicture, OnNoPicture onNoPicture,
               OnGone onGone) override;
    void submit(const PictureFrame& frame) override;
    void discard(const std::shared_ptr<DecodedPicture>& picture) override { decoder_->discard(picture); }
    void reset() override { decoder_->reset(); }
    void stop() override;

private:
    using Answer = std::variant<std::shared_ptr<DecodedPicture>, std::uint32_t>;
    void next();
    void answered(Answer answer);
    void finish();

    const std::shared_ptr<PictureDecoder> decoder_;
    const platform::Duration interval_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    OnPicture onPicture_;
    OnNoPicture onNoPicture_;
    std::deque<PictureFrame> waiting_;
    bool busy_ = false;
    bool due_ = false;
    std::optional<Answer> answer_;
    platform::TimerHandle timer_;
};

// The picture test aids the switches ask for, as the viewer's sessions take them: an observer of the pictures
// shown (strips, verify lines) and a slow decoder in front of the session's decoder, logging through the
// session's log. Nothing when no such switch is given: then nothing of the aids runs on the media path.
ViewerSession::Aids pictureAids(const MediaSwitches& switches);

} // namespace quorvane::client
