/*
 * Makes one-colour pictures and plays the part of a capture source that produces nothing by
 * itself: pictures, endings and display changes are pushed in with deliver(), end() and
 * changeDisplay(). startStream() puts the caller's callbacks into a new stream, and each push
 * copies the matching callback under the stream's lock and runs it once the lock is free. The list
 * of displays decides whether a stream may start.
 */
#include "Platform/ScreenCapture.hpp"

#include <vector>

namespace quorvane::platform {

std::shared_ptr<const PixelBuffer> PixelBuffer::solid(int width, int height, std::uint32_t rgb) {
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(width) * height * 4);
    // Bytes go lowest colour byte first, then an opaque alpha: 0x112233 is stored as 33 22 11 FF.
    for (std::size_t i = 0; i < pixels->size(); i += 4) {
        (*pixels)[i] = std::uint8_t(rgb);
        (*pixels)[i + 1] = std::uint8_t(rgb >> 8);
        (*pixels)[i + 2] = std::uint8_t(rgb >> 16);
        (*pixels)[i + 3] = 0xFF;
    }
    auto buffer = std::make_shared<PixelBuffer>();
    buffer->width = width;
    buffer->height = height;
    buffer->stride = width * 4;
    buffer->data = pixels->data();
    // `data` points into the vector, so the buffer has to share ownership of it.
    buffer->owner = pixels;
    return buffer;
}

void FakeScreenCapture::Stream::stop() {
    std::lock_guard guard(lock_);
    stopped_ = true;
}

std::optional<std::string> FakeScreenCapture::Stream::update(const CaptureStreamConfig& config) {
    std::lock_guard guard(lock_);
    if (updateError) return updateError;
    config_ = config;
    return std::nullopt;
}

void FakeScreenCapture::Stream::deliver(PixelBufferRef picture, bool complete) {
    // The handler runs outside the lock because it may call stop() or config(), which take the
    // same one.
    std::function<void(PixelBufferRef, bool)> handler;
    {
        std::lock_guard guard(lock_);
        if (stopped_) return;
        handler = callbacks_.onFrame;
    }
    if (handler) handler(std::move(picture), complete);
}

void FakeScreenCapture::Stream::end(CaptureStopReason reason, int code) {
    std::function<void(CaptureStopReason, int)> handler;
    {
        std::lock_guard guard(lock_);
        // Set before the handler runs, so that it already sees a stopped stream and later
        // deliveries are dropped.
        stopped_ = true;
        handler = callbacks_.onStopped;
    }
    if (handler) handler(reason, code);
}

void FakeScreenCapture::Stream::displayChanged(std::optional<ScreenRect> bounds) {
    std::function<void(std::optional<ScreenRect>)> handler;
    {
        std::lock_guard guard(lock_);
        if (stopped_) return;
        handler = callbacks_.onDisplayChanged;
    }
    if (handler) handler(bounds);
}

bool FakeScreenCapture::Stream::stopped() const {
    std::lock_guard guard(lock_);
    return stopped_;
}

CaptureStreamConfig FakeScreenCapture::Stream::config() const {
    std::lock_guard guard(lock_);
    return config_;
}

std::variant<std::shared_ptr<CaptureStream>, std::string>
FakeScreenCapture::startStream(const CaptureStreamConfig& config, CaptureStreamCallbacks callbacks) {
    if (startError) return *startError;
    // Without `onlyThisDisplay` an unknown id passes as long as there is some display.
    if (!displayBounds(config.displayID, !config.onlyThisDisplay))
        return std::string("no display to capture");
    auto stream = std::make_shared<Stream>();
    stream->config_ = config;
    stream->callbacks_ = std::move(callbacks);
    streams.push_back(stream);
    return std::shared_ptr<CaptureStream>(stream);
}

std::optional<ScreenRect> FakeScreenCapture::displayBounds(std::uint32_t displayID, bool fallBack) {
    for (const auto& [id, rect] : displays)
        if (id == displayID) return rect;
    if (fallBack && !displays.empty()) return displays.front().second;
    return std::nullopt;
}

void FakeScreenCapture::changeDisplay(std::uint32_t displayID, ScreenRect bounds) {
    for (auto& [id, rect] : displays)
        if (id == displayID) rect = bounds;
    // Matched by the configured id, which a stream keeps even when it started by falling back to
    // the first display.
    for (const auto& stream : streams)
        if (stream->config().displayID == displayID) stream->displayChanged(bounds);
}

} // namespace quorvane::platform
