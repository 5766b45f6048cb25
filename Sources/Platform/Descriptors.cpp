/*
 * Reads the process's limit of open files and lifts the soft limit as far as the hard one allows.
 */
#include "Platform/Descriptors.hpp"

#include <sys/resource.h>

namespace quorvane::platform {

std::optional<DescriptorLimit> raiseDescriptorLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    // Both start at the old limit, so if setrlimit refuses, now still equals before and the caller
    // sees no gain.
    DescriptorLimit out{limit.rlim_cur, limit.rlim_cur};
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) out.now = limit.rlim_max;
    }
    return out;
}

std::optional<std::uint64_t> descriptorLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return limit.rlim_cur;
}

} // namespace quorvane::platform
