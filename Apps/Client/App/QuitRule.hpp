#pragma once

#include "Platform/Dispatch.hpp"

#include <functional>
#include <memory>
#include <string_view>

namespace quorvane::client {

class Connection;

// When the viewer may end: at once without a session; during one, after disconnecting first, as soon as the
// session is gone or two seconds have passed, checked every 50 ms on the main queue.
class QuitRule {
public:
    using Log = std::function<void(std::string_view)>;

    static constexpr double pollSeconds = 0.05;
    static constexpr double deadlineSeconds = 2.0;

    QuitRule(std::shared_ptr<platform::DispatchQueue> main, Log log);
    // A wait still running ends unanswered.
    ~QuitRule() { timer_.cancel(); }
    QuitRule(const QuitRule&) = delete;
    QuitRule& operator=(const QuitRule&) = delete;

    void setConnection(std::weak_ptr<Connection> connection) { connection_ = std::move(connection); }
    // Answers true to quit now; otherwise `reply` runs once, later, on the main queue. A second request while
    // one waits is answered false and changes nothing.
    bool shouldQuit(std::function<void()> reply);
    bool waiting() const { return waiting_; }

private:
    void poll();

    std::shared_ptr<platform::DispatchQueue> main_;
    Log log_;
    std::weak_ptr<Connection> connection_;
    std::function<void()> reply_;
    platform::Duration deadline_{};
    platform::TimerHandle timer_;
    bool waiting_ = false;
};

} // namespace quorvane::client
