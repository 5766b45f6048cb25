#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::platform {

// The desktop's session manager as the host needs it: this login session's lock, locking it, putting the
// machine to sleep, and holding sleep or idle off. All calls are thread-safe.
class LoginSession {
public:
    virtual ~LoginSession() = default;

    // The session's lock as the lock screen last declared it; none when it cannot be read.
    virtual std::optional<bool> lockedHint() = 0;
    // Asks the session manager to lock this session; false when the request failed.
    virtual bool lock() = 0;
    // Puts the machine to sleep; false when refused.
    virtual bool suspend() = 0;
    // Holds off `what` ("idle", "sleep", "idle:sleep") until the returned token is dropped; null when
    // refused.
    virtual std::shared_ptr<void> inhibit(const std::string& what, const std::string& who,
                                          const std::string& why) = 0;
    // Told every change of the lock (true = locked), on a thread of the session's own. One watcher; a new
    // call replaces it, an empty function ends it.
    virtual void watchLocked(std::function<void(bool locked)> onChange) = 0;
};

// Connects to logind on the system bus (or on the bus at `address`, for tests); null with one log line when
// there is no bus or no session manager on it.
std::shared_ptr<LoginSession> connectLogind(const std::string& address = {});

// A session manager in memory, for tests and for machines without one.
class FakeLoginSession final : public LoginSession {
public:
    std::optional<bool> lockedHint() override {
        std::lock_guard guard(mutex_);
        return readable_ ? std::optional<bool>(locked_) : std::nullopt;
    }
    bool lock() override {
        std::lock_guard guard(mutex_);
        ++lockRequests_;
        return lockWorks_;
    }
    bool suspend() override {
        std::lock_guard guard(mutex_);
        ++suspends_;
        return true;
    }
    std::shared_ptr<void> inhibit(const std::string& what, const std::string&, const std::string&) override {
        std::lock_guard guard(mutex_);
        if (!inhibitWorks_) return nullptr;
        inhibited_.push_back(what);
        auto self = this;
        return std::shared_ptr<void>(new int(0), [self, what](void* p) {
            delete static_cast<int*>(p);
            std::lock_guard guard(self->mutex_);
            std::erase(self->released_, what);
            self->released_.push_back(what);
            ++self->releases_;
        });
    }
    void watchLocked(std::function<void(bool)> onChange) override {
        std::lock_guard guard(mutex_);
        watcher_ = std::move(onChange);
    }

    // Test side: a lock screen came or went (sets the hint and tells the watcher, outside the lock).
    void setLocked(bool locked, bool tell = true) {
        std::function<void(bool)> call;
        {
            std::lock_guard guard(mutex_);
            locked_ = locked;
            if (tell) call = watcher_;
        }
        if (call) call(locked);
    }
    void setReadable(bool readable) {
        std::lock_guard guard(mutex_);
        readable_ = readable;
    }
    void setLockWorks(bool works) {
        std::lock_guard guard(mutex_);
        lockWorks_ = works;
    }
    void setInhibitWorks(bool works) {
        std::lock_guard guard(mutex_);
        inhibitWorks_ = works;
    }
    int lockRequests() const {
        std::lock_guard guard(mutex_);
        return lockRequests_;
    }
    int suspends() const {
        std::lock_guard guard(mutex_);
        return suspends_;
    }
    std::vector<std::string> inhibited() const {
        std::lock_guard guard(mutex_);
        return inhibited_;
    }
    int releases() const {
        std::lock_guard guard(mutex_);
        return releases_;
    }

private:
    mutable std::mutex mutex_;
    bool locked_ = false;
    bool readable_ = true;
    bool lockWorks_ = true;
    bool inhibitWorks_ = true;
    int lockRequests_ = 0;
    int suspends_ = 0;
    int releases_ = 0;
    std::vector<std::string> inhibited_;
    std::vector<std::string> released_;
    std::function<void(bool)> watcher_;
};

} // namespace quorvane::platform
