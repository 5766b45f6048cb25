#pragma once

#include <cstdint>
#include <optional>

namespace quorvane::platform {

// The process's limit of open file descriptors (its soft limit).
struct DescriptorLimit {
    std::uint64_t before = 0;
    std::uint64_t now = 0;
};

// Raises the soft limit to the hard one, where a desktop session often leaves it at 1,024: every connection a
// server holds is one descriptor. Gives the soft limit before and after; none when it cannot be read.
std::optional<DescriptorLimit> raiseDescriptorLimit();
// The soft limit now; none when it cannot be read or there is none.
std::optional<std::uint64_t> descriptorLimit();

} // namespace quorvane::platform
