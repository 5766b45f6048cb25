#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

// Decides, once a second, when the link is persistently not keeping up (so the user is told once) and when it
// keeps up again. A plain value: the owner passes the time in seconds.
struct LinkStrain {
    // One second's summary, made from the session's statistics.
    struct Second {
        bool active = false;
        std::optional<std::int32_t> delayMicros;
        double lossPercent = 0;
        std::int64_t datagrams = 0;
        std::int64_t freezes = 0;
        std::optional<std::int64_t> targetBitrate;
        std::int64_t allowed = 0;
        std::int64_t receivedBits = 0;
        bool operator==(const Second&) const = default;
    };

    enum class Event { speak, clear };

    struct Verdict {
        double at = 0;
        bool strained = false;
        bool operator==(const Verdict&) const = default;
    };
    struct DelaySample {
        double at = 0;
        std::int32_t value = 0;
        bool operator==(const DelaySample&) const = default;
    };

    static constexpr double queuedOverMs = 100;
    static constexpr double heavyLossPercent = 15;
    static constexpr std::int64_t measurableDatagrams = 20;
    static constexpr std::int64_t starvedBelow = 2'000'000;
    static constexpr std::int64_t hostMost = 40'000'000;
    static constexpr std::size_t window = 10;
    static constexpr int strainedToSpeak = 7;
    static constexpr double windowSeconds = 20;
    static constexpr int fineToClear = 15;
    static constexpr double quietSeconds = 300;
    static constexpr double baselineSeconds = 30;

    bool inSpell = false;
    std::string lastReason;
    double queueMs = 0;
    std::vector<Verdict> verdicts;
    int fineInARow = 0;
    std::optional<double> lastSpoke;
    std::vector<DelaySample> delays;
    std::optional<std::int64_t> lastTarget;
    bool targetCameDown = false;

    // The queue baseline and the target history belong to one connection; the spell and the quiet period do
    // not.
    void newConnection();
    std::optional<Event> update(double now, const Second& second);

    // Why a second is strained, or nothing. `starting`: the target bitrate is still ramping up, so a small
    // target is not taken as strain.
    static std::optional<std::string> strain(const Second& second, double queueMs, bool starting);

    bool operator==(const LinkStrain&) const = default;
};

} // namespace quorvane
