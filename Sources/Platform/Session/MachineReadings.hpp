#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quorvane::platform {

// Raw readings of this machine from /proc and /sys, each taken when asked. `root` ("/" normally) lets tests
// point them at a folder of their own; QUORVANE_MACHINE_ROOT moves the standard root for a whole program.
class MachineReadings {
public:
    struct CPUTicks {
        std::uint32_t user = 0, system = 0, idle = 0, nice = 0;
    };
    struct Memory {
        std::uint64_t used = 0, total = 0;
        // 1 normal, 2 warning, 4 critical (from the kernel's memory-pressure stall figures).
        std::optional<std::int32_t> pressureLevel;
        std::optional<std::int32_t> freePercent;
    };
    struct Battery {
        double level = 0;
        bool charging = false;
        bool onPower = false;
    };

    explicit MachineReadings(std::filesystem::path root = standardRoot()) : root_(std::move(root)) {}
    static std::filesystem::path standardRoot();

    std::optional<CPUTicks> cpuTicks() const;
    std::optional<Memory> memory() const;
    // The first present battery of the system (not a device's, such as a mouse's).
    std::optional<Battery> battery() const;
    // Whether any mains supply is online; none when the machine reports no mains supply.
    std::optional<bool> onMains() const;
    // Whether a system battery exists at all.
    bool hasBattery() const;
    std::optional<double> secondsUp() const;
    // Whether a lid is reported and is closed.
    bool lidClosed() const;

private:
    std::filesystem::path root_;
};

} // namespace quorvane::platform
