#pragma once

#include "Platform/Defaults.hpp"
#include "Platform/Dispatch.hpp"
#include "Platform/Session/LoginSession.hpp"
#include "Platform/Session/MachineReadings.hpp"
#include "Platform/Workspace/Workspace.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace quorvane::host {

class LidHelper;

// Running on mains power: only a machine that says it runs from its battery is on battery.
bool onACPower(const platform::MachineReadings& readings);

// Keeps this machine reachable: an idle-sleep hold that follows the "stayAwake" setting and the power
// source (checked again every 30 s), idle and display holds while sessions run (counted by owner and let go
// when the last one ends), and the remote user's input counted as use of the machine. Thread-safe.
class PowerKeeper : public std::enable_shared_from_this<PowerKeeper> {
public:
    static constexpr double recheckSeconds = 30;
    static constexpr std::uint64_t activityEveryMicros = 5'000'000;

    // `session` null: no holds (one log line); `workspace` null: input does not reset the idle timer.
    // `queue` runs the 30-second check; its clock gives uptime.
    static std::shared_ptr<PowerKeeper>
    make(std::shared_ptr<platform::LoginSession> session, std::shared_ptr<platform::Workspace> workspace,
         std::shared_ptr<platform::Defaults> settings, std::shared_ptr<platform::DispatchQueue> queue,
         platform::MachineReadings readings = platform::MachineReadings());

    void applyReachableSetting();
    bool onACPower() const;
    void sessionStarted(const void* owner);
    void sessionEnded(const void* owner);
    // Each input a device may make (at most one declaration per 5 s).
    void clientInput();

    bool holdsReachable() const;
    bool holdsSession() const;
    // The lid mode, checked with the awake setting so that plugging in or unplugging reaches it too.
    void keepLid(std::shared_ptr<LidHelper> lid);

private:
    PowerKeeper(std::shared_ptr<platform::LoginSession> session,
                std::shared_ptr<platform::Workspace> workspace, std::shared_ptr<platform::Defaults> settings,
                std::shared_ptr<platform::DispatchQueue> queue, platform::MachineReadings readings);
    std::uint64_t nowMicros() const;
    void declareActivity();

    std::shared_ptr<platform::LoginSession> session_;
    std::shared_ptr<platform::Workspace> workspace_;
    std::shared_ptr<platform::Defaults> settings_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    platform::MachineReadings readings_;
    mutable std::mutex mutex_;
    std::shared_ptr<void> reachable_;
    std::shared_ptr<void> sessionHold_;
    std::set<const void*> sessions_;
    std::uint64_t activityMicros_ = 0;
    bool declared_ = false;
    platform::TimerHandle timer_;
    std::shared_ptr<LidHelper> lid_;
};

// The lid-closed mode. It is kept in the host's settings and carried out here, with no helper: while the
// mode and the power source say this machine stays reachable with its lid closed, the host holds the session
// manager's lid switch (a "handle-lid-switch" block), so closing the lid does nothing; otherwise it lets go
// and the lid does what the system says. Thread-safe.
class LidHelper {
public:
    static constexpr const char* modeKey = "lidMode";

    // `session` null: the mode cannot be carried out here (one log line), and the lid is not read.
    static std::shared_ptr<LidHelper> make(std::shared_ptr<platform::LoginSession> session,
                                           std::shared_ptr<platform::Defaults> settings,
                                           platform::MachineReadings readings = platform::MachineReadings());

    // "plugged", "always" or "off".
    std::string mode() const;
    // Stores the mode and carries it out; false when it could not (the stored mode is then unchanged).
    bool set(const std::string& mode);
    // Takes or lets go of the lid switch as the stored mode and the power source say now.
    void apply();
    bool holdsLid() const;
    // The lid reads closed, and closing it puts this machine to sleep: nothing holds the switch and the
    // session manager's lid setting for now sleeps, hibernates or powers off.
    bool lidShutAndGoingToSleep();
    bool isLaptop() const;
    // Why the mode cannot be set on this machine; none when it can.
    std::optional<std::string> unavailable() const;

private:
    LidHelper(std::shared_ptr<platform::LoginSession> session, std::shared_ptr<platform::Defaults> settings,
              platform::MachineReadings readings);
    bool wants(const std::string& mode) const;
    std::shared_ptr<void> holdLidSwitch() const;

    std::shared_ptr<platform::LoginSession> session_;
    std::shared_ptr<platform::Defaults> settings_;
    platform::MachineReadings readings_;
    mutable std::mutex mutex_;
    std::shared_ptr<void> hold_;
    // A refused hold is tried again at each check and told once.
    bool refused_ = false;
};

} // namespace quorvane::host
