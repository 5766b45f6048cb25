/*
 * Gathers readings of the machine on a queue, publishes them as one value under a mutex, and
 * builds status answers from that value. The timer calls read(), which works out the CPU share
 * from two tick counts and passes it to finishReading(), which adds the rest and replaces the
 * latest reading. sample() copies that reading; when it is missing or stale, the answer goes out
 * without it and a new read is queued. The tick state and localUse_ have no lock, so read()
 * belongs on the queue.
 */
#include "Host/Input/MacStatusSampler.hpp"

#include "Host/Input/MadeInput.hpp"

#include <cmath>
#include <ctime>
#include <limits>

namespace quorvane::host {

namespace {
// On Linux this clock stands still during suspend, unlike the boot clock behind MadeInput::now().
std::uint64_t awakeNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000'000ull + std::uint64_t(ts.tv_nsec);
}
} // namespace

std::shared_ptr<MacStatusSampler> MacStatusSampler::make(std::shared_ptr<platform::DispatchQueue> queue,
                                                         std::shared_ptr<platform::Workspace> workspace,
                                                         platform::MachineReadings readings,
                                                         std::string version, std::optional<Clocks> clocks) {
    return std::shared_ptr<MacStatusSampler>(
        new MacStatusSampler(std::move(queue), std::move(workspace), std::move(readings), std::move(version),
                             clocks ? *clocks : Clocks{[] { return MadeInput::now(); }, awakeNanos}));
}

MacStatusSampler::MacStatusSampler(std::shared_ptr<platform::DispatchQueue> queue,
                                   std::shared_ptr<platform::Workspace> workspace,
                                   platform::MachineReadings readings, std::string version, Clocks clocks)
    : queue_(std::move(queue)), workspace_(std::move(workspace)), readings_(std::move(readings)),
      version_(std::move(version)), clocks_(std::move(clocks)) {}

void MacStatusSampler::start() {
    // This object owns the timer, so the tick holds it weakly; a strong reference would keep both
    // alive.
    std::weak_ptr<MacStatusSampler> weak = weak_from_this();
    auto tick = [weak] {
        if (auto self = weak.lock()) self->read();
    };
    queue_->async(tick);
    timer_ = queue_->repeating(platform::seconds(everySeconds), tick);
}

void MacStatusSampler::stop() {
    timer_.cancel();
}

void MacStatusSampler::read() {
    const auto now = clocks_.boot();
    // A clock that went backwards counts as an infinite gap, because the unsigned subtraction
    // would wrap. The old ticks are then too stale to compare with.
    const double elapsed =
        now < lastTicksAt_ ? std::numeric_limits<double>::infinity() : double(now - lastTicksAt_) / 1e9;
    const auto ticks = readings_.cpuTicks();
    if (!ticks) {
        // lastTicks_ stays, so the next good read can still measure from it if it is at most 20 s
        // old.
        lastBusy_.reset();
        return finishReading(now, std::nullopt);
    }
    std::optional<double> busy;
    if (lastTicks_ && elapsed <= staleSeconds) {
        // Too short a gap repeats the last share and keeps the old baseline, so extra reads queued
        // by sample() do not shrink the measured span.
        if (elapsed < busyGapSeconds) return finishReading(now, lastBusy_);
        // Differences are taken modulo 2^32, so a counter that wraps still works: from 4294967290
        // to 10 gives 16.
        const std::uint32_t busyDelta = (ticks->user + ticks->system + ticks->nice) -
                                        (lastTicks_->user + lastTicks_->system + lastTicks_->nice);
        const std::uint32_t idleDelta = ticks->idle - lastTicks_->idle;
        const double total = double(busyDelta) + double(idleDelta);
        // 30 busy and 90 idle ticks give 0.25. With no ticks at all the share stays unknown
        // instead of dividing by zero.
        if (total > 0) busy = double(busyDelta) / total;
    }
    lastBusy_ = busy;
    lastTicks_ = ticks;
    lastTicksAt_ = now;
    finishReading(now, busy);
}

void MacStatusSampler::finishReading(std::uint64_t at, std::optional<double> busy) {
    Reading reading;
    reading.at = at;
    reading.busy = busy;
    if (workspace_) {
        if (const auto idle = workspace_->secondsIdle(); idle && std::isfinite(*idle) && *idle >= 0)
            localUse_.read(*idle, at, clocks_.awake(), MadeInput::last());
        reading.displaysAsleep = workspace_->displaysAsleep();
        if (workspace_->listsApps()) reading.apps = workspace_->openApps();
    }
    reading.memory = readings_.memory();
    reading.battery = readings_.battery();
    // Left out when the last local use is later than this reading, where the subtraction would
    // wrap.
    if (localUse_.lastAt && *localUse_.lastAt <= at)
        reading.secondsIdle = double(at - *localUse_.lastAt) / 1e9;
    // Locked only for the swap, so sample() does not wait for the platform calls above.
    std::lock_guard guard(mutex_);
    latest_ = std::move(reading);
}

std::optional<MacStatusSampler::Reading> MacStatusSampler::latest() const {
    std::lock_guard guard(mutex_);
    return latest_;
}

MacStatus MacStatusSampler::sample(bool locked, const std::optional<std::string>& inUseBy, bool byAsker,
                                   bool presence) {
    MacStatus status;
    status.secondsUp = readings_.secondsUp();
    status.inUseBy = inUseBy;
    if (inUseBy) status.inUseByAsker = byAsker;
    if (!version_.empty()) status.hostVersion = version_;
    const auto reading = latest();
    const auto now = clocks_.boot();
    // The order is tested before subtracting, so a reading later than now counts as stale and does
    // not wrap.
    if (reading && reading->at <= now && double(now - reading->at) / 1e9 <= staleSeconds) {
        status.age = double(now - reading->at) / 1e9;
        status.busy = reading->busy;
        if (reading->memory) {
            status.memoryUsed = double(reading->memory->used);
            status.memoryTotal = double(reading->memory->total);
            const auto level = reading->memory->pressureLevel;
            // Levels 1, 2 and 4 become 0, 1 and 2; other levels leave the pressure unset.
            if (level == 1) status.memoryPressure = 0;
            if (level == 2) status.memoryPressure = 1;
            if (level == 4) status.memoryPressure = 2;
        }
        if (reading->battery) {
            status.battery = reading->battery->level;
            // Charging is tested first, so a battery on power that is not charging reads as
            // plugged.
            status.power = std::string(reading->battery->charging  ? MacStatus::charging
                                       : reading->battery->onPower ? MacStatus::plugged
                                                                   : MacStatus::onBattery);
        }
        status.displayAsleep = reading->displaysAsleep;
        if (!locked) {
            // A desktop that does not tell its open apps says nothing of them, rather than that none is open.
            if (reading->apps) {
                status.apps = *reading->apps;
                status.appCount = std::int64_t(reading->apps->size());
            }
            if (presence) status.secondsIdle = reading->secondsIdle;
        }
    } else {
        std::weak_ptr<MacStatusSampler> weak = weak_from_this();
        // The result can only serve a later answer; this one does not wait for it.
        queue_->async([weak] {
            if (auto self = weak.lock()) self->read();
        });
    }
    return status;
}

} // namespace quorvane::host
