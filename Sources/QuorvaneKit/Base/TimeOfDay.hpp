#pragma once

#include <chrono>
#include <string>

namespace quorvane {

// Hours and minutes of a moment on this computer's clock, as log lines and notes write it ("10:42").
std::string timeOfDay(std::chrono::system_clock::time_point time);

} // namespace quorvane
