#pragma once

#include "QuorvaneKit/Protocol/Cursor.hpp"
#include "QuorvaneKit/Protocol/InputEvent.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane::client {

// A loop-back test of the whole input path: with the host on this machine's own display, events go out
// through the session, the host injects them, and they come back to this application's window, where an
// event filter catches them. Each check is one PASS or FAIL line. It moves the real pointer and types into
// the window: the machine must be left alone while it runs. The viewer runs it with "--input-test". Main
// thread only.
class InputSelfTest {
public:
    struct Model {
        std::function<bool(const InputEvent&)> send;
        std::optional<bool> inputAllowed;
        std::function<std::optional<CursorPosition>()> cursorPosition;
        std::function<std::map<std::uint32_t, CursorShape>()> cursorShapes;
        std::function<bool()> hasSession;
        std::function<void()> disconnect;
        // What the test reads of this desktop and how it waits between steps; where unset, the viewer's own:
        // the real pointer, the keyboard's Shift and the main loop's timers. A unit test plays a slow host on
        // a clock of its own through these.
        std::function<std::pair<int, int>()> pointer;
        std::function<bool()> shiftHeld;
        std::function<void(int milliseconds, std::function<void()>)> after;
    };
    // How long a check waits at most for the events it judges: a busy machine carries them out seconds late,
    // and a check judges what arrived, not how soon. Each wait ends as soon as its events are there.
    static constexpr int arrivalLimit = 15000;
    using Log = std::function<void(std::string_view)>;

    // Starts the test; `done` runs after its last line.
    static void run(Model model, Log log, std::function<void()> done = {});

    // The text of step 11 and the string of step 13.
    static std::string sampleText();
    static std::string speedText();
    // "PASS" or "FAIL" line as the log shows it.
    static std::string line(bool pass, std::string_view check, std::string_view detail);
};

} // namespace quorvane::client
