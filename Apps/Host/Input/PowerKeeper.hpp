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
#include <set>
#include <string>

namespace quorvane::host {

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
};

// The lid-closed mode, kept in a small text file that a privileged helper reads.
class LidHelper {
public:
    // `modeFile` empty: "Quorvane/lid-mode" in the application data folder.
    explicit LidHelper(std::filesystem::path modeFile = {},
                       platform::MachineReadings readings = platform::MachineReadings());
    // "plugged", "always" or "off".
    std::string mode() const;
    // Writes the mode and a line feed through a temporary file renamed into place; false when it failed
    // (the file is then unchanged).
    bool set(const std::string& mode);
    bool lidShutAndGoingToSleep() const;
    bool isLaptop() const;
    const std::filesystem::path& modeFile() const { return file_; }

private:
    std::filesystem::path file_;
    platform::MachineReadings readings_;
};

} // namespace quorvane::host
