#pragma once

#include <cstdint>
#include <string>

namespace quorvane::TermKeeping {

// A duration in words as the terminal shows it: "less than a minute", "1 minute", "<N> minutes" (rounded
// up), "1 hour", "<N> hours" (nearest, a half rounding down).
std::string words(std::int64_t seconds);

} // namespace quorvane::TermKeeping
