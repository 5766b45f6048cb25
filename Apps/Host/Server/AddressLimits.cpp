/*
 * Decides, per remote address, whether a connection may come in and whether a log line about it
 * may be written. Both tables are keyed by the address text, take the time from the caller and do
 * no locking, so one queue has to make the calls. The connection side works out refills from
 * elapsed time when a bucket is touched, so it needs no timer. The log side does need one:
 * nextSweep() gives the moment for sweep(), which hands out the held counts and clears the
 * finished windows.
 */
#include "Host/Server/AddressLimits.hpp"

#include <algorithm>
#include <chrono>

namespace quorvane::host {

namespace {

double secondsBetween(platform::Duration from, platform::Duration to) {
    return std::chrono::duration<double>(to - from).count();
}

} // namespace

bool ConnectionBuckets::take(const std::string& address, platform::Duration now) {
    auto it = buckets_.find(address);
    if (it == buckets_.end()) {
        if (buckets_.size() >= mostAddresses) prune(now);
        it = buckets_.emplace(address, Bucket{rate_.burst, now}).first;
    }
    Bucket& bucket = it->second;
    // The refill is stored with its time even when the call is refused, so fractions add up: at 4
    // a second, a dial 0.125 seconds after an empty bucket leaves half a token for the next one.
    bucket.tokens = refilled(bucket, now);
    bucket.at = now;
    if (bucket.tokens < 1) return false;
    bucket.tokens -= 1;
    return true;
}

double ConnectionBuckets::tokens(const std::string& address, platform::Duration now) const {
    const auto it = buckets_.find(address);
    return it == buckets_.end() ? rate_.burst : refilled(it->second, now);
}

double ConnectionBuckets::refilled(const Bucket& bucket, platform::Duration now) const {
    return std::min(rate_.burst,
                    bucket.tokens + std::max(0.0, secondsBetween(bucket.at, now)) * rate_.perSecond);
}

void ConnectionBuckets::holdOff(const std::string& address, platform::Duration now, double seconds) {
    if (!buckets_.contains(address) && buckets_.size() >= mostAddresses) prune(now);
    // Refilled from below nothing, it reaches one token after `seconds`.
    buckets_[address] = Bucket{1 - seconds * rate_.perSecond, now};
}

void ConnectionBuckets::prune(platform::Duration now) {
    const double fullAfter = rate_.burst / rate_.perSecond;
    std::erase_if(buckets_,
                  [&](const auto& entry) { return secondsBetween(entry.second.at, now) >= fullAfter; });
    if (buckets_.size() < mostAddresses) return;
    // The table is still full here, so min_element cannot return end(), which erase must not be
    // given.
    const auto stalest = std::min_element(buckets_.begin(), buckets_.end(), [](const auto& a, const auto& b) {
        return a.second.at < b.second.at;
    });
    buckets_.erase(stalest);
}

bool LogAllowance::allow(const std::string& address, platform::Duration now) {
    auto it = windows_.find(address);
    if (it == windows_.end()) {
        if (windows_.size() >= mostAddresses)
            std::erase_if(windows_, [&](const auto& entry) {
                return entry.second.held == 0 && secondsBetween(entry.second.start, now) >= minute;
            });
        // Without room the line goes to the shared entry; emplace leaves an existing one as it is,
        // so its counts go on.
        const bool room = windows_.size() < mostAddresses;
        it = windows_.emplace(room ? address : std::string(otherAddresses), Window{now, 0, 0}).first;
    } else if (secondsBetween(it->second.start, now) >= minute && it->second.held == 0) {
        // A quiet address starts a new minute; one that held lines back waits for its count to be said.
        it->second = Window{now, 0, 0};
    }
    Window& window = it->second;
    // The address's own limit is tested first, so one that has used its 5 lines takes nothing more
    // from the 30 shared by all.
    if (window.written < linesPerMinute && allowInAll(now)) {
        ++window.written;
        return true;
    }
    ++window.held;
    return false;
}

bool LogAllowance::allowInAll(platform::Duration now) {
    if (secondsBetween(all_.start, now) >= minute) all_ = Window{now, 0, 0};
    if (all_.written >= linesPerMinuteInAll) return false;
    ++all_.written;
    return true;
}

std::vector<std::pair<std::string, std::size_t>> LogAllowance::sweep(platform::Duration now) {
    std::vector<std::pair<std::string, std::size_t>> out;
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (secondsBetween(it->second.start, now) < minute) {
            ++it;
            continue;
        }
        if (it->second.held > 0) out.emplace_back(it->first, it->second.held);
        it = windows_.erase(it);
    }
    return out;
}

std::optional<platform::Duration> LogAllowance::nextSweep() const {
    std::optional<platform::Duration> earliest;
    // Only windows with held lines ask for a sweep; a quiet one has no count to report.
    for (const auto& [address, window] : windows_)
        if (window.held > 0 && (!earliest || window.start < *earliest)) earliest = window.start;
    if (!earliest) return std::nullopt;
    return *earliest + std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(minute));
}

} // namespace quorvane::host
