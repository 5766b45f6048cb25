/*
 * Holds back the end of the program while a session is up: shouldQuit() disconnects and starts a
 * timer, and poll() runs the stored reply once the session is gone or the deadline has passed.
 */
#include "Client/App/QuitRule.hpp"

#include "Client/Core/Connection.hpp"

namespace quorvane::client {

QuitRule::QuitRule(std::shared_ptr<platform::DispatchQueue> main, Log log)
    : main_(std::move(main)), log_(std::move(log)) {}

bool QuitRule::shouldQuit(std::function<void()> reply) {
    if (waiting_) return false;
    auto connection = connection_.lock();
    if (!connection || !connection->session()) return true;
    if (log_) log_("quitting during a session: disconnecting first");
    connection->disconnect();
    reply_ = std::move(reply);
    waiting_ = true;
    deadline_ = main_->clock()->now() + platform::seconds(deadlineSeconds);
    timer_ = main_->repeating(platform::seconds(pollSeconds), [this] { poll(); });
    return false;
}

void QuitRule::poll() {
    if (!waiting_) return;
    auto connection = connection_.lock();
    if (connection && connection->session() && main_->clock()->now() <= deadline_) return;
    timer_.cancel();
    waiting_ = false;
    // The reply is moved out and the state cleared first, so a reply that calls shouldQuit() again
    // finds no wait in progress.
    auto reply = std::move(reply_);
    reply_ = nullptr;
    if (reply) reply();
}

} // namespace quorvane::client
