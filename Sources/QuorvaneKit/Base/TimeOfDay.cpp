/*
 * Breaks a moment into local calendar fields with localtime_r, then formats its hour and minute on
 * the 24-hour clock.
 */
#include "QuorvaneKit/Base/TimeOfDay.hpp"

#include <ctime>

namespace quorvane {

std::string timeOfDay(std::chrono::system_clock::time_point time) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&t, &local);
    char text[16] = {};
    std::strftime(text, sizeof text, "%H:%M", &local);
    return text;
}

} // namespace quorvane
