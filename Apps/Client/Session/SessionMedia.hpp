#pragma once

#include "Client/Session/FrameDecoder.hpp"
#include "Client/Session/MediaSwitches.hpp"
#include "Client/Session/PictureScreen.hpp"
#include "QuorvaneKit/Base/SessionClock.hpp"

#include <QImage>

#include <memory>

namespace quorvane::client {

// The picture-side test aids: strip pictures for a folder and "verify" lines.
class PictureTestAids {
public:
    PictureTestAids(MediaSwitches switches, FrameDecoder::Log log, SessionClock clock)
        : switches_(std::move(switches)), log_(std::move(log)), clock_(clock) {}
    // For every picture offered to the display, with the session's token.
    void shown(const std::shared_ptr<DecodedPicture>& picture, std::uint64_t token);

    std::uint64_t lastStripMicros = 0;
    int stripCount = 0;

private:
    const MediaSwitches switches_;
    const FrameDecoder::Log log_;
    const SessionClock clock_;
    bool folderMade_ = false;
};

// One session's decoder, screen and test aids; a screen that keeps failing on 4:4:4 pictures turns the
// decoder to RGB output for the rest of the session.
class SessionMedia {
public:
    SessionMedia(MediaSwitches switches, FrameDecoder::Log log, SessionClock clock = SessionClock::system(),
                 bool allowHardware = true);

    const std::shared_ptr<FrameDecoder> decoder;
    const std::shared_ptr<PictureScreen> screen;
    const std::shared_ptr<PictureTestAids> aids;

    // The last picture handed to the screen, as it came from the decoder; none before the first.
    std::shared_ptr<const platform::VideoFrame> lastPicture() const { return screen->lastImage(); }
    // The same as a 32-bit RGB image; a null image before the first picture.
    QImage snapshot() const;

private:
    void layerFailed(const std::string& reason);

    const FrameDecoder::Log log_;
    const SessionClock clock_;
    RepeatedFailure layerFailures_{3, 3'000'000};
};

} // namespace quorvane::client
