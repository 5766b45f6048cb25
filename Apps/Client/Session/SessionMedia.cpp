#include "Client/Session/SessionMedia.hpp"

#include "QuorvaneKit/Media/ClientStats.hpp"

#include <QImage>
#include <QString>

#include <filesystem>
#include <fmt/format.h>

namespace quorvane::client {

SessionMedia::SessionMedia(MediaSwitches switches, FrameDecoder::Log log, SessionClock clock,
                           bool allowHardware)
    : decoder(std::make_shared<FrameDecoder>(switches, log, allowHardware)),
      screen(std::make_shared<PictureScreen>(switches.noPicture)),
      aids(std::make_shared<PictureTestAids>(switches, log, clock)), log_(std::move(log)), clock_(clock) {
    // The screen calls this inside `show`, on the session queue, where the decoder lives too.
    screen->onLayerFailed = [this](const std::string& reason) { layerFailed(reason); };
}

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

QImage SessionMedia::snapshot() const {
    auto frame = lastPicture();
    if (!frame) return {};
    QImage image(frame->width, frame->height, QImage::Format_RGB32);
    platform::FrameConverter converter;
    if (!converter.toBGRA(*frame, image.bits(), int(image.bytesPerLine()), frame->width, frame->height))
        return {};
    return image;
}

void PictureTestAids::shown(const std::shared_ptr<DecodedPicture>& picture, std::uint64_t token) {
    auto framed = std::dynamic_pointer_cast<FramePicture>(picture);
    if (!framed) return;
    const platform::VideoFrame& frame = *framed->frame;
    if (switches_.dockStrip) {
        const std::uint64_t now = clock_.now();
        if (stripCount == 0 || now - lastStripMicros > 1'100'000) {
            lastStripMicros = now;
            ++stripCount;
            if (!folderMade_) {
                std::error_code ignored;
                std::filesystem::create_directories(*switches_.dockStrip, ignored);
                folderMade_ = true;
            }
            QImage image(frame.width, frame.height, QImage::Format_RGB32);
            platform::FrameConverter converter;
            if (converter.toBGRA(frame, image.bits(), int(image.bytesPerLine()), frame.width, frame.height)) {
                if (switches_.thumbs)
                    image = image.scaledToWidth(440, Qt::SmoothTransformation);
                else
                    image = image.copy(0, frame.height - std::min(frame.height, 240), frame.width,
                                       std::min(frame.height, 240));
                const auto name = fmt::format("{:02d}-{}x{}.png", stripCount, frame.width, frame.height);
                const auto path = std::filesystem::path(*switches_.dockStrip) / name;
                image.save(QString::fromStdString(path.string()), "PNG");
            }
        }
    }
    if (switches_.verify && framed->frameID % 5 == 0) {
        PixelPlanes planes;
        planes.width = frame.width;
        planes.height = frame.height;
        if (frame.layout != platform::VideoFrame::Layout::bgra)
            for (const auto& p : frame.planes)
                planes.planes.push_back({p.data, p.stride});
        log_(fmt::format("verify {}/{} {}", token % 1'000'000, framed->frameID,
                         gridText(brightnessGrid(planes))));
    }
}

} // namespace quorvane::client
