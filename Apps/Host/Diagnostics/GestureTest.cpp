/*
 * Plays a fixed series of trackpad gestures into the injector at one screen point and logs what it
 * finds there. The run first moves the pointer and looks up the window under it, then schedules
 * the events and the end callback on the main queue and returns before they have run.
 */
#include "Host/Diagnostics/GestureTest.hpp"

namespace quorvane::host {

// Gives fifteen events: eight for a magnify whose steps add up to 0.3, one smart magnify, and six
// for a rotation adding up to 12. Each gesture needs its began and ended events around the
// changes.
std::vector<InputEvent> GestureTest::events() {
    using Phase = InputEvent::GesturePhase;
    std::vector<InputEvent> list;
    list.push_back(InputEvent::magnify(0, Phase::began));
    for (int i = 0; i < 6; ++i)
        list.push_back(InputEvent::magnify(0.05f, Phase::changed));
    list.push_back(InputEvent::magnify(0, Phase::ended));
    list.push_back(InputEvent::smartMagnify());
    list.push_back(InputEvent::rotate(0, Phase::began));
    for (int i = 0; i < 4; ++i)
        list.push_back(InputEvent::rotate(3.0f, Phase::changed));
    list.push_back(InputEvent::rotate(0, Phase::ended));
    return list;
}

void GestureTest::run(Parts parts, bool allowed) {
    const auto log = parts.log;
    log(std::string("gesture test: allowed to post events: ") + (allowed ? "true" : "false"));
    if (parts.poster) {
        parts.poster->moveTo(pointX, pointY);
        parts.poster->flush();
    } else {
        log("gesture test: this display takes no input (no XTEST)");
    }
    const auto window = parts.windowAt ? parts.windowAt(pointX, pointY) : std::nullopt;
    log("gesture test: pointer at " + std::to_string(pointX) + "," + std::to_string(pointY) +
        "; the window under it is number " + (window ? std::to_string(*window) : std::string("not found")));

    const auto list = events();
    // Event i is due i steps after firstAt, so the last comes 14 steps after it; endAt must lie
    // beyond that.
    for (std::size_t i = 0; i < list.size(); ++i)
        parts.main->asyncAfter(platform::seconds(firstAt + double(i) * stepSeconds),
                               [injector = parts.injector, event = list[i]] {
                                   if (injector) injector->handle(event);
                               });
    const std::size_t posted = parts.injector ? list.size() : 0;
    parts.main->asyncAfter(platform::seconds(endAt), [log, end = parts.end, posted] {
        log("gesture test: " + std::to_string(posted) + " events posted");
        end();
    });
}

} // namespace quorvane::host
