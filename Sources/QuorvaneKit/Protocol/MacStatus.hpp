#pragma once

// The health figures a host reports in a status reply. Every field is optional; the host leaves out what it
// does not know or may not tell. The record travels inside a sealed reply, so the host bounds its size and
// pads it to a constant length; the client cleans whatever it receives before keeping it.

#include "QuorvaneKit/Base/JsonValue.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

using WallClock = std::chrono::system_clock;

struct MacStatus {
    std::optional<double> busy;
    std::optional<double> memoryUsed;
    std::optional<double> memoryTotal;
    std::optional<int> memoryPressure;
    std::optional<double> battery;
    std::optional<std::string> power;
    std::optional<double> secondsUp;
    std::optional<bool> displayAsleep;
    std::optional<std::string> inUseBy;
    std::optional<bool> inUseByAsker;
    std::optional<std::string> hostVersion;
    std::optional<std::vector<std::string>> apps;
    std::optional<std::int64_t> appCount;
    std::optional<double> secondsIdle;
    std::optional<double> age;
    // Spaces that bring the JSON to a fixed size; never read.
    std::optional<std::string> pad;

    static constexpr std::string_view charging = "charging";
    static constexpr std::string_view plugged = "plugged";
    static constexpr std::string_view onBattery = "battery";
    static constexpr std::size_t mostApps = 30;
    static constexpr std::size_t longestAppName = 40;
    static constexpr std::size_t budget = 1200;
    static constexpr std::size_t padWrapping = 9;
    static constexpr double freshFor = 60;

    // Every field brought into range; figures out of range are dropped rather than clamped.
    MacStatus sanitized() const;
    // A copy whose JSON is at most maxBytes (dropping app names from the end, then the names), or nothing.
    std::optional<MacStatus> fitted(std::size_t maxBytes) const;
    // A copy whose JSON is exactly `size` bytes when it fits; otherwise unpadded.
    MacStatus padded(std::size_t size) const;

    bool isFresh(WallClock::time_point receivedAt, WallClock::time_point now) const;
    double secondsOld(WallClock::time_point receivedAt, WallClock::time_point now) const;

    json::Value toJson() const;
    // Lenient: a field that is missing, null or of the wrong kind is absent; never throws.
    static MacStatus fromJson(const json::Value& value);

    bool operator==(const MacStatus&) const = default;
};

// When the Mac was last used by someone at the Mac, as opposed to input this host posted for a device.
struct LocalUse {
    // Nanoseconds of the clock that keeps counting through sleep.
    std::optional<std::uint64_t> lastAt;
    // The awake clock (stops in sleep) at the previous reading, in nanoseconds.
    std::optional<std::uint64_t> lastAwake;

    static constexpr std::uint64_t tolerance = 1'000'000'000;

    // idle: the system's seconds since any input; now and awake: the two clocks; postedAt: when this host
    // last posted input for a device (same clock as now).
    void read(double idle, std::uint64_t now, std::uint64_t awake, std::optional<std::uint64_t> postedAt);
    std::optional<double> secondsIdle(std::uint64_t at) const;

    bool operator==(const LocalUse&) const = default;
};

// The client's copy of the last record a host sent.
struct MacStatusSeen {
    MacStatus status;
    bool locked = false;
    WallClock::time_point at;

    MacStatusSeen(MacStatus status, bool locked, WallClock::time_point at)
        : status(std::move(status)), locked(locked), at(at) {}
    bool isFresh(WallClock::time_point now) const { return status.isFresh(at, now); }
    bool operator==(const MacStatusSeen&) const = default;
};

} // namespace quorvane
