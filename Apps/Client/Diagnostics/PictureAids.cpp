/*
 * Test aids for the picture path, fitted into a session's setup by pictureAids(). PictureTestAids
 * looks at pictures after they are shown and turns them into log lines and PNG files. SlowDecoder
 * stands between the session and the real decoder and lets one frame through at a time. next()
 * starts a timer and the decoding together, and finish() passes the result on once both are over,
 * then takes the next frame.
 */
#include "Client/Diagnostics/PictureAids.hpp"

#include "Client/Session/PictureScreen.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Media/ClientStats.hpp"

#include <QImage>
#include <QString>

#include <filesystem>
#include <fmt/format.h>

namespace quorvane::client {

void PictureTestAids::shown(const std::shared_ptr<DecodedPicture>& picture, std::uint64_t token) {
    auto framed = std::dynamic_pointer_cast<FramePicture>(picture);
    if (!framed) return;
    const platform::VideoFrame& frame = *framed->frame;
    if (switches_.dockStrip) strip(frame);
    // Goes by the frame's own number, not by a count of pictures shown: 0, 5, 10 and so on, so a
    // multiple of five that is not shown gives no line.
    if (switches_.verify && framed->frameID % 5 == 0) {
        PixelPlanes planes;
        planes.width = frame.width;
        planes.height = frame.height;
        if (frame.layout != platform::VideoFrame::Layout::bgra)
            for (const auto& p : frame.planes)
                planes.planes.push_back({p.data, p.stride});
        // The last six digits of the token are enough to tell sessions apart in the log: 12345678
        // is written as 345678.
        log_(fmt::format("verify {}/{} {}", token % 1'000'000, framed->frameID,
                         gridText(brightnessGrid(planes))));
    }
}

void PictureTestAids::strip(const platform::VideoFrame& frame) {
    const std::uint64_t now = clock_.now();
    // The first picture always passes; later ones need more than 1.1 seconds since the last strip.
    // Time and count are taken before the conversion, so a frame that cannot be converted still
    // uses up its number.
    if (stripCount_ != 0 && now - lastStripMicros_ <= 1'100'000) return;
    lastStripMicros_ = now;
    ++stripCount_;
    if (!folderMade_) {
        std::error_code ignored;
        std::filesystem::create_directories(*switches_.dockStrip, ignored);
        folderMade_ = true;
    }
    QImage image(frame.width, frame.height, QImage::Format_RGB32);
    platform::FrameConverter converter;
    if (!converter.toBGRA(frame, image.bits(), int(image.bytesPerLine()), frame.width, frame.height)) return;
    // Thumbs keep the whole picture at 440 pixels wide; otherwise the lowest 240 rows are kept.
    // For a height of 1080 these start at row 840, and a picture lower than 240 stays whole.
    if (switches_.thumbs)
        image = image.scaledToWidth(440, Qt::SmoothTransformation);
    else
        image = image.copy(0, frame.height - std::min(frame.height, 240), frame.width,
                           std::min(frame.height, 240));
    // The size in the name is the frame's, not the strip's: the third strip of a 1920 by 1080
    // frame is "03-1920x1080.png".
    const auto name = fmt::format("{:02d}-{}x{}.png", stripCount_, frame.width, frame.height);
    const auto path = std::filesystem::path(*switches_.dockStrip) / name;
    image.save(QString::fromStdString(path.string()), "PNG");
}

void SlowDecoder::start(std::shared_ptr<platform::DispatchQueue> queue, OnPicture onPicture,
                        OnNoPicture onNoPicture, OnGone onGone) {
    queue_ = queue;
    onPicture_ = std::move(onPicture);
    onNoPicture_ = std::move(onNoPicture);
    // This object owns the decoder, so callbacks holding it strongly would make a cycle of
    // ownership.
    const std::weak_ptr<SlowDecoder> weak = weak_from_this();
    decoder_->start(
        std::move(queue),
        [weak](std::shared_ptr<DecodedPicture> picture) {
            if (auto self = weak.lock()) self->answered(std::move(picture));
        },
        [weak](std::uint32_t frameID) {
            if (auto self = weak.lock()) self->answered(frameID);
        },
        std::move(onGone));
}

void SlowDecoder::submit(const PictureFrame& frame) {
    waiting_.push_back(frame);
    if (!busy_) next();
}

void SlowDecoder::next() {
    if (waiting_.empty() || !queue_) {
        busy_ = false;
        return;
    }
    busy_ = true;
    due_ = false;
    const PictureFrame frame = std::move(waiting_.front());
    waiting_.pop_front();
    const std::weak_ptr<SlowDecoder> weak = weak_from_this();
    // The timer starts before the frame is handed over, so the interval includes the decoding. At
    // 200 ms, a frame decoded in 30 ms is answered after 200 ms, and one that takes 250 ms as soon
    // as it is ready.
    timer_ = queue_->asyncAfter(interval_, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->due_ = true;
        if (self->answer_) self->finish();
    });
    decoder_->submit(frame);
}

void SlowDecoder::answered(Answer answer) {
    answer_ = std::move(answer);
    if (due_) finish();
}

void SlowDecoder::finish() {
    // The slot must be empty before next() runs, or the following frame's timer would take this
    // answer for its own.
    Answer answer = std::move(*answer_);
    answer_.reset();
    if (auto* picture = std::get_if<std::shared_ptr<DecodedPicture>>(&answer)) {
        if (onPicture_) onPicture_(std::move(*picture));
    } else if (onNoPicture_) {
        onNoPicture_(std::get<std::uint32_t>(answer));
    }
    // A frame without a picture moves the queue on just as a decoded one does; otherwise the
    // frames behind it would stay waiting.
    next();
}

void SlowDecoder::stop() {
    timer_.cancel();
    waiting_.clear();
    answer_.reset();
    busy_ = false;
    decoder_->stop();
    onPicture_ = nullptr;
    onNoPicture_ = nullptr;
}

ViewerSession::Aids pictureAids(const MediaSwitches& switches) {
    if (switches.slowDecodeMicros == 0 && !switches.verify && !switches.dockStrip) return {};
    return [switches](ClientSession::Setup& setup) {
        if (switches.slowDecodeMicros > 0 && setup.decoder)
            setup.decoder = std::make_shared<SlowDecoder>(setup.decoder, switches.slowDecodeMicros);
        if (!switches.verify && !switches.dockStrip) return;
        PictureTestAids::Log log = setup.log;
        if (!log) log = [](std::string_view line) { qlog(line); };
        // Made once for each setup, so strip numbers and spacing start afresh there. The hook
        // below holds the object and keeps it alive.
        auto aids = std::make_shared<PictureTestAids>(switches, std::move(log), setup.clock);
        setup.afterShown = [aids](const std::shared_ptr<DecodedPicture>& picture, std::uint64_t token) {
            aids->shown(picture, token);
        };
    };
}

} // namespace quorvane::client
