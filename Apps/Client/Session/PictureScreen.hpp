#pragma once

#include "Platform/Video/VideoDecoder.hpp"
#include "QuorvaneKit/Media/PictureDecoder.hpp"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quorvane::client {

// A decoded picture as the session keeps it until the picture chain shows or drops it.
class FramePicture final : public DecodedPicture {
public:
    FramePicture(std::uint32_t frameID, std::shared_ptr<const platform::VideoFrame> frame)
        : DecodedPicture(frameID, frame->width, frame->height), frame(std::move(frame)) {}
    const std::shared_ptr<const platform::VideoFrame> frame;
};

// The session's one display surface: it keeps the newest picture the session showed, and tells the views
// that draw it. The main view and picture in picture both watch the same screen.
class PictureScreen final : public PictureSink {
public:
    // Called on the session queue after a new picture; a view hands it to its own thread.
    using Watcher = std::function<void()>;

    explicit PictureScreen(bool noPicture = false) : noPicture_(noPicture) {}

    bool show(const std::shared_ptr<DecodedPicture>& picture) override;

    // The last picture handed to `show` (also with "--no-picture"), for views, snapshots and tests.
    std::shared_ptr<const platform::VideoFrame> lastImage() const;
    // A view drew this picture and handed it to the display server (noted for measurements).
    void painted(const std::shared_ptr<const platform::VideoFrame>& frame) const;
    // A view has this picture in the pixels it paints from, converted (noted for measurements).
    void converted(const std::shared_ptr<const platform::VideoFrame>& frame) const;

    int watch(Watcher watcher);
    void unwatch(int id);

    // A view that could not draw a picture says so; the next `show` reports it and carries on.
    void failed(std::string reason);
    // Told on the session queue, inside `show`, when a reported failure is found.
    std::function<void(const std::string& reason)> onLayerFailed;

private:
    void note(const char* step, const std::shared_ptr<const platform::VideoFrame>& frame) const;

    const bool noPicture_;
    mutable std::mutex mirrorLock_;
    std::shared_ptr<const platform::VideoFrame> lastImage_;
    // The frame numbers of the last pictures shown, for the moments noted for measurements.
    std::deque<std::pair<std::weak_ptr<const platform::VideoFrame>, std::uint32_t>> recent_;
    std::map<int, Watcher> watchers_;
    int nextWatcher_ = 1;
    std::optional<std::string> failure_;
};

} // namespace quorvane::client
