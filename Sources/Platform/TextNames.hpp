#pragma once

namespace quorvane::platform::Text {

// Part of a name as a person types it: alphabetic, numeric, a join control or a combining mark.
bool isNameScalar(char32_t scalar);

} // namespace quorvane::platform::Text
