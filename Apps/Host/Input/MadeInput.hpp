#pragma once

#include <cstdint>
#include <optional>

namespace quorvane::host {

// When the host itself last posted input, so that the machine's idle reading can tell remote input from
// someone at the keyboard. Times are boot-clock nanoseconds (they keep counting through sleep).
namespace MadeInput {
void note();
std::optional<std::uint64_t> last();
std::uint64_t now();
} // namespace MadeInput

// When a connected device last made input here (uptime in microseconds); the permission menu refuses
// changes right after it.
namespace SessionInput {
void note(std::uint64_t uptimeMicros);
std::optional<std::uint64_t> last();
} // namespace SessionInput

} // namespace quorvane::host
