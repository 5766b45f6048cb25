#pragma once

#include <chrono>
#include <string>

namespace quorvane::shared {

// A time of day as this user's locale writes it short, hours and minutes only ("10:42", "10:42 AM").
std::string shortTime(std::chrono::system_clock::time_point time);

} // namespace quorvane::shared
