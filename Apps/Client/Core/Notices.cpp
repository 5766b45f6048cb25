/*
 * Keeps a message and a timed notice, and queues word to the observers after each change of
 * either.
 */
#include "Client/Core/Notices.hpp"

#include "Client/Core/ModelTime.hpp"

namespace quorvane::client {

std::shared_ptr<Notices> Notices::make(std::shared_ptr<platform::DispatchQueue> main) {
    return std::shared_ptr<Notices>(new Notices(std::move(main)));
}

Notices::Notices(std::shared_ptr<platform::DispatchQueue> main) : main_(main), changed_(std::move(main)) {}

void Notices::setMessage(std::optional<std::string> message) {
    if (message == message_) return;
    message_ = std::move(message);
    changed_.notify();
}

void Notices::showNotice(const std::string& text, double seconds) {
    notice_ = text;
    // Two notices in a row get serials 1 and 2; the first timer then finds 2 and leaves the newer
    // notice up, even when both texts are equal.
    const auto serial = ++noticeSerial_;
    changed_.notify();
    after<Notices>(*main_, seconds, shared_from_this(), [serial](Notices& self) {
        if (self.noticeSerial_ != serial) return;
        self.notice_.reset();
        self.changed_.notify();
    });
}

} // namespace quorvane::client
