#pragma once

// The "--window-bar-test NAME" run, for the end-to-end test with the real host: it asks for the host's app
// list, opens the app called NAME, shows the window bar, waits for that app's window to be listed with a
// picture, and once another window has come in front of it, brings it forward again. Each step is logged as
// "window-bar-test: ...". Driven by the model's own parts, on the main queue.

#include "Client/Core/Observers.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quorvane::client {

class Connection;
class RemoteApps;
class WindowBarState;

class AppWindowsTest : public std::enable_shared_from_this<AppWindowsTest> {
public:
    struct Setup {
        std::shared_ptr<Connection> connection;
        std::shared_ptr<RemoteApps> apps;
        std::shared_ptr<WindowBarState> bar;
        std::string name;
        std::function<void(std::string_view)> log;
    };
    static std::shared_ptr<AppWindowsTest> start(Setup setup);

    enum class Step { waiting, listing, opening, pictured, broughtForward, done };
    Step step() const { return step_; }

private:
    explicit AppWindowsTest(Setup setup) : s_(std::move(setup)) {}
    void follow();
    void say(const std::string& line) const;

    Setup s_;
    Step step_ = Step::waiting;
    std::uint32_t window_ = 0;
    Observers::Subscription watches_[3];
};

} // namespace quorvane::client
