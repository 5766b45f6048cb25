#pragma once

// The host's one window filler: while a device watches, it fills desktop windows to the device's view (into
// full screen on a display of the session's own, else resized to the largest rectangle of the client's
// shape in the display's work area), remembers what it changed, and puts each window back when the device
// no longer needs it: another fill, the device's ask, the end of its session's grace, another session
// taking the display, and the host quitting. Everything runs on its own queue; fills block their caller.

#include "Platform/Dispatch.hpp"
#include "Platform/Windows/HostWindows.hpp"
#include "QuorvaneKit/Desktop/FillTable.hpp"
#include "QuorvaneKit/Desktop/WindowFill.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::host {

class WindowFiller : public std::enable_shared_from_this<WindowFiller> {
public:
    // Where and to what shape a device's windows are filled.
    struct Context {
        std::uint32_t displayID = 0;
        // The display's area on the screen.
        ScreenRect bounds;
        // The session shows a display made for it.
        bool ownDisplay = false;
        ScreenSize clientShape;
        bool operator==(const Context&) const = default;
    };
    struct Outcome {
        std::string state;
        std::optional<ScreenRect> frame;
        bool operator==(const Outcome&) const = default;
    };
    using Allowed = std::function<bool()>;

    struct Parts {
        std::shared_ptr<platform::DispatchQueue> queue;
        std::shared_ptr<platform::HostWindows> windows;
        std::function<void(const std::string&)> log;
        // Seconds on a steady clock (the clock a test's desktop moves as it waits). The filler waits for the
        // window manager through `windows` (HostWindows::waitForChange), never for a fixed time.
        std::function<double()> now;
    };
    static std::shared_ptr<WindowFiller> make(Parts parts);

    // A window's outer frame (decoration included) and full-screen state, as the filler reads it.
    static std::optional<ScreenRect> frameOf(const platform::HostWindow& window);

    void sessionBegan(const std::string& device, std::uint64_t session);
    // Ends the device's fill session and schedules putting its windows back shortly before `grace` runs out
    // (at once when it is 0 or less); `then` is called on the queue after that step, in every case.
    void sessionEnded(const std::string& device, std::uint64_t session, double grace,
                      std::function<void()> then);
    // Returns once the windows in the way (other devices', or all for a second display) are back.
    void sessionTakesDisplay(const std::string& device, std::uint64_t session, bool secondDisplay);
    // Marks the device's resized windows that still stand where they were left as due for a refill, then
    // calls `then` on the filler's queue: the caller changes the display once it has run.
    void displayWillChange(const std::string& device, std::function<void()> then);
    // The display as it is now: the device's windows marked for a refill are filled to it, and where it
    // shrank, every window that lay on it and now reaches past its edge is moved (and cut to its size where
    // larger) into its visible frame, as a window manager keeps windows on a monitor.
    void displayChanged(const std::string& device, Context context, Allowed allowed);
    // Where a window reaching past `bounds` goes within `visible`: moved in, and no larger than it; none
    // when it lies within `bounds`.
    static std::optional<ScreenRect> keptInside(const ScreenRect& frame, const ScreenRect& bounds,
                                                const ScreenRect& visible);

    // Block the caller until done; never call them on the filler's queue.
    std::optional<Outcome> fill(std::uint32_t window, const std::string& device, std::uint64_t session,
                                const Context& context, const Allowed& allowed);
    std::optional<Outcome> toggle(std::uint32_t window, const std::string& device, std::uint64_t session,
                                  const Context& context, const Allowed& allowed);
    int putBack(const std::string& device, const std::string& why);
    // The ended sessions' pending put-backs, at once; then `then` on the queue.
    void putBackEnded(std::function<void()> then);
    // Stops all filling and puts every window back, waiting at most `timeout` seconds.
    void putBackEverything(double timeout);

    const std::shared_ptr<platform::DispatchQueue>& queue() const { return p_.queue; }

private:
    explicit WindowFiller(Parts parts);
    using Table = FillTable<std::uint32_t, std::string>;
    enum class Entered { entered, late, notEntered };

    WindowNow nowOf(std::uint32_t window) const;
    std::optional<Outcome> start(std::uint32_t window, const std::string& device, std::uint64_t session,
                                 const Allowed& allowed, const std::string& subject, ScreenRect& frame,
                                 std::optional<bool>& fullScreen);
    Outcome fillOnQueue(std::uint32_t window, ScreenRect frame, std::optional<bool> fullScreen,
                        const std::string& device, const Context& context, const Allowed& allowed);
    std::optional<ScreenRect> visibleFrame(const Context& context) const;
    void bringInside(const ScreenRect& was, const Context& context,
                     const std::vector<std::uint32_t>& refilled);
    std::optional<ScreenRect> place(std::uint32_t window, const ScreenRect& target, bool centre);
    std::optional<ScreenRect> settleAt(std::uint32_t window, const ScreenRect& target);
    std::pair<Entered, std::optional<ScreenRect>> enterFullScreen(std::uint32_t window);
    std::vector<WindowFill::Left> leaveFullScreen(const std::vector<std::uint32_t>& windows);
    int putBackAll(const std::vector<std::uint32_t>& windows, const std::string& why);
    void log(const std::string& line) const;

    Parts p_;
    Table table_;
    FillSessions<std::string> sessions_;
    std::map<std::string, platform::TimerHandle> pendingEnd_;
    // The bounds of each device's display when it was last told of them.
    std::map<std::string, ScreenRect> shown_;
};

// A frame in log lines: "x,y wxh", or "none".
std::string fmtFrame(const std::optional<ScreenRect>& frame);

} // namespace quorvane::host
