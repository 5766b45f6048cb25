#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace quorvane {

// The host's per-session control of how fast video is sent and how much of it is parity. Once a second it
// weighs what the client reported against what was sent: a queue building up in the network backs off,
// heavy loss backs off to see whether it answers, loss that belongs to the connection is covered with
// parity instead, the sender's own bursts are waited out, and clean seconds grow the rate.
class RateController {
public:
    // One second of sending as the host sees it.
    struct Second {
        std::int64_t expected = 0;
        // May be negative when datagrams arrive late.
        std::int64_t lost = 0;
        std::int64_t encodedBits = 0;
        std::optional<std::int32_t> delayMicros;
        std::int64_t sentBits = 0;
    };

    // The host's media-path switches that concern rate control.
    struct Switches {
        bool noFEC = false;          // "--no-fec"
        bool oldRateControl = false; // "--old-rate-control": any loss is congestion, and no parity
    };

    struct DelaySample {
        double at;
        std::int32_t value;
    };
    struct LossSample {
        std::int64_t expected;
        std::int64_t lost;
    };
    struct RepairSample {
        double at;
        std::int64_t expected;
        std::int64_t lost;
    };
    struct Congestion {
        double at;
        std::int64_t bitrate;
        double delayMs;
    };
    struct HeavyLoss {
        double at;
        std::int64_t bitrate;
        double loss;
    };
    struct OwnLoss {
        double level;
        double until;
    };
    struct Ceiling {
        std::int64_t rate;
        double at;
    };

    static constexpr double congestedOverMs = 20;
    // A standing delay from which, short of congestion, the rate grows only slowly.
    static constexpr double queueBuildingMs = 5;
    static constexpr double heavyLoss = 0.1;
    static constexpr double lightLoss = 0.02;
    static constexpr std::int64_t mostRepair = 80;

    // What the host's streaming session starts with.
    static constexpr std::int64_t sessionStart = 10'000'000;
    static constexpr std::int64_t sessionMin = 1'000'000;
    static constexpr std::int64_t sessionMax = 40'000'000;

    // `bitrate` starts at `start` as given, without clamping.
    RateController(std::int64_t start, std::int64_t min, std::int64_t max);

    void apply(const Switches& switches);
    // The client's limit; none or a non-positive value means the host's own ceiling.
    void setCeiling(std::optional<std::int64_t> limit);
    // A starting rate, e.g. one proven earlier for this device and path.
    void begin(std::int64_t at);
    // An overload answered between two updates (`now` on the updates' clock): `at` from here, what got
    // through remembered as where trouble began, no growth for a second, and the loss of the overload not
    // answered again, nor covered with parity.
    void beginAgain(double now, std::int64_t at, std::int64_t through);
    // Every delay a feedback carries; the lowest since the last update counts.
    void observe(std::int32_t delayMicros);
    // Once a second; `now` in seconds of the caller's monotonic clock.
    void update(double now, const Second& second);

    // The share of `bitrate` the encoder may use; the rest is parity.
    std::int64_t encoderBitrate() const { return bitrate_ * 100 / (100 + fecPercent_); }

    std::int64_t minBitrate() const { return minBitrate_; }
    std::int64_t hardMaxBitrate() const { return hardMaxBitrate_; }
    std::int64_t maxBitrate() const { return maxBitrate_; }
    std::optional<std::int64_t> proven() const { return proven_; }
    std::int64_t bitrate() const { return bitrate_; }
    std::int64_t fecPercent() const { return fecPercent_; }
    const std::string& reason() const { return reason_; }
    double standingDelayMs() const { return standingDelayMs_; }
    double recentLoss() const { return recentLoss_; }
    bool fecAllowed() const { return fecAllowed_; }
    bool everyLossIsCongestion() const { return everyLossIsCongestion_; }
    const std::deque<DelaySample>& delays() const { return delays_; }
    const std::deque<LossSample>& lossWindow() const { return lossWindow_; }
    const std::deque<RepairSample>& repairWindow() const { return repairWindow_; }
    double noIncreaseBefore() const { return noIncreaseBefore_; }
    const std::optional<Congestion>& congestedSince() const { return congestedSince_; }
    const std::optional<HeavyLoss>& heavySince() const { return heavySince_; }
    double lastBurstAt() const { return lastBurstAt_; }
    double staleLossUntil() const { return staleLossUntil_; }
    const std::optional<std::string>& burstNote() const { return burstNote_; }
    const std::optional<OwnLoss>& ownLoss() const { return ownLoss_; }
    const std::optional<Ceiling>& ceiling() const { return ceiling_; }
    std::optional<std::int32_t> leastSinceUpdate() const { return leastSinceUpdate_; }

private:
    std::int64_t clampRate(std::int64_t r) const;
    void forgetRepairFrom(double at);
    // The parity share the repair window's loss asks for (10 to 80 %, none without loss).
    std::int64_t repairShare() const;
    // Each returns the new rate.
    std::int64_t congested(double now, double e, double d, std::int64_t rate, const Second& s);
    std::int64_t judgeLoss(double now, double e, bool appLimited, std::int64_t rate, double d,
                           const Second& s);
    static std::int64_t throughAtMost(std::int64_t rate, double e, const Second& s);

    std::int64_t minBitrate_;
    std::int64_t hardMaxBitrate_;
    std::int64_t maxBitrate_;
    std::optional<std::int64_t> proven_;
    std::int64_t bitrate_;
    std::int64_t fecPercent_ = 0;
    std::string reason_;
    double standingDelayMs_ = 0;
    double recentLoss_ = 0;
    bool fecAllowed_ = true;
    bool everyLossIsCongestion_ = false;
    std::deque<DelaySample> delays_;
    std::deque<LossSample> lossWindow_;
    std::deque<RepairSample> repairWindow_;
    double noIncreaseBefore_ = 0;
    std::optional<Congestion> congestedSince_;
    std::optional<HeavyLoss> heavySince_;
    double lastBurstAt_ = -100;
    double staleLossUntil_ = 0;
    std::optional<std::string> burstNote_;
    std::optional<OwnLoss> ownLoss_;
    std::optional<Ceiling> ceiling_;
    std::optional<std::int32_t> leastSinceUpdate_;
};

// The client's measure of queueing: the one-way delay of each sample relative to the first, so the offset
// between the two clocks cancels out.
class DelayTracker {
public:
    struct Entry {
        std::uint64_t at;
        std::int64_t delay;
    };
    static constexpr std::size_t maxEntries = 400;
    static constexpr std::uint64_t windowMicros = 500'000;

    // `sentHostMicros` on the host's clock, `arrivalMicros` on the client's.
    void add(std::uint64_t sentHostMicros, std::uint64_t arrivalMicros);
    // The lowest relative delay of the last half second before `now`, clamped to 32 bits.
    std::optional<std::int32_t> recentMinimum(std::uint64_t now);

    std::optional<std::int64_t> origin() const { return origin_; }
    const std::deque<Entry>& recent() const { return recent_; }

private:
    std::optional<std::int64_t> origin_;
    std::deque<Entry> recent_;
};

} // namespace quorvane
