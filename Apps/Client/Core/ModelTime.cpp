/*
 * Formats a double as text and adds ".0" where there is neither a point nor an exponent.
 */
#include "Client/Core/ModelTime.hpp"

#include <fmt/format.h>

namespace quorvane::client {

std::string seconds(double value) {
    auto text = fmt::format("{}", value);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

} // namespace quorvane::client
