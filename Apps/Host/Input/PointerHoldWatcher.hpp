#pragma once

#include "Platform/Dispatch.hpp"
#include "Platform/Input/InputPosting.hpp"
#include "QuorvaneKit/Input/PointerHold.hpp"

#include <functional>
#include <memory>

namespace quorvane::host {

// Tells the session when the app in front hides the cursor and holds the pointer, and when it lets go: the
// cursor is looked at every 50 ms and the injector reports whether the pointer followed its moves.
class PointerHoldWatcher : public std::enable_shared_from_this<PointerHoldWatcher> {
public:
    // `queue` the host's input queue.
    static std::shared_ptr<PointerHoldWatcher> make(std::shared_ptr<platform::CursorVisibility> cursor,
                                                    std::shared_ptr<platform::DispatchQueue> queue);

    // Called on the watcher's queue with true (a hold starts) or false (it ends).
    void setOnChange(std::function<void(bool held)> onChange);
    void start();
    void clientMoved(bool followed);
    void stop(std::function<void()> wasHeld);

private:
    PointerHoldWatcher(std::shared_ptr<platform::CursorVisibility> cursor,
                       std::shared_ptr<platform::DispatchQueue> queue);
    std::uint64_t nowMicros() const;
    void report(std::optional<bool> answer);

    std::shared_ptr<platform::CursorVisibility> cursor_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::function<void(bool)> onChange_;
    PointerHoldRule rule_;
    platform::TimerHandle timer_;
};

} // namespace quorvane::host
