/*
 * Keeps two process-wide timestamps, each behind its own mutex and empty until first noted. One is
 * stamped here from the boot clock, the other is stored as the caller gives it.
 */
#include "Host/Input/MadeInput.hpp"

#include <ctime>
#include <mutex>

namespace quorvane::host {

namespace {
std::mutex madeLock;
std::optional<std::uint64_t> madeLast;
std::mutex sessionLock;
std::optional<std::uint64_t> sessionLast;
} // namespace

std::uint64_t MadeInput::now() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

void MadeInput::note() {
    // Read before locking, so of two notes at once the slightly older time may be the one kept.
    const auto at = now();
    std::lock_guard lock(madeLock);
    madeLast = at;
}

std::optional<std::uint64_t> MadeInput::last() {
    std::lock_guard lock(madeLock);
    return madeLast;
}

void SessionInput::note(std::uint64_t uptimeMicros) {
    std::lock_guard lock(sessionLock);
    sessionLast = uptimeMicros;
}

std::optional<std::uint64_t> SessionInput::last() {
    std::lock_guard lock(sessionLock);
    return sessionLast;
}

} // namespace quorvane::host
