/*
 * Picks the animation for a change of screen; staged wins over reduced motion when both are set.
 */
#include "Client/App/ScreenSwitch.hpp"

namespace quorvane::client {

ScreenSwitch screenSwitch(bool staged, bool reduceMotion) {
    if (staged) return {shared::motion::none(), false};
    if (reduceMotion) return {shared::motion::easeInOut(0.2), false};
    return {shared::motion::spring(0.45, 0.9), true};
}

} // namespace quorvane::client
