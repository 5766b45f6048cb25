/*
 * Keeps the newest picture and tells the watching views that there is one. `show` stores the
 * picture and copies the watchers under `mirrorLock_`, then calls out with the lock released; a
 * watcher gets no picture and can fetch it with `lastImage`. A failure left through `failed` waits
 * under the same lock for a later `show`.
 */
#include "Client/Session/PictureScreen.hpp"

#include "QuorvaneKit/Base/PictureTrace.hpp"

#include <vector>

namespace quorvane::client {

bool PictureScreen::show(const std::shared_ptr<DecodedPicture>& picture) {
    auto framed = std::dynamic_pointer_cast<FramePicture>(picture);
    if (!framed) return false;
    std::optional<std::string> failure;
    std::vector<Watcher> watchers;
    {
        std::lock_guard lock(mirrorLock_);
        lastImage_ = framed->frame;
        recent_.emplace_back(framed->frame, framed->frameID);
        if (recent_.size() > 8) recent_.pop_front();
        // The picture is stored before this return, so `lastImage` still works here, while no
        // watcher is told and a waiting failure stays put.
        if (noPicture_) return false;
        // Swapping with an empty value takes the failure out, so it is reported once.
        failure.swap(failure_);
        for (const auto& [id, watcher] : watchers_)
            watchers.push_back(watcher);
    }
    // From here on the lock is free: a callback that comes back into `lastImage`, `watch` or
    // `unwatch` would otherwise block on a mutex its own thread holds.
    if (failure && onLayerFailed) onLayerFailed(*failure);
    for (const auto& watcher : watchers)
        watcher();
    return true;
}

std::shared_ptr<const platform::VideoFrame> PictureScreen::lastImage() const {
    std::lock_guard lock(mirrorLock_);
    return lastImage_;
}

void PictureScreen::painted(const std::shared_ptr<const platform::VideoFrame>& frame) const {
    note("painted", frame);
}

void PictureScreen::converted(const std::shared_ptr<const platform::VideoFrame>& frame) const {
    note("converted", frame);
}

void PictureScreen::note(const char* step, const std::shared_ptr<const platform::VideoFrame>& frame) const {
    if (!picturetrace::on()) return;
    std::optional<std::uint32_t> id;
    {
        // The list holds weak pointers, so tracing keeps no old frame alive. The search runs to
        // the end, so a frame shown twice gets its later number.
        std::lock_guard lock(mirrorLock_);
        for (const auto& [shown, number] : recent_)
            if (shown.lock() == frame) id = number;
    }
    if (id) picturetrace::note(step, *id, picturetrace::nowMicros());
}

int PictureScreen::watch(Watcher watcher) {
    std::lock_guard lock(mirrorLock_);
    const int id = nextWatcher_++;
    watchers_[id] = std::move(watcher);
    return id;
}

void PictureScreen::unwatch(int id) {
    std::lock_guard lock(mirrorLock_);
    watchers_.erase(id);
}

void PictureScreen::failed(std::string reason) {
    std::lock_guard lock(mirrorLock_);
    failure_ = reason.empty() ? "no reason given" : std::move(reason);
}

} // namespace quorvane::client
