#include "QuorvaneKit/Files/FileOutbox.hpp"

namespace quorvane {

FileOutbox::FileOutbox(std::shared_ptr<platform::DispatchQueue> sealQueue) : queue_(std::move(sealQueue)) {}

void FileOutbox::put(ControlMessage message, Deliver deliver) {
    // Nothing of ours is ahead of a short message once every earlier task has delivered its message: sealed
    // here, it still goes out after all of them.
    if (!queue_ || (!message.is<FileData>() && onTheirWay_->load() == 0)) return deliver(std::move(message));
    ++*onTheirWay_;
    queue_->async(
        [onTheirWay = onTheirWay_, deliver = std::move(deliver), message = std::move(message)]() mutable {
            deliver(std::move(message));
            --*onTheirWay;
        });
}

void FileOutbox::after(std::function<void()> task) {
    if (!queue_) return task();
    queue_->async(std::move(task));
}

} // namespace quorvane
