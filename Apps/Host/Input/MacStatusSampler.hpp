#pragma once

#include "Host/Server/HostServices.hpp"
#include "Platform/Dispatch.hpp"
#include "Platform/Session/MachineReadings.hpp"
#include "Platform/Workspace/Workspace.hpp"
#include "QuorvaneKit/Protocol/MacStatus.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::host {

// Takes a set of readings of this machine every 5 s on its own queue and keeps the latest, so that a status
// answer never waits for them. The idle time leaves out input the host posted itself.
class MacStatusSampler final : public MacStatusSource, public std::enable_shared_from_this<MacStatusSampler> {
public:
    static constexpr double everySeconds = 5;
    static constexpr double staleSeconds = 20;
    static constexpr double busyGapSeconds = 2;

    struct Reading {
        std::uint64_t at = 0;
        std::optional<double> busy;
        std::optional<platform::MachineReadings::Memory> memory;
        std::optional<platform::MachineReadings::Battery> battery;
        std::optional<bool> displaysAsleep;
        // None where the desktop does not tell which apps are open.
        std::optional<std::vector<std::string>> apps;
        std::optional<double> secondsIdle;
    };
    // The two clocks in nanoseconds: one that counts through sleep, one that does not.
    struct Clocks {
        std::function<std::uint64_t()> boot;
        std::function<std::uint64_t()> awake;
    };

    // `queue` the host's watch queue; `workspace` null: no idle, displays or apps.
    static std::shared_ptr<MacStatusSampler> make(std::shared_ptr<platform::DispatchQueue> queue,
                                                  std::shared_ptr<platform::Workspace> workspace,
                                                  platform::MachineReadings readings, std::string version,
                                                  std::optional<Clocks> clocks = std::nullopt);
    // The first reading at once, then every 5 s.
    void start();
    void stop();

    MacStatus sample(bool locked, const std::optional<std::string>& inUseBy, bool byAsker,
                     bool presence) override;
    std::optional<Reading> latest() const;

    // One reading (on the queue).
    void read();

private:
    MacStatusSampler(std::shared_ptr<platform::DispatchQueue> queue,
                     std::shared_ptr<platform::Workspace> workspace, platform::MachineReadings readings,
                     std::string version, Clocks clocks);
    void finishReading(std::uint64_t at, std::optional<double> busy);

    std::shared_ptr<platform::DispatchQueue> queue_;
    std::shared_ptr<platform::Workspace> workspace_;
    platform::MachineReadings readings_;
    std::string version_;
    Clocks clocks_;
    platform::TimerHandle timer_;
    // On the queue only.
    std::optional<platform::MachineReadings::CPUTicks> lastTicks_;
    std::uint64_t lastTicksAt_ = 0;
    std::optional<double> lastBusy_;
    LocalUse localUse_;
    mutable std::mutex mutex_;
    std::optional<Reading> latest_;
};

} // namespace quorvane::host
