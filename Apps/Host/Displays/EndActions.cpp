/*
 * Forwards the sleep request to the shared DisplayManager, which makeShared must have made.
 */
#include "Host/Displays/EndActions.hpp"

#include "Host/Displays/DisplayManager.hpp"

namespace quorvane::host {

void EndActions::sleepDisplay(const std::string& deviceName) {
    DisplayManager::shared()->sleepDisplay(deviceName);
}

} // namespace quorvane::host
