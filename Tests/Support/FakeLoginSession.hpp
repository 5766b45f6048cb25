/*
 * Answers session queries from fields a test sets, and records the lock, suspend and inhibit calls
 * made by the code under test. One mutex guards the state, so the two sides may run on different
 * threads. A lock request changes no hint by itself; the test plays the lock screen through
 * setLocked(), which also reaches the watcher. Holds report their own release back here, so the
 * session must outlive them.
 */
#pragma once

#include "Platform/Session/LoginSession.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::platform {

// A session manager in memory.
class FakeLoginSession final : public LoginSession {
public:
    std::optional<bool> lockedHint() override {
        std::lock_guard guard(mutex_);
        return readable_ ? std::optional<bool>(locked_) : std::nullopt;
    }
    // Counts the request even when it is set to answer false, and leaves locked_ alone.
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
        // A refused hold is not recorded, so inhibited() and holding() count granted ones only.
        if (!inhibitWorks_) return nullptr;
        inhibited_.push_back(what);
        auto self = this;
        // The int only makes the pointer non-null; the deleter does the work, once, when the last
        // copy goes. It takes mutex_, so a hold must not be dropped while that is held.
        return std::shared_ptr<void>(new int(0), [self, what](void* p) {
            delete static_cast<int*>(p);
            std::lock_guard guard(self->mutex_);
            // Keeps each kind once, in order of latest release: a, b, a leaves b, a.
            std::erase(self->released_, what);
            self->released_.push_back(what);
            self->releasedAll_.push_back(what);
            ++self->releases_;
        });
    }
    std::optional<bool> lidClosed() override {
        std::lock_guard guard(mutex_);
        return lidClosed_;
    }
    std::optional<std::string> lidSwitchAction() override {
        std::lock_guard guard(mutex_);
        return lidAction_;
    }
    // Replaces an earlier watcher, and does not report the current state.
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
        // With mutex_ free, the watcher can call lockedHint() without deadlock. It is told even
        // when the value did not change.
        if (call) call(locked);
    }
    // Leaving out the action puts it back to "suspend".
    void setLid(std::optional<bool> closed, std::optional<std::string> action = std::string("suspend")) {
        std::lock_guard guard(mutex_);
        lidClosed_ = closed;
        lidAction_ = std::move(action);
    }
    // The holds of each kind not let go yet.
    int holding(const std::string& what) const {
        // Two holds of a kind granted and one dropped gives 2 - 1 = 1.
        std::lock_guard guard(mutex_);
        return int(std::count(inhibited_.begin(), inhibited_.end(), what)) -
               int(std::count(releasedAll_.begin(), releasedAll_.end(), what));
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
    std::vector<std::string> releasedAll_;
    std::optional<bool> lidClosed_ = false;
    std::optional<std::string> lidAction_ = std::string("suspend");
    std::function<void(bool)> watcher_;
};

} // namespace quorvane::platform
