#include "Host/Diagnostics/FileAids.hpp"

#include <chrono>
#include <memory>

namespace quorvane::host {

void addFileTestAids(HostFileIntake::Setup& setup, std::optional<double> lockedFor,
                     std::optional<double> slowFolders) {
    if (lockedFor && setup.queue) {
        // The period starts at the first fetch that asks, on the intake queue's clock (every intake shares
        // it).
        auto started = std::make_shared<std::optional<platform::Duration>>();
        setup.pretendsLocked = [started, queue = std::weak_ptr<platform::DispatchQueue>(setup.queue),
                                period = std::chrono::duration<double>(*lockedFor)] {
            const auto q = queue.lock();
            if (!q) return false;
            if (!*started) *started = q->now();
            return q->now() - **started < period;
        };
    }
    if (slowFolders && *slowFolders > 0) setup.holdListings = *slowFolders;
}

} // namespace quorvane::host
