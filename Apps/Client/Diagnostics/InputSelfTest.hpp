#pragma once

#include "QuorvaneKit/Protocol/Cursor.hpp"
#include "QuorvaneKit/Protocol/InputEvent.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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
    };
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
