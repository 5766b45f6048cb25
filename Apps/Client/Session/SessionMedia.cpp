/*
 * Joins one decoder to one screen and reacts when picture or sound output fails. Repeated screen
 * failures on 4:4:4 pictures turn the decoder to RGB, while a sound failure is kept as a flag and
 * passed to the registered callback.
 */
#include "Client/Session/SessionMedia.hpp"

#include <QImage>

namespace quorvane::client {

SessionMedia::SessionMedia(MediaSwitches switches, FrameDecoder::Log log, SessionClock clock,
                           bool allowHardware)
    : decoder(std::make_shared<FrameDecoder>(log, !switches.noHevc, allowHardware)),
      screen(std::make_shared<PictureScreen>(switches.noPicture)), log_(std::move(log)), clock_(clock) {
    // The screen calls this inside `show`, on the session queue, where the decoder lives too.
    screen->onLayerFailed = [this](const std::string& reason) { layerFailed(reason); };
}

// Failures count only while the stream is 4:4:4 and not yet decoded to RGB, so nothing is counted
// or logged after the change.
void SessionMedia::layerFailed(const std::string& reason) {
    if (!decoder->stream444() || decoder->rgbFor444()) return;
    if (layerFailures_.failed(clock_.now())) {
        log_("the display layer refused a 4:4:4 picture three times running (" + reason +
             "); decoding to RGB instead");
        decoder->decodeToRGB();
    } else {
        log_("the display layer failed (" + reason + "); flushed, carrying on in 4:4:4");
    }
}

void SessionMedia::soundFailed() {
    std::function<void()> told;
    {
        // Flag and callback are handled under one lock here and in `onSoundFailed`, so whichever
        // call comes second sees what the first one left. The callback runs after the lock is
        // released and may register again.
        std::lock_guard guard(soundLock_);
        soundFailed_ = true;
        told = soundTold_;
    }
    if (told) told();
}

void SessionMedia::onSoundFailed(std::function<void()> told) {
    bool already = false;
    {
        std::lock_guard guard(soundLock_);
        soundTold_ = told;
        already = soundFailed_.load();
    }
    if (already && told) told();
}

QImage SessionMedia::snapshot() const {
    auto frame = lastPicture();
    if (!frame) return {};
    // Format_RGB32 pixels lie in memory as B, G, R, A on a little-endian machine, so the converter
    // can write straight into the image.
    QImage image(frame->width, frame->height, QImage::Format_RGB32);
    platform::FrameConverter converter;
    if (!converter.toBGRA(*frame, image.bits(), int(image.bytesPerLine()), frame->width, frame->height))
        return {};
    return image;
}

} // namespace quorvane::client
