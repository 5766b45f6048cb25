/*
 * Plays the screen server for code that captures displays. startStream checks the scripted error
 * and the display list, then keeps the new stream in streams, where the test finds it and pushes
 * pictures, stops and display changes into the callbacks given at the start. Each stream guards
 * its own state with its own lock, and callbacks run on the thread that pushes.
 */
#include "Support/FakeScreenCapture.hpp"

namespace quorvane::platform {

void FakeScreenCapture::Stream::stop() {
    std::lock_guard guard(lock_);
    stopped_ = true;
}

std::optional<std::string> FakeScreenCapture::Stream::update(const CaptureStreamConfig& config) {
    std::lock_guard guard(lock_);
    // The error stands until the test clears it. Meanwhile each update fails and config_ keeps the
    // last configuration that was taken.
    if (updateError_) return updateError_;
    config_ = config;
    return std::nullopt;
}

void FakeScreenCapture::Stream::deliver(PixelBufferRef picture, bool complete) {
    std::function<void(PixelBufferRef, bool)> handler;
    {
        std::lock_guard guard(lock_);
        if (stopped_) return;
        // Copied here and called after the lock is released, because a handler may call stop() or
        // config(), which take the same non-recursive mutex.
        handler = callbacks_.onFrame;
    }
    if (handler) handler(std::move(picture), complete);
}

void FakeScreenCapture::Stream::end(CaptureStopReason reason, int code) {
    std::function<void(CaptureStopReason, int)> handler;
    {
        std::lock_guard guard(lock_);
        // Set before the handler runs, so a handler that asks stopped() gets true and later
        // pictures are dropped.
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

void FakeScreenCapture::Stream::setUpdateError(std::optional<std::string> error) {
    std::lock_guard guard(lock_);
    updateError_ = std::move(error);
}

std::size_t FakeScreenCapture::Streams::size() const {
    std::lock_guard guard(lock_);
    return all_.size();
}

std::shared_ptr<FakeScreenCapture::Stream> FakeScreenCapture::Streams::operator[](std::size_t index) const {
    std::lock_guard guard(lock_);
    return index < all_.size() ? all_[index] : nullptr;
}

std::shared_ptr<FakeScreenCapture::Stream> FakeScreenCapture::Streams::back() const {
    std::lock_guard guard(lock_);
    return all_.empty() ? nullptr : all_.back();
}

void FakeScreenCapture::Streams::add(std::shared_ptr<Stream> stream) {
    std::lock_guard guard(lock_);
    all_.push_back(std::move(stream));
}

std::variant<std::shared_ptr<CaptureStream>, std::string>
FakeScreenCapture::startStream(const CaptureStreamConfig& config, CaptureStreamCallbacks callbacks) {
    if (const auto error = startError.get()) return *error;
    // With only display 1 listed, a request for display 7 starts if it may fall back to the first
    // display, and gets this error if onlyThisDisplay is set.
    if (!displayBounds(config.displayID, !config.onlyThisDisplay))
        return std::string("no display to capture");
    auto stream = std::make_shared<Stream>();
    // The stream's lock is not needed yet: no other thread can reach the stream until streams.add.
    stream->config_ = config;
    stream->callbacks_ = std::move(callbacks);
    streams.add(stream);
    return std::shared_ptr<CaptureStream>(stream);
}

std::optional<ScreenRect> FakeScreenCapture::displayBounds(std::uint32_t displayID, bool fallBack) {
    const auto all = displays.get();
    for (const auto& [id, rect] : all)
        if (id == displayID) return rect;
    if (fallBack && !all.empty()) return all.front().second;
    return std::nullopt;
}

void FakeScreenCapture::changeDisplay(std::uint32_t displayID, ScreenRect bounds) {
    auto all = displays.get();
    for (auto& [id, rect] : all)
        if (id == displayID) rect = bounds;
    // Stored before the streams are told, so a handler that asks displayBounds gets the new
    // bounds.
    displays = std::move(all);
    for (std::size_t i = 0; i < streams.size(); ++i)
        if (const auto stream = streams[i]; stream->config().displayID == displayID)
            stream->displayChanged(bounds);
}

} // namespace quorvane::platform
