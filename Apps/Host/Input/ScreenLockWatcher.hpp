#pragma once

#include "Host/Server/HostServices.hpp"
#include "Platform/Dispatch.hpp"
#include "Platform/Session/LoginSession.hpp"
#include "Platform/Workspace/Workspace.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace quorvane::host {

// The one record of this machine's screen lock, from the login session's lock hint: follows its changes,
// can be asked to read it again, tells listeners of every change, and remembers whether the latest lock was
// made by someone at the machine or followed a device's request (or the host's own posted input).
class ScreenLockWatcher final : public LockWatcher, public std::enable_shared_from_this<ScreenLockWatcher> {
public:
    // A lock this soon after a device asked for one counts as the device's.
    static constexpr std::uint64_t askedWindowMicros = 10'000'000;
    // A lock whose last input was the host's own, to within this, counts as made by a device's hands.
    static constexpr double madeInputSlackSeconds = 1.0;

    // `session` null: never locked, locking only logs. `workspace` null: posted input is not considered.
    // `clock` gives uptime (null: the system's).
    static std::shared_ptr<ScreenLockWatcher> make(std::shared_ptr<platform::LoginSession> session,
                                                   std::shared_ptr<platform::Workspace> workspace,
                                                   std::shared_ptr<platform::Clock> clock = nullptr);

    // Reads the current state and follows its changes.
    void start();

    bool locked() const override;
    bool atTheMac() const override;
    bool lockedAtTheMac() const;
    // The session manager's view, afresh; false when it cannot be read.
    bool read() override;
    void lockForDevice() override;
    bool canLock() const override { return session_ != nullptr; }
    void listen(std::function<void(bool locked)> onChange) override;
    // Keyed listeners: a second call with the same key replaces the first.
    void listen(const void* key, std::function<void(bool locked)> onChange);
    void forget(const void* key);
    // Brings the record in line with read(); a session calls it once a second to catch a missed change.
    void recheck() override;
    // A lock change learned (from the session manager or a recheck).
    void set(bool locked);

private:
    ScreenLockWatcher(std::shared_ptr<platform::LoginSession> session,
                      std::shared_ptr<platform::Workspace> workspace, std::shared_ptr<platform::Clock> clock);
    std::uint64_t nowMicros() const;
    bool madeByHostInput();

    std::shared_ptr<platform::LoginSession> session_;
    std::shared_ptr<platform::Workspace> workspace_;
    std::shared_ptr<platform::Clock> clock_;
    mutable std::mutex mutex_;
    bool locked_ = false;
    std::uint64_t askedMicros_ = 0;
    bool atTheMac_ = false;
    std::uint64_t nextKey_ = 0;
    std::map<std::uintptr_t, std::function<void(bool)>> listeners_;
};

} // namespace quorvane::host
