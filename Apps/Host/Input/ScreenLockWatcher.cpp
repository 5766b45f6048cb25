/*
 * Keeps a cached copy of the screen's lock state and judges who made the latest lock. start()
 * takes the first reading and subscribes to the session; from then on the session's news and
 * recheck() both go through set(), which alone changes the state. lockForDevice() leaves a
 * timestamp that set() later compares with the moment the lock shows up. One mutex guards the
 * state, and it is let go before listeners or the display server are called.
 */
#include "Host/Input/ScreenLockWatcher.hpp"

#include "Host/Input/MadeInput.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"

#include <cmath>
#include <vector>

namespace quorvane::host {

// The watcher is built inside a shared_ptr because start() calls weak_from_this(), which gives an
// empty pointer for an object no shared_ptr owns.
std::shared_ptr<ScreenLockWatcher> ScreenLockWatcher::make(std::shared_ptr<platform::LoginSession> session,
                                                           std::shared_ptr<platform::Workspace> workspace,
                                                           std::shared_ptr<platform::Clock> clock) {
    if (!clock) clock = platform::SystemClock::shared();
    return std::shared_ptr<ScreenLockWatcher>(
        new ScreenLockWatcher(std::move(session), std::move(workspace), std::move(clock)));
}

ScreenLockWatcher::ScreenLockWatcher(std::shared_ptr<platform::LoginSession> session,
                                     std::shared_ptr<platform::Workspace> workspace,
                                     std::shared_ptr<platform::Clock> clock)
    : session_(std::move(session)), workspace_(std::move(workspace)), clock_(std::move(clock)) {}

std::uint64_t ScreenLockWatcher::nowMicros() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(clock_->now()).count());
}

void ScreenLockWatcher::start() {
    {
        std::lock_guard guard(mutex_);
        // Written directly rather than through set(), so a lock that is already there at start
        // tells no listener and leaves atTheMac_ false.
        locked_ = session_ ? session_->lockedHint().value_or(false) : false;
    }
    if (!session_) return;
    // A weak pointer keeps the session's callback from holding the watcher alive; news that comes
    // after its end is dropped.
    std::weak_ptr<ScreenLockWatcher> weak = weak_from_this();
    session_->watchLocked([weak](bool locked) {
        if (auto self = weak.lock()) self->set(locked);
    });
}

bool ScreenLockWatcher::locked() const {
    std::lock_guard guard(mutex_);
    return locked_;
}

bool ScreenLockWatcher::atTheMac() const {
    std::lock_guard guard(mutex_);
    return atTheMac_;
}

// Both flags are read under one lock, since separate calls to locked() and atTheMac() could
// straddle a change.
bool ScreenLockWatcher::lockedAtTheMac() const {
    std::lock_guard guard(mutex_);
    return locked_ && atTheMac_;
}

bool ScreenLockWatcher::read() {
    return session_ ? session_->lockedHint().value_or(false) : false;
}

void ScreenLockWatcher::recheck() {
    set(read());
}

// Turns the idle time into the moment of the last input and compares that with the host's last
// posted input. At 500.0 s with 0.3 s idle the last input was at 499.7 s; input posted at 499.2 s
// is 0.5 s off, within the slack, so the answer is true. Without a usable reading it is false, and
// the lock is then judged by the device's request alone.
bool ScreenLockWatcher::madeByHostInput() {
    if (!workspace_) return false;
    const auto made = MadeInput::last();
    const auto idle = workspace_->secondsIdle();
    if (!made || !idle || !std::isfinite(*idle) || *idle < 0) return false;
    const double lastInput = double(MadeInput::now()) / 1e9 - *idle;
    return std::fabs(lastInput - double(*made) / 1e9) <= madeInputSlackSeconds;
}

void ScreenLockWatcher::set(bool locked) {
    {
        std::lock_guard guard(mutex_);
        if (locked == locked_) return;
    }
    // Asked outside the lock: it talks to the display server.
    const bool byHostInput = locked && madeByHostInput();
    std::vector<std::function<void(bool)>> calls;
    {
        std::lock_guard guard(mutex_);
        // Checked again because another thread may have recorded the same change while the mutex
        // was free; without this, listeners would hear of it twice.
        if (locked == locked_) return;
        locked_ = locked;
        if (!locked) {
            atTheMac_ = false;
        } else {
            // Zero means no request yet, and now >= askedMicros_ keeps the unsigned subtraction
            // from wrapping. A request at 5,000,000 and a lock at 12,000,000 are 7,000,000 apart,
            // within the window, so the lock is the device's; at 15,000,001 it no longer is.
            const auto now = nowMicros();
            const bool asked =
                askedMicros_ != 0 && now >= askedMicros_ && now - askedMicros_ <= askedWindowMicros;
            atTheMac_ = !asked && !byHostInput;
        }
        // Copied so that the calls run without the mutex: a listener may then call listen(),
        // forget() or locked() without deadlock. A copy already taken still runs even if its key
        // is forgotten meanwhile.
        for (const auto& [key, call] : listeners_)
            calls.push_back(call);
    }
    qlog(locked ? "this computer is now locked" : "this computer is now unlocked");
    for (const auto& call : calls)
        call(locked);
}

void ScreenLockWatcher::lockForDevice() {
    {
        std::lock_guard guard(mutex_);
        // Noted before the session is asked, so that lock news arriving while lock() is still
        // running already finds the request.
        askedMicros_ = nowMicros();
    }
    if (!session_) {
        qlog("locking this computer: not possible, no session manager to ask");
        return;
    }
    const bool done = session_->lock();
    qlog(done ? "locking this computer (result 0)" : "locking this computer: the session manager refused");
}

void ScreenLockWatcher::listen(std::function<void(bool)> onChange) {
    std::lock_guard guard(mutex_);
    // Unkeyed listeners take odd numbers, which no object address is.
    listeners_[(nextKey_++ << 1) | 1] = std::move(onChange);
}

void ScreenLockWatcher::listen(const void* key, std::function<void(bool)> onChange) {
    std::lock_guard guard(mutex_);
    listeners_[reinterpret_cast<std::uintptr_t>(key)] = std::move(onChange);
}

void ScreenLockWatcher::forget(const void* key) {
    std::lock_guard guard(mutex_);
    listeners_.erase(reinterpret_cast<std::uintptr_t>(key));
}

} // namespace quorvane::host
