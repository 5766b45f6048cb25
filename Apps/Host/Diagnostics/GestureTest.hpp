#pragma once

// The gesture test of scratch runs ("--scratch --gesture-test"): with the injector a session uses, it puts
// the pointer on one spot of the screen, names the window under it, then pinches, zooms and rotates there
// and ends the program. A test reads its log lines and watches what reached the window.

#include "Host/Input/InputInjector.hpp"
#include "Platform/Dispatch.hpp"
#include "Platform/Input/InputPosting.hpp"
#include "QuorvaneKit/Protocol/InputEvent.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::host {

class GestureTest {
public:
    static constexpr int pointX = 710, pointY = 470;
    // The first event goes this long after the start, each next one a step later; the test ends at `endAt`.
    static constexpr double firstAt = 0.4, stepSeconds = 0.03, endAt = 1.9;

    struct Parts {
        std::shared_ptr<platform::DispatchQueue> main;
        // Both null where this display takes no input.
        std::shared_ptr<platform::InputPoster> poster;
        std::shared_ptr<InputInjector> injector;
        // The window under a point of the screen, by the number the window lists give it.
        std::function<std::optional<std::uint32_t>(int x, int y)> windowAt;
        std::function<void(const std::string&)> log;
        // Ends the program.
        std::function<void()> end;
    };

    // The pinch, the smart zoom and the rotation, in the order they are posted.
    static std::vector<InputEvent> events();
    // Starts at once on the main queue; `allowed`: input may be posted on this computer.
    static void run(Parts parts, bool allowed);
};

} // namespace quorvane::host
