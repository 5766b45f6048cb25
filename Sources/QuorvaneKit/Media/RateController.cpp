#include "QuorvaneKit/Media/RateController.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

namespace quorvane {

namespace {
constexpr std::size_t lossWindowSeconds = 10;
constexpr double delayHistorySeconds = 30;
constexpr double repairHistorySeconds = 10;
constexpr double ceilingSeconds = 30;
} // namespace

RateController::RateController(std::int64_t start, std::int64_t min, std::int64_t max)
    : minBitrate_(min), hardMaxBitrate_(max), maxBitrate_(max), bitrate_(start) {}

void RateController::apply(const Switches& switches) {
    fecAllowed_ = !switches.noFEC && !switches.oldRateControl;
    everyLossIsCongestion_ = switches.oldRateControl;
    if (!fecAllowed_) fecPercent_ = 0;
}

std::int64_t RateController::clampRate(std::int64_t r) const {
    return std::max(std::min(r, maxBitrate_), minBitrate_);
}

void RateController::setCeiling(std::optional<std::int64_t> limit) {
    const std::int64_t wanted = limit && *limit > 0 ? *limit : hardMaxBitrate_;
    maxBitrate_ = std::max(std::min(wanted, hardMaxBitrate_), minBitrate_);
    bitrate_ = std::min(bitrate_, maxBitrate_);
}

void RateController::beginAgain(double now, std::int64_t at, std::int64_t through) {
    begin(at);
    ceiling_ = Ceiling{std::max<std::int64_t>(through, minBitrate_), now};
    noIncreaseBefore_ = now + 1;
    // The loss that made it start again is over: it is not answered a second time, nor covered with
    // parity, which over a link that was overflowing only took the pictures' place (80 % of a rate cut to
    // 1.3 Mbit/s on a link of 2: a scroll at 3 pictures a second, each 200 ms on the wire).
    staleLossUntil_ = std::max(staleLossUntil_, now + 1.5);
    forgetRepairFrom(heavySince_ ? std::min(heavySince_->at, now - 1) : now - 1);
    heavySince_.reset();
    fecPercent_ = repairShare();
}

void RateController::begin(std::int64_t at) {
    bitrate_ = clampRate(at);
}

void RateController::observe(std::int32_t delayMicros) {
    leastSinceUpdate_ = leastSinceUpdate_ ? std::min(*leastSinceUpdate_, delayMicros) : delayMicros;
}

void RateController::forgetRepairFrom(double at) {
    std::erase_if(repairWindow_, [at](const RepairSample& r) { return r.at >= at; });
}

void RateController::update(double now, const Second& s) {
    const std::int64_t rate = bitrate_;
    const std::int64_t lost = std::max<std::int64_t>(s.lost, 0);
    burstNote_.reset();

    const double e = s.expected >= 20 ? static_cast<double>(lost) / static_cast<double>(s.expected) : 0;

    if (s.expected >= 1) {
        lossWindow_.push_back({s.expected, lost});
        while (lossWindow_.size() > lossWindowSeconds)
            lossWindow_.pop_front();
    }
    std::int64_t windowExpected = 0, windowLost = 0;
    for (const auto& w : lossWindow_) {
        windowExpected += w.expected;
        windowLost += w.lost;
    }
    recentLoss_ =
        windowExpected < 1 ? 0 : static_cast<double>(windowLost) / static_cast<double>(windowExpected);

    double d = 0;
    if (s.delayMicros) {
        const std::int32_t x = *s.delayMicros;
        delays_.push_back({now, leastSinceUpdate_ ? std::min(x, *leastSinceUpdate_) : x});
        leastSinceUpdate_.reset();
        std::erase_if(delays_,
                      [now](const DelaySample& sample) { return now - sample.at > delayHistorySeconds; });
        std::int32_t lowest = x;
        for (const auto& sample : delays_)
            lowest = std::min(lowest, sample.value);
        d = (static_cast<double>(x) - static_cast<double>(lowest)) / 1000;
    }
    standingDelayMs_ = d;

    const bool appLimited = s.encodedBits < encoderBitrate() / 2;
    const bool burst = s.sentBits > rate * 3 / 2 && s.sentBits > 2'000'000 && now - lastBurstAt_ >= 10 &&
                       !everyLossIsCongestion_;

    if (!appLimited && d <= congestedOverMs && (e <= lightLoss || ownLoss_))
        proven_ = proven_ ? (rate + 3 * *proven_) / 4 : rate;

    std::int64_t r = rate;
    if (everyLossIsCongestion_) {
        if (s.lost >= 1) {
            r = rate * 7 / 10;
            reason_ = "loss (old rule)";
        } else if (!appLimited) {
            r = rate * 115 / 100;
            reason_ = "clean";
        }
    } else if (burst) {
        noIncreaseBefore_ = now + 2;
        lastBurstAt_ = now;
        staleLossUntil_ = now + 2.5;
        burstNote_ = fmt::format("a burst ({:.1f} Mbit sent in a second against a target of {:.1f}): waiting "
                                 "for it to pass",
                                 static_cast<double>(s.sentBits) / 1e6, static_cast<double>(rate) / 1e6);
        reason_ = *burstNote_;
    } else if (d > congestedOverMs) {
        r = congested(now, e, d, rate, s);
    } else {
        congestedSince_.reset();
        r = judgeLoss(now, e, appLimited, rate, d, s);
    }

    bitrate_ = clampRate(r);

    if (s.expected >= 1 && d <= congestedOverMs && now >= staleLossUntil_)
        repairWindow_.push_back({now, s.expected, lost});
    std::erase_if(repairWindow_, [now](const RepairSample& w) { return now - w.at >= repairHistorySeconds; });

    fecPercent_ = repairShare();
}

std::int64_t RateController::repairShare() const {
    std::int64_t repairExpected = 0, repairLost = 0;
    for (const auto& w : repairWindow_) {
        repairExpected += w.expected;
        repairLost += w.lost;
    }
    if (repairExpected < 1 || !fecAllowed_ || repairLost <= 1) return 0;
    const double f = static_cast<double>(repairLost) / static_cast<double>(repairExpected);
    if (f < 0.002) return 0;
    const auto steps = static_cast<std::int64_t>(std::floor((400 * f + 5) / 5 + 0.5));
    return std::min<std::int64_t>(std::max<std::int64_t>(5 * steps, 10), mostRepair);
}

std::int64_t RateController::congested(double now, double e, double d, std::int64_t rate, const Second& s) {
    staleLossUntil_ = std::max(staleLossUntil_, now + 1.5);
    const std::int64_t percent = e > heavyLoss ? 70 : d >= 60 ? 85 : 90;
    std::int64_t r = rate * percent / 100;
    if (e > heavyLoss && s.sentBits > 0)
        r = std::min(r, static_cast<std::int64_t>((1 - e) * static_cast<double>(s.sentBits) * 0.75));
    // A queue that builds while less than the rate went out says the link takes about what got through,
    // not the rate: a start rate far above the link's (10 Mbit/s on a link of 5) otherwise came down a
    // tenth a second while the screen asked for less than either, and the first still picture sharpened at
    // the rate, or a scroll that asked for more, overflowed the link's queue. At most half the rate a step.
    else if (s.sentBits > 0)
        r = std::min(r, std::max(rate / 2, static_cast<std::int64_t>((1 - std::max(e, 0.0)) *
                                                                      static_cast<double>(s.sentBits) * 0.95)));

    reason_ = fmt::format("congestion: {:.0f} ms of standing delay", d);
    if (e > heavyLoss) reason_ += fmt::format(" and {:.0f}% loss", e * 100);
    noIncreaseBefore_ = now + 2;

    if (!congestedSince_) {
        congestedSince_ = Congestion{now, rate, d};
        ceiling_ = Ceiling{throughAtMost(rate, e, s), now};
    }
    const Congestion onset = *congestedSince_;
    if (heavySince_) {
        forgetRepairFrom(heavySince_->at);
        heavySince_.reset();
    }
    if (now - onset.at >= 5 && r <= std::max(onset.bitrate / 2, minBitrate_) && d >= 0.7 * onset.delayMs) {
        // Halving the rate did not move the delay: it is the path's, not a queue we build.
        if (!delays_.empty()) delays_.erase(delays_.begin(), delays_.end() - 1);
        congestedSince_.reset();
        ceiling_.reset();
        reason_ = fmt::format(
            "the delay ({:.0f} ms) did not answer to a lower bitrate: taken as this connection's own", d);
    }
    return r;
}

// Where trouble began: the rate, or what got through of what was sent when the second lost some. A start
// rate far above the link's (10 Mbit/s on a link of 2) otherwise left the slow growth near where trouble
// began at 10, and the rate grew at 15 % a second past the link's into a full queue and loss again.
std::int64_t RateController::throughAtMost(std::int64_t rate, double e, const Second& s) {
    if (e <= 0 || s.sentBits <= 0) return rate;
    return std::min(rate, static_cast<std::int64_t>((1 - e) * static_cast<double>(s.sentBits)));
}

std::int64_t RateController::judgeLoss(double now, double e, bool appLimited, std::int64_t rate, double d,
                                       const Second& s) {
    if (ownLoss_ && now >= ownLoss_->until) ownLoss_.reset();
    const double level = ownLoss_ ? ownLoss_->level : 0;
    const bool heavy = ownLoss_ ? e > std::max(heavyLoss, 1.5 * level) : e > heavyLoss;

    if (heavy) {
        if (now < staleLossUntil_) {
            reason_ = "the last of the overflow";
            return rate;
        }
        if (heavySince_ && now - heavySince_->at >= 2 &&
            rate <= std::max(heavySince_->bitrate / 2, minBitrate_) && e <= 0.4 &&
            e >= 0.85 * heavySince_->loss) {
            // Halving the rate did not lessen the loss: the connection loses this much whatever we send.
            const std::int64_t before = heavySince_->bitrate;
            ownLoss_ = OwnLoss{e, now + 60};
            heavySince_.reset();
            ceiling_.reset();
            reason_ = fmt::format("the loss ({:.0f}%) did not answer to a lower bitrate: taken as this "
                                  "connection's own, and back to where it was",
                                  e * 100);
            return before;
        }
        reason_ = fmt::format("heavy loss ({:.0f}%): sending less to see whether it answers", e * 100);
        noIncreaseBefore_ = now + 2;
        if (!heavySince_) {
            heavySince_ = HeavyLoss{now, rate, e};
            ceiling_ = Ceiling{throughAtMost(rate, e, s), now};
        }
        return rate * 70 / 100;
    }

    if (heavySince_) {
        forgetRepairFrom(heavySince_->at);
        heavySince_.reset();
    }
    if (ownLoss_ && e > heavyLoss) ownLoss_ = OwnLoss{0.3 * e + 0.7 * level, now + 60};
    if (appLimited || now < noIncreaseBefore_) return rate;

    std::int64_t factor = e < lightLoss ? 115 : 105;
    bool nearCeiling = false;
    if (ceiling_) {
        if (now - ceiling_->at > ceilingSeconds || ceiling_->rate * 11 / 10 < rate) {
            ceiling_.reset();
        } else if (rate * 115 / 100 > ceiling_->rate * 9 / 10) {
            factor = 103;
            nearCeiling = true;
        }
    }
    // A queue that has begun to build says the link is near: a step of 15 % would fill a link's queue of a
    // tenth of a second within the second and lose the rest, so the growth is slow from here.
    const bool queueBuilding = d >= queueBuildingMs && !nearCeiling;
    if (queueBuilding) factor = std::min<std::int64_t>(factor, 103);
    // The step is taken from what went out, not from the rate: a screen that asks for less than the rate
    // says nothing of the link above what it sent. A scroll sending 1.5-1.9 Mbit/s grew the rate to 3.3 on
    // a link of 2 unseen, and the next larger picture (a page coming round again) went out at 3.3 into the
    // link's queue and lost a sixth of its datagrams; the still page's sharpening after a scroll, the first
    // to send at the whole rate, overflowed a link of 5 at 5.9 within a second, before this control saw
    // its queue.
    const std::int64_t grown = rate * factor / 100;
    const std::int64_t reach = s.sentBits * factor / 100;
    if (grown > reach) {
        reason_ = "clean, at what went out";
        return std::max(rate, reach);
    }
    if (e >= lightLoss)
        reason_ = fmt::format("{:.0f}% loss but no delay: the link's own", e * 100);
    else if (nearCeiling)
        reason_ = "clean, near where congestion began";
    else if (queueBuilding)
        reason_ = fmt::format("clean, but a queue is building ({:.0f} ms)", d);
    else
        reason_ = "clean";
    return grown;
}

void DelayTracker::add(std::uint64_t sentHostMicros, std::uint64_t arrivalMicros) {
    const auto raw = static_cast<std::int64_t>(arrivalMicros - sentHostMicros);
    if (!origin_) origin_ = raw;
    const auto relative =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(raw) - static_cast<std::uint64_t>(*origin_));
    recent_.push_back({arrivalMicros, relative});
    while (recent_.size() > maxEntries)
        recent_.pop_front();
}

std::optional<std::int32_t> DelayTracker::recentMinimum(std::uint64_t now) {
    std::erase_if(recent_, [now](const Entry& e) { return e.at < now && now - e.at > windowMicros; });
    if (recent_.empty()) return std::nullopt;
    std::int64_t lowest = recent_.front().delay;
    for (const auto& e : recent_)
        lowest = std::min(lowest, e.delay);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        lowest, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

} // namespace quorvane
