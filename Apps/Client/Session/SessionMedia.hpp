#pragma once

#include "Client/Session/FrameDecoder.hpp"
#include "Client/Session/MediaSwitches.hpp"
#include "Client/Session/PictureScreen.hpp"
#include "QuorvaneKit/Base/SessionClock.hpp"

#include <QImage>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace quorvane::client {

// One session's decoder and screen; a screen that keeps failing on 4:4:4 pictures turns the decoder to RGB
// output for the rest of the session.
class SessionMedia {
public:
    SessionMedia(MediaSwitches switches, FrameDecoder::Log log, SessionClock clock = SessionClock::system(),
                 bool allowHardware = true);

    const std::shared_ptr<FrameDecoder> decoder;
    const std::shared_ptr<PictureScreen> screen;

    // The last picture handed to the screen, as it came from the decoder; none before the first.
    std::shared_ptr<const platform::VideoFrame> lastPicture() const { return screen->lastImage(); }
    // The same as a 32-bit RGB image; a null image before the first picture.
    QImage snapshot() const;

    // The host's sound cannot play on this computer (its sound output did not start). `soundFailed` comes
    // from the sound queue; `onSoundFailed` runs there too, at once if the failure came first.
    bool soundCannotPlay() const { return soundFailed_.load(); }
    void soundFailed();
    void onSoundFailed(std::function<void()> told);

private:
    void layerFailed(const std::string& reason);

    const FrameDecoder::Log log_;
    const SessionClock clock_;
    RepeatedFailure layerFailures_{3, 3'000'000};
    std::atomic<bool> soundFailed_{false};
    std::mutex soundLock_;
    std::function<void()> soundTold_;
};

} // namespace quorvane::client
